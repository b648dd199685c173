// The MQTT transport against a real mosquitto broker on loopback: round
// trips, receiver filters, subscription failures, reconnection, start without
// a broker, why a connection is refused, TLS and the broker's certificate, a
// receiver that never reads, bursts and concurrent publishers, and inbound
// payloads and topics that are not what they should be.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "scripted_broker.h"
#include "tls_certificates.h"
#include "transport_support.h"
#include "utils/log_capture.h"

namespace tavrel::jolk::testing {
namespace {

using tavrel::testing::BrokerConfig;
using tavrel::testing::MosquittoBroker;
using tavrel::testing::WaitUntil;

// ---------------------------------------------------------------------------
// Server URI

struct UriCase {
  std::string uri;
  bool ok;
  std::string host;
  int port;
  bool tls = false;
};

TEST(ServerUri, AcceptsPlainTcpAndTlsFormsAndRefusesTheRest) {
  const std::vector<UriCase> cases = {
      {"tcp://localhost:1883", true, "localhost", 1883},
      {"tcp://127.0.0.1:1884", true, "127.0.0.1", 1884},
      {"TCP://broker", true, "broker", 1883},
      {"mqtt://hub.local:2883", true, "hub.local", 2883},
      {"tcp://broker:1883/", true, "broker", 1883},
      {"broker", true, "broker", 1883},
      {"broker:1999", true, "broker", 1999},
      {"[::1]:1883", true, "::1", 1883},
      {"tcp://[fe80::1]", true, "fe80::1", 1883},
      {"ssl://broker:8884", true, "broker", 8884, true},
      {"mqtts://broker", true, "broker", 8883, true},
      {"MQTTS://[::1]", true, "::1", 8883, true},
      {"SSL://hub.example.org/", true, "hub.example.org", 8883, true},
      {"mqtts://", false, "", 0},
      {"ssl://broker:", false, "", 0},
      {"mqtts://user:pw@broker", false, "", 0},
      {"tls://broker:8883", false, "", 0},
      {"ws://broker:9001", false, "", 0},
      {"tcp://", false, "", 0},
      {"tcp://:1883", false, "", 0},
      {"tcp://broker:", false, "", 0},
      {"tcp://broker:0", false, "", 0},
      {"tcp://broker:65536", false, "", 0},
      {"tcp://broker:18x3", false, "", 0},
      {"tcp://user:pw@broker:1883", false, "", 0},
      {"tcp://broker:1883/path", false, "", 0},
      {"::1", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto [ep, err] = ParseServerUri(c.uri);
    EXPECT_EQ(err.ok(), c.ok) << (err.failed() ? err.error().text : "");
    if (c.ok && err.ok()) {
      EXPECT_EQ(ep.host, c.host);
      EXPECT_EQ(ep.port, c.port);
      EXPECT_EQ(ep.tls, c.tls);
    }
  }
}

TEST(ServerUri, ErrorDoesNotRepeatCredentials) {
  auto [ep, err] = ParseServerUri("tcp://user:secret@broker:1883");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().text.find("secret"), std::string::npos) << err.error().text;
}

// ---------------------------------------------------------------------------
// Round trip

using TransportTest = BrokerTest;

TEST_F(TransportTest, RoundTripCarriesTopicAddressAndSharedPayload) {
  auto rx = Connected("rx");
  auto tx = Connected("tx");
  ASSERT_TRUE(rx->Subscribe("pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/#").ok());
  ASSERT_TRUE(rx->Subscribe("pt:j1/mt:rsp/rt:app/rn:tester/ad:1").ok());
  EXPECT_TRUE(rx->Subscribe("").ok()) << "the empty topic is a no-op";
  auto a = NewMessageCh(5);
  auto b = NewMessageCh(5);
  rx->RegisterChannel("a", a);
  rx->RegisterChannel("b", b);

  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "dev";
  addr.ResourceName = "conbee";
  addr.ResourceAddress = "1";
  addr.ServiceName = "sensor_temp";
  addr.ServiceAddress = "s7_0";
  const JolkMessage sent = IntMessage("evt.sensor.report", "sensor_temp", 21);
  ASSERT_TRUE(tx->Publish(addr, sent).ok());
  EXPECT_EQ(addr.PayloadType, "j1") << "Publish serializes the caller's address";

  auto m = a->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s7_0");
  EXPECT_EQ(m->Addr->ServiceName, "sensor_temp");
  EXPECT_EQ(m->Addr->ServiceAddress, "s7_0");
  EXPECT_EQ(m->Addr->ResourceAddress, "1");
  EXPECT_EQ(m->Payload->Type, "evt.sensor.report");
  EXPECT_EQ(m->Payload->UID, sent.UID);
  EXPECT_EQ(IntOf(*m), 21);
  auto mb = b->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->Payload.get(), m->Payload.get()) << "receivers share one decoded message";
  EXPECT_EQ(mb->Addr.get(), m->Addr.get());

  // A request names its reply topic; RespondToRequest publishes there.
  JolkMessage request = IntMessage("cmd.x.get", "x", 1);
  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  const JolkMessage answer = NewMessage("evt.x.report", "x", "int", int64_t{2}, std::nullopt, std::nullopt, &request);
  ASSERT_TRUE(tx->RespondToRequest(request, answer).ok());
  m = a->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, request.ResponseToTopic);
  EXPECT_EQ(m->Payload->CorrelationID, request.UID);

  // Without a reply topic nothing is published.
  JolkMessage noReplyTo = IntMessage("cmd.x.get", "x", 1);
  EXPECT_TRUE(tx->RespondToRequest(noReplyTo, answer).failed());
  ASSERT_TRUE(
      tx->PublishToTopic("pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:marker/ad:m_0", IntMessage("marker", "m", 0)).ok());
  m = a->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "marker");
}

// ---------------------------------------------------------------------------
// Filters

struct FilterCase {
  std::string topic;
  std::string type;
  std::string service;
  std::set<std::string> receivers;  // besides "all", which gets everything
};

TEST_F(TransportTest, FiltersChooseTheReceiversOfEachMessage) {
  auto rx = Connected("rx");
  auto tx = Connected("tx");
  ASSERT_TRUE(rx->Subscribe("pt:j1/#").ok());

  std::map<std::string, std::shared_ptr<MessageCh>> queues;
  for (const char* id : {"all", "discovery", "binary", "lvl", "replaced"}) queues[id] = NewMessageCh(50);
  rx->RegisterChannel("all", queues["all"]);
  rx->RegisterChannelWithFilter("discovery", queues["discovery"], {"pt:j1/mt:cmd/rt:discovery", "*", "*"});
  rx->RegisterChannelWithFilter("binary", queues["binary"],
                                {"pt:j1/+/rt:dev/rn:conbee/ad:1/#", "out_bin_switch", "cmd.binary.set"});
  rx->RegisterChannelWithFilter("lvl", queues["lvl"], {"pt:j1/mt:cmd/rt:dev/#", "out_lvl_switch", "*"});
  // Registered again without a filter: the new queue keeps the old filter.
  rx->RegisterChannelWithFilter("replaced", NewMessageCh(50), {"pt:j1/mt:evt/rt:ad/rn:conbee/ad:1", "*", "*"});
  rx->RegisterChannel("replaced", queues["replaced"]);

  const std::string binTopic = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_bin_switch/ad:l1_0";
  const std::string lvlTopic = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0";
  const std::vector<FilterCase> cases = {
      {"pt:j1/mt:cmd/rt:discovery", "cmd.discovery.request", "system", {"discovery"}},
      {binTopic, "cmd.binary.set", "out_bin_switch", {"binary"}},
      {binTopic, "cmd.lvl.set", "out_bin_switch", {}},       // interface differs
      {binTopic, "cmd.binary.set", "Out_Bin_Switch", {}},    // case counts
      {lvlTopic, "cmd.lvl.set", "out_lvl_switch", {"lvl"}},  // interface "*"
      {lvlTopic, "cmd.binary.set", "out_bin_switch", {"binary"}},
      {"pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0", "evt.lvl.report", "out_lvl_switch", {}},
      {"pt:j1/mt:evt/rt:dev/rn:conbee/ad:2/sv:out_bin_switch/ad:l1_0", "cmd.binary.set", "out_bin_switch", {}},
      {"pt:j1/mt:evt/rt:ad/rn:conbee/ad:1", "evt.app.report", "conbee", {"replaced"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(tx->PublishToTopic(cases[i].topic, IntMessage(cases[i].type, cases[i].service, int64_t(i))).ok());
  }
  std::map<std::string, std::vector<int64_t>> got;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto m = queues["all"]->TryTakeFor(5s).value_or(nullptr);
    ASSERT_TRUE(m) << "the unfiltered queue gets every message";
    got["all"].push_back(IntOf(*m));
  }
  // Deliveries are sequential: once a later message reaches "all", every
  // queue has been offered all earlier ones.
  ASSERT_TRUE(PublishUntilReceived(*tx, "pt:j1/mt:evt/rt:app/rn:sentinel/ad:1", *queues["all"], 5s));
  for (const auto& [id, q] : queues) {
    if (id == "all") continue;
    while (auto m = q->TryTakeFor(0ms).value_or(nullptr)) {
      if (m->Payload->Type != "test.probe") got[id].push_back(IntOf(*m));
    }
  }

  std::vector<int64_t> everything;
  std::map<std::string, std::vector<int64_t>> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    everything.push_back(int64_t(i));
    for (const auto& r : cases[i].receivers) want[r].push_back(int64_t(i));
  }
  EXPECT_EQ(got["all"], everything);
  for (const char* id : {"discovery", "binary", "lvl", "replaced"}) EXPECT_EQ(got[id], want[id]) << id;
}

// ---------------------------------------------------------------------------
// Subscription failures

// mosquitto silently accepts a subscription its ACL denies to a 3.1.1
// client, so refusals and unanswered requests come from a scripted server.
TEST(TransportSubscribe, RefusedAndUnansweredSubscriptionsAreErrorsAndNotRenewed) {
  ScriptedBroker server;
  log::LogCapture cap(log::Level::Info);
  MqttTransportOptions opts = FastOptions();
  opts.subscribeTimeout = 300ms;
  auto t = NewMqttTransport(server.Uri(), "sub-client", "", "", true, 1, 1, opts);
  ASSERT_TRUE(t->Start().ok());

  const Status refused = t->Subscribe("refused/x");
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().text, "subscription refused by the broker");
  EXPECT_TRUE(cap.Contains("<MqttAd> Can't subscribe. Error :subscription refused by the broker"));

  const Status silent = t->Subscribe("silent/x");
  ASSERT_TRUE(silent.failed());
  EXPECT_EQ(silent.error().text, "subscribe timed out");
  EXPECT_TRUE(cap.Contains("<MqttAd> Subscribe operation timed out"));

  EXPECT_TRUE(t->Subscribe("ok/#/x").failed()) << "an invalid filter is refused before sending";
  EXPECT_TRUE(t->Subscribe("ok/a").ok());
  EXPECT_TRUE(t->Subscribe("ok/b").ok());

  // After a lost connection only the successful subscriptions are renewed.
  server.DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() == 2 && server.SubscribedOn(1).size() == 2; }, 10s));
  EXPECT_EQ(server.SubscribedOn(1), (std::vector<std::string>{"ok/a", "ok/b"}));
  EXPECT_EQ(server.SubscribedOn(0), (std::vector<std::string>{"refused/x", "silent/x", "ok/a", "ok/b"}));
}

TEST(TransportStart, UnansweredConnectIsBoundedAndRetried) {
  ScriptedBroker server;
  server.silentConnect = true;
  MqttTransportOptions opts = FastOptions();
  opts.connectTimeout = 300ms;
  auto t = NewMqttTransport(server.Uri(), "slow-client", "", "", true, 1, 1, opts);
  const Status st = t->Start();
  ASSERT_TRUE(st.failed());
  EXPECT_EQ(st.error().text, "connect timed out");
  // The server counts an accept on its own thread, which may lag the
  // client's attempts.
  EXPECT_TRUE(WaitUntil([&] { return server.Connections() >= 2; }, 5s)) << "each attempt connects anew";
}

// A broker that answers an MQTT 5 CONNECT as it would a 3.1.1 one, instead
// of refusing it, gets a 3.1.1 connection too.
TEST(TransportStart, BrokerAnsweringProtocol5InItsOwnFormGetsA311Connection) {
  ScriptedBroker server;
  server.refuseProtocol5 = false;
  log::LogCapture cap(log::Level::Info);
  auto t = NewMqttTransport(server.Uri(), "old-broker-client", "", "", true, 1, 1, FastOptions());
  const Status st = t->Start();
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(cap.Contains("<MqttAd> Broker does not accept MQTT 5, connecting with MQTT 3.1.1"));
  EXPECT_FALSE(cap.Contains("Cannot connect to MQTT broker"));
  EXPECT_TRUE(t->Subscribe("ok/a").ok());
}

// ---------------------------------------------------------------------------
// Reconnection

TEST_F(TransportTest, SubscriptionsAreRenewedAndMessagesFlowAfterBrokerRestart) {
  log::LogCapture cap(log::Level::Info);
  auto rx = Connected("rx");
  auto tx = Connected("tx");
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
  ASSERT_TRUE(rx->Subscribe(topic).ok());
  auto ch = NewMessageCh(10);
  rx->RegisterChannel("ch1", ch);
  ASSERT_TRUE(PublishUntilReceived(*tx, topic, *ch, 5s));

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !rx->Connected() && !tx->Connected(); }, 10s));
  EXPECT_TRUE(cap.WaitFor("<MqttAd> Connection lost with MQTT broker . Error : ", 5s));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(WaitUntil([&] { return rx->Connected() && tx->Connected(); }, 20s));

  // No Subscribe after the restart: only the renewal can bring this message.
  ASSERT_TRUE(PublishUntilReceived(*tx, topic, *ch, 10s));
  ASSERT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.after", "conbee", 7)).ok());
  auto m = NextNonProbe(*ch, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "evt.after");
  EXPECT_GE(cap.Count("<MqttAd> Connection established with MQTT broker ."), 4u);
}

TEST(TransportReconnect, QosOnePublicationMadeWhileDisconnectedIsSentOnceAfterReconnection) {
  // The receiver's persistent session survives the broker restart, so the
  // message reaches it whichever client reconnects first.
  MosquittoBroker broker(BrokerConfig{true, {}});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
  auto rx = MakeTransport(broker, "rx-persistent", FastOptions(), /*cleanSession=*/false);
  auto tx = MakeTransport(broker, "tx");
  ASSERT_TRUE(rx->Start().ok());
  ASSERT_TRUE(tx->Start().ok());
  ASSERT_TRUE(rx->Subscribe(topic).ok());
  auto ch = NewMessageCh(10);
  rx->RegisterChannel("ch1", ch);
  ASSERT_TRUE(PublishUntilReceived(*tx, topic, *ch, 5s));

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !tx->Connected(); }, 10s));
  EXPECT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.while.down", "conbee", 1)).ok())
      << "the client's own failures are not reported";
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(WaitUntil([&] { return rx->Connected() && tx->Connected(); }, 20s));

  auto m = NextNonProbe(*ch, 10s);
  ASSERT_TRUE(m) << "the publication made without a connection was lost";
  EXPECT_EQ(m->Payload->Type, "evt.while.down");
  // Sent once: the next message is the marker, not a second copy.
  ASSERT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.marker", "conbee", 2)).ok());
  m = NextNonProbe(*ch, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "evt.marker");
}

TEST(TransportStart, WithoutBrokerGivesUpThenConnectsAndSubscribesInTheBackground) {
  MosquittoBroker broker;  // not running yet
  log::LogCapture cap(log::Level::Info);
  auto rx = MakeTransport(broker, "rx");
  const Status st = rx->Start();
  ASSERT_TRUE(st.failed()) << "no broker, so Start reports the last attempt's error";
  EXPECT_TRUE(cap.Contains("<MqttAd> Connecting to MQTT broker "));
  EXPECT_TRUE(cap.Contains("<MqttAd> Connection failed , retrying after 1 sec.... "));
  EXPECT_TRUE(cap.Contains("<MqttAd> Connection failed , retrying after 4 sec.... "));
  EXPECT_FALSE(cap.Contains("retrying after 9 sec")) << "count 3 means two attempts";

  const std::string topic = "pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1";
  EXPECT_TRUE(rx->Subscribe(topic).failed()) << "no connection yet";
  auto ch = NewMessageCh(10);
  rx->RegisterChannel("ch1", ch);

  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(WaitUntil([&] { return rx->Connected(); }, 20s)) << "the client stopped trying";
  auto tx = MakeTransport(broker, "tx");
  ASSERT_TRUE(tx->Start().ok());
  EXPECT_TRUE(PublishUntilReceived(*tx, topic, *ch, 10s)) << "the topic was not subscribed on connection";
}

// ---------------------------------------------------------------------------
// Why the connection is refused

// Records every change of the transport's failure reason.
class FailureLog {
 public:
  explicit FailureLog(MqttTransport& t) {
    t.SetConnectionFailureHandler([this](std::optional<BrokerFailure> why) {
      std::lock_guard lk(mu_);
      changes_.push_back(why);
    });
  }
  std::vector<std::optional<BrokerFailure>> Changes() {
    std::lock_guard lk(mu_);
    return changes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::optional<BrokerFailure>> changes_;
};

std::string ReasonLine(BrokerFailure why) {
  return "<MqttAd> Cannot connect to MQTT broker: " + std::string(BrokerFailureText(why));
}

struct RefusalCase {
  std::string name;
  int connack;      // the scripted broker's CONNACK code, or -1 for no broker
  std::string uri;  // with no broker
  BrokerFailure want;
  std::string_view code;
};

TEST(TransportFailureReason, EachRefusalIsNamedOnceAcrossRetries) {
  const std::vector<RefusalCase> cases = {
      {"unacceptable protocol version", 1, "", BrokerFailure::Refused, "BROKER_REFUSED"},
      {"identifier rejected", 2, "", BrokerFailure::IdRejected, "BROKER_ID_REJECTED"},
      {"server unavailable", 3, "", BrokerFailure::Unavailable, "BROKER_UNAVAILABLE"},
      {"bad user name or password", 4, "", BrokerFailure::NotAuthorised, "BROKER_NOT_AUTHORISED"},
      {"not authorised", 5, "", BrokerFailure::NotAuthorised, "BROKER_NOT_AUTHORISED"},
      {"closed port", -1, "tcp://127.0.0.1:" + std::to_string(tavrel::testing::FreeLoopbackPort()),
       BrokerFailure::Refused, "BROKER_REFUSED"},
      {"unknown host", -1, "tcp://no-such-host.invalid:1883", BrokerFailure::NameNotResolved,
       "BROKER_NAME_NOT_RESOLVED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker server;
    server.connackCode = static_cast<uint8_t>(std::max(0, c.connack));
    log::LogCapture cap(log::Level::Debug);
    MqttTransportOptions opts = FastOptions();
    opts.startFailRetryCount = 4;  // three attempts
    auto t = NewMqttTransport(c.connack >= 0 ? server.Uri() : c.uri, "refused-client", "hub-user", "pw-s3cret", true, 1,
                              1, opts);
    FailureLog changes(*t);
    EXPECT_FALSE(t->LastConnectionFailure()) << "no attempt yet";
    ASSERT_TRUE(t->Start().failed());

    EXPECT_EQ(t->LastConnectionFailure(), c.want);
    EXPECT_EQ(BrokerFailureCode(c.want), c.code);
    EXPECT_EQ(cap.Count("<MqttAd> Connection failed , retrying after "), 3u);
    EXPECT_EQ(cap.Count("Cannot connect to MQTT broker"), 1u);
    EXPECT_EQ(cap.Count(ReasonLine(c.want)), 1u);
    EXPECT_EQ(changes.Changes(), (std::vector<std::optional<BrokerFailure>>{c.want}));
    for (const auto& line : cap.Lines()) {
      EXPECT_EQ(line.find("pw-s3cret"), std::string::npos) << line;
      EXPECT_EQ(line.find("hub-user"), std::string::npos) << line;
    }
  }
}

// Retries in the background: a new reason is named, a connection clears it,
// and the same reason after a connection is named again.
TEST(TransportFailureReason, ChangesAreReportedAndAConnectionClearsThem) {
  ScriptedBroker server;
  server.connackCode = 5;
  log::LogCapture cap(log::Level::Info);
  MqttTransportOptions opts = FastOptions();
  opts.reconnectDelayMaxSeconds = 1;
  auto t = NewMqttTransport(server.Uri(), "changing-client", "hub-user", "pw-s3cret", true, 1, 1, opts);
  FailureLog changes(*t);
  ASSERT_TRUE(t->Start().failed());
  EXPECT_EQ(t->LastConnectionFailure(), BrokerFailure::NotAuthorised);

  server.connackCode = 3;
  ASSERT_TRUE(WaitUntil([&] { return t->LastConnectionFailure() == BrokerFailure::Unavailable; }, 10s));
  server.connackCode = 0;
  // The reason is cleared just after the connection is marked made.
  ASSERT_TRUE(WaitUntil([&] { return t->Connected() && !t->LastConnectionFailure(); }, 10s));

  server.connackCode = 5;
  server.DropConnection();
  ASSERT_TRUE(WaitUntil([&] { return t->LastConnectionFailure() == BrokerFailure::NotAuthorised; }, 10s));
  // A few more refused attempts change nothing.
  const int connections = server.Connections();
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() >= connections + 2; }, 10s));

  EXPECT_EQ(changes.Changes(),
            (std::vector<std::optional<BrokerFailure>>{BrokerFailure::NotAuthorised, BrokerFailure::Unavailable,
                                                       std::nullopt, BrokerFailure::NotAuthorised}));
  EXPECT_EQ(cap.Count(ReasonLine(BrokerFailure::NotAuthorised)), 2u);
  EXPECT_EQ(cap.Count(ReasonLine(BrokerFailure::Unavailable)), 1u);
  EXPECT_EQ(cap.Count("Cannot connect to MQTT broker"), 3u);
}

// The background reconnection names the reason too, not only Start.
TEST(TransportFailureReason, BrokerGoneAfterAConnectionIsRefusedUntilItIsBack) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  log::LogCapture cap(log::Level::Info);
  MqttTransportOptions opts = FastOptions();
  opts.reconnectDelayMaxSeconds = 1;
  auto t = MakeTransport(broker, "rx", opts);
  FailureLog changes(*t);
  ASSERT_TRUE(t->Start().ok());
  EXPECT_FALSE(t->LastConnectionFailure());

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return t->LastConnectionFailure() == BrokerFailure::Refused; }, 10s));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The reason is cleared, and its handler called, just after the connection
  // is marked made: wait for the handler rather than for Connected().
  const std::vector<std::optional<BrokerFailure>> refusedThenCleared{BrokerFailure::Refused, std::nullopt};
  ASSERT_TRUE(WaitUntil([&] { return changes.Changes() == refusedThenCleared; }, 10s));
  EXPECT_TRUE(t->Connected());
  EXPECT_FALSE(t->LastConnectionFailure());
  EXPECT_EQ(cap.Count("Cannot connect to MQTT broker"), 1u);
  EXPECT_TRUE(cap.Contains(ReasonLine(BrokerFailure::Refused)));
}

// ---------------------------------------------------------------------------
// TLS

using tavrel::testing::BrokerCertificate;
using tavrel::testing::TestCertificates;

enum class Authority { Right, Other, System };

struct TlsCase {
  std::string name;
  std::string host;  // in the URI
  // The certificate the broker's TLS listener shows; null: the URI names the
  // broker's plain port.
  BrokerCertificate (TestCertificates::*shown)() const;
  Authority authority;
  std::optional<BrokerFailure> want;  // empty: connects
  // The broker asks for a client certificate signed by the test authority,
  // and the transport shows one.
  bool clientCertificate = false;
};

// Each case against a real mosquitto with a TLS listener beside its plain
// one. A connection carries messages both ways to a plain client; a refusal
// is named once across retries, and the broker never saw the CONNECT, so
// never the credentials in it.
TEST(TransportTls, VerifiesTheBrokersCertificateAndNameAndSaysWhyNot) {
  const TestCertificates certs;
  ASSERT_TRUE(certs.Ok()) << certs.Error();
  const std::vector<TlsCase> cases = {
      {"right authority, by address", "127.0.0.1", &TestCertificates::Loopback, Authority::Right, std::nullopt},
      {"right authority, by name", "localhost", &TestCertificates::Loopback, Authority::Right, std::nullopt},
      {"client certificate asked for and shown", "127.0.0.1", &TestCertificates::Loopback, Authority::Right,
       std::nullopt, true},
      {"another authority", "127.0.0.1", &TestCertificates::Loopback, Authority::Other, BrokerFailure::TlsUntrusted},
      {"the system's authorities only", "127.0.0.1", &TestCertificates::Loopback, Authority::System,
       BrokerFailure::TlsUntrusted},
      {"expired", "127.0.0.1", &TestCertificates::Expired, Authority::Right, BrokerFailure::TlsExpired},
      {"another name, by name", "localhost", &TestCertificates::OtherName, Authority::Right,
       BrokerFailure::TlsNameMismatch},
      {"another name, by address", "127.0.0.1", &TestCertificates::OtherName, Authority::Right,
       BrokerFailure::TlsNameMismatch},
      {"plain port: no fallback to TCP", "127.0.0.1", nullptr, Authority::Right, BrokerFailure::TlsHandshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int tlsPort = tavrel::testing::FreeLoopbackPort();
    BrokerConfig config;
    if (c.shown != nullptr) config.extraLines = TestCertificates::ListenerLines(tlsPort, (certs.*c.shown)());
    if (c.clientCertificate) {
      config.extraLines.push_back("cafile " + certs.Authority().string());
      config.extraLines.push_back("require_certificate true");
    }
    MosquittoBroker broker(config);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const int port = c.shown != nullptr ? tlsPort : broker.Port();
    ASSERT_TRUE(tavrel::testing::WaitForPort(port, 5s)) << broker.Log();

    log::LogCapture cap(log::Level::Info);
    MqttTransportOptions opts = FastOptions();
    opts.startFailRetryCount = 4;  // three attempts
    opts.tlsCaFile = c.authority == Authority::Right   ? certs.Authority().string()
                     : c.authority == Authority::Other ? certs.OtherAuthority().string()
                                                       : "";
    if (c.clientCertificate) {
      opts.tlsCertFile = certs.Loopback().cert.string();
      opts.tlsKeyFile = certs.Loopback().key.string();
    }
    auto t = NewMqttTransport("mqtts://" + c.host + ":" + std::to_string(port), "tls-client", "hub-user", "pw-s3cret",
                              true, 1, 1, opts);
    FailureLog changes(*t);
    const Status st = t->Start();
    if (!c.want) {
      ASSERT_TRUE(st.ok()) << st.error().text << "\n" << broker.Log();
      EXPECT_FALSE(t->LastConnectionFailure());
      auto plain = MakeTransport(broker, "plain-client");
      ASSERT_TRUE(plain->Start().ok());
      const std::string toPlain = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
      const std::string toTls = "pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1";
      ASSERT_TRUE(plain->Subscribe(toPlain).ok());
      ASSERT_TRUE(t->Subscribe(toTls).ok());
      auto atPlain = NewMessageCh(10);
      auto atTls = NewMessageCh(10);
      plain->RegisterChannel("rx", atPlain);
      t->RegisterChannel("rx", atTls);
      EXPECT_TRUE(PublishUntilReceived(*t, toPlain, *atPlain, 5s));
      EXPECT_TRUE(PublishUntilReceived(*plain, toTls, *atTls, 5s));
      continue;
    }
    ASSERT_TRUE(st.failed());
    EXPECT_EQ(t->LastConnectionFailure(), c.want);
    EXPECT_EQ(BrokerFailureCode(*c.want), "BROKER_TLS_FAILED");
    EXPECT_EQ(cap.Count("<MqttAd> Connection failed , retrying after "), 3u);
    EXPECT_EQ(cap.Count("Cannot connect to MQTT broker"), 1u);
    EXPECT_EQ(cap.Count(ReasonLine(*c.want)), 1u) << ReasonLine(*c.want);
    EXPECT_EQ(changes.Changes(), (std::vector<std::optional<BrokerFailure>>{c.want}));
    EXPECT_EQ(broker.Log().find("tls-client"), std::string::npos) << broker.Log();
    EXPECT_EQ(broker.Log().find("hub-user"), std::string::npos) << broker.Log();
  }
}

struct TlsSetupCase {
  std::string name;
  std::string caFile, certFile, keyFile;  // "@name": that file of the test certificates
  std::string wantInError;
};

// TLS files that cannot be used end the start at once, with no attempt:
// trying again would change nothing until the configuration does.
TEST(TransportTls, UnusableFilesEndTheStartAtOnceAndSaySo) {
  const TestCertificates certs;
  ASSERT_TRUE(certs.Ok()) << certs.Error();
  const auto file = [&](const std::string& name) {
    if (name == "@ca") return certs.Authority().string();
    if (name == "@cert") return certs.Loopback().cert.string();
    if (name == "@key") return certs.Loopback().key.string();
    if (name == "@other-key") return certs.OtherName().key.string();
    return name;
  };
  const std::vector<TlsSetupCase> cases = {
      {"missing CA file", "/nonexistent/ca.pem", "", "", "/nonexistent/ca.pem"},
      {"CA file that is no certificate", "@key", "", "", "CA file"},
      {"certificate without its key", "@ca", "@cert", "", "key file"},
      {"key without its certificate", "@ca", "", "@key", "key file"},
      {"missing certificate file", "@ca", "/nonexistent/cert.pem", "@key", "/nonexistent/cert.pem"},
      {"key of another certificate", "@ca", "@cert", "@other-key", "key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture cap(log::Level::Info);
    MqttTransportOptions opts = FastOptions();
    opts.tlsCaFile = file(c.caFile);
    opts.tlsCertFile = file(c.certFile);
    opts.tlsKeyFile = file(c.keyFile);
    auto t = NewMqttTransport("mqtts://127.0.0.1:" + std::to_string(tavrel::testing::FreeLoopbackPort()), "tls-client",
                              "", "", true, 1, 1, opts);
    const Status st = t->Start();
    ASSERT_TRUE(st.failed());
    EXPECT_NE(st.error().text.find(c.wantInError), std::string::npos) << st.error().text;
    EXPECT_EQ(t->LastConnectionFailure(), BrokerFailure::TlsSetup);
    EXPECT_EQ(cap.Count(ReasonLine(BrokerFailure::TlsSetup)), 1u);
    EXPECT_FALSE(cap.Contains("Connection failed"));
  }
}

// ---------------------------------------------------------------------------
// Slow receivers

TEST_F(TransportTest, QueueThatIsNeverReadDelaysDeliveryButNotTheConnection) {
  log::LogCapture cap(log::Level::Info);
  MqttTransportOptions opts = FastOptions();
  opts.receiveChTimeout = 1s;
  opts.keepAliveSeconds = 5;  // the broker drops a silent client after 7.5 s
  auto rx = Connected("rx", opts);
  auto tx = Connected("tx");
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
  ASSERT_TRUE(rx->Subscribe(topic).ok());
  auto reader = NewMessageCh(0);
  auto stuck = NewMessageCh(0);
  rx->RegisterChannel("reader", reader);
  rx->RegisterChannel("stuck", stuck);

  std::atomic<bool> dropped{false};
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!rx->Connected()) dropped = true;
      std::this_thread::sleep_for(10ms);
    }
  });

  // Each message costs the delivery thread one second at "stuck": ten of
  // them keep it busy past the keep-alive limit.
  constexpr int kCount = 10;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.n", "conbee", i)).ok());
  auto first = reader->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(IntOf(*first), 0);
  // The network thread still answers while deliveries wait.
  EXPECT_TRUE(rx->Subscribe("pt:j1/mt:evt/rt:ad/rn:other/ad:1").ok());
  for (int i = 1; i < kCount; ++i) {
    auto m = reader->TryTakeFor(5s).value_or(nullptr);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_EQ(IntOf(*m), i);
  }
  EXPECT_TRUE(WaitUntil([&] { return cap.Count("<MqttAd> Channel is not read for 1") >= kCount; }, 5s));
  watcher.request_stop();
  watcher.join();
  EXPECT_FALSE(dropped) << "the connection was lost while deliveries waited";
  EXPECT_FALSE(cap.Contains("Connection lost"));
}

// The service watchdog reads the network thread's progress while the
// transport is connected: an idle connection must keep showing it, or a
// quiet hub would be restarted as hung.
TEST_F(TransportTest, IdleConnectionShowsNetworkProgress) {
  auto idle = Connected("idle");
  auto longest = std::chrono::steady_clock::duration::zero();
  const auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end) {
    longest = std::max(longest, idle->NetworkProgress().SinceLastBeat());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(idle->Connected());
  EXPECT_LT(longest, 2500ms) << "no sign of the network thread for "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

// A receiver whose queue is full (as the command router's, busy with a run
// of reports) keeps getting messages on its subscription while it publishes;
// they must wait for it without holding up its publications. Its own
// publications on that subscription never come back to it.
TEST_F(TransportTest, ReceiverPublishingWhileItsSubscriptionFillsIsNotHeldUp) {
  log::LogCapture cap(log::Level::Warn);
  MqttTransportOptions opts = FastOptions();
  opts.outboundQueueDepth = 5;
  opts.inboundWarnDepth = 5;
  opts.receiveChTimeout = 30s;
  auto t = Connected("self", opts);
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
  ASSERT_TRUE(t->Subscribe(topic).ok());
  auto ch = NewMessageCh(5);
  t->RegisterChannel("ch1", ch);
  RawClient other(broker);
  ASSERT_TRUE(other.ConnectStatus().ok());

  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) other.Publish(topic, EncodeMessage(IntMessage("evt.other", "conbee", i)).first);
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(t->PublishToTopic(topic, IntMessage("evt.own", "conbee", i)).ok());
  EXPECT_TRUE(t->WaitForPublished(10s));
  for (int i = 0; i < kCount; ++i) {
    auto m = ch->TryTakeFor(5s).value_or(nullptr);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_EQ(m->Payload->Type, "evt.other");
    EXPECT_EQ(IntOf(*m), i);
  }
  EXPECT_TRUE(cap.Contains("<MqttAd> Inbound messages waiting for a slow receiver: 5"));
  // No publication waited for room (each would have waited 5 s).
  EXPECT_FALSE(cap.Contains("Outbound queue still full"));
}

// A burst larger than the outbound window while the broker is frozen: the
// publisher waits for room and goes on once the broker takes messages
// again, long before the time-out; nothing is lost or reordered.
TEST_F(TransportTest, PublisherHeldByAFullWindowGoesOnWhenItDrains) {
  log::LogCapture cap(log::Level::Warn);
  MqttTransportOptions opts = FastOptions();
  opts.outboundQueueDepth = 10;  // a window of 30 publications
  opts.outboundWait = 60s;
  auto rx = Connected("rx");
  auto tx = Connected("tx", opts);
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s5_0";
  ASSERT_TRUE(rx->Subscribe(topic).ok());
  auto ch = NewMessageCh(200);
  rx->RegisterChannel("ch", ch);

  constexpr int kCount = 100;
  std::atomic<int> published{0};
  std::jthread publisher;  // joined after the broker is resumed, whatever happens
  tavrel::testing::FrozenProcess frozen(broker);
  publisher = std::jthread([&] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.sensor.report", "sensor_temp", i)).ok());
      ++published;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return published == 30; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(published, 30) << "the window holds the publisher back";
  frozen.Resume();
  EXPECT_TRUE(WaitUntil([&] { return published == kCount; }, 20s)) << "published " << published;
  for (int i = 0; i < kCount; ++i) {
    auto m = ch->TryTakeFor(5s).value_or(nullptr);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_EQ(IntOf(*m), i);
  }
  EXPECT_FALSE(cap.Contains("Outbound queue still full"));
}

// The adapter's command filter covers its own event topics. Its own events
// must never reach its receivers, whichever protocol the broker speaks, while
// another client's messages on the same topic do, even one of the very same
// bytes. Over MQTT 5 the broker keeps the echoes back (No Local); a broker
// that does not speak 5 (a 3.1.1-only front of the real broker here) gets a
// 3.1.1 connection, whose echoes the transport drops itself.
TEST_F(TransportTest, OwnPublicationsNeverComeBackOtherClientsMessagesDo) {
  struct Case {
    const char* name;
    bool front;  // through the 3.1.1-only front
  };
  const Case cases[] = {{"MQTT 5", false}, {"3.1.1", true}};
  const std::string filter = "pt:j1/+/rt:dev/rn:conbee/ad:1/#";
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s5_0";
  RawClient other(broker);
  ASSERT_TRUE(other.ConnectStatus().ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker front(broker.Port());
    log::LogCapture cap(log::Level::Info);
    auto t = NewMqttTransport(c.front ? front.Uri() : broker.Uri(), "self", "", "", true, 1, 1, FastOptions());
    ASSERT_TRUE(t->Start().ok());
    EXPECT_EQ(cap.Contains("<MqttAd> Broker does not accept MQTT 5, connecting with MQTT 3.1.1"), c.front);
    ASSERT_TRUE(t->Subscribe(filter).ok());
    auto ch = NewMessageCh(200);
    t->RegisterChannel("ch1", ch);

    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t->PublishToTopic(topic, IntMessage("evt.own", "sensor_temp", i)).ok());
    const JolkMessage twin = IntMessage("evt.twin", "sensor_temp", 7);
    ASSERT_TRUE(t->PublishToTopic(topic, twin).ok());
    // Acknowledged: the broker has passed every echo on before what follows.
    ASSERT_TRUE(t->WaitForPublished(5s));
    other.Publish(topic, EncodeMessage(twin).first);
    other.Publish(topic, EncodeMessage(IntMessage("evt.other", "sensor_temp", 1)).first);
    other.Publish(topic, EncodeMessage(IntMessage("evt.marker", "sensor_temp", 2)).first);

    std::vector<std::string> got;
    while (got.empty() || got.back() != "evt.marker") {
      auto m = ch->TryTakeFor(5s).value_or(nullptr);
      ASSERT_TRUE(m) << "after " << got.size();
      got.push_back(m->Payload->Type);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"evt.twin", "evt.other", "evt.marker"}));
  }
}

// ---------------------------------------------------------------------------
// Volume and concurrency

// Collects the integer values of everything delivered to one queue.
class Collector {
 public:
  explicit Collector(MqttTransport& t, std::size_t capacity = 100) : ch_(NewMessageCh(capacity)) {
    t.RegisterChannel("collector", ch_);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (auto m = ch_->Take(stop).value_or(nullptr)) {
        std::lock_guard lk(mu_);
        messages_.push_back(m);
      }
    });
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds bound) {
    return WaitUntil([&] { return Size() >= n; }, bound);
  }
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return messages_.size();
  }
  std::vector<std::shared_ptr<const Message>> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::shared_ptr<MessageCh> ch_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const Message>> messages_;
  std::jthread thread_;
};

TEST(TransportVolume, BurstOfTenThousandArrivesWholeAndInOrder) {
  // mosquitto keeps at most 1000 QoS 1 messages per client beyond those in
  // flight and drops the rest; that limit is the hub's broker setting. It is
  // raised here so that a subscriber slowed down by sanitizers still shows
  // what the transport itself does: lose nothing.
  MosquittoBroker broker(BrokerConfig{false, {"max_queued_messages 20000"}});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto rx = MakeTransport(broker, "rx");
  auto tx = MakeTransport(broker, "tx");
  ASSERT_TRUE(rx->Start().ok());
  ASSERT_TRUE(tx->Start().ok());
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
  ASSERT_TRUE(rx->Subscribe(topic).ok());
  Collector collector(*rx);

  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.n", "conbee", i)).ok());
  ASSERT_TRUE(collector.WaitForCount(kCount, 60s)) << "got " << collector.Size();
  const auto got = collector.Messages();
  ASSERT_EQ(got.size(), std::size_t(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(IntOf(*got[i]), i) << "at " << i;
}

TEST_F(TransportTest, ConcurrentPublishersAllArriveInTheirOwnOrder) {
  auto rx = Connected("rx");
  auto tx = Connected("tx");
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
  ASSERT_TRUE(rx->Subscribe(topic).ok());
  Collector collector(*rx);

  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.t" + std::to_string(t), "conbee", i)).ok());
      });
    }
  }
  ASSERT_TRUE(collector.WaitForCount(kThreads * kEach, 30s)) << "got " << collector.Size();
  std::map<std::string, std::vector<int64_t>> perThread;
  for (const auto& m : collector.Messages()) perThread[m->Payload->Type].push_back(IntOf(*m));
  ASSERT_EQ(perThread.size(), std::size_t(kThreads));
  for (const auto& [type, values] : perThread) {
    ASSERT_EQ(values.size(), std::size_t(kEach)) << type;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(values[i], i) << type;
  }
}

// ---------------------------------------------------------------------------
// Bad outbound values, bad inbound topics and payloads

TEST_F(TransportTest, NanValueIsRefusedAndNothingIsPublished) {
  auto rx = Connected("rx");
  auto tx = Connected("tx");
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
  ASSERT_TRUE(rx->Subscribe(topic).ok());
  auto ch = NewMessageCh(10);
  rx->RegisterChannel("ch1", ch);

  const JolkMessage nan = NewMessage("evt.sensor.report", "sensor_temp", "float",
                                     std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt, nullptr);
  EXPECT_TRUE(tx->PublishToTopic(topic, nan).failed());
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "ad";
  addr.ResourceName = "conbee";
  addr.ResourceAddress = "1";
  EXPECT_TRUE(tx->Publish(addr, nan).failed());
  ASSERT_TRUE(tx->PublishToTopic(topic, IntMessage("evt.marker", "conbee", 1)).ok());
  auto m = ch->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "evt.marker");
}

TEST_F(TransportTest, BadTopicIsDroppedAndNonJsonPayloadArrivesEmpty) {
  log::LogCapture cap(log::Level::Info);
  auto rx = Connected("rx");
  ASSERT_TRUE(rx->Subscribe("pt:j1/#").ok());
  auto ch = NewMessageCh(10);
  rx->RegisterChannel("ch1", ch);
  RawClient raw(broker);
  ASSERT_TRUE(raw.ConnectStatus().ok());

  raw.Publish("pt:j1/mt:evt/", R"({"type":"evt.bad.topic","serv":"x"})");
  raw.Publish("pt:j1/mt:evt/rt:ad/rn:conbee/ad:1", "this is not json");
  raw.Publish("pt:j1/mt:evt/rt:ad/rn:conbee/ad:1", R"({"type":"evt.marker","serv":"x","val_t":"null"})");

  auto m = ch->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1");
  EXPECT_EQ(m->Payload->Type, "");
  EXPECT_EQ(m->Payload->Service, "");
  EXPECT_EQ(m->Payload->UID, "");
  m = ch->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "evt.marker");
  EXPECT_TRUE(cap.Contains("<MqttAd> Error processing address :Incorrectly formatted address"));
}

}  // namespace
}  // namespace tavrel::jolk::testing
