// The one adapter over libmosquitto (2.0, MQTT 5 or 3.1.1, plain TCP or TLS)
// and, for TLS, OpenSSL. The rest of the bus client speaks only the types
// declared here.
//
// TLS: the broker's certificate chain and host name are verified by OpenSSL
// in a context of our own, which also records why a verification failed;
// libmosquitto's own TLS defaults are off, and its "insecure" switch is never
// touched. libmosquitto writes CONNECT (with the credentials) through the TLS
// session, which carries no application data before the handshake, and with
// it the verification, has succeeded. A TLS client never tries plain TCP.
//
// Own publications: nothing this client publishes is meant for itself, yet
// its subscriptions may cover its own topics (the adapter's command filter
// covers its event topics). Over MQTT 5 every subscription carries No Local,
// so the broker never sends them back. A clean-session client tries MQTT 5
// first and falls back to 3.1.1 for as long as it lives once a broker refuses
// protocol 5; a persistent session stays with 3.1.1 (over MQTT 5 it would need
// a session expiry interval, which libmosquitto sends only from its blocking
// connect). Over 3.1.1 the echoes are dropped on the network thread, before
// they are copied or queued: each publication on a topic one of the
// subscriptions covers is recorded as a hash of its topic and payload, and
// the first inbound message with that hash consumes the record. A message
// another client publishes on the same topic matches no record and is
// delivered.
//
// Threads: this client's network thread (RunInBackground) drives libmosquitto:
// it waits for the socket, reads, answers keep-alives and acknowledgements,
// writes what others could not write at once, runs the connection callbacks
// and reconnects after every loss or failed attempt; it never waits for
// anything slow. It is our own rather than libmosquitto's
// (mosquitto_loop_start), whose reconnection says nothing about attempts that
// fail before the broker answers (connection refused, host name not found).
// A publisher writes its packet to the socket itself, so that an event costs
// no wake-up of the network thread; that thread is woken (wakeFd_) only when
// a packet is left unwritten. Inbound messages are copied into a bounded
// queue and handed, one at a time and in arrival order, to the handler on
// this client's delivery thread. Before the network thread runs, ConnectOnce
// drives the connection on its caller's thread.
//
// Locks: libmosquitto runs unthreaded, and mosqMu_ makes every call into it
// one at a time; it is never held while waiting for the socket. Its
// callbacks run with mosqMu_ held and may call back in (the transport
// subscribes from onConnect), hence a recursive mutex. mosqMu_ comes before
// every other lock of this client and of the handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "jolklib/broker_failure.h"
#include "utils/bounded_queue.h"
#include "utils/error.h"
#include "utils/progress.h"

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;         // OpenSSL's SSL_CTX
struct x509_store_ctx_st;  // OpenSSL's X509_STORE_CTX

namespace tavrel::jolk {

struct BrokerEndpoint {
  std::string host;
  int port = 1883;
  bool tls = false;
};

// Accepts "tcp://host[:port]", "mqtt://host[:port]" and a bare
// "host[:port]" (an IPv6 host in brackets), port 1883 by default; and over
// TLS "mqtts://host[:port]" and "ssl://host[:port]", port 8883 by default.
// Any other scheme (WebSockets) is refused.
[[nodiscard]] std::pair<BrokerEndpoint, Status> ParseServerUri(std::string_view uri);

// The files a TLS connection uses, PEM each.
struct TlsFiles {
  std::string caFile;    // the authorities the broker's certificate must chain to; empty: the system's
  std::string certFile;  // the adapter's own certificate and key, both or neither
  std::string keyFile;
};

struct MosquittoSettings {
  BrokerEndpoint broker;
  TlsFiles tls;          // used when broker.tls
  std::string clientId;  // empty: the broker assigns one
  std::string username;  // empty: no credentials are sent
  std::string password;
  bool cleanSession = true;
  int keepAliveSeconds = 30;
  // Automatic reconnection waits 1, 4, 9, ... seconds, at most this long,
  // and gives each attempt connectTimeout to reach a CONNACK.
  unsigned reconnectDelayMaxSeconds = 600;
  std::chrono::milliseconds connectTimeout{30000};
  // Inbound messages wait for the delivery thread in a queue the network
  // thread never waits on: it reads the acknowledgements our own publishers
  // wait for, and a receiver busy publishing while messages arrive for it
  // would otherwise wait on itself. Passing this depth, and each
  // tenfold of it, is logged as a slow receiver.
  std::size_t inboundWarnDepth = 100;
  // Publications waiting unsent beyond libmosquitto's in-flight window (20).
  // When full, a publisher waits up to outboundWait for the window to drain
  // to half (a burst then wakes it seldom), then publishes anyway.
  std::size_t outboundQueueDepth = 100;
  std::chrono::milliseconds outboundWait{10000};
};

// Called by the client. onConnect, onConnectionLost and onConnectFailed run
// on the network thread (or on ConnectOnce's caller) and must not wait on the
// network; onMessage runs on the delivery thread and may take its time.
// onConnectFailed runs once for every connection attempt that failed, with
// why it failed.
struct MosquittoHandlers {
  std::function<void()> onConnect;
  std::function<void(const Error&)> onConnectionLost;
  std::function<void(BrokerFailure)> onConnectFailed;
  std::function<void(const std::string& topic, const std::string& payload)> onMessage;
};

// The outcome of an awaited broker answer.
struct AckOutcome {
  bool arrived = false;       // the broker answered (or the request failed at once)
  Status error;               // refused, invalid, or not sent
  bool noConnection = false;  // not sent, or the connection was lost before the answer
};

class MosquittoClient {
 public:
  // No network activity yet. A client that libmosquitto could not create,
  // or whose TLS files cannot be used, reports the reason from every
  // operation (InitError).
  MosquittoClient(MosquittoSettings settings, MosquittoHandlers handlers);
  // Disconnects, stops the network and delivery threads. Callers must have
  // stopped publishing and subscribing.
  ~MosquittoClient();
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  // One connection attempt on the caller's thread, over once the broker has
  // answered, the attempt failed, or `bound` passed. Only before
  // RunInBackground.
  Status ConnectOnce(std::chrono::milliseconds bound);

  // Hands the connection to the network thread, which from then on
  // reconnects by itself after every loss or failed attempt, pausing 1, 4,
  // 9, ... seconds (at most reconnectDelayMaxSeconds) after the n-th failure
  // in a row. Idempotent.
  void RunInBackground();

  // Subscribes one topic and waits at most `bound` for the broker's answer.
  // A subscription the broker refuses (granted QoS 0x80) is an error.
  AckOutcome Subscribe(const std::string& topic, int qos, std::chrono::milliseconds bound);

  // Subscribes the topics without waiting; `done` runs once with the outcome,
  // on the network thread (or at once when the request cannot be sent).
  void SubscribeAsync(const std::vector<std::pair<std::string, int>>& topics, std::function<void(const Status&)> done);

  // Hands one publication to libmosquitto, waiting for room in the bounded
  // outbound queue first. Any task may call it. A QoS 1/2 publication made
  // while there is no connection is kept by libmosquitto and sent after the
  // next connection; the error still says that it was not sent now.
  Status Publish(const std::string& topic, const std::string& payload, int qos, bool retain);

  // True once every publication handed over so far has been acknowledged
  // (QoS 1/2) or written (QoS 0); false when the bound passed first.
  bool WaitForPublished(std::chrono::milliseconds bound);

  bool Connected() const;

  // Why the client cannot work at all; with InitFailure set when the reason
  // is the TLS files. Fixed at construction.
  const Status& InitError() const { return initError_; }
  std::optional<BrokerFailure> InitFailure() const { return initFailure_; }

  // Beaten by the network thread at every turn of its loop: at least once a
  // second while connected. The service watchdog reads it while connected.
  const Progress& NetworkProgress() const { return networkProgress_; }

 private:
  // Makes the TLS context (tls_) from settings_.tls and hands it to
  // libmosquitto; false, with initError_ and initFailure_ set, when a file
  // cannot be used.
  bool setUpTls();
  // OpenSSL's verification of the broker's chain, recording its result for
  // the attempt in progress.
  static int verifyChainCb(::x509_store_ctx_st* store, void* self);

  static void onConnectCb(struct mosquitto*, void* self, int rc);
  static void onDisconnectCb(struct mosquitto*, void* self, int rc);
  static void onSubscribeCb(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void onPublishCb(struct mosquitto*, void* self, int mid);
  static void onMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg);

  // One turn of the connection: waits up to timeoutMs for the socket (or a
  // wake-up), then reads, writes what is queued and does the periodic work.
  // libmosquitto's result, errno as the failed call left it.
  int turn(int timeoutMs);
  // Wakes the thread waiting in turn().
  void wakeNetwork();
  // Wakes it when packets wait to be written.
  void wakeIfUnwritten();

  void handleConnect(int rc);
  void handleDisconnect(int rc);
  // Drives one connection attempt with the current protocol until it is
  // decided or `deadline` passes; empty while undecided at the deadline.
  std::optional<Status> driveAttempt(bool firstAttempt, std::chrono::steady_clock::time_point deadline,
                                     BrokerFailure& why);
  // Over 3.1.1: records a publication whose echo may come back, before it
  // is handed over; recognises (and consumes) such an echo.
  void recordOwn(const std::string& topic, std::string_view payload);
  bool consumeOwn(std::string_view topic, std::string_view payload);
  // One connection attempt driven on the calling thread, bounded; reports a
  // failure to onConnectFailed. Never while another thread drives mosq_.
  Status attempt(std::chrono::milliseconds bound);
  void networkLoop();
  // Waits n*n seconds (capped); false when the client stops meanwhile.
  bool pauseUnlessStopping(unsigned n);
  void handleSubscribe(int mid, AckOutcome outcome);
  void handlePublished(int mid);
  void acknowledgeNow();
  void handleMessage(const struct mosquitto_message* msg);
  void deliveryLoop();
  // Registers the completion of request `mid`, unless its answer came first.
  void awaitAck(int mid, std::function<void(const AckOutcome&)> done);
  // Completes every pending subscription with "connection lost".
  void failPendingSubscriptions();
  std::size_t outboundLimit() const;
  // Whether the window has drained to the refill mark, where its waiting
  // publishers are woken: half of it. Under pubMu_.
  bool refilled() const;
  std::size_t firstWarnDepth() const;

  const MosquittoSettings settings_;
  const MosquittoHandlers handlers_;
  struct mosquitto* mosq_ = nullptr;
  std::recursive_mutex mosqMu_;  // every call on mosq_
  int wakeFd_ = -1;              // an eventfd turn() waits on beside the socket
  Status initError_;
  std::optional<BrokerFailure> initFailure_;
  ::ssl_ctx_st* tls_ = nullptr;  // our reference to the TLS context; libmosquitto holds its own
  // The verification result of the current attempt's handshake (OpenSSL's
  // X509_V_*), written by whichever task drives the connection, under
  // mosqMu_; -1 while no chain was verified.
  std::atomic<int> tlsVerifyResult_{-1};

  // Connection state, and the outcome of the current attempt with why it
  // failed (the first callback to decide either wins).
  mutable std::mutex stateMu_;
  std::condition_variable stopRequested_;
  bool connected_ = false;
  bool attempting_ = false;
  std::optional<Status> attemptOutcome_;
  std::optional<BrokerFailure> attemptFailure_;
  bool everConnectAsync_ = false;
  bool background_ = false;
  bool stopping_ = false;

  // Pending acknowledgements of subscriptions, by message id. Answers that
  // come before their request is registered wait in earlySubacks_.
  std::mutex ackMu_;
  std::map<int, std::function<void(const AckOutcome&)>> pendingSubacks_;
  std::map<int, AckOutcome> earlySubacks_;

  // Publications handed to libmosquitto and not yet acknowledged (QoS 1/2)
  // or written (QoS 0), by message id with their QoS; reserved_ counts calls
  // in progress. A publisher waits while their sum is at the limit, and once
  // waiting, until it is down to the refill mark.
  std::mutex pubMu_;
  std::condition_variable pubRoom_;
  std::map<int, int> outstanding_;
  std::set<int> earlyPublished_;
  std::size_t reserved_ = 0;

  // Inbound messages for the delivery thread, unbounded; closed on stop.
  utils::BoundedQueue<std::pair<std::string, std::string>> inbound_{
      utils::BoundedQueue<std::pair<std::string, std::string>>::kUnbounded};
  // The next depth to report; only the network callbacks use it, one at a
  // time, though not always on the same thread.
  std::atomic<std::size_t> inWarnAt_;
  std::thread delivery_;
  std::thread network_;

  Progress networkProgress_;

  // The protocol of the next attempt (MQTT_PROTOCOL_V5 until a broker
  // refuses it), set only by the task driving the connection; whether the
  // current connection speaks MQTT 5 (its subscriptions carry No Local); and
  // whether the broker refused protocol 5 in the current attempt.
  std::atomic<int> protocol_;
  std::atomic<bool> noLocal_{false};
  std::atomic<bool> protocolRefused_{false};

  // Over 3.1.1: the filters subscribed so far and the publications whose
  // echo has not come back yet, oldest first; bounded in number and age.
  struct OwnPublication {
    std::uint64_t hash;
    std::chrono::steady_clock::time_point at;
    bool pending;
  };
  std::mutex ownMu_;
  std::vector<std::string> filters_;
  std::deque<OwnPublication> own_;
};

}  // namespace tavrel::jolk
