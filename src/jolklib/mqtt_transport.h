// The system's single connection to the hub's MQTT broker: connects with
// retries, keeps and renews its subscriptions, delivers each inbound message
// to the interested receiver queues and publishes Jolk messages.
//
// Tasks: the main task calls Start; application tasks call Subscribe, the
// registrations and the publish operations, several at once. The client's
// network thread runs onConnect, onConnectionLost and onConnectFailed (Start's
// task runs them during Start), its delivery thread runs onMessage (one
// inbound message at a time, in arrival order).
//
// Connection failures: every failed attempt has a reason (BrokerFailure). The
// transport logs one warning line, "<MqttAd> Cannot connect to MQTT broker:
// <reason>", when the reason differs from the last one: not on every retry,
// again when the reason changes, and again after a connection was made in
// between. LastConnectionFailure() reads the current reason (empty once
// connected); the handler given to SetConnectionFailureHandler is called with
// every change, the clearing by a connection included. BrokerFailureCode()
// and BrokerFailureText() (broker_failure.h) give a reason's stable code
// ("BROKER_NOT_AUTHORISED", ...) and its plain words. Neither the user name
// nor the password is ever logged.
//
// Locks: `channelRegMux` guards `subChannels` and `subFilters` and is held
// for the whole delivery of one inbound message; `subMutex` guards `subs` and
// is held only while the table is read or written; `subscribeOrder` makes
// subscriptions one at a time and is held across the wait for the broker.
// `failureMu` guards `lastFailure` and `failureHandler`, held only while they
// are read or written.
// Order: subscribeOrder, then subMutex, then the logger's lock;
// channelRegMux and subMutex are never held together, nor failureMu with
// any other. Publishing takes none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "jolklib/address.h"
#include "jolklib/broker_failure.h"
#include "jolklib/message.h"
#include "jolklib/message_ch.h"
#include "utils/error.h"
#include "utils/progress.h"

namespace tavrel::jolk {

class MosquittoClient;

// A receiver's filter: a topic pattern ("+" and "#"), a service name and a
// message type, each of the last two "*" for any.
struct JolkFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// Waits and bounds, production values by default; tests shorten them. And
// the TLS files of an "mqtts://" or "ssl://" broker.
struct MqttTransportOptions {
  // Start makes up to startFailRetryCount - 1 attempts and pauses n*n
  // startRetryPauseUnit after failed attempt n.
  int startFailRetryCount = 10;
  std::chrono::milliseconds startRetryPauseUnit{1000};
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds subscribeTimeout{20000};
  // How long one delivery waits for a receiver queue to take a message.
  std::chrono::milliseconds receiveChTimeout{10000};
  int keepAliveSeconds = 30;
  unsigned reconnectDelayMaxSeconds = 600;
  std::size_t inboundWarnDepth = 100;
  std::size_t outboundQueueDepth = 100;
  std::chrono::milliseconds outboundWait{10000};
  // PEM files; empty CA file: the system's authorities; no certificate and
  // key: none is shown to the broker.
  std::string tlsCaFile;
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

class MqttTransport {
 public:
  // No network activity yet. serverUri is "tcp://host:port", "mqtt://...",
  // "host[:port]", or over TLS "mqtts://..." or "ssl://..."; an unusable
  // one, or TLS files that cannot be used, are reported by Start.
  MqttTransport(const std::string& serverUri, const std::string& clientId, const std::string& username,
                const std::string& password, bool cleanSession, uint8_t subQos, uint8_t pubQos,
                MqttTransportOptions options = {});
  // Only for tests: the system keeps its transport until the process ends.
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects with retries; the last attempt's error when all failed. Either
  // way the client then keeps reconnecting by itself in the background, and
  // each connection renews the recorded subscriptions. An unusable server
  // URI or unusable TLS files end it at once, with no attempt at all (the
  // TLS files as a BrokerFailure::TlsSetup failure).
  Status Start();

  // Subscribes with subQos, waiting at most the subscribe bound. Success
  // records the topic for renewal on every connection. Without a connection
  // the error is returned but the topic stays recorded, so that it is
  // subscribed as soon as a connection is made. The empty topic is a no-op.
  // Failures are logged here.
  Status Subscribe(const std::string& topic);

  // Registers (or replaces) a receiver queue. A filter registered earlier for
  // the id stays in force.
  void RegisterChannel(const std::string& id, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& id, std::shared_ptr<MessageCh> ch, JolkFilter filter);

  // Publish to the topic serialized from addr (an empty PayloadType becomes
  // "j1", in addr itself). Only an encoding failure is reported, and logged
  // here; nothing is sent then.
  Status Publish(Address& addr, const JolkMessage& msg);
  Status Publish(Address&& addr, const JolkMessage& msg) { return Publish(addr, msg); }
  Status PublishToTopic(const std::string& topic, const JolkMessage& msg);

  // Publishes answer to request's "resp_to" topic; an error and nothing
  // published when the request names none.
  Status RespondToRequest(const JolkMessage& request, const JolkMessage& answer);

  // True once every publication made so far has been acknowledged by the
  // broker; false when the bound passed first. Used before a deliberate exit
  // so that the last reports are not lost.
  bool WaitForPublished(std::chrono::milliseconds bound);

  bool Connected() const;

  // Why the last connection attempt failed; empty before any attempt and
  // once a connection is made. Any task.
  std::optional<BrokerFailure> LastConnectionFailure() const;
  // handler is called with the new value whenever LastConnectionFailure
  // changes, on the task making the attempt (Start's caller or the client's
  // network thread); it must return quickly and not wait on the network.
  // Set it before Start.
  void SetConnectionFailureHandler(std::function<void(std::optional<BrokerFailure>)> handler);

  // The broker connection's network thread's sign of life (see
  // MosquittoClient::NetworkProgress).
  const Progress& NetworkProgress() const;

 private:
  void onConnect();
  void onConnectionLost(const Error& err);
  void onConnectFailed(BrokerFailure why);
  // Records the current reason; logs and calls the handler when it changed.
  void setFailure(std::optional<BrokerFailure> why);
  void onMessage(const std::string& topic, const std::string& payload);
  // Caller holds channelRegMux.
  bool isChannelInterested(const std::string& id, const std::string& topic, const JolkMessage& msg) const;
  Status publishEncoded(const std::string& topic, const JolkMessage& msg);

  std::unique_ptr<MosquittoClient> client;
  const uint8_t subQos;
  const uint8_t pubQos;
  std::map<std::string, uint8_t> subs;
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;
  std::map<std::string, JolkFilter> subFilters;
  const int startFailRetryCount;
  const std::chrono::milliseconds receiveChTimeout;
  std::mutex channelRegMux;
  std::mutex subMutex;
  std::mutex subscribeOrder;
  const MqttTransportOptions options;
  Status configError;  // an unusable server URI, reported by Start
  mutable std::mutex failureMu;
  std::optional<BrokerFailure> lastFailure;
  std::function<void(std::optional<BrokerFailure>)> failureHandler;
};

std::unique_ptr<MqttTransport> NewMqttTransport(const std::string& serverUri, const std::string& clientId,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, uint8_t subQos, uint8_t pubQos,
                                                MqttTransportOptions options = {});

}  // namespace tavrel::jolk
