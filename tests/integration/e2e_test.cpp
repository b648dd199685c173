// The whole adapter end to end: the real tavrel binary, a real mosquitto
// broker and the gateway simulator. Everything is checked from the outside:
// messages on the bus, the simulator's record of gateway requests, the log
// and the files in the work dir. One broker is shared by the suite (tests
// that stop it start their own); every test runs its own tavrel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "bus_client.h"
#include "gateway_sim_process.h"
#include "mosquitto_broker.h"
#include "tavrel_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrel::testing::BusClient;
using tavrel::testing::BusMessage;
using tavrel::testing::GatewaySimProcess;
using tavrel::testing::MosquittoBroker;
using tavrel::testing::TavrelConfig;
using tavrel::testing::TavrelProcess;
using tavrel::testing::WaitUntil;

constexpr auto kBound = 10s;
const std::string kAdapterTopic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
const std::string kAdapterCmdTopic = "pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1";
const std::string kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:e2e/ad:1";
const std::string kTempTopic = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s5_0";
const char* const kWorking = "<main> The app is successfully configured and is working.";
const char* const kNotWorking = "<main> The app either is not configured or can't connect to remote API.";
const char* const kWaitingForConfig = "<main> Application is not configured.Waiting for configurations ";

// A Jolk command as the hub's components send it.
std::string command(const std::string& type, const std::string& serv, const std::string& valueType, const json& value,
                    const std::string& uid = "e2e-uid-1", const std::string& respTo = "") {
  json m = {{"type", type}, {"serv", serv},    {"val_t", valueType},
            {"val", value}, {"tags", nullptr}, {"props", nullptr},
            {"ver", "1"},   {"corid", ""},     {"ctime", "2026-12-16T10:00:00.000+01:00"},
            {"uid", uid}};
  if (!respTo.empty()) m["resp_to"] = respTo;
  return m.dump();
}

// A configuration with a gateway address and key stored.
TavrelConfig configured(const std::string& conbeeUrl, const std::string& key, int brokerPort = 0) {
  TavrelConfig c;
  c.brokerPort = brokerPort;
  c.conbeeUrl = conbeeUrl;
  c.conbeeApiKey = key;
  return c;
}

// The payload as JSON; null when it is not JSON.
json parsed(const BusMessage& m) {
  return json::parse(m.Payload, nullptr, false);
}

std::size_t countType(const std::vector<BusMessage>& msgs, const std::string& type) {
  std::size_t n = 0;
  for (const auto& m : msgs) {
    const json j = parsed(m);
    if (j.is_object() && j.value("type", "") == type) ++n;
  }
  return n;
}

// Device addresses of every light and sensor in tests/data/house.json.
const std::set<std::string> kHouseDevices = {"l1", "l2", "l3", "s5", "s6", "s7", "s8", "s9", "s10"};

// The "address" members of the messages of one type on the adapter topic.
std::set<std::string> reportedAddresses(const std::vector<BusMessage>& msgs, const std::string& type) {
  std::set<std::string> out;
  for (const auto& m : msgs) {
    const json j = parsed(m);
    if (m.Topic == kAdapterTopic && j.is_object() && j.value("type", "") == type && j["val"].is_object()) {
      out.insert(j["val"].value("address", ""));
    }
  }
  return out;
}

class E2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new MosquittoBroker();
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(broker_, nullptr);
    bus_ = std::make_unique<BusClient>(broker_->Port());
    ASSERT_TRUE(bus_->Start().ok());
  }

  // Starts tavrel on the shared broker and waits for its readiness
  // notification: its bus side runs.
  std::unique_ptr<TavrelProcess> startTavrel(TavrelConfig config) {
    if (config.brokerPort == 0) config.brokerPort = broker_->Port();
    auto p = std::make_unique<TavrelProcess>(config);
    EXPECT_TRUE(p->Start());
    EXPECT_TRUE(p->WaitReady(kBound)) << p->LogText();
    return p;
  }

  // Waits until the adapter tells its service manager that the gateway side
  // runs: the application running and the event stream open.
  static ::testing::AssertionResult waitRunning(TavrelProcess& p) {
    if (p.Notifications()->WaitForStatus([](const std::string& s) { return s == "running: gateway connected"; },
                                         kBound)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not running with the gateway:\n" << p.LogText();
  }

  // Starts a simulator with the house's devices; extraArgs as for GatewaySimProcess::Start.
  std::unique_ptr<GatewaySimProcess> startSim(std::vector<std::string> extraArgs = {}) {
    auto sim = std::make_unique<GatewaySimProcess>();
    EXPECT_TRUE(sim->Start(GatewaySimProcess::HouseFile(), std::move(extraArgs))) << sim->Stderr();
    return sim;
  }

  // A configured tavrel whose gateway side came up on the simulator.
  std::unique_ptr<TavrelProcess> startWorking(GatewaySimProcess& sim) {
    auto p = startTavrel(configured(sim.Host(), tavrel::testing::kHouseApiKey));
    EXPECT_TRUE(waitRunning(*p));
    EXPECT_TRUE(sim.WaitForStreamClients(1, kBound));
    return p;
  }

  // A temperature change on the gateway's stream comes out as a sensor
  // report on the sensor's service topic.
  void expectEventsFlow(GatewaySimProcess& sim, int centiDegrees) {
    SCOPED_TRACE(centiDegrees);
    const json event = {{"t", "event"},
                        {"e", "changed"},
                        {"r", "sensors"},
                        {"id", "5"},
                        {"uniqueid", "00:15:8d:00:03:21:44:5f-01-0402"},
                        {"state", {{"temperature", centiDegrees}}}};
    const auto [status, body] = sim.Request("POST", "/sim/event", event.dump());
    ASSERT_EQ(status, 200) << body;
    const auto report = bus_->WaitForMessage(kTempTopic, {"evt.sensor.report"}, kBound);
    ASSERT_TRUE(report);
    const json j = parsed(*report);
    EXPECT_DOUBLE_EQ(j["val"].get<double>(), centiDegrees / 100.0) << report->Payload;
    EXPECT_EQ(j["props"]["unit"], "C") << report->Payload;
    bus_->Clear();
  }

  // Waits until the command router handles commands: a manifest request is
  // repeated until one is answered (the subscription may still be on its
  // way after the readiness notification). Clears the bus record.
  void waitForCommandRouter(const TavrelProcess& p) {
    const std::string probeTopic = "pt:j1/mt:rsp/rt:app/rn:e2e-probe/ad:1";
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
      ASSERT_TRUE(
          bus_->Publish(kAdapterCmdTopic, command("cmd.app.get_manifest", "conbee", "string", "", "probe", probeTopic))
              .ok());
      answered = bus_->WaitForMessage(probeTopic, {"evt.app.manifest_report"}, 500ms).has_value();
    }
    ASSERT_TRUE(answered) << p.LogText();
    bus_->Clear();
  }

  static MosquittoBroker* broker_;
  std::unique_ptr<BusClient> bus_;
};

MosquittoBroker* E2eTest::broker_ = nullptr;

TEST_F(E2eTest, DiscoveryRequestGetsOneReport) {
  auto tavrel = startTavrel({});
  waitForCommandRouter(*tavrel);
  ASSERT_TRUE(
      bus_->Publish("pt:j1/mt:cmd/rt:discovery", command("cmd.discovery.request", "system", "null", nullptr)).ok());
  const auto reply = bus_->WaitForMessage("pt:j1/mt:evt/rt:discovery", {"evt.discovery.report"});
  ASSERT_TRUE(reply) << tavrel->LogText();
  const json j = parsed(*reply);
  EXPECT_EQ(j["val"]["resource_name"], "conbee");
  EXPECT_EQ(j["val"]["resource_type"], "ad");
  std::this_thread::sleep_for(300ms);  // room for a wrongly repeated reply
  EXPECT_EQ(countType(bus_->OnTopic("pt:j1/mt:evt/rt:discovery"), "evt.discovery.report"), 1u);
}

TEST_F(E2eTest, UnconfiguredStartIsConfiguredFromTheBus) {
  auto sim = startSim();
  auto tavrel = startTavrel({});
  // Said at the start, before the readiness notification.
  EXPECT_EQ(tavrel->CountInLog(kWaitingForConfig), 1u) << tavrel->LogText();
  waitForCommandRouter(*tavrel);

  const json request = {{"conbee_url", sim->Host()}, {"username", "delight"}, {"password", "delight"}};
  ASSERT_TRUE(bus_->Publish(kAdapterCmdTopic,
                            command("cmd.config.extended_set", "conbee", "object", request, "cfg-uid-7", kReplyTopic))
                  .ok());
  const auto answer = bus_->WaitForMessage(kReplyTopic, {"evt.app.config_report"}, kBound);
  ASSERT_TRUE(answer) << tavrel->LogText();
  const json a = parsed(*answer);
  EXPECT_EQ(a["corid"], "cfg-uid-7");
  EXPECT_EQ(a["val"]["op_status"], "ok") << answer->Payload;
  EXPECT_EQ(a["val"]["app_state"]["app"], "RUNNING") << answer->Payload;

  const json saved = json::parse(tavrel->ConfigText(), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << tavrel->ConfigText();
  EXPECT_EQ(saved["conbee_url"], sim->Host());
  EXPECT_NE(saved.value("conbee_api_key", ""), "");
  struct stat st {};
  ASSERT_EQ(::stat(tavrel->ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is a secret: it must not show in the log.
  EXPECT_EQ(tavrel->LogText().find(saved.value("conbee_api_key", "-")), std::string::npos);

  EXPECT_TRUE(bus_->WaitFor(
      [](const std::vector<BusMessage>& m) {
        return reportedAddresses(m, "evt.thing.inclusion_report") == kHouseDevices;
      },
      kBound))
      << tavrel->LogText();
  ASSERT_TRUE(waitRunning(*tavrel));
  ASSERT_TRUE(sim->WaitForStreamClients(1, kBound));
  expectEventsFlow(*sim, 2300);
}

// The configuration's answer shows the event stream as it is: not open yet
// while the gateway holds back its configuration (which names the stream's
// port), open once it came.
TEST_F(E2eTest, ConfigurationReportShowsTheStreamAsItIs) {
  auto sim = startSim();
  auto tavrel = startTavrel({});
  waitForCommandRouter(*tavrel);
  const json holdConfig = {{"match", "/config"}, {"status", 0}, {"delay_ms", 3000}, {"times", 1}};
  ASSERT_EQ(sim->Request("POST", "/sim/fault", holdConfig.dump()).first, 200);

  const json request = {{"conbee_url", sim->Host()}, {"username", "delight"}, {"password", "delight"}};
  ASSERT_TRUE(bus_->Publish(kAdapterCmdTopic,
                            command("cmd.config.extended_set", "conbee", "object", request, "cfg-uid-8", kReplyTopic))
                  .ok());
  const auto answer = bus_->WaitForMessage(kReplyTopic, {"evt.app.config_report"}, kBound);
  ASSERT_TRUE(answer) << tavrel->LogText();
  const json a = parsed(*answer);
  EXPECT_EQ(a["val"]["op_status"], "ok") << answer->Payload;
  EXPECT_EQ(a["val"]["app_state"]["connection"], "DISCONNECTED") << answer->Payload;
  EXPECT_EQ(sim->StreamClients(), 0);

  ASSERT_TRUE(sim->WaitForStreamClients(1, kBound)) << tavrel->LogText();
  const std::string probeTopic = "pt:j1/mt:rsp/rt:app/rn:e2e-states/ad:1";
  const auto connected = [&] {
    EXPECT_TRUE(bus_->Publish(kAdapterCmdTopic, command("cmd.app.get_manifest", "conbee", "string", "manifest_state",
                                                        "states", probeTopic))
                    .ok());
    const auto m = bus_->WaitForMessage(probeTopic, {"evt.app.manifest_report"}, 2s);
    bus_->Clear();
    return m && parsed(*m)["val"]["app_state"]["connection"] == "CONNECTED";
  };
  EXPECT_TRUE(WaitUntil(connected, kBound)) << tavrel->LogText();
}

TEST_F(E2eTest, ConfiguredStartWithTheGatewayReachable) {
  auto sim = startSim();
  auto tavrel = startWorking(*sim);
  EXPECT_TRUE(tavrel->WaitForLog(kWorking, kBound)) << tavrel->LogText();
  EXPECT_EQ(tavrel->CountInLog(kNotWorking), 0u);
  EXPECT_EQ(tavrel->CountInLog(kWaitingForConfig), 0u);
  expectEventsFlow(*sim, 1975);
}

TEST_F(E2eTest, ConfiguredStartWithTheGatewayDownWaitsForALogin) {
  const int port = tavrel::testing::FreeLoopbackPort();
  auto tavrel = startTavrel(configured("127.0.0.1:" + std::to_string(port), "0123456789"));
  ASSERT_TRUE(tavrel->WaitForLog(kNotWorking, kBound)) << tavrel->LogText();
  waitForCommandRouter(*tavrel);
  // The loop waits for a new login instead of retrying by itself.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(tavrel->CountInLog(kNotWorking), 1u) << tavrel->LogText();
  EXPECT_EQ(tavrel->CountInLog(kWorking), 0u);

  // The gateway comes up where the adapter already points; a login there
  // brings the gateway side up with the new key.
  auto sim = startSim({"--port", std::to_string(port)});
  ASSERT_EQ(sim->RestPort(), port);
  const json login = {{"username", "delight"}, {"password", "delight"}};
  ASSERT_TRUE(
      bus_->Publish(kAdapterCmdTopic, command("cmd.auth.login", "conbee", "str_map", login, "login-uid-3", kReplyTopic))
          .ok());
  const auto answer = bus_->WaitForMessage(kReplyTopic, {"evt.system.login_report"}, kBound);
  ASSERT_TRUE(answer) << tavrel->LogText();
  EXPECT_EQ(parsed(*answer)["corid"], "login-uid-3");
  ASSERT_TRUE(waitRunning(*tavrel));
  const json saved = json::parse(tavrel->ConfigText(), nullptr, false);
  EXPECT_NE(saved.value("conbee_api_key", "0123456789"), "0123456789") << tavrel->ConfigText();
  ASSERT_TRUE(sim->WaitForStreamClients(1, kBound));
  expectEventsFlow(*sim, 2010);
}

TEST_F(E2eTest, LightCommandReachesTheGatewayAndComesBackAsEvents) {
  auto sim = startSim();
  auto tavrel = startWorking(*sim);
  waitForCommandRouter(*tavrel);
  sim->ClearRequests();

  ASSERT_TRUE(bus_->Publish("pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l1_0",
                            command("cmd.lvl.set", "out_lvl_switch", "int", 50))
                  .ok());
  tavrel::testing::GatewayRequest put;
  EXPECT_TRUE(tavrel::testing::WaitUntil(
      [&] {
        for (const auto& r : sim->Requests()) {
          if (r.Method == "PUT" && r.Target.ends_with("/lights/1/state")) {
            put = r;
            return true;
          }
        }
        return false;
      },
      kBound))
      << "no PUT of light 1's state";
  EXPECT_EQ(json::parse(put.Body, nullptr, false), json({{"on", true}, {"bri", 50}})) << put.Body;

  const std::string lightTopic = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l1_0";
  const auto level = bus_->WaitForMessage(lightTopic, {"evt.lvl.report"}, kBound);
  ASSERT_TRUE(level) << tavrel->LogText();
  EXPECT_EQ(parsed(*level)["val"], 50) << level->Payload;
  const auto binary = bus_->WaitForMessage(lightTopic, {"evt.binary.report"}, kBound);
  ASSERT_TRUE(binary) << tavrel->LogText();
  EXPECT_EQ(parsed(*binary)["val"], true) << binary->Payload;
}

// Colour, blinds and thermostat commands from the bus reach the gateway as
// its own requests, in order; a refused value sends nothing and says why.
TEST_F(E2eTest, DeviceCommandsReachTheGateway) {
  auto sim = startSim();
  auto tavrel = startWorking(*sim);
  waitForCommandRouter(*tavrel);
  sim->ClearRequests();

  const std::string device = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:";
  const struct {
    std::string topic;
    std::string payload;
  } commands[] = {
      {device + "color_ctrl/ad:l2_0", command("cmd.color.set", "color_ctrl", "int_map", {{"temp", 2700}})},
      {device + "color_ctrl/ad:l2_0",
       command("cmd.color.set", "color_ctrl", "int_map", {{"red", 255}, {"green", 0}, {"blue", 0}})},
      {device + "blinds/ad:l3_0", command("cmd.op.set", "blinds", "string", "close")},
      {device + "thermostat/ad:s5_0", command("cmd.mode.set", "thermostat", "string", "cool")},
      {device + "blinds/ad:l3_0", command("cmd.lvl.set", "blinds", "int", 25)},
      {device + "thermostat/ad:s5_0",
       command("cmd.setpoint.set", "thermostat", "str_map", {{"type", "heat"}, {"temp", "21.5"}, {"unit", "C"}})},
      {device + "thermostat/ad:s5_0", command("cmd.mode.set", "thermostat", "string", "heat")},
  };
  for (const auto& c : commands) ASSERT_TRUE(bus_->Publish(c.topic, c.payload).ok()) << c.topic;

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"lights/2/state", R"({"ct":370})"},
      {"lights/2/state", R"({"xy":[0.64,0.33]})"},
      {"lights/3/state", R"({"open":false})"},
      {"lights/3/state", R"({"lift":75})"},
      {"sensors/5/config", R"({"heatsetpoint":2150})"},
      {"sensors/5/config", R"({"mode":"heat"})"},
  };
  std::vector<std::pair<std::string, std::string>> puts;
  EXPECT_TRUE(tavrel::testing::WaitUntil(
      [&] {
        puts.clear();
        for (const auto& r : sim->Requests()) {
          std::string body = r.Body;
          if (!body.empty() && body.back() == '\n') body.pop_back();
          if (r.Method == "PUT") puts.emplace_back(r.Path(), body);
        }
        return puts.size() >= expected.size();
      },
      kBound))
      << tavrel->LogText();
  EXPECT_EQ(puts, expected);
  EXPECT_EQ(tavrel->CountInLog(R"(Refused cmd.mode.set value "cool" for "s5")"), 1u) << tavrel->LogText();
}

// The whole house, as a new user configures the adapter: every kind is
// included with its own service, and a smoke detector's alarm reaches the
// hub as a clean alarm report.
TEST_F(E2eTest, EveryKindIsIncludedAndASmokeAlarmReachesTheHub) {
  GatewaySimProcess sim;
  ASSERT_TRUE(sim.Start(GatewaySimProcess::WholeHouseFile())) << sim.Stderr();
  auto tavrel = startTavrel({});
  waitForCommandRouter(*tavrel);
  const json request = {{"conbee_url", sim.Host()}, {"username", "delight"}, {"password", "delight"}};
  ASSERT_TRUE(bus_->Publish(kAdapterCmdTopic,
                            command("cmd.config.extended_set", "conbee", "object", request, "cfg", kReplyTopic))
                  .ok());

  // The service that shows each kind was understood.
  const std::map<std::string, std::string> kindService = {
      {"Dimmable light", "out_lvl_switch"},
      {"On/Off plug-in unit", "out_lvl_switch"},
      {"Color temperature light", "color_ctrl"},
      {"Extended color light", "color_ctrl"},
      {"Color light", "color_ctrl"},
      {"Window covering device", "blinds"},
      {"ZHATemperature", "sensor_temp"},
      {"ZHAHumidity", "sensor_humid"},
      {"ZHAPressure", "sensor_atmo"},
      {"ZHAPresence", "sensor_presence"},
      {"ZHALightLevel", "sensor_lumin"},
      {"ZHAOpenClose", "sensor_contact"},
      {"ZHASwitch", "scene_ctrl"},
      {"ZHAFire", "alarm_fire"},
      {"ZHAWater", "alarm_water"},
      {"ZHACarbonMonoxide", "alarm_gas"},
      {"ZHAAlarm", "alarm_general"},
      {"ZHAVibration", "sensor_vibration"},
      {"ZHAPower", "sensor_power"},
      {"ZHAConsumption", "meter_elec"},
      {"ZHAAirQuality", "sensor_voc"},
      {"ZHAThermostat", "thermostat"},
  };
  std::ifstream file(GatewaySimProcess::WholeHouseFile());
  const json house = json::parse(file);
  std::map<std::string, std::string> expected;  // device address -> service
  std::string smokeDetector;
  for (const auto& [letter, kind] : {std::pair{"l", "lights"}, std::pair{"s", "sensors"}}) {
    for (const auto& [id, record] : house[kind].items()) {
      const std::string type = record.value("type", "");
      ASSERT_TRUE(kindService.contains(type)) << type;
      expected[letter + id] = kindService.at(type);
      if (type == "ZHAFire") smokeDetector = id;
    }
  }
  ASSERT_FALSE(smokeDetector.empty());
  std::map<std::string, std::set<std::string>> services;  // device address -> its services
  EXPECT_TRUE(bus_->WaitFor(
      [&](const std::vector<BusMessage>& m) {
        return reportedAddresses(m, "evt.thing.inclusion_report").size() == expected.size();
      },
      kBound))
      << tavrel->LogText();
  for (const auto& m : bus_->OnTopic(kAdapterTopic)) {
    const json j = parsed(m);
    if (!j.is_object() || j.value("type", "") != "evt.thing.inclusion_report") continue;
    for (const auto& s : j["val"]["services"]) services[j["val"]["address"]].insert(s["name"].get<std::string>());
  }
  for (const auto& [address, service] : expected) {
    EXPECT_TRUE(services[address].contains(service)) << address << " lists no " << service;
  }

  ASSERT_TRUE(waitRunning(*tavrel));
  ASSERT_TRUE(sim.WaitForStreamClients(1, kBound));
  ASSERT_GE(sim.SetState({{"r", "sensors"}, {"id", smokeDetector}, {"state", {{"fire", true}}}}), 1);
  const std::string alarmTopic = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:alarm_fire/ad:s" + smokeDetector + "_0";
  const auto alarm = bus_->WaitForMessage(alarmTopic, {"evt.alarm.report"}, kBound);
  ASSERT_TRUE(alarm) << tavrel->LogText();
  EXPECT_EQ(parsed(*alarm)["val"], (json{{"event", "smoke"}, {"status", "active"}})) << alarm->Payload;
}

TEST_F(E2eTest, GatewayStreamClosedIsReopened) {
  auto sim = startSim();
  auto tavrel = startWorking(*sim);
  const auto [status, body] = sim->Request("POST", "/sim/close", R"({"code":1001,"reason":"going away"})");
  ASSERT_EQ(status, 200) << body;
  ASSERT_TRUE(sim->WaitForStreamClients(0, kBound));
  // The client waits 10 s before it dials again.
  ASSERT_TRUE(sim->WaitForStreamClients(1, 20s)) << tavrel->LogText();
  expectEventsFlow(*sim, 1850);
  // The client reopened the stream itself; the supervision loop stayed put.
  EXPECT_EQ(tavrel->CountInLog(kWorking), 1u);
  EXPECT_EQ(tavrel->CountInLog(kNotWorking), 0u);
}

TEST_F(E2eTest, DisconnectReportsEveryDeviceExcludedAndEnds) {
  auto sim = startSim();
  auto tavrel = startWorking(*sim);
  waitForCommandRouter(*tavrel);
  ASSERT_TRUE(bus_->Publish(kAdapterCmdTopic, command("cmd.app.disconnect", "conbee", "null", nullptr)).ok());
  EXPECT_EQ(tavrel->WaitExit(kBound), 1) << tavrel->LogText();
  EXPECT_TRUE(bus_->WaitFor(
      [](const std::vector<BusMessage>& m) {
        return reportedAddresses(m, "evt.thing.exclusion_report") == kHouseDevices;
      },
      5s))
      << tavrel->LogText();
  const json saved = json::parse(tavrel->ConfigText(), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << tavrel->ConfigText();
  EXPECT_EQ(saved["conbee_url"], "");
  EXPECT_EQ(saved["conbee_api_key"], "");
}

// Last: it stops and starts a broker of its own.
TEST_F(E2eTest, BrokerRestartedMidRun) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  bus_ = std::make_unique<BusClient>(broker.Port());
  ASSERT_TRUE(bus_->Start().ok());
  auto sim = startSim();
  auto tavrel = startTavrel(configured(sim->Host(), tavrel::testing::kHouseApiKey, broker.Port()));
  ASSERT_TRUE(waitRunning(*tavrel));
  ASSERT_TRUE(sim->WaitForStreamClients(1, kBound));
  expectEventsFlow(*sim, 2100);

  broker.Stop();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return bus_->Connected(); }, kBound));
  // tavrel backs off by itself (from 1 s, a few rounds): repeat a light
  // command until it reaches the gateway, which shows its subscriptions
  // are back.
  sim->ClearRequests();
  const auto reached = [&] {
    for (const auto& r : sim->Requests()) {
      if (r.Method == "PUT" && r.Target.ends_with("/lights/3/state")) return true;
    }
    return false;
  };
  bool done = false;
  for (int i = 0; i < 30 && !done; ++i) {
    EXPECT_TRUE(bus_->Publish("pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0",
                              command("cmd.binary.set", "out_lvl_switch", "bool", true, "restart-" + std::to_string(i)))
                    .ok());
    done = tavrel::testing::WaitUntil(reached, 1s);
  }
  ASSERT_TRUE(done) << tavrel->LogText();
  EXPECT_EQ(tavrel->CountInLog("<MqttAd> Connection established with MQTT broker ."), 2u) << tavrel->LogText();
  expectEventsFlow(*sim, 2200);
}

}  // namespace
