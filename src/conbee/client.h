// The gateway client: login, REST requests and the gateway configuration
// (client.cpp), and the WebSocket event stream with its event-loop task and
// reconnection (event_stream.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "conbee/http_adapter.h"
#include "conbee/records.h"
#include "conbee/ws_adapter.h"
#include "utils/error.h"
#include "utils/progress.h"

namespace tavrel::conbee {

// Takes the stream's events on the client's event-loop task, one at a time
// in the gateway's order; each connection begins with a StreamOpened marker.
// The stream is not read while Receive runs, so a slow receiver holds the
// gateway back instead of losing events. Receive must return in bounded time:
// detaching the receiver and destroying the client wait for it.
class EventReceiver {
 public:
  virtual void Receive(ConbeeEvent& event) = 0;

 protected:
  ~EventReceiver() = default;
};

// Waits and limits; the defaults are the production values, tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds requestTimeout{15000};     // one REST request, whole
  std::chrono::milliseconds reconnectWait{10000};      // after a close or drop
  std::chrono::milliseconds otherErrorWait{30000};     // after any other stream error
  std::chrono::milliseconds keyRefusedWait{60000};     // while the gateway refuses the API key
  std::chrono::milliseconds dialTimeout{45000};        // WebSocket connect and handshake
  std::chrono::milliseconds streamIdleTimeout{60000};  // ping at half, drop at whole
  std::size_t maxResponseBytes = 16 * 1024 * 1024;
};

// One REST answer, whatever its status.
struct ConbeeResponse {
  int StatusCode = 0;
  std::string StatusLine;  // e.g. "200 OK"
  std::string Body;
  // Set when the body is the gateway's list of errors; the request then
  // also returns an error saying so.
  std::optional<GatewayRefusal> Refusal;
};

// The client's link to the gateway as the adapter reports it.
struct GatewayLink {
  bool StreamOpen = false;
  // The gateway answered a request with "unauthorized user": a login from
  // the hub is needed. Cleared by a successful login or a new key.
  bool KeyRefused = false;
  // Why the stream is down, in plain words and without secrets; empty
  // while it is open or before it was ever opened.
  std::string Failure;
  bool operator==(const GatewayLink&) const = default;
};

// Called after each change of the link, from whichever task noticed it
// (the event-loop task, or a task making a request), one call at a time.
using LinkListener = std::function<void(const GatewayLink&)>;

// Decodes a response body into the caller's record; see DecodeInto.
using ResponseTarget = std::function<Status(std::string_view body)>;

// A target filling out (Light, Sensor, Config, LightMap or SensorMap); out
// must outlive the request.
template <class T>
ResponseTarget DecodeInto(T& out) {
  return [&out](std::string_view body) { return DecodeJson(body, out); };
}

// Accepts a gateway address made of a host name, an IPv4 address or a
// bracketed IPv6 address, optionally followed by ":" and a port (1-65535).
// Anything else (a scheme, user part, path, query, fragment, white space)
// is refused, and the text is not echoed since it may carry credentials.
Status ValidateHost(std::string_view host);

// Shared by the main task (SetApiKeyAndHost, OpenStream), the command
// router's task (requests, Login) and the client's own event-loop task.
// Locks: keyMu guards host and apiKey (read as a pair per request); wsMu
// guards wsClient and dialing; streamMu serialises OpenStream and the
// destructor and is the only lock ever held while another is taken, apart
// from linkMu, held while the link listener runs (it takes the listener's
// own locks).
class Client {
 public:
  explicit Client(std::string host, ClientOptions options = {});
  // Stops the event-loop task (interrupting its read or wait) and joins it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set once, before the stream is opened.
  void SetLinkListener(LinkListener listener);
  GatewayLink Link() const;

  void SetApiKeyAndHost(std::string apiKey, std::string host);
  std::string ApiKey() const;

  // Asks the gateway for a new API key with HTTP Basic credentials ("delight"
  // when username is empty) and stores it. Fails, leaving the key as it was,
  // when the gateway cannot be reached, answers in another format, or
  // answers without a key (the gateway's "description" is in the error).
  Status Login(const std::string& username, const std::string& password);

  // Sends method to http://HOST/api/KEY/path. body is already encoded JSON
  // (EncodeJson); a line end is appended. The response is returned whatever
  // its status; with a target the body is decoded and a decoding failure is
  // returned beside the response. No response on a transport failure or a
  // refused host or path.
  [[nodiscard]] std::pair<std::optional<ConbeeResponse>, Status> SendConbeeRequest(
      std::string_view method, std::string_view path, const std::optional<std::string>& body,
      const ResponseTarget& target = {});

  [[nodiscard]] std::pair<std::optional<Config>, Status> GetConbeeConfigs();

  // Hands the stream's events to receiver from now on, in place of any
  // earlier one. Connects and starts the event-loop task unless that task is
  // alive already, so two tasks never read one connection. On failure
  // nothing is attached.
  [[nodiscard]] Status OpenStream(EventReceiver& receiver);
  // Once it returns, receiver is not called again (a delivery in progress
  // has ended). Until another receiver is attached, the event-loop task
  // holds the next event and stops reading.
  void DetachReceiver(const EventReceiver& receiver);

  bool IsWsConnectionActive() const { return isWsConnectionActive.load(); }
  // Reconnection attempts after closes and drops since the stream was last
  // open; 0 while it is open. It only says how long the gateway has been
  // away: the stream keeps trying for as long as the client lives.
  int ConnectionRetryCounter() const { return connectionRetryCounter.load(); }
  bool EventLoopAlive() const { return loopAlive.load(); }
  // The event-loop task's sign of life for the service watchdog: beaten at
  // every turn of the loop and by the stream's pongs while it reads.
  const Progress& StreamProgress() const { return streamProgress; }

 private:
  std::pair<std::string, std::string> hostAndKey() const;
  Status wsConnect();
  void startWsEventLoop();
  void eventLoop();
  // Releases the current connection (the loop gave it up).
  void dropConnection();
  // Waits before the next connection attempt; with untilNewKey returns
  // early when a new key arrives. False when the client is being destroyed.
  bool waitBeforeRetry(std::chrono::milliseconds wait, bool untilNewKey);
  // Hands event to the receiver, waiting for one while none is attached.
  // False when the client is being destroyed.
  bool deliver(ConbeeEvent& event);
  // Delivers the marker that tells the receiver the stream (re)opened.
  bool announceStreamOpened();
  // Applies change to the link and tells the listener when it changed.
  void updateLink(const std::function<void(GatewayLink&)>& change);
  // Notes what an answer to a request made with keyUsed says of the key.
  void noteAnswer(const ConbeeResponse& response, const std::string& keyUsed);
  // A new key: no longer refused, and a waiting reconnection goes ahead.
  void keyChanged();

  const ClientOptions options;
  Progress streamProgress;  // made before, and outlives, every connection
  mutable std::mutex keyMu;
  std::string host;    // guarded by keyMu
  std::string apiKey;  // guarded by keyMu

  HttpAdapter httpClient;

  // receiverMu guards these three; never held while the receiver runs.
  std::mutex receiverMu;
  std::condition_variable receiverCv;
  EventReceiver* receiver = nullptr;
  EventReceiver* delivering = nullptr;  // the receiver handling an event now
  int detaching = 0;                    // DetachReceiver calls waiting for it

  std::mutex wsMu;
  std::unique_ptr<WsConnection> wsClient;  // guarded by wsMu; replaced only by the reading task
  WsConnection* dialing = nullptr;         // guarded by wsMu; a connection being opened

  std::atomic<bool> isWsConnectionActive{false};
  std::atomic<int> connectionRetryCounter{0};

  std::mutex streamMu;
  std::thread loopThread;  // guarded by streamMu
  std::atomic<bool> loopAlive{false};

  // The port of the last configuration read, used when a later read fails.
  std::atomic<int> lastWebsocketPort{0};

  // linkMu guards link and is held while the listener runs, so changes
  // reach it in the order they were made. Taken with no other client lock.
  mutable std::mutex linkMu;
  GatewayLink link;
  LinkListener linkListener;

  std::mutex stopMu;
  std::condition_variable stopCv;
  std::atomic<bool> stopping{false};
  bool keyRenewed = false;  // guarded by stopMu; wakes a retry wait
};

std::unique_ptr<Client> NewClient(std::string host, ClientOptions options = {});

}  // namespace tavrel::conbee
