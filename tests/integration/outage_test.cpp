// The hub's picture of the house through outages, against the real process
// (real broker, gateway simulator): what changed while the event stream was
// down is reported when it reopens; the status the hub reads follows the
// gateway link; a key the gateway forgot is said plainly and a login from
// the hub brings the events back; a failed configuration read keeps the
// stream's port; the adapter's own restarts, a clean stop and a kill,
// report what changed while it was down.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <sstream>

#include "reliability_rig.h"

namespace {

using namespace tavrel::testing;
using namespace tavrel::testing::rig;

const std::string kDeviceEvents = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/";
const std::string kProbeReply = "pt:j1/mt:rsp/rt:app/rn:outage/ad:1";
const std::string kApi = std::string("/api/") + kHouseApiKey;

// The application states the hub reads in the manifest ("app_state").
json appStates(Rig& rig) {
  static int asked = 0;
  const std::string uid = "states-" + std::to_string(++asked);
  EXPECT_TRUE(rig.Publish(kAdapterCmd,
                          Command("cmd.app.get_manifest", "conbee", "string", "\"manifest_state\"", kProbeReply, uid))
                  .ok());
  const auto answer = rig.bus->WaitForMessage(kProbeReply, {"\"corid\":\"" + uid + "\""}, kBound);
  if (!answer) {
    ADD_FAILURE() << "no manifest answer:\n" << rig.Tail();
    return json::object();
  }
  return json::parse(answer->Payload)["val"]["app_state"];
}

// The fences' topic: humidity of sensor 6, which the tests change nowhere else.
const std::string kFenceTopic = DeviceTopic("evt", "sensor_humid", "s6_0");

// The device reports published so far, fences left out, as
// "service/ad:address type value".
std::vector<std::string> deviceReports(const Rig& rig) {
  std::vector<std::string> out;
  for (const auto& m : rig.bus->Messages()) {
    if (!m.Topic.starts_with(kDeviceEvents) || m.Topic == kFenceTopic) continue;
    const json p = json::parse(m.Payload, nullptr, false);
    std::ostringstream value;
    if (p["val"].is_number()) {
      value << p["val"].get<double>();
    } else {
      value << p["val"].dump();
    }
    out.push_back(m.Topic.substr(m.Topic.find("/sv:") + 4) + " " + p.value("type", "") + " " + value.str());
  }
  return out;
}

// A gateway event whose report, once seen, shows that everything the event
// router published before it is on the bus: its task publishes in order.
::testing::AssertionResult fence(Rig& rig) {
  static int fences = 0;
  const std::string uid = std::to_string(++fences);
  if (!rig.GatewayEvent(R"({"t":"event","e":"changed","r":"sensors","id":"6","state":{"humidity":)" + uid + "00}}")) {
    return ::testing::AssertionFailure() << "no stream client for the fence";
  }
  if (!rig.bus->WaitForMessage(kFenceTopic, {"\"val\":" + uid + ","}, kBound)) {
    return ::testing::AssertionFailure() << "fence " << uid << " not reported:\n" << rig.Tail();
  }
  return ::testing::AssertionSuccess();
}

// Changes a device as it changes by itself, with nobody listening to the
// gateway's events.
void changeDevice(Rig& rig, const std::string& kind, const std::string& id, const json& state,
                  const json& config = nullptr) {
  json change = {{"r", kind}, {"id", id}, {"state", state}};
  if (!config.is_null()) change["config"] = config;
  ASSERT_GE(rig.sim.SetState(change), 0) << change;
}

// What the house does while nobody hears the gateway (the stream or the
// adapter down): two states change, a
// button is pressed, a state is set to what it was, a plug is paired and a
// sensor removed.
void changeTheHouse(Rig& rig) {
  changeDevice(rig, "lights", "1", {{"on", true}});
  changeDevice(rig, "sensors", "5", {{"temperature", 2300}}, {{"battery", 77}});
  changeDevice(rig, "sensors", "9", {{"buttonevent", 2002}});  // a press: never replayed
  changeDevice(rig, "sensors", "7", {{"presence", false}});    // unchanged
  ASSERT_TRUE(rig.SimControl("/sim/devices", {{"lights",
                                               {{"4",
                                                 {{"manufacturername", "innr"},
                                                  {"modelid", "SP 120"},
                                                  {"type", "On/Off plug-in unit"},
                                                  {"state", {{"on", true}}}}}}}}));
  auto [delStatus, delBody] = rig.sim.Request("DELETE", kApi + "/sensors/8", R"({"reset":true})");
  ASSERT_EQ(delStatus, 200) << delBody;
}

TEST(Outage, WhatChangedWhileTheStreamWasDownIsReportedWhenItReopens) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  // The first stream of a process publishes nothing new.
  ASSERT_TRUE(fence(rig));
  EXPECT_TRUE(deviceReports(rig).empty());
  EXPECT_EQ(appStates(rig)["connection"], "CONNECTED");

  rig.bus->Clear();
  ASSERT_TRUE(rig.SimControl("/sim/drop"));
  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-client> Reconnecting after 10 seconds...", kBound)) << rig.Tail();

  // While the stream is down the hub reads why.
  const json down = appStates(rig);
  EXPECT_EQ(down["connection"], "DISCONNECTED");
  EXPECT_EQ(down["last_error_code"], "GW_UNREACHABLE");
  EXPECT_TRUE(down["last_error_text"].get<std::string>().starts_with("gateway unreachable")) << down;

  // The house changes meanwhile: nobody hears the gateway's events.
  ASSERT_NO_FATAL_FAILURE(changeTheHouse(rig));

  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-to-jolk> Event stream reopened.", kBound)) << rig.Tail();
  ASSERT_TRUE(fence(rig));
  std::vector<std::string> reports = deviceReports(rig);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "battery/ad:s5_0 evt.lvl.report 77",
                         "out_lvl_switch/ad:l1_0 evt.binary.report true",
                         "sensor_temp/ad:s5_0 evt.sensor.report 23",
                     }));
  const auto added = rig.bus->WaitForMessage(kAdapterEvt, {"evt.thing.inclusion_report", "\"address\":\"l4\""}, kBound);
  EXPECT_TRUE(added) << rig.Tail();
  const auto removed =
      rig.bus->WaitForMessage(kAdapterEvt, {"evt.thing.exclusion_report", "\"address\":\"s8\""}, kBound);
  EXPECT_TRUE(removed) << rig.Tail();
  std::size_t adapterReports = 0;
  for (const auto& m : rig.Published(kAdapterEvt)) adapterReports += m.value("type", "").starts_with("evt.thing.");
  EXPECT_EQ(adapterReports, 2u);

  const json up = appStates(rig);
  EXPECT_EQ(up["connection"], "CONNECTED");
  EXPECT_EQ(up["last_error_code"], "");
  EXPECT_EQ(up["last_error_text"], "");
}

TEST(Outage, AForgottenKeyIsSaidPlainlyAndALoginBringsTheEventsBack) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  const std::size_t dials = rig.tavrel->CountInLog("<conb-client> Establishing WS connection");

  // The gateway is reset and the stream drops: the reconnection finds the
  // key refused, says so once, dials nothing and waits for a login.
  ASSERT_EQ(rig.sim.ForgetKeys(), 1);
  ASSERT_TRUE(rig.SimControl("/sim/drop"));
  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-client> Reconnecting after a login from the hub", kBound)) << rig.Tail();
  EXPECT_EQ(rig.tavrel->CountInLog(
                "<conb-client> Failed to load config. Err:gateway refused the request: unauthorized user (type 1)"),
            1u)
      << rig.Tail();
  const std::string keyLine = "The gateway no longer accepts the API key";
  EXPECT_EQ(rig.tavrel->CountInLog(keyLine), 1u);
  EXPECT_EQ(rig.tavrel->CountInLog("<conb-client> Establishing WS connection"), dials);
  EXPECT_EQ(rig.tavrel->CountInLog("<conb-client> Dial error"), 0u);
  EXPECT_EQ(rig.tavrel->CountInLog(":443"), 0u);

  // Commands meet the same refusal, which is said once only; the hub reads it.
  const std::string light1 = DeviceTopic("cmd", "out_lvl_switch", "l1_0");
  ASSERT_TRUE(rig.Publish(light1, Command("cmd.lvl.set", "out_lvl_switch", "int", "40")).ok());
  ASSERT_TRUE(rig.tavrel->WaitForLog("gateway refused the request: unauthorized user (type 1)", kBound, 2))
      << rig.Tail();
  json states = appStates(rig);
  EXPECT_EQ(states["auth"], "NOT_AUTHENTICATED");
  EXPECT_EQ(states["connection"], "DISCONNECTED");
  EXPECT_EQ(states["last_error_code"], "GW_KEY_REFUSED");
  EXPECT_EQ(rig.tavrel->CountInLog(keyLine), 1u);

  // A login from the hub: the stream comes back at once, events flow again.
  ASSERT_TRUE(
      rig.Publish(kAdapterCmd, Command("cmd.auth.login", "conbee", "str_map",
                                       R"({"username":"delight","password":"delight"})", kProbeReply, "login-1"))
          .ok());
  ASSERT_TRUE(rig.bus->WaitForMessage(kProbeReply, {"evt.system.login_report", "\"val\":\"ok\""}, kBound))
      << rig.Tail();
  ASSERT_TRUE(rig.sim.WaitForStreamClients(1, kBound)) << rig.Tail();
  ASSERT_TRUE(fence(rig));
  states = appStates(rig);
  EXPECT_EQ(states["auth"], "AUTHENTICATED");
  EXPECT_EQ(states["connection"], "CONNECTED");
  EXPECT_EQ(states["last_error_code"], "");
  EXPECT_EQ(states["last_error_text"], "");

  // Commands go through with the new key.
  rig.ClearRequests();
  ASSERT_TRUE(rig.Publish(light1, Command("cmd.lvl.set", "out_lvl_switch", "int", "50")).ok());
  ASSERT_TRUE(rig.WaitForRequests("PUT", "/lights/1/state", 1)) << rig.Tail();
  EXPECT_EQ(rig.RequestsTo("PUT", "/lights/1/state")[0].Target.find(kHouseApiKey), std::string::npos);
}

TEST(Outage, AFailedConfigurationReadKeepsTheStreamPort) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.SimControl("/sim/fault", {{"match", "/config"}, {"status", 503}, {"body", "busy"}, {"times", 1}}));
  ASSERT_TRUE(rig.SimControl("/sim/drop"));
  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-client> Failed to load config. Err:", kBound)) << rig.Tail();
  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-client> Connected ", kBound, 2)) << rig.Tail();
  const std::string address = "Establishing WS connection to host : 127.0.0.1:" + std::to_string(rig.sim.WsPort());
  EXPECT_EQ(rig.tavrel->CountInLog(address), 2u) << rig.Tail();
  EXPECT_EQ(rig.tavrel->CountInLog(":443"), 0u);
  ASSERT_TRUE(fence(rig));
}

// The adapter's own restarts: the picture of the house kept in the data
// directory is compared with the gateway when the next run's stream opens.
std::filesystem::path picturePath(const Rig& rig) {
  return rig.tavrel->WorkDir() / "data" / "house-picture.json";
}

// Restarts the adapter after it ended, and waits until it is up again.
::testing::AssertionResult restart(Rig& rig) {
  if (!rig.sim.WaitForStreamClients(0, kBound)) return ::testing::AssertionFailure() << "the old stream stays";
  rig.ClearRequests();
  rig.bus->Clear();
  return rig.StartAdapter(true);
}

// What the next run reports of changeTheHouse: every change, once, and
// no button press; also is the report of the test's own change.
void expectTheChangesReported(Rig& rig, const std::string& also) {
  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-to-jolk> Picture of the house kept by the last run read", kBound))
      << rig.Tail();
  ASSERT_TRUE(rig.tavrel->WaitForLog("<conb-to-jolk> Event stream reopened.", kBound)) << rig.Tail();
  ASSERT_TRUE(fence(rig));
  std::vector<std::string> reports = deviceReports(rig);
  std::sort(reports.begin(), reports.end());
  std::vector<std::string> expected = {
      "battery/ad:s5_0 evt.lvl.report 77",
      "out_lvl_switch/ad:l1_0 evt.binary.report true",
      "sensor_temp/ad:s5_0 evt.sensor.report 23",
      also,
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reports, expected);
  EXPECT_TRUE(rig.bus->WaitForMessage(kAdapterEvt, {"evt.thing.inclusion_report", "\"address\":\"l4\""}, kBound))
      << rig.Tail();
  EXPECT_TRUE(rig.bus->WaitForMessage(kAdapterEvt, {"evt.thing.exclusion_report", "\"address\":\"s8\""}, kBound))
      << rig.Tail();
  std::size_t adapterReports = 0;
  for (const auto& m : rig.Published(kAdapterEvt)) adapterReports += m.value("type", "").starts_with("evt.thing.");
  EXPECT_EQ(adapterReports, 2u);
}

TEST(Restart, WhatChangedWhileTheAdapterWasStoppedIsReportedAtItsNextStart) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(fence(rig));
  EXPECT_TRUE(deviceReports(rig).empty()) << "the very first start publishes nothing new";

  // A clean stop keeps the picture, as the events left it.
  ASSERT_TRUE(rig.GatewayEvent(R"({"t":"event","e":"changed","r":"sensors","id":"7","state":{"presence":true}})"));
  ASSERT_TRUE(fence(rig));
  EXPECT_EQ(rig.tavrel->Stop(kBound), 0);
  struct stat st {};
  ASSERT_EQ(::stat(picturePath(rig).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The event before the stop is in the picture, so the gateway's presence
  // false for sensor 7 is a change the next run reports.
  changeTheHouse(rig);
  ASSERT_TRUE(restart(rig));
  ASSERT_NO_FATAL_FAILURE(expectTheChangesReported(rig, "sensor_presence/ad:s7_0 evt.presence.report false"));

  // Another gateway address starts a new file, even before a login there
  // succeeds: the configuration holds the new address from then on.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(picturePath(rig)); }, kBound)) << rig.Tail();
  const json request = {{"conbee_url", "127.0.0.1:1"}, {"username", "delight"}, {"password", "delight"}};
  ASSERT_TRUE(rig.Publish(kAdapterCmd,
                          Command("cmd.config.extended_set", "conbee", "object", request.dump(), kReplyTopic, "gw-2"))
                  .ok());
  ASSERT_TRUE(rig.bus->WaitForMessage(kReplyTopic, {"evt.app.config_report", "\"corid\":\"gw-2\""}, kBound));
  EXPECT_FALSE(std::filesystem::exists(picturePath(rig)));
}

// Killed outright (a power cut) within the write interval: the picture
// written last is compared, so nothing that changed while the adapter was
// down is lost; what changed since that write is only reported once more.
TEST(Restart, AKillWithinTheWriteIntervalLosesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(fence(rig));
  // The first picture of a run is written at once.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(picturePath(rig)); }, kBound)) << rig.Tail();
  // A state changes live; the next write is a minute away.
  changeDevice(rig, "sensors", "7", {{"presence", true}});
  ASSERT_TRUE(rig.bus->WaitForMessage(DeviceTopic("evt", "sensor_presence", "s7_0"), {"\"val\":true"}, kBound));
  rig.tavrel->Signal(SIGKILL);
  ASSERT_TRUE(rig.tavrel->WaitExit(kBound));

  changeTheHouse(rig);
  changeDevice(rig, "sensors", "7", {{"presence", true}});  // as the hub last heard
  ASSERT_TRUE(restart(rig));
  // The live change after the last write is reported once more.
  ASSERT_NO_FATAL_FAILURE(expectTheChangesReported(rig, "sensor_presence/ad:s7_0 evt.presence.report true"));

  // "cmd.app.disconnect" ends the process and the picture with it.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(picturePath(rig)); }, kBound)) << rig.Tail();
  ASSERT_TRUE(rig.Publish(kAdapterCmd, Command("cmd.app.disconnect", "conbee", "null", "null")).ok());
  EXPECT_EQ(rig.tavrel->WaitExit(kBound), 1);
  EXPECT_FALSE(std::filesystem::exists(picturePath(rig)));
}

// A kept picture that cannot be used is said at warning level and the
// start goes on as a very first one: nothing new is published.
TEST(Restart, AnUnusableKeptPictureIsAFirstStart) {
  const std::string wrongGateway =
      R"({"format_version":1,"gateway":"192.0.2.7:80","devices":[{"resource_type":"lights","id":"1",)"
      R"("type":"Extended color light","state":{"on":false},"config":{},"battery":null}]})";
  const std::pair<const char*, std::string> cases[] = {
      {"corrupt", "{\"format_version\":1,\"gateway\":"},
      {"another version", R"({"format_version":7,"gateway":"","devices":[]})"},
      {"another gateway", wrongGateway},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    RigOptions options;
    const std::string& content = text;  // clang 14 captures no structured binding
    options.prepare = [&content](const TavrelProcess& p) {
      WriteFile(p.WorkDir() / "data" / "house-picture.json", content);
    };
    Rig rig(options);
    ASSERT_TRUE(rig.Start());
    const std::string said = "<conb-to-jolk> The picture of the house kept in ";
    ASSERT_TRUE(rig.tavrel->WaitForLog(said, kBound)) << rig.Tail();
    const std::string log = rig.tavrel->LogText();
    const std::size_t at = log.find(said);
    const std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at));
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    ASSERT_TRUE(fence(rig));
    EXPECT_TRUE(deviceReports(rig).empty());
    for (const auto& m : rig.Published(kAdapterEvt)) EXPECT_FALSE(m.value("type", "").starts_with("evt.thing.")) << m;
  }
}

}  // namespace

namespace {

// A broker that refuses the adapter's password: the retry lines go on as
// ever, the reason is said once beside them.
TEST(BrokerRefusal, SaysWhyOnce) {
  TempDir dir;
  const std::string passwords = (dir.Path() / "passwd").string();
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " tavrel right >/dev/null 2>&1").c_str()), 0);
  MosquittoBroker broker({false, {"password_file " + passwords}});
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TavrelConfig cfg;
  cfg.brokerPort = broker.Port();
  cfg.extraMembers = R"("mqtt_server_username":"tavrel","mqtt_server_password":"Xq9-not-the-password")";
  TavrelProcess tavrel(cfg);
  ASSERT_TRUE(tavrel.Start());
  ASSERT_TRUE(tavrel.WaitForLog("<MqttAd> Connection failed , retrying after", kBound, 3)) << tavrel.LogText();
  EXPECT_EQ(tavrel.CountInLog("<MqttAd> Cannot connect to MQTT broker: not authorised"), 1u) << tavrel.LogText();
  EXPECT_EQ(tavrel.CountInLog("Xq9-not-the-password"), 0u);
}

}  // namespace
