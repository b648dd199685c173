// Helpers for the transport and discovery tests: shortened waits, a real
// broker per test, transports connected to it, and a raw client for payloads
// the transport would never publish itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "jolklib/message.h"
#include "jolklib/message_ch.h"
#include "jolklib/mosquitto_client.h"
#include "jolklib/mqtt_transport.h"
#include "mosquitto_broker.h"
#include "process.h"

namespace tavrel::jolk::testing {

using namespace std::chrono_literals;

// Production logic with waits short enough for tests.
inline MqttTransportOptions FastOptions() {
  MqttTransportOptions o;
  o.startFailRetryCount = 3;
  o.startRetryPauseUnit = 10ms;
  o.connectTimeout = 5s;
  o.subscribeTimeout = 5s;
  o.receiveChTimeout = 2s;
  o.outboundWait = 5s;
  return o;
}

inline std::unique_ptr<MqttTransport> MakeTransport(const tavrel::testing::MosquittoBroker& broker,
                                                    const std::string& clientId,
                                                    MqttTransportOptions options = FastOptions(),
                                                    bool cleanSession = true) {
  return NewMqttTransport(broker.Uri(), clientId, "", "", cleanSession, 1, 1, options);
}

inline JolkMessage IntMessage(const std::string& type, const std::string& service, int64_t value) {
  return NewMessage(type, service, "int", value, std::nullopt, std::nullopt, nullptr);
}

inline int64_t IntOf(const Message& m) {
  auto [v, err] = m.Payload->GetIntValue();
  return err.failed() ? -1 : v;
}

// Publishes raw payloads at QoS 1 through the client adapter.
class RawClient {
 public:
  explicit RawClient(const tavrel::testing::MosquittoBroker& broker) : client_(settings(broker), MosquittoHandlers{}) {
    status_ = client_.ConnectOnce(5s);
    client_.RunInBackground();
  }
  const Status& ConnectStatus() const { return status_; }
  void Publish(const std::string& topic, const std::string& payload) {
    (void)client_.Publish(topic, payload, 1, false);  // the tests check what arrives
  }

 private:
  static MosquittoSettings settings(const tavrel::testing::MosquittoBroker& broker) {
    MosquittoSettings s;
    s.broker = BrokerEndpoint{"127.0.0.1", broker.Port()};
    s.clientId = "raw-client";
    return s;
  }
  MosquittoClient client_;
  Status status_;
};

// Publishes a probe of type "test.probe" every 100 ms until one reaches ch or
// the bound passes. Used where a subscription is renewed in the background
// and only a delivery shows that it is in place. Other messages taken
// meanwhile are dropped, so nothing else may be sent to ch during the call.
// Later probes may still arrive; readers skip them with NextNonProbe.
inline bool PublishUntilReceived(MqttTransport& publisher, const std::string& topic, MessageCh& ch,
                                 std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(publisher.PublishToTopic(topic, IntMessage("test.probe", "test", 0)).ok());
    if (auto m = ch.TryTakeFor(100ms).value_or(nullptr); m && m->Payload->Type == "test.probe") return true;
  }
  return false;
}

inline std::shared_ptr<const Message> NextNonProbe(MessageCh& ch, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return nullptr;
    auto m = ch.TryTakeFor(left).value_or(nullptr);
    if (!m || m->Payload->Type != "test.probe") return m;
  }
}

// A started broker for each test.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.Start()) << broker.Log(); }

  // A transport that has connected.
  std::unique_ptr<MqttTransport> Connected(const std::string& clientId, MqttTransportOptions options = FastOptions()) {
    auto t = MakeTransport(broker, clientId, options);
    const Status st = t->Start();
    EXPECT_TRUE(st.ok()) << st.error().text;
    return t;
  }

  tavrel::testing::MosquittoBroker broker;
};

}  // namespace tavrel::jolk::testing
