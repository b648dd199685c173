// The libmosquitto adapter: connection attempts, awaitable subscriptions,
// the inbound queue and the bounded outbound window, URI parsing.
//
// File descriptors: libmosquitto's loop waits with select(), which refuses
// sockets numbered FD_SETSIZE (1024) or above (mosquitto_loop then fails with
// MOSQ_ERR_INVAL). This process opens few descriptors (the broker socket, the
// gateway's HTTP and WebSocket connections, the log file), so it stays far
// below that.
#include "jolklib/mosquitto_client.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>

#include "utils/log.h"

namespace tavrel::jolk {
namespace {

// libmosquitto's default in-flight window for outbound QoS 1/2 messages,
// left unchanged.
constexpr std::size_t kInflightWindow = 20;
// Granted QoS value of a refused subscription in a SUBACK.
constexpr int kSubscriptionRefused = 0x80;
// How long one turn of ConnectOnce's loop waits in select().
constexpr int kLoopTurnMs = 100;

void initLibraryOnce() {
  // mosquitto_lib_init must run once per process before any client is made;
  // mosquitto_lib_cleanup is never called since clients live until exit.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string mosqError(int rc) { return mosquitto_strerror(rc); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::pair<BrokerEndpoint, Status> ParseServerUri(std::string_view uri) {
  // The URI itself is left out of the error: it could hold credentials.
  auto refuse = [](const std::string& why) {
    return std::pair<BrokerEndpoint, Status>{BrokerEndpoint{}, Fail("invalid MQTT server URI: " + why)};
  };
  std::string_view rest = uri;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(rest.substr(0, sep));
    if (scheme != "tcp" && scheme != "mqtt") {
      return refuse("scheme " + scheme + " is not supported, only tcp:// and mqtt:// (TLS is not configured)");
    }
    rest.remove_prefix(sep + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return refuse("no host");
  if (rest.find_first_of("/@?# \t") != std::string_view::npos) return refuse("expected host[:port]");

  BrokerEndpoint ep;
  std::string_view portText;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return refuse("unclosed [");
    ep.host = std::string(rest.substr(1, close - 1));
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("expected :port after ]");
      portText = after.substr(1);
      if (portText.empty()) return refuse("empty port");
    }
  } else {
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) {
      return refuse("an IPv6 host must be written in brackets");
    }
    ep.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return refuse("empty port");
    }
  }
  if (ep.host.empty()) return refuse("no host");
  if (!portText.empty()) {
    auto port = parsePort(portText);
    if (!port) return refuse("port must be a number from 1 to 65535");
    ep.port = *port;
  }
  return {std::move(ep), std::nullopt};
}

MosquittoClient::MosquittoClient(MosquittoSettings settings, MosquittoHandlers handlers)
    : settings_(std::move(settings)), handlers_(std::move(handlers)), inWarnAt_(firstWarnDepth()) {
  initLibraryOnce();
  const char* id = settings_.clientId.empty() ? nullptr : settings_.clientId.c_str();
  mosq_ = mosquitto_new(id, settings_.cleanSession, this);
  if (mosq_ == nullptr) {
    initError_ = Fail(errno == ENOMEM ? "out of memory making the MQTT client"
                                      : "invalid MQTT client settings (client id)");
  } else {
    if (!settings_.username.empty()) {
      const char* pw = settings_.password.empty() ? nullptr : settings_.password.c_str();
      if (int rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(), pw); rc != MOSQ_ERR_SUCCESS) {
        initError_ = Fail("invalid MQTT credentials: " + mosqError(rc));
      }
    }
    // Each event is one small publication, followed by the acknowledgement of
    // our own echo: with Nagle's algorithm both wait for the broker's delayed
    // TCP acknowledgement and the event path crawls at a few hundred per second.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_reconnect_delay_set(mosq_, 1, std::max(1u, settings_.reconnectDelayMaxSeconds), true);
    mosquitto_connect_callback_set(mosq_, &MosquittoClient::onConnectCb);
    mosquitto_disconnect_callback_set(mosq_, &MosquittoClient::onDisconnectCb);
    mosquitto_subscribe_callback_set(mosq_, &MosquittoClient::onSubscribeCb);
    mosquitto_publish_callback_set(mosq_, &MosquittoClient::onPublishCb);
    mosquitto_message_callback_set(mosq_, &MosquittoClient::onMessageCb);
    // Until the network thread runs, other tasks only queue packets and
    // ConnectOnce's loop writes them.
    mosquitto_threaded_set(mosq_, true);
  }
  delivery_ = std::thread([this] { deliveryLoop(); });
}

MosquittoClient::~MosquittoClient() {
  bool background = false;
  {
    std::lock_guard lk(stateMu_);
    stopping_ = true;
    background = background_;
  }
  {
    std::lock_guard lk(inMu_);
    inClosed_ = true;
  }
  inArrived_.notify_all();
  if (mosq_ != nullptr) {
    mosquitto_disconnect(mosq_);
    if (background) mosquitto_loop_stop(mosq_, false);
  }
  failPendingSubscriptions();
  if (delivery_.joinable()) delivery_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

Status MosquittoClient::ConnectOnce(std::chrono::milliseconds bound) {
  if (initError_) return initError_;
  bool firstAttempt = false;
  {
    std::lock_guard lk(stateMu_);
    if (background_) return Fail("the MQTT client already runs in the background");
    attempting_ = true;
    attemptOutcome_.reset();
    firstAttempt = !everConnectAsync_;
  }
  auto finish = [this](Status outcome) {
    std::lock_guard lk(stateMu_);
    attempting_ = false;
    return outcome;
  };

  // The first attempt sets host, port and keep-alive; later ones reuse them.
  int rc = firstAttempt ? mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                                  settings_.keepAliveSeconds)
                        : mosquitto_reconnect_async(mosq_);
  if (firstAttempt && rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_NOMEM) {
    std::lock_guard lk(stateMu_);
    everConnectAsync_ = true;
  }
  if (rc != MOSQ_ERR_SUCCESS) return finish(Fail(mosqError(rc)));

  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    rc = mosquitto_loop(mosq_, kLoopTurnMs, 1);
    {
      std::lock_guard lk(stateMu_);
      if (attemptOutcome_) {
        attempting_ = false;
        return *attemptOutcome_;
      }
    }
    if (rc != MOSQ_ERR_SUCCESS) return finish(Fail(mosqError(rc)));
  }
  return finish(Fail("connect timed out"));
}

void MosquittoClient::RunInBackground() {
  if (initError_) return;
  std::lock_guard lk(stateMu_);
  if (background_ || stopping_) return;
  if (!everConnectAsync_) {
    // Never attempted: give libmosquitto the broker so its thread can connect.
    int rc = mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                     settings_.keepAliveSeconds);
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOMEM) return;
    everConnectAsync_ = true;
  }
  mosquitto_threaded_set(mosq_, false);
  if (mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS) {
    background_ = true;
  } else {
    mosquitto_threaded_set(mosq_, true);
  }
}

AckOutcome MosquittoClient::Subscribe(const std::string& topic, int qos, std::chrono::milliseconds bound) {
  if (initError_) return {true, initError_, false};
  // Checked here, before any answer about the connection, so that a topic
  // kept for the next connection is always one the broker can take.
  if (mosquitto_sub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS) {
    return {true, Fail("invalid topic filter"), false};
  }
  int mid = 0;
  const int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos);
  if (rc == MOSQ_ERR_NO_CONN) return {true, Fail(mosqError(rc)), true};
  if (rc != MOSQ_ERR_SUCCESS) return {true, Fail(mosqError(rc)), false};

  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<AckOutcome> outcome;
  };
  auto waiter = std::make_shared<Waiter>();
  awaitAck(mid, [waiter](const AckOutcome& o) {
    std::lock_guard lk(waiter->mu);
    waiter->outcome = o;
    waiter->cv.notify_all();
  });
  std::unique_lock lk(waiter->mu);
  if (waiter->cv.wait_for(lk, bound, [&] { return waiter->outcome.has_value(); })) return *waiter->outcome;
  lk.unlock();
  {
    std::lock_guard ack(ackMu_);
    pendingSubacks_.erase(mid);
  }
  lk.lock();
  if (waiter->outcome) return *waiter->outcome;
  // A connection lost between the request and its registration above fails
  // no waiter; it is still a lost connection, not a broker that stayed silent.
  if (!Connected()) return {true, Fail("connection lost before the broker answered"), true};
  return {};
}

void MosquittoClient::SubscribeAsync(const std::vector<std::pair<std::string, int>>& topics,
                                     std::function<void(const Status&)> done) {
  if (initError_) {
    done(initError_);
    return;
  }
  // One SUBSCRIBE request per QoS value, since a request carries one QoS.
  std::map<int, std::vector<char*>> byQos;
  for (const auto& [topic, qos] : topics) byQos[qos].push_back(const_cast<char*>(topic.c_str()));
  for (auto& [qos, list] : byQos) {
    int mid = 0;
    const int rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(list.size()), list.data(), qos, 0,
                                                nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      done(Fail(mosqError(rc)));
      continue;
    }
    awaitAck(mid, [done](const AckOutcome& o) { done(o.error); });
  }
}

Status MosquittoClient::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  if (initError_) return initError_;
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) return Fail(mosqError(MOSQ_ERR_PAYLOAD_SIZE));
  {
    std::unique_lock lk(pubMu_);
    auto hasRoom = [&] { return outstanding_.size() + reserved_ < outboundLimit(); };
    if (!hasRoom() && !pubRoom_.wait_for(lk, settings_.outboundWait, hasRoom)) {
      log::Warn("<MqttAd> Outbound queue still full after ",
                std::chrono::duration_cast<std::chrono::seconds>(settings_.outboundWait).count(),
                " sec, publishing anyway to topic:", topic);
    }
    ++reserved_;
  }
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   qos, retain);
  // Without a connection libmosquitto still keeps a QoS 1/2 message and sends
  // it after reconnecting; it must not be published again.
  const bool queued = rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && qos > 0);
  {
    std::lock_guard lk(pubMu_);
    --reserved_;
    if (queued && earlyPublished_.erase(mid) == 0) outstanding_[mid] = qos;
  }
  pubRoom_.notify_all();
  if (rc != MOSQ_ERR_SUCCESS) return Fail(mosqError(rc));
  return std::nullopt;
}

bool MosquittoClient::WaitForPublished(std::chrono::milliseconds bound) {
  std::unique_lock lk(pubMu_);
  return pubRoom_.wait_for(lk, bound, [&] { return outstanding_.empty() && reserved_ == 0; });
}

bool MosquittoClient::Connected() const {
  std::lock_guard lk(stateMu_);
  return connected_;
}

std::size_t MosquittoClient::firstWarnDepth() const { return std::max<std::size_t>(1, settings_.inboundWarnDepth); }

std::size_t MosquittoClient::outboundLimit() const {
  return kInflightWindow + std::max<std::size_t>(1, settings_.outboundQueueDepth);
}

// libmosquitto callbacks: nothing may escape into the library.

void MosquittoClient::onConnectCb(struct mosquitto*, void* self, int rc) {
  try {
    static_cast<MosquittoClient*>(self)->handleConnect(rc);
  } catch (const std::exception& e) {
    log::Error("<MqttAd> connect handler failed: ", e.what());
  } catch (...) {
    log::Error("<MqttAd> connect handler failed");
  }
}

void MosquittoClient::onDisconnectCb(struct mosquitto*, void* self, int rc) {
  try {
    static_cast<MosquittoClient*>(self)->handleDisconnect(rc);
  } catch (const std::exception& e) {
    log::Error("<MqttAd> disconnect handler failed: ", e.what());
  } catch (...) {
    log::Error("<MqttAd> disconnect handler failed");
  }
}

void MosquittoClient::onSubscribeCb(struct mosquitto*, void* self, int mid, int count, const int* granted) {
  try {
    AckOutcome outcome{true, std::nullopt, false};
    for (int i = 0; i < count; ++i) {
      if (granted[i] == kSubscriptionRefused || granted[i] < 0 || granted[i] > 2) {
        outcome.error = Fail("subscription refused by the broker");
      }
    }
    static_cast<MosquittoClient*>(self)->handleSubscribe(mid, std::move(outcome));
  } catch (...) {
    log::Error("<MqttAd> subscribe handler failed");
  }
}

void MosquittoClient::onPublishCb(struct mosquitto*, void* self, int mid) {
  try {
    static_cast<MosquittoClient*>(self)->handlePublished(mid);
  } catch (...) {
    log::Error("<MqttAd> publish handler failed");
  }
}

void MosquittoClient::onMessageCb(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  try {
    static_cast<MosquittoClient*>(self)->handleMessage(msg);
  } catch (...) {
    log::Error("<MqttAd> message handler failed");
  }
}

void MosquittoClient::handleConnect(int rc) {
  {
    std::lock_guard lk(stateMu_);
    if (attempting_ && !attemptOutcome_) {
      attemptOutcome_ = rc == 0 ? Status{} : Fail(std::string("connection refused: ") + mosquitto_connack_string(rc));
    }
    if (rc == 0) connected_ = true;
  }
  if (rc != 0) {
    log::Debug("<MqttAd> Broker refused the connection: ", mosquitto_connack_string(rc));
    return;
  }
  {
    // Message ids start over with the new connection.
    std::lock_guard lk(ackMu_);
    earlySubacks_.clear();
  }
  {
    // Unsent QoS 0 packets were dropped with the old connection.
    std::lock_guard lk(pubMu_);
    std::erase_if(outstanding_, [](const auto& e) { return e.second == 0; });
  }
  pubRoom_.notify_all();
  if (handlers_.onConnect) handlers_.onConnect();
}

void MosquittoClient::handleDisconnect(int rc) {
  bool wasConnected = false;
  bool stopping = false;
  {
    std::lock_guard lk(stateMu_);
    wasConnected = connected_;
    connected_ = false;
    stopping = stopping_;
    if (attempting_ && !attemptOutcome_) attemptOutcome_ = Fail(rc == 0 ? "disconnected" : mosqError(rc));
  }
  failPendingSubscriptions();
  {
    std::lock_guard lk(pubMu_);
    std::erase_if(outstanding_, [](const auto& e) { return e.second == 0; });
  }
  pubRoom_.notify_all();
  if (wasConnected && !stopping && handlers_.onConnectionLost) {
    handlers_.onConnectionLost(Error(rc == 0 ? "disconnected" : mosqError(rc)));
  }
}

void MosquittoClient::awaitAck(int mid, std::function<void(const AckOutcome&)> done) {
  std::unique_lock lk(ackMu_);
  if (auto it = earlySubacks_.find(mid); it != earlySubacks_.end()) {
    AckOutcome outcome = std::move(it->second);
    earlySubacks_.erase(it);
    lk.unlock();
    done(outcome);
    return;
  }
  pendingSubacks_[mid] = std::move(done);
}

void MosquittoClient::handleSubscribe(int mid, AckOutcome outcome) {
  std::unique_lock lk(ackMu_);
  auto it = pendingSubacks_.find(mid);
  if (it == pendingSubacks_.end()) {
    earlySubacks_[mid] = std::move(outcome);
    return;
  }
  auto done = std::move(it->second);
  pendingSubacks_.erase(it);
  lk.unlock();
  done(outcome);
}

void MosquittoClient::failPendingSubscriptions() {
  std::map<int, std::function<void(const AckOutcome&)>> pending;
  {
    std::lock_guard lk(ackMu_);
    pending.swap(pendingSubacks_);
  }
  const AckOutcome lost{true, Fail("connection lost before the broker answered"), true};
  for (auto& [mid, done] : pending) done(lost);
}

void MosquittoClient::handlePublished(int mid) {
  bool drained = false;
  {
    std::lock_guard lk(pubMu_);
    if (outstanding_.erase(mid) == 0) earlyPublished_.insert(mid);
    drained = outstanding_.empty();
  }
  pubRoom_.notify_all();
  // While publications are outstanding, our own next packets (publications,
  // acknowledgements of their echoes) carry the TCP acknowledgement; only
  // the last PUBACK of a run is left waiting, so only it costs a system call.
  if (drained) acknowledgeNow();
}

void MosquittoClient::acknowledgeNow() {
  // A PUBACK from the broker needs no answer, so the kernel would hold its
  // TCP acknowledgement back (delayed ACK, 40 ms); a broker that batches its
  // small writes (Nagle) then holds everything else it has for us, commands
  // included, until that acknowledgement arrives. Quick-ack mode is dropped
  // by the kernel after a while, so it is asked for again each time.
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void MosquittoClient::handleMessage(const struct mosquitto_message* msg) {
  std::string topic = msg->topic != nullptr ? msg->topic : "";
  std::string payload;
  if (msg->payload != nullptr && msg->payloadlen > 0) {
    payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  }
  std::size_t warnDepth = 0;
  {
    std::lock_guard lk(inMu_);
    if (inClosed_) return;
    inbound_.emplace_back(std::move(topic), std::move(payload));
    if (inbound_.size() >= inWarnAt_) {
      warnDepth = inbound_.size();
      inWarnAt_ *= 10;
    }
  }
  inArrived_.notify_one();
  if (warnDepth > 0) log::Warn("<MqttAd> Inbound messages waiting for a slow receiver: ", warnDepth);
}

void MosquittoClient::deliveryLoop() {
  while (true) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lk(inMu_);
      inArrived_.wait(lk, [&] { return !inbound_.empty() || inClosed_; });
      if (inClosed_) return;
      item = std::move(inbound_.front());
      inbound_.pop_front();
      // Drained: a later pile-up is reported from the first depth again.
      if (inbound_.empty()) inWarnAt_ = firstWarnDepth();
    }
    if (!handlers_.onMessage) continue;
    try {
      handlers_.onMessage(item.first, item.second);
    } catch (...) {
      // The handler reports its own failures; nothing may end this thread.
    }
  }
}

}  // namespace tavrel::jolk
