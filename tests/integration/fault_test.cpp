// Faults around the real process (real broker, gateway simulator): the
// broker going away and coming back, or coming up late; the gateway stream
// closed or dropped; the gateway slow, failing or talking nonsense; a
// stalled command router under a burst of commands and a stalled event
// router under a burst of events; the stop signals. Each test shows what
// arrives afterwards (in order, nothing lost that the design keeps) and that
// the adapter came back by itself, with the product's own pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "reliability_rig.h"

namespace {

using namespace tavrel::testing;
using namespace tavrel::testing::rig;

const std::string kTempTopic = DeviceTopic("evt", "sensor_temp", "s5_0");
const std::string kLight1Cmd = DeviceTopic("cmd", "out_lvl_switch", "l1_0");

// A temperature event of sensor 5 whose value tells it apart: hundredths.
std::string temperatureEvent(int hundredths) {
  return R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":)" + std::to_string(hundredths) +
         "}}";
}

// A temperature reading of sensor 5 as the gateway takes it: stored, then
// pushed as an event. Across a reconnection the adapter compares its picture
// with what the gateway stores, so tests that reopen the stream change the
// gateway's state rather than only sending it events.
bool storedTemperature(Rig& rig, int hundredths) {
  return rig.sim.SetState({{"r", "sensors"}, {"id", "5"}, {"state", {{"temperature", hundredths}}}}) == 1;
}

// The temperature reports on the bus, as hundredths, in arrival order.
std::vector<int> temperatures(const Rig& rig) {
  std::vector<int> out;
  for (const auto& m : rig.Published(kTempTopic)) {
    if (m.value("type", "") == "evt.sensor.report" && m.contains("val") && m["val"].is_number()) {
      out.push_back(static_cast<int>(std::lround(m["val"].get<double>() * 100)));
    }
  }
  return out;
}

bool waitForTemperatures(const Rig& rig, std::size_t n, std::chrono::milliseconds bound = kBound) {
  return WaitUntil([&] { return temperatures(rig).size() >= n; }, bound);
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The "bri" of every light 1 state request, in the order the gateway got them.
std::vector<int> levelsSent(Rig& rig) {
  std::vector<int> out;
  for (const auto& r : rig.RequestsTo("PUT", "/lights/1/state")) {
    const json body = json::parse(r.Body, nullptr, false);
    if (body.is_object() && body.contains("bri")) out.push_back(body["bri"].get<int>());
  }
  return out;
}

// The last level the gateway got, -1 before any.
int lastLevel(Rig& rig) {
  const std::vector<int> l = levelsSent(rig);
  return l.empty() ? -1 : l.back();
}

void sendLevels(Rig& rig, int from, int to) {
  for (int level = from; level <= to; ++level) {
    ASSERT_TRUE(rig.Publish(kLight1Cmd, Command("cmd.lvl.set", "out_lvl_switch", "int", std::to_string(level))).ok());
  }
}

// The broker stops while events and commands flow and starts again on the
// same port: the adapter reconnects with its own pauses, renews its
// subscriptions, carries out every command sent after the reconnection and
// publishes every event that arrives after it. Events published while the
// broker was away were queued at QoS 1 and arrive as well.
TEST(BrokerFault, RestartWhileEventsAndCommandsFlow) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(rig.GatewayEvent(temperatureEvent(i)));
  sendLevels(rig, 1, 5);
  ASSERT_TRUE(waitForTemperatures(rig, 5)) << rig.Tail();
  ASSERT_TRUE(WaitUntil([&] { return levelsSent(rig).size() >= 5; }, kBound)) << rig.Tail();

  rig.broker.Stop();
  ASSERT_TRUE(rig.tavrel->WaitForLog("<MqttAd> Connection lost with MQTT broker . Error : ", kBound)) << rig.Tail();
  for (int i = 6; i <= 10; ++i) ASSERT_TRUE(rig.GatewayEvent(temperatureEvent(i)));  // while away
  ASSERT_TRUE(rig.broker.Start());

  ASSERT_TRUE(rig.tavrel->WaitForLog("<MqttAd> Connection established with MQTT broker .", kBound, 2)) << rig.Tail();
  ASSERT_TRUE(WaitUntil([&] { return rig.bus->Connected(); }, kBound));
  // Subscriptions renewed: commands sent from now on are all carried out.
  // The renewal is asynchronous, so the first command is repeated until
  // one goes through; the rest are counted exactly.
  ASSERT_TRUE(WaitUntil(
      [&] {
        sendLevels(rig, 100, 100);
        return WaitUntil([&] { return lastLevel(rig) == 100; }, 1s);
      },
      kBound))
      << rig.Tail();
  sendLevels(rig, 6, 20);
  ASSERT_TRUE(WaitUntil([&] { return lastLevel(rig) == 20; }, kBound)) << rig.Tail();
  std::vector<int> after = levelsSent(rig);
  after.erase(after.begin(), std::find(after.begin(), after.end(), 6));
  EXPECT_EQ(after, range(6, 20));

  for (int i = 11; i <= 20; ++i) ASSERT_TRUE(rig.GatewayEvent(temperatureEvent(i)));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto t = temperatures(rig);
        return !t.empty() && t.back() == 20;
      },
      kBound))
      << rig.Tail();
  // Events 11-20 all arrive, in order, after whatever of 6-10 came through.
  std::vector<int> got = temperatures(rig);
  const std::vector<int> tail(std::find(got.begin(), got.end(), 11), got.end());
  EXPECT_EQ(tail, range(11, 20));
  EXPECT_TRUE(rig.tavrel->Running());
}

// No broker when the adapter starts: it retries with its real pauses
// (1, 4, 9 s ...) and, once the broker is up, works as if it had been there.
// TAVREL_BROKER_LATE_SECONDS (by hand) makes the broker come up later, up to
// minutes, into the background reconnection.
TEST(BrokerFault, DownAtStartComesUpLater) {
  int lateSeconds = 8;
  if (const char* env = std::getenv("TAVREL_BROKER_LATE_SECONDS")) lateSeconds = std::atoi(env);
  RigOptions options;
  options.startBroker = false;
  Rig rig(options);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.tavrel->WaitForLog("<MqttAd> Connection failed , retrying after 1 sec.... ", kBound)) << rig.Tail();
  std::this_thread::sleep_for(std::chrono::seconds(lateSeconds));
  ASSERT_TRUE(rig.broker.Start());
  rig.bus = std::make_unique<BusClient>(rig.broker.Port());
  ASSERT_TRUE(rig.bus->Start().ok());
  // The next attempt of the start loop, or of the background reconnection,
  // comes within the longest pause before it; bounded by the case's delay.
  const auto bound = std::chrono::seconds(std::max(60, 2 * lateSeconds + 30));
  ASSERT_TRUE(rig.tavrel->WaitForLog("<MqttAd> Connection established with MQTT broker .", bound)) << rig.Tail();
  ASSERT_TRUE(rig.WaitUp());

  sendLevels(rig, 1, 5);
  ASSERT_TRUE(WaitUntil([&] { return levelsSent(rig).size() >= 5; }, kBound)) << rig.Tail();
  EXPECT_EQ(levelsSent(rig), range(1, 5));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(rig.GatewayEvent(temperatureEvent(i)));
  ASSERT_TRUE(waitForTemperatures(rig, 5)) << rig.Tail();
  EXPECT_EQ(temperatures(rig), range(1, 5));
}

// The gateway ends its event stream: each way of ending it leads to a
// reconnection after the product's own wait (10 s after a close with 1000,
// 1001 or a drop, 30 s after any other status); events sent before the end
// and after the reconnection all arrive, in order.
struct StreamEnd {
  const char* name;
  int code;  // 0: dropped without a close frame
  const char* logLine;
};

void PrintTo(const StreamEnd& c, std::ostream* os) {
  *os << c.name;
}

class StreamFault : public ::testing::TestWithParam<StreamEnd> {};

TEST_P(StreamFault, ReconnectsAndLosesNothingSentWhileConnected) {
  const StreamEnd& c = GetParam();
  Rig rig;
  ASSERT_TRUE(rig.Start());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(storedTemperature(rig, i));
  ASSERT_TRUE(waitForTemperatures(rig, 5)) << rig.Tail();

  if (c.code == 0) {
    ASSERT_TRUE(rig.SimControl("/sim/drop"));
  } else {
    ASSERT_TRUE(rig.SimControl("/sim/close", {{"code", c.code}, {"reason", "test"}}));
  }
  ASSERT_TRUE(rig.tavrel->WaitForLog(c.logLine, kBound)) << rig.Tail();
  // Back after the wait, which the product does not shorten.
  ASSERT_TRUE(rig.sim.WaitForStreamClients(0, kBound));
  ASSERT_TRUE(rig.sim.WaitForStreamClients(1, 60s)) << rig.Tail();
  // Readings taken while the adapter compares its picture with the gateway
  // would reach the bus twice, the gateway's newest first: wait until it is
  // done, as a house does not change in the few milliseconds it takes.
  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-to-jolk> Event stream reopened.", kBound)) << rig.Tail();
  for (int i = 6; i <= 15; ++i) ASSERT_TRUE(storedTemperature(rig, i));
  ASSERT_TRUE(waitForTemperatures(rig, 15)) << rig.Tail();
  EXPECT_EQ(temperatures(rig), range(1, 15));
  EXPECT_TRUE(rig.tavrel->Running());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamFault,
    ::testing::Values(StreamEnd{"Normal1000", 1000, "<conb-client> Reconnecting after 10 seconds..."},
                      StreamEnd{"GoingAway1001", 1001, "<conb-client> Reconnecting after 10 seconds..."},
                      StreamEnd{"Other4000", 4000, "<conb-client> Other error  "},
                      StreamEnd{"DroppedNoCloseFrame", 0, "<conb-client> Reconnecting after 10 seconds..."}),
    [](const ::testing::TestParamInfo<StreamEnd>& info) { return std::string(info.param.name); });

// The gateway answers a device command slowly (past the 15 s request
// bound), with an error status or with a body that is not what it should
// be: the command is logged and dropped, and the next one is carried out.
struct GatewayAnswer {
  const char* name;
  json fault;
  const char* expectLog = "";  // a line the failure must add; "" when the answer is taken as it is
};

void PrintTo(const GatewayAnswer& c, std::ostream* os) {
  *os << c.name;
}

class GatewayFault : public ::testing::TestWithParam<GatewayAnswer> {};

TEST_P(GatewayFault, CommandFailsAloneAndTheNextIsCarriedOut) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  json fault = GetParam().fault;
  fault["match"] = "/lights/1/state";
  fault["times"] = 1;
  ASSERT_TRUE(rig.SimControl("/sim/fault", fault));
  sendLevels(rig, 1, 1);
  ASSERT_TRUE(rig.WaitForRequests("PUT", "/lights/1/state", 1)) << rig.Tail();
  sendLevels(rig, 2, 3);
  // The first answer comes late or wrong; the two after it are normal.
  ASSERT_TRUE(rig.WaitForRequests("PUT", "/lights/1/state", 3, 45s)) << rig.Tail();
  EXPECT_EQ(levelsSent(rig), range(1, 3));
  if (*GetParam().expectLog != '\0') {
    EXPECT_TRUE(rig.tavrel->WaitForLog(GetParam().expectLog, kBound)) << rig.Tail();
  }
  EXPECT_TRUE(rig.tavrel->Running());
  // The light shows the last level.
  auto [status, body] = rig.sim.Request("GET", std::string("/api/") + kHouseApiKey + "/lights/1");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["state"]["bri"], 3);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GatewayFault,
    ::testing::Values(
        GatewayAnswer{"SlowerThanTheRequestBound",
                      {{"status", 200}, {"body", R"([{"success":{"/lights/1/state/bri":1}}])"}, {"delay_ms", 17000}},
                      "Response error "},
        GatewayAnswer{
            "Forbidden403",
            {{"status", 403},
             {"body", R"([{"error":{"type":1,"address":"/lights/1/state","description":"unauthorized user"}}])"}}},
        GatewayAnswer{"NotFound404",
                      {{"status", 404}, {"body", R"([{"error":{"type":3,"description":"resource not available"}}])"}}},
        GatewayAnswer{"ServerError500", {{"status", 500}, {"body", "internal error"}}},
        GatewayAnswer{"MalformedBody", {{"status", 200}, {"body", R"([{"success":{"/lights/1/state/on":tru)"}}},
        GatewayAnswer{"WrongShapeBody", {{"status", 200}, {"body", R"({"success":[1,2,{"x":null}]})"}}}),
    [](const ::testing::TestParamInfo<GatewayAnswer>& info) { return std::string(info.param.name); });

// The command router is held up by a gateway request that takes 12 s while
// a burst of commands arrives: five wait in its queue, the transport holds
// the next for up to 10 s and then drops it with its log line. Every
// command not dropped is carried out, in order; drops and log lines match.
TEST(ConsumerFault, StalledCommandRouterDropsOnlyWhatItLogs) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(
      rig.SimControl("/sim/fault", {{"match", "/lights/1/state"}, {"status", 0}, {"delay_ms", 12000}, {"times", 1}}));
  sendLevels(rig, 1, 1);
  ASSERT_TRUE(rig.WaitForRequests("PUT", "/lights/1/state", 1)) << rig.Tail();
  sendLevels(rig, 2, 12);
  ASSERT_TRUE(rig.tavrel->WaitForLog("<MqttAd> Channel is not read for ", 40s)) << rig.Tail();
  ASSERT_TRUE(WaitUntil([&] { return lastLevel(rig) == 12; }, 60s)) << rig.Tail();
  // A fence: the router carries commands out one at a time, in order, so
  // once a later command reaches the gateway nothing of the burst (a
  // repeat, a late one) is still on its way.
  sendLevels(rig, 13, 13);
  ASSERT_TRUE(WaitUntil([&] { return lastLevel(rig) == 13; }, kBound)) << rig.Tail();

  std::vector<int> sent = levelsSent(rig);
  sent.pop_back();
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << ::testing::PrintToString(sent);
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << "a command carried out twice";
  const std::size_t dropped = 12 - sent.size();
  EXPECT_GE(dropped, 1u);
  EXPECT_EQ(rig.tavrel->CountInLog("<MqttAd> Channel is not read for "), dropped);
  // The first six (the one in progress and the five queued) always go through.
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(std::vector<int>(sent.begin(), sent.begin() + 6), range(1, 6));
}

// The event router is held up (an "added" event makes it read the device
// from a gateway that answers after 5 s) while 40 events arrive. Meanwhile
// the stream is left unread rather than events dropped, so every event
// arrives, in order.
TEST(ConsumerFault, StalledEventRouterLosesNoEventOfABurst) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.SimControl("/sim/fault", {{"match", "/sensors/6"}, {"status", 0}, {"delay_ms", 5000}, {"times", 1}}));
  ASSERT_TRUE(rig.GatewayEvent(R"({"t":"event","e":"added","r":"sensors","id":"6"})"));
  ASSERT_TRUE(rig.WaitForRequests("GET", "/sensors/6", 1)) << rig.Tail();
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(rig.GatewayEvent(temperatureEvent(i)));
  ASSERT_TRUE(waitForTemperatures(rig, 40, 60s)) << rig.Tail();
  EXPECT_EQ(temperatures(rig), range(1, 40));
  EXPECT_TRUE(rig.bus->WaitForMessage(kAdapterEvt, {"evt.thing.inclusion_report"}, kBound)) << rig.Tail();
}

// SIGTERM and SIGINT end the process promptly with status 0, also while
// commands that save the configuration are under way; the configuration
// file is whole afterwards (one of the versions written, never a part).
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsPromptlyWithTheConfigurationWhole) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  for (int i = 0; i < 20; ++i) {
    const char* level = i % 2 == 0 ? "\"debug\"" : "\"info\"";
    ASSERT_TRUE(rig.Publish(kAdapterCmd, Command("cmd.log.set_level", "conbee", "string", level)).ok());
  }
  ASSERT_TRUE(rig.tavrel->WaitForLog("Log level updated to = ", kBound)) << rig.Tail();
  rig.tavrel->Signal(GetParam());
  EXPECT_EQ(rig.tavrel->WaitExit(10s), 0);
  EXPECT_TRUE(rig.tavrel->WaitForLog("<main> Stopping on signal ", 1s));
  const json cfg = json::parse(rig.tavrel->ConfigText(), nullptr, false);
  ASSERT_TRUE(cfg.is_object()) << rig.tavrel->ConfigText();
  EXPECT_EQ(cfg.value("conbee_url", ""), rig.sim.Host());
  EXPECT_EQ(cfg.value("conbee_api_key", ""), kHouseApiKey);
  EXPECT_TRUE(cfg.value("log_level", "") == "debug" || cfg.value("log_level", "") == "info") << cfg.dump();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
