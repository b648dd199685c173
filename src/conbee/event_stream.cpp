// The gateway client's event stream: opening the WebSocket connection, the
// event-loop task that reads it and hands the decoded events to the
// receiver, and the reconnection after a close, a drop or any other stream
// error.
// Threads: OpenStream runs on the main task (under streamMu); eventLoop is
// the client's own task and the only one that replaces wsClient while it
// runs. wsMu guards wsClient and dialing; stopMu guards keyRenewed for the
// retry waits. Link changes go through updateLink (linkMu).
#include <chrono>
#include <exception>

#include "conbee/client.h"
#include "utils/log.h"
#include "utils/time_format.h"

namespace tavrel::conbee {
namespace {

// The host without its port, brackets kept around an IPv6 address.
std::string hostWithoutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

// The start of a frame that could not be used, for its log line.
std::string excerpt(std::string_view text) {
  constexpr size_t kShown = 200;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// How a failed read of the stream is handled: a close with 1000, 1001 or
// 1006 (a drop) leads to a counted reconnection, anything else to the
// "other error" path. Neither path ever gives up.
struct StreamError {
  bool counted = false;
  std::string text;
};

}  // namespace

Status Client::OpenStream(EventReceiver& next) {
  std::lock_guard lk(streamMu);
  try {
    // A live loop task (reading, or waiting to reconnect) already owns the
    // connection: no second reader.
    if (!loopAlive.load()) {
      if (loopThread.joinable()) loopThread.join();  // a finished task
      if (Status err = wsConnect(); err.failed()) return err;
      startWsEventLoop();
    }
  } catch (const std::exception& e) {
    log::Error("<PlorClient> Process CRASHED with error : ", e.what());
    isWsConnectionActive.store(false);
    return Fail(std::string("event stream not opened: ") + e.what());
  }
  {
    std::lock_guard receiverLk(receiverMu);
    receiver = &next;
  }
  receiverCv.notify_all();
  return Status::Ok();
}

void Client::DetachReceiver(const EventReceiver& gone) {
  std::unique_lock lk(receiverMu);
  if (receiver == &gone) receiver = nullptr;
  ++detaching;
  receiverCv.wait(lk, [&] { return delivering != &gone; });
  --detaching;
}

bool Client::deliver(ConbeeEvent& event) {
  EventReceiver* to = nullptr;
  {
    std::unique_lock lk(receiverMu);
    receiverCv.wait(lk, [this] { return stopping.load() || receiver != nullptr; });
    if (stopping.load()) return false;
    to = delivering = receiver;
  }
  // Not under receiverMu: a new receiver can be attached meanwhile without
  // waiting for a delivery that may take gateway requests' time.
  to->Receive(event);
  std::lock_guard lk(receiverMu);
  delivering = nullptr;
  if (detaching > 0) receiverCv.notify_all();
  return true;
}

Status Client::wsConnect() {
  int port = 443;
  auto [config, configErr] = GetConbeeConfigs();
  if (configErr.failed()) {
    log::Error("<conb-client> Failed to load config. Err:", configErr.error().text);
    if (Link().KeyRefused) {
      // Dialling would not help: nothing works until the hub logs in again.
      isWsConnectionActive.store(false);
      updateLink([](GatewayLink& l) {
        l.StreamOpen = false;
        l.Failure = "the gateway refuses the API key";
      });
      return configErr;
    }
    // A busy gateway did not answer this once: its port has not changed.
    if (const int last = lastWebsocketPort.load(); last != 0) port = last;
  } else {
    if (config->Websocketport != 0) port = config->Websocketport;
    lastWebsocketPort.store(port);
  }
  const std::string gatewayHost = hostAndKey().first;
  // A refused address is never logged: it may carry credentials.
  Status err = ValidateHost(gatewayHost);
  const std::string hostPart = hostWithoutPort(gatewayHost);
  if (err.ok()) {
    const std::string address = hostPart + ":" + std::to_string(port);
    log::Info("<conb-client> Establishing WS connection to host : ", address);
    log::Info("<conb-client> Connecting to ", "ws://" + address);
    if (port < 1 || port > 65535) err = Fail("invalid WebSocket port " + std::to_string(port));
  }
  std::unique_ptr<WsConnection> conn;
  if (err.ok()) {
    conn = std::make_unique<WsConnection>(WsOptions{options.dialTimeout, options.streamIdleTimeout, &streamProgress});
    std::lock_guard lk(wsMu);
    // Registered so the destructor can interrupt the dial; checked under
    // the same lock the destructor takes after setting stopping.
    if (stopping.load())
      err = Fail("websocket: the client is shutting down");
    else
      dialing = conn.get();
  }
  if (err.ok()) {
    std::string dialHost = hostPart;
    if (dialHost.size() > 2 && dialHost.front() == '[') dialHost = dialHost.substr(1, dialHost.size() - 2);
    err = conn->Connect(dialHost, port);
    std::lock_guard lk(wsMu);
    dialing = nullptr;
    if (err.ok() && stopping.load()) err = Fail("websocket: the client is shutting down");
    if (err.ok()) wsClient = std::move(conn);  // releases any previous connection
  }
  if (err.failed()) {
    log::Error("<conb-client> Dial error", err.error().text);
    isWsConnectionActive.store(false);
    updateLink([&err](GatewayLink& l) {
      l.StreamOpen = false;
      l.Failure = "event stream not opened: " + err.error().text;
    });
    return err;
  }
  isWsConnectionActive.store(true);
  log::Info("<conb-client> Connected ");
  updateLink([](GatewayLink& l) {
    l.StreamOpen = true;
    l.Failure.clear();
  });
  return Status::Ok();
}

void Client::startWsEventLoop() {
  loopAlive.store(true);
  try {
    loopThread = std::thread([this] { eventLoop(); });
  } catch (...) {
    loopAlive.store(false);
    throw;
  }
}

void Client::dropConnection() {
  std::unique_ptr<WsConnection> old;
  {
    std::lock_guard lk(wsMu);
    old = std::move(wsClient);
  }
}

bool Client::waitBeforeRetry(std::chrono::milliseconds wait, bool untilNewKey) {
  std::unique_lock lk(stopMu);
  stopCv.wait_for(lk, wait, [&] { return stopping.load() || (untilNewKey && keyRenewed); });
  keyRenewed = false;
  return !stopping.load();
}

bool Client::announceStreamOpened() {
  ConbeeEvent marker;
  marker.StreamOpened = true;
  return deliver(marker);
}

void Client::eventLoop() {
  try {
    log::Debug("<conb-client> Starting event loop . Client is connected = ", isWsConnectionActive.load());
    simdjson::ondemand::parser parser;  // reused for every message of this task
    std::string payload;
    std::optional<StreamError> lastErr;
    bool announced = false;  // the marker for the current connection is delivered
    // When the stream was lost, while it is down: the log lines say how long
    // the gateway has been away.
    // (A time and a flag rather than an optional: GCC 12 for 32-bit ARM
    // takes the optional's value for uninitialized.)
    std::chrono::steady_clock::time_point lostAt{};
    bool gatewayAway = false;
    while (!stopping.load()) {
      streamProgress.Beat();
      ConbeeEvent event;
      if (isWsConnectionActive.load()) {
        if (gatewayAway) {
          // The count is cleared before the line is written: whoever reads
          // the line finds the outage over.
          const int attempts = connectionRetryCounter.exchange(0);
          log::Info("<conb-client> Event stream back after ", attempts,
                    " reconnection attempts; the gateway was away for ",
                    utils::FormatElapsed(std::chrono::steady_clock::now() - lostAt));
          gatewayAway = false;
        }
        if (!announced) {
          if (!announceStreamOpened()) break;  // the client is being destroyed
          announced = true;
        }
        // Only this task replaces wsClient while it runs, so it reads
        // without holding wsMu (which the destructor needs to interrupt).
        WsConnection* conn = wsClient.get();
        const WsReadResult read = conn->Read(payload);
        if (stopping.load()) break;
        if (read.kind == WsReadResult::Kind::Message) {
          // Read reserved the padding after the frame.
          if (Status bad = DecodeJson(
                  parser, simdjson::padded_string_view(payload.data(), payload.size(), payload.capacity()), event);
              bad.failed()) {
            // One unusable frame costs only itself: the connection is fine.
            log::Error("<conb-client> Event skipped, it does not decode: ", bad.error().text,
                       " Frame: ", excerpt(payload));
            continue;
          }
          lastErr.reset();
        } else {
          const bool counted = read.kind == WsReadResult::Kind::Closed &&
                               (read.closeCode == 1000 || read.closeCode == 1001 || read.closeCode == 1006);
          lastErr = StreamError{counted, read.errorText};
        }
      }

      if (!lastErr && isWsConnectionActive.load()) {
        log::Debug("<conb-client> New event. sending to ch ");
        if (!deliver(event)) break;  // the client is being destroyed
        continue;
      }
      announced = false;
      if (!gatewayAway) {
        lostAt = std::chrono::steady_clock::now();
        gatewayAway = true;
      }
      if (lastErr && isWsConnectionActive.load()) {
        updateLink([&lastErr](GatewayLink& l) {
          l.StreamOpen = false;
          l.Failure = "event stream lost: " + lastErr->text;
        });
      }
      if (lastErr && !lastErr->counted && isWsConnectionActive.load()) {
        isWsConnectionActive.store(false);
        dropConnection();
        log::Error("<conb-client> Other error  ", lastErr->text);
        if (!waitBeforeRetry(options.otherErrorWait, false)) break;
        (void)wsConnect();  // logged there; the outcome shows in isWsConnectionActive
        continue;
      }
      isWsConnectionActive.store(false);
      dropConnection();
      log::Error("<conb-client> CloseError : ", lastErr ? lastErr->text : std::string());
      // However long the gateway stays away (a power cut over a holiday), the
      // stream tries again: giving up would silence the house until someone
      // restarts the adapter. The count only tells how long it has been.
      const int attempt = connectionRetryCounter.fetch_add(1) + 1;
      const std::string away = " (attempt " + std::to_string(attempt) + ", the gateway away for " +
                               utils::FormatElapsed(std::chrono::steady_clock::now() - lostAt) + ")";
      // Nothing works with a refused key until the hub logs in again: try
      // seldom, and at once after a login.
      const bool keyRefused = Link().KeyRefused;
      if (keyRefused) {
        log::Info("<conb-client> Reconnecting after a login from the hub, or in ",
                  std::chrono::duration_cast<std::chrono::seconds>(options.keyRefusedWait).count(), " seconds...",
                  away);
      } else {
        log::Info("<conb-client> Reconnecting after 10 seconds...", away);
      }
      if (!waitBeforeRetry(keyRefused ? options.keyRefusedWait : options.reconnectWait, keyRefused)) break;
      (void)wsConnect();  // logged there; the outcome shows in isWsConnectionActive
    }
    connectionRetryCounter.store(0);
  } catch (const std::exception& e) {
    log::Error("<conb-client> Process CRASHED with error : ", e.what());
  }
  isWsConnectionActive.store(false);
  updateLink([](GatewayLink& l) {
    l.StreamOpen = false;
    if (l.Failure.empty()) l.Failure = "event stream stopped";
  });
  log::Info("<conb-client> Event loop was is stopped");
  loopAlive.store(false);
}

}  // namespace tavrel::conbee
