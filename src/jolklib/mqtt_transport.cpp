// The MQTT transport: start-up retries, the subscription table and its
// renewal, delivery of inbound messages to receiver queues, publishing.
#include "jolklib/mqtt_transport.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "jolklib/mosquitto_client.h"
#include "utils/log.h"

namespace tavrel::jolk {

MqttTransport::MqttTransport(const std::string& serverUri, const std::string& clientId, const std::string& username,
                             const std::string& password, bool cleanSession, uint8_t subQos, uint8_t pubQos,
                             MqttTransportOptions options)
    : subQos(subQos),
      pubQos(pubQos),
      startFailRetryCount(options.startFailRetryCount),
      receiveChTimeout(options.receiveChTimeout),
      options(options) {
  auto [endpoint, uriErr] = ParseServerUri(serverUri);
  configError = uriErr;
  MosquittoSettings settings;
  settings.broker = std::move(endpoint);
  settings.tls = TlsFiles{options.tlsCaFile, options.tlsCertFile, options.tlsKeyFile};
  settings.clientId = clientId;
  settings.username = username;
  settings.password = password;
  settings.cleanSession = cleanSession;
  settings.keepAliveSeconds = options.keepAliveSeconds;
  settings.reconnectDelayMaxSeconds = options.reconnectDelayMaxSeconds;
  settings.connectTimeout = options.connectTimeout;
  settings.inboundWarnDepth = options.inboundWarnDepth;
  settings.outboundQueueDepth = options.outboundQueueDepth;
  settings.outboundWait = options.outboundWait;
  MosquittoHandlers handlers;
  handlers.onConnect = [this] { onConnect(); };
  handlers.onConnectionLost = [this](const Error& err) { onConnectionLost(err); };
  handlers.onConnectFailed = [this](BrokerFailure why) { onConnectFailed(why); };
  handlers.onMessage = [this](const std::string& topic, const std::string& payload) { onMessage(topic, payload); };
  // Made last: its threads call back into the tables above.
  client = std::make_unique<MosquittoClient>(std::move(settings), std::move(handlers));
}

MqttTransport::~MqttTransport() {
  // Stops the client's threads before the tables they use go away.
  client.reset();
}

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& serverUri, const std::string& clientId,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, uint8_t subQos, uint8_t pubQos,
                                                MqttTransportOptions options) {
  return std::make_unique<MqttTransport>(serverUri, clientId, username, password, cleanSession, subQos, pubQos,
                                         options);
}

Status MqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  if (configError.failed()) return configError;
  if (client->InitError().failed()) {
    if (const auto why = client->InitFailure()) setFailure(why);
    return client->InitError();
  }
  Status last;
  // At least one attempt, whatever the configured count.
  const int attempts = std::max(2, startFailRetryCount);
  for (int n = 1; n < attempts; ++n) {
    last = client->ConnectOnce(options.connectTimeout);
    if (last.ok()) {
      client->RunInBackground();
      return Status::Ok();
    }
    log::Info("<MqttAd> Connection failed , retrying after ", n * n, " sec.... ");
    std::this_thread::sleep_for(options.startRetryPauseUnit * (n * n));
  }
  // Giving up here only ends the wait of the caller: the client goes on
  // connecting in the background with growing pauses (at most
  // reconnectDelayMaxSeconds), and renews the recorded subscriptions once it
  // succeeds.
  client->RunInBackground();
  return last;
}

Status MqttTransport::Subscribe(const std::string& topic) {
  if (topic.empty()) return Status::Ok();
  std::lock_guard order(subscribeOrder);
  log::Debug("<MqttAd> Subscribing to topic:", topic);
  bool known = false;
  {
    // Recorded before asking, so that a connection made meanwhile renews it.
    std::lock_guard lk(subMutex);
    known = subs.contains(topic);
    subs[topic] = subQos;
  }
  const AckOutcome outcome = client->Subscribe(topic, subQos, options.subscribeTimeout);
  auto forget = [&] {
    if (known) return;
    std::lock_guard lk(subMutex);
    subs.erase(topic);
  };
  if (outcome.error.failed()) {
    log::Error("<MqttAd> Can't subscribe. Error :", outcome.error.error());
    if (outcome.noConnection) {
      log::Info("<MqttAd> Topic will be subscribed once connected:", topic);
    } else {
      forget();
    }
    return outcome.error;
  }
  if (!outcome.arrived) {
    log::Error("<MqttAd> Subscribe operation timed out");
    forget();
    return Fail("subscribe timed out");
  }
  return Status::Ok();
}

void MqttTransport::RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> ch) {
  std::lock_guard lk(channelRegMux);
  subChannels[id] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& id, std::shared_ptr<MessageCh> ch, JolkFilter filter) {
  std::lock_guard lk(channelRegMux);
  subChannels[id] = std::move(ch);
  subFilters[id] = std::move(filter);
}

Status MqttTransport::Publish(Address& addr, const JolkMessage& msg) {
  return publishEncoded(addr.Serialize(), msg);
}

Status MqttTransport::PublishToTopic(const std::string& topic, const JolkMessage& msg) {
  return publishEncoded(topic, msg);
}

Status MqttTransport::RespondToRequest(const JolkMessage& request, const JolkMessage& answer) {
  if (request.ResponseToTopic.empty()) return Fail("the request has no response topic");
  return PublishToTopic(request.ResponseToTopic, answer);
}

bool MqttTransport::Connected() const {
  return client->Connected();
}

const Progress& MqttTransport::NetworkProgress() const {
  return client->NetworkProgress();
}

bool MqttTransport::WaitForPublished(std::chrono::milliseconds bound) {
  return client->WaitForPublished(bound);
}

Status MqttTransport::publishEncoded(const std::string& topic, const JolkMessage& msg) {
  // Each publishing thread encodes into its own writer, whose buffer keeps
  // its capacity: the payload goes to the client without a copy of its own.
  // The client copies it into its packet and calls nothing back here.
  thread_local JsonWriter writer;
  writer.Clear();
  WriteJson(writer, msg);
  if (writer.Failure().failed()) {
    log::Error("<MqttAd> Message not published to topic:", topic,
               " , it does not encode. Error :", writer.Failure().error());
    return writer.Failure();
  }
  log::Trace("<MqttAd> Publishing msg to topic:", topic);
  // The client's own failures (no connection, a topic it refuses) are not
  // reported; a QoS 1 publication made without a connection is sent after
  // the next one.
  (void)client->Publish(topic, writer.Output(), pubQos, false);
  return Status::Ok();
}

void MqttTransport::onConnect() {
  log::Info("<MqttAd> Connection established with MQTT broker .");
  setFailure(std::nullopt);
  std::vector<std::pair<std::string, int>> topics;
  {
    std::lock_guard lk(subMutex);
    for (const auto& [topic, qos] : subs) topics.emplace_back(topic, qos);
  }
  if (topics.empty()) return;
  // Runs on the network thread, which must stay free to read the broker's
  // answer: the outcome is logged when it arrives.
  client->SubscribeAsync(topics, [](const Status& st) {
    if (st.failed()) log::Error("Can't subscribe. Error :", st.error());
  });
}

void MqttTransport::onConnectionLost(const Error& err) {
  log::Error("<MqttAd> Connection lost with MQTT broker . Error : ", err);
}

void MqttTransport::onConnectFailed(BrokerFailure why) {
  setFailure(why);
}

void MqttTransport::setFailure(std::optional<BrokerFailure> why) {
  std::function<void(std::optional<BrokerFailure>)> handler;
  {
    std::lock_guard lk(failureMu);
    if (lastFailure == why) return;
    lastFailure = why;
    handler = failureHandler;
  }
  // Only the task driving the connection gets here, so changes are reported
  // in the order they happened.
  if (why) log::Warn("<MqttAd> Cannot connect to MQTT broker: ", BrokerFailureText(*why));
  if (handler) handler(why);
}

std::optional<BrokerFailure> MqttTransport::LastConnectionFailure() const {
  std::lock_guard lk(failureMu);
  return lastFailure;
}

void MqttTransport::SetConnectionFailureHandler(std::function<void(std::optional<BrokerFailure>)> handler) {
  std::lock_guard lk(failureMu);
  failureHandler = std::move(handler);
}

void MqttTransport::onMessage(const std::string& topic, const std::string& payload) {
  try {
    log::Trace("<MqttAd> New msg from TOPIC: ", topic);
    auto [addr, addrErr] = NewAddressFromString(topic);
    if (addrErr.failed()) {
      log::Error("<MqttAd> Error processing address :", addrErr.error());
      return;
    }
    // A payload that cannot be decoded is delivered as decoded.
    auto decoded = NewMessageFromBytes(payload);
    auto sharedAddr = std::make_shared<const Address>(std::move(addr));
    auto sharedMsg = std::make_shared<const JolkMessage>(std::move(decoded.first));
    std::lock_guard lk(channelRegMux);
    for (const auto& [id, ch] : subChannels) {
      if (!isChannelInterested(id, topic, *sharedMsg)) continue;
      auto msg = std::make_shared<const Message>(Message{topic, sharedAddr, sharedMsg});
      if (!ch->TryPutFor(std::move(msg), receiveChTimeout)) {
        log::Info("<MqttAd> Channel is not read for ",
                  std::chrono::duration_cast<std::chrono::seconds>(receiveChTimeout).count());
      }
    }
  } catch (const std::exception& e) {
    log::Error("<MqttAd> onMessage CRASHED with error :", e.what());
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :", "unknown failure");
  }
}

bool MqttTransport::isChannelInterested(const std::string& id, const std::string& topic, const JolkMessage& msg) const {
  auto it = subFilters.find(id);
  if (it == subFilters.end()) return true;
  const JolkFilter& f = it->second;
  return RouteIncludesTopic(f.Topic, topic) && (f.Service == "*" || f.Service == msg.Service) &&
         (f.Interface == "*" || f.Interface == msg.Type);
}

}  // namespace tavrel::jolk
