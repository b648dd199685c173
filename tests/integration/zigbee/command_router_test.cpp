// The command router and the adapter commands against a real broker and the
// gateway simulator: commands are published on the bus by a separate client,
// the gateway requests are read back from the simulator, everything the
// adapter publishes is read from the bus probe, and saved configurations
// from their file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge_rig.h"
#include "jolklib/mosquitto_client.h"
#include "model/configs.h"
#include "model/lifecycle.h"
#include "process.h"
#include "topics.h"
#include "utils/log.h"
#include "utils/log_capture.h"
#include "zigbee/jolk_to_conbee.h"
#include "zigbee/net_service.h"

namespace tavrel::zigbee::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Commands to the adapter itself. The adapter answers on kAdapterTopic unless the command names a
// reply topic.
constexpr const char* kAdapterCmdTopic = "pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1";
// Used as resp_to: an answer that arrives here shows the router honoured the command's reply
// topic.
constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

// The work directory's defaults: a broker password that must never be shown
// and a small manifest whose own states and configuration mark it as read
// from the file.
constexpr const char* kDefaultConfig =
    R"({"instance_address":"1","mqtt_server_uri":"tcp://127.0.0.1:1883","mqtt_server_username":"hub",)"
    R"("mqtt_server_password":"broker-secret","mqtt_client_id_prefix":"tavrel","conbee_url":"","conbee_api_key":"",)"
    R"("log_file":"","log_level":"info","log_format":"text","configured_at":"","configured_by":""})";
// "FROM_FILE" and {"from":"file"} are values the live lifecycle and configuration never produce. A
// manifest answer that carries them was therefore read from this file unchanged.
constexpr const char* kManifest =
    R"({"configs":[],"ui_blocks":[],"ui_buttons":[],"auth":{"type":"password"},"init_flow":["auth"],)"
    R"("services":[],"app_state":{"app":"FROM_FILE","connection":"","config":"","auth":"",)"
    R"("last_error_text":"","last_error_code":""},"config_state":{"from":"file"}})";

// Overwrites the file. Used for the defaults and the manifest before the configuration object is
// created.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Text that is not JSON gives nlohmann's discarded value, whose is_object() is false, so callers
// can skip it.
json ParseOrNull(const std::string& text) {
  return json::parse(text, nullptr, false);
}

// The houses's devices, for counting reports.
std::size_t HouseDeviceCount() {
  // Used where a test expects one report per device: one for each light and one for each sensor of
  // the house file.
  const json house = ParseOrNull(tavrel::testing::ReadFile(tavrel::testing::GatewaySimProcess::HouseFile()));
  return house["lights"].size() + house["sensors"].size();
}

// A command payload as the hub's components send it.
std::string Command(const std::string& type, const std::string& serv, const std::string& valT, const json& val,
                    const std::string& uid = "", const std::string& respTo = "") {
  // Every member the hub's components send. props and tags are null and src is always "tester".
  // The uid comes back as the answer's corid, and an empty respTo names no reply topic.
  return json{{"type", type},    {"serv", serv},      {"val_t", valT},   {"val", val}, {"props", nullptr},
              {"tags", nullptr}, {"resp_to", respTo}, {"src", "tester"}, {"ver", "1"}, {"uid", uid}}
      .dump();
}

// The topic of a device service's commands.
std::string CommandTopic(const std::string& service, const std::string& address) {
  return tavrel::testing::DeviceTopic("cmd", service, address);
}

// The simulator's recorded bodies may end with a newline. One is removed so that bodies compare
// with the JSON text as written.
std::string WithoutLineEnd(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What the adapter published: everything but the commands.
std::vector<BusMessage> Published(const std::vector<BusMessage>& all) {
  std::vector<BusMessage> out;
  for (const auto& m : all) {
    // The probe records every message on the broker, including the test's own commands and those
    // of sync(), so anything on a cmd topic is left out.
    if (m.Topic.find("/mt:cmd/") == std::string::npos) out.push_back(m);
  }
  return out;
}

// The payloads of the messages of one type on the adapter's topic.
std::vector<json> OfType(const std::vector<BusMessage>& all, const std::string& type) {
  std::vector<json> out;
  for (const auto& m : all) {
    // Payloads that do not parse, and messages on other topics, are skipped.
    json j = ParseOrNull(m.Payload);
    if (m.Topic == kAdapterTopic && j.is_object() && j.value("type", "") == type) out.push_back(std::move(j));
  }
  return out;
}

// Members are destroyed in reverse order. So hub and router stop before the network service,
// lifecycle, configuration and rig they use, and before the mutex and vectors the exit callback
// touches. The log capture, declared first, outlives them all.
class CommandRouterTest : public ::testing::Test {
 protected:
  // The simulator's house; fixtures of their own devices start it otherwise.
  virtual ::testing::AssertionResult startRig() { return rig.Start(); }

  void SetUp() override {
    // The rig comes first, because the router is built on its transport and client.
    ASSERT_TRUE(startRig());
    fs::create_directories(work.Path() / "defaults");
    fs::create_directories(work.Path() / "data");
    // The configuration is created from work/defaults, so both files must exist before NewConfigs.
    WriteFile(work.Path() / "defaults" / "config.json", kDefaultConfig);
    WriteFile(manifestPath(), kManifest);
    auto [cfg, err] = model::NewConfigs(work.Path().string());
    ASSERT_TRUE(err.ok()) << err.error().text;
    configs = std::move(cfg);
    ASSERT_TRUE(configs.LoadFromFile().ok());
    // Configured as the supervision loop leaves it, without saving.
    configs.ConbeeUrl = rig.sim.Host();
    // The key from the rig's own login, so the router's gateway calls are accepted.
    configs.ConbeeApiKey = rig.client->ApiKey();
    // The file as it stands after loading and before the router runs. Refused commands must leave
    // it exactly the same, byte for byte.
    savedAtStart = savedFile();

    net = std::make_unique<NetworkService>(*rig.transport, *rig.client, ConbeeAdapterIdentity());
    AdapterCommandsOptions options;
    options.disconnectFlushBound = 500ms;
    router = NewJolkToConbeeRouter(
        *rig.transport, *rig.client, *net, lifecycle, configs,
        [this](int status) {
          // Guarded by exitMu because the test thread reads these through exitStatuses(). The file
          // is read at the moment of the exit, so it shows what was saved before the exit.
          std::lock_guard lk(exitMu);
          exits.push_back(status);
          fileAtExit = savedFile();
        },
        options);
    router->Start();

    // A separate client stands in for the hub. Commands reach the router through the broker, not
    // through the rig's transport.
    jolk::MosquittoSettings s;
    s.broker = jolk::BrokerEndpoint{"127.0.0.1", rig.broker.Port()};
    s.clientId = "tester-hub";
    hub = std::make_unique<jolk::MosquittoClient>(std::move(s), jolk::MosquittoHandlers{});
    // Connected and running before any test publishes, so the first command has a live connection.
    ASSERT_TRUE(hub->ConnectOnce(kBound).ok());
    hub->RunInBackground();
  }

  fs::path manifestPath() const { return work.Path() / "defaults" / "app-manifest.json"; }
  std::string savedFile() const { return tavrel::testing::ReadFile(configs.Path()); }
  json savedJson() const { return ParseOrNull(savedFile()); }

  void publish(const std::string& topic, const std::string& payload) {
    // QoS 1 and not retained, so a command is not handed to any subscriber that joins later.
    ASSERT_TRUE(hub->Publish(topic, payload, 1, false).ok()) << topic;
  }
  void adapterCommand(const std::string& type, const std::string& valT, const json& val, const std::string& uid = "",
                      const std::string& respTo = "") {
    // Every adapter command uses service "conbee" on the adapter's command topic.
    publish(kAdapterCmdTopic, Command(type, "conbee", valT, val, uid, respTo));
  }

  // Waits until the router has handled every command sent before and
  // everything it published has reached the probe: a level command for
  // light 1 with a level no test uses is handled in turn after them, and
  // the fence follows the router's publications on the same connection.
  void sync() {
    // Each call picks a level no test uses and no earlier sync used. The first call sends bri 1000
    // and the next 1001, as syncBodies grows by one each time.
    const int level = 1000 + static_cast<int>(syncBodies.size());
    const std::string body = R"({"on":true,"bri":)" + std::to_string(level) + "}";
    // Remembered so that gatewayRequests() can drop this request later.
    syncBodies.insert(body);
    publish(CommandTopic("out_lvl_switch", "l1_0"), Command("cmd.lvl.set", "out_lvl_switch", "int", level));
    ASSERT_TRUE(tavrel::testing::WaitUntil(
        [&] {
          for (const auto& r : rig.Requests()) {
            // Matching the exact body tells this sync's request apart from earlier ones still in
            // the simulator's record.
            if (r.Path() == "lights/1/state" && WithoutLineEnd(r.Body) == body) return true;
          }
          return false;
        },
        kBound))
        << "the router did not reach the sync command";
    // The gateway request proves the router has handled the command. The fence then makes sure its
    // bus publications have also reached the probe.
    ASSERT_TRUE(rig.Fence());
  }

  // The gateway requests of the test itself, without those of sync().
  std::vector<GatewayRequest> gatewayRequests() {
    std::vector<GatewayRequest> out;
    for (auto& r : rig.Requests()) {
      // Requests to light 1 with any body that sync() used are dropped. A test's own request to
      // light 1 with a different body stays.
      if (r.Path() == "lights/1/state" && syncBodies.count(WithoutLineEnd(r.Body))) continue;
      out.push_back(std::move(r));
    }
    return out;
  }

  // What the adapter published: everything but the commands.
  std::vector<BusMessage> published() const { return Published(rig.probe->Messages()); }
  std::vector<json> publishedOfType(const std::string& type) const { return OfType(rig.probe->Messages(), type); }
  // Waits until n messages of that type reached the adapter's topic.
  bool waitForReports(const std::string& type, std::size_t n) const {
    // Recounted on each new message. At least n reports of that type must be on the adapter topic
    // itself.
    return rig.probe->WaitFor([&](const std::vector<BusMessage>& all) { return OfType(all, type).size() >= n; });
  }

  // Waits for the answer with "corid" uid and returns its topic and payload.
  std::pair<std::string, json> answerTo(const std::string& uid) {
    BusMessage found;
    // Scans the whole record each time and takes the first message whose corid equals uid.
    const bool arrived = rig.probe->WaitFor([&](const std::vector<BusMessage>& all) {
      for (const auto& m : all) {
        const json j = ParseOrNull(m.Payload);
        if (j.is_object() && j.value("corid", "") == uid) {
          found = m;
          return true;
        }
      }
      return false;
    });
    // On timeout, found stays empty. The returned topic is then empty and the payload a discarded
    // value, so the caller's own checks fail as well.
    EXPECT_TRUE(arrived) << "no answer to " << uid;
    return {found.Topic, ParseOrNull(found.Payload)};
  }

  // An extended_set that is answered "error" with unchanged states, is not
  // saved and reaches neither the gateway nor the device reports.
  void expectRefusedSet(const std::string& name, const json& request) {
    SCOPED_TRACE(name);
    // Cleared so that gatewayRequests() below covers this command only.
    rig.ClearRequests();
    const std::string uid = "cfg-refused-" + name;
    adapterCommand("cmd.config.extended_set", "object", request, uid, kReplyTopic);
    auto [topic, answer] = answerTo(uid);
    EXPECT_EQ(topic, kReplyTopic);
    EXPECT_EQ(answer["val"]["op_status"], "error");
    // SetUp leaves the lifecycle untouched, so a refused set keeps the app at STARTING.
    EXPECT_EQ(answer["val"]["app_state"]["app"], "STARTING");
    EXPECT_EQ(savedFile(), savedAtStart) << "not saved";
    // The router handles commands in order, so any request the refused set sent would already be
    // recorded once sync's own request is seen.
    sync();
    EXPECT_TRUE(gatewayRequests().empty());
    EXPECT_TRUE(publishedOfType("evt.thing.inclusion_report").empty());
  }

  std::vector<int> exitStatuses() {
    // Copied under the lock, since the callback appends from the router's side.
    std::lock_guard lk(exitMu);
    return exits;
  }

  // Captures log lines at Debug and above for the whole test.
  log::LogCapture logs{log::Level::Debug};
  BridgeRig rig;
  tavrel::testing::TempDir work;
  model::Configs configs;
  std::string savedAtStart;
  model::Lifecycle lifecycle;
  std::unique_ptr<NetworkService> net;
  std::mutex exitMu;
  std::vector<int> exits;  // guarded by exitMu
  std::string fileAtExit;  // guarded by exitMu
  std::unique_ptr<JolkToConbeeRouter> router;
  std::unique_ptr<jolk::MosquittoClient> hub;
  // Bodies sent by sync(), kept so they can be filtered out.
  std::set<std::string> syncBodies;
};

// ---------------------------------------------------------------------------
// Device commands

struct DeviceCase {
  std::string name;
  std::string service;
  std::string serviceAddress;
  std::string type;
  std::string valT;
  json val;
  std::string path;  // empty: nothing reaches the gateway
  // The expected body, without its line end.
  std::string body;
};

TEST_F(CommandRouterTest, DeviceCommandsBecomeLightStateRequests) {
  // An address of "l" plus digits, with or without "_0", maps to lights/<digits>/state. Query
  // characters, encoded slashes, no digits, an "s" prefix or eleven digits send nothing. A level
  // of 0 or a non-int level sends only on. out_bin_switch takes any message type and sends
  // on:false for a value that is not a bool.
  const std::vector<DeviceCase> cases = {
      {"level", "out_lvl_switch", "l7_0", "cmd.lvl.set", "int", 50, "lights/7/state", R"({"on":true,"bri":50})"},
      {"level 0 leaves bri out", "out_lvl_switch", "l7_0", "cmd.lvl.set", "int", 0, "lights/7/state", R"({"on":true})"},
      {"level not clamped", "out_lvl_switch", "l7_0", "cmd.lvl.set", "int", 300, "lights/7/state",
       R"({"on":true,"bri":300})"},
      {"level of another kind", "out_lvl_switch", "l7_0", "cmd.lvl.set", "float", 50.5, "lights/7/state",
       R"({"on":true})"},
      {"on", "out_lvl_switch", "l12_0", "cmd.binary.set", "bool", true, "lights/12/state", R"({"on":true})"},
      {"off", "out_lvl_switch", "l12_0", "cmd.binary.set", "bool", false, "lights/12/state", R"({"on":false})"},
      {"without _0", "out_lvl_switch", "l12", "cmd.binary.set", "bool", true, "lights/12/state", R"({"on":true})"},
      {"switch", "out_bin_switch", "l3_0", "cmd.binary.set", "bool", true, "lights/3/state", R"({"on":true})"},
      {"switch of any type", "out_bin_switch", "l3_0", "evt.binary.report", "bool", true, "lights/3/state",
       R"({"on":true})"},
      {"switch with another kind", "out_bin_switch", "l3_0", "cmd.anything", "string", "yes", "lights/3/state",
       R"({"on":false})"},
      {"lvl.start", "out_lvl_switch", "l7_0", "cmd.lvl.start", "string", "up", "", ""},
      {"lvl.stop", "out_lvl_switch", "l7_0", "cmd.lvl.stop", "null", nullptr, "", ""},
      {"lvl.get_report", "out_lvl_switch", "l7_0", "cmd.lvl.get_report", "null", nullptr, "", ""},
      {"own level report", "out_lvl_switch", "l7_0", "evt.lvl.report", "int", 20, "", ""},
      {"own binary report", "out_lvl_switch", "l7_0", "evt.binary.report", "bool", true, "", ""},
      {"other service", "sensor_temp", "s5_0", "cmd.sensor.get_report", "string", "C", "", ""},
      {"query in id", "out_lvl_switch", "l5?x_0", "cmd.binary.set", "bool", true, "", ""},
      {"escaped slash in id", "out_bin_switch", "s1%2F_0", "cmd.binary.set", "bool", true, "", ""},
      {"encoded path in id", "out_lvl_switch", "l5%2F..%2Fconfig_0", "cmd.lvl.set", "int", 1, "", ""},
      {"letters only", "out_lvl_switch", "lx_0", "cmd.binary.set", "bool", true, "", ""},
      {"no id", "out_lvl_switch", "l_0", "cmd.binary.set", "bool", true, "", ""},
      {"sensor address", "out_lvl_switch", "s3_0", "cmd.binary.set", "bool", true, "", ""},
      {"id too long", "out_lvl_switch", "l12345678901_0", "cmd.binary.set", "bool", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and log lines of the previous case are cleared, so each case sees only its own.
    rig.ClearRequests();
    logs.Clear();
    publish(CommandTopic(c.service, c.serviceAddress), Command(c.type, c.service, c.valT, c.val));
    // After sync the command has been handled, so an empty request list means nothing was sent,
    // not that nothing was sent yet.
    sync();
    const auto requests = gatewayRequests();
    if (c.path.empty()) {
      // The streamed text is only evaluated when the check fails, that is, when the vector has an
      // element.
      EXPECT_TRUE(requests.empty()) << requests.front().Method << " " << requests.front().Path();
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "PUT");
    EXPECT_EQ(requests[0].Path(), c.path);
    EXPECT_EQ(WithoutLineEnd(requests[0].Body), c.body);
  }
  // Device commands are never answered on the bus.
  EXPECT_TRUE(published().empty()) << published().front().Topic;
}

TEST_F(CommandRouterTest, RefusedLightAddressIsLoggedAsIncorrect) {
  // The address is logged without its "_0": "l5?x_0" gives "l5?x".
  publish(CommandTopic("out_lvl_switch", "l5?x_0"), Command("cmd.lvl.set", "out_lvl_switch", "int", 10));
  sync();
  EXPECT_TRUE(logs.Contains(R"(Incorrect address "l5?x")"));
}

TEST_F(CommandRouterTest, DeviceCommandLogLines) {
  publish(CommandTopic("out_lvl_switch", "l7_0"), Command("cmd.lvl.set", "out_lvl_switch", "int", 50));
  publish(CommandTopic("out_bin_switch", "l3_0"), Command("cmd.binary.set", "out_bin_switch", "bool", true));
  sync();
  EXPECT_TRUE(logs.Contains("New jolk msg"));
  // The level command logs on and bri as {true 50}. The switch carries no level, so bri shows as
  // 0.
  EXPECT_TRUE(logs.Contains("Request {true 50}"));
  EXPECT_TRUE(logs.Contains("Sending switch"));
  EXPECT_TRUE(logs.Contains("Request {true 0}"));
  EXPECT_TRUE(logs.Contains("Status code = 200"));
}

TEST_F(CommandRouterTest, UnreachableGatewayIsLoggedAndTheRouterGoesOn) {
  const std::string key = rig.client->ApiKey();
  // A fresh free port stands for a gateway that does not answer, while the key stays the same.
  rig.client->SetApiKeyAndHost(key, "127.0.0.1:" + std::to_string(tavrel::testing::FreeLoopbackPort()));
  publish(CommandTopic("out_bin_switch", "l3_0"), Command("cmd.binary.set", "out_bin_switch", "bool", true));
  // A connection failure gives a response error and no status code line.
  ASSERT_TRUE(logs.WaitFor("Response error ", kBound));
  EXPECT_FALSE(logs.Contains("Status code = "));

  // Back to the simulator: the router must still carry out the next command.
  rig.client->SetApiKeyAndHost(key, rig.sim.Host());
  publish(CommandTopic("out_bin_switch", "l2_0"), Command("cmd.binary.set", "out_bin_switch", "bool", true));
  sync();
  const auto requests = gatewayRequests();
  // Only the second command reached the simulator; the first one went to the other port.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path(), "lights/2/state");
}

// Payloads that are no commands, and commands with values of the wrong kind,
// are logged at most: nothing is answered or sent, and the next command is
// carried out as usual.
TEST_F(CommandRouterTest, BadPayloadsAreDroppedAndTheRouterGoesOn) {
  // Text that is not JSON, cut-off JSON and an empty payload come first. Then come commands whose
  // val_t or val do not fit their type, and last the adapter's own event types echoed onto its
  // command topic.
  publish(kAdapterCmdTopic, "not json at all");
  publish(CommandTopic("out_lvl_switch", "l2_0"), "{\"type\":");
  publish(kAdapterCmdTopic, "");
  adapterCommand("cmd.auth.login", "string", "delight", "u1", kReplyTopic);
  adapterCommand("cmd.config.extended_set", "string", "x", "u2", kReplyTopic);
  adapterCommand("cmd.config.extended_set", "str_map", {{"conbee_url", "h"}, {"password", "p"}}, "u3", kReplyTopic);
  adapterCommand("cmd.config.extended_set", "object", {{"conbee_url", 5}, {"password", "p"}}, "u4", kReplyTopic);
  adapterCommand("cmd.app.get_manifest", "int", 1, "u5", kReplyTopic);
  adapterCommand("cmd.log.set_level", "int", 7);
  adapterCommand("cmd.log.set_level", "string", "verbose");
  adapterCommand("cmd.thing.delete", "string", "l2");
  adapterCommand("cmd.thing.delete", "str_map", {{"addr", "l2"}});
  adapterCommand("cmd.thing.get_inclusion_report", "int", 5);
  adapterCommand("cmd.something.else", "string", "x", "u6", kReplyTopic);
  // The adapter's own reports coming back through its subscriptions.
  adapterCommand("evt.app.config_report", "object", {{"op_status", "ok"}});
  adapterCommand("evt.thing.inclusion_report", "object", {{"address", "l1"}});
  // The one valid command, sent last, shows the router still works after all the bad ones.
  publish(CommandTopic("out_lvl_switch", "l2_0"), Command("cmd.lvl.set", "out_lvl_switch", "int", 42));
  sync();

  const auto requests = gatewayRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path(), "lights/2/state");
  EXPECT_EQ(WithoutLineEnd(requests[0].Body), R"({"on":true,"bri":42})");
  EXPECT_TRUE(published().empty()) << published().front().Topic << " " << published().front().Payload;
  EXPECT_EQ(savedFile(), savedAtStart);
  // Neither set_level command changed the logger's level.
  EXPECT_EQ(log::CurrentLevel(), log::Level::Debug);
  // Each text stands for a different kind of rejection and must appear at least once.
  for (const char* line : {"Incorrect login message ", "Can't parse configuration object", "Incorrect request format ",
                           "Wrong msg format", "Incorrect address"}) {
    EXPECT_TRUE(logs.Contains(line)) << line;
  }
}

// ---------------------------------------------------------------------------
// Colour, blinds and thermostat commands

// A house with one device of each kind the table's commands drive, and light
// 1 for sync().
const json kCommandHouse = json::parse(R"({
  "lights": {
    "1": {"name": "Hall", "type": "Dimmable light", "modelid": "D1", "manufacturername": "m",
          "uniqueid": "00:00:00:00:00:00:00:01-01", "state": {"on": false, "bri": 1, "reachable": true}},
    "2": {"name": "Colour lamp", "type": "Extended color light", "modelid": "C2", "manufacturername": "m",
          "uniqueid": "00:00:00:00:00:00:00:02-0b", "ctmin": 153, "ctmax": 500,
          "state": {"on": true, "bri": 200, "colormode": "ct", "ct": 366, "xy": [0.4575, 0.4099],
                    "hue": 8402, "sat": 140, "reachable": true}},
    "4": {"name": "White lamp", "type": "Color temperature light", "modelid": "W4", "manufacturername": "m",
          "uniqueid": "00:00:00:00:00:00:00:04-01",
          "state": {"on": true, "bri": 200, "colormode": "ct", "ct": 300, "reachable": true}},
    "5": {"name": "Blind", "type": "Window covering device", "modelid": "B5", "manufacturername": "m",
          "uniqueid": "00:00:00:00:00:00:00:05-01",
          "state": {"on": false, "open": true, "lift": 0, "bri": 0, "reachable": true}}
  },
  "sensors": {
    "7": {"name": "Radiator", "type": "ZHAThermostat", "modelid": "T7", "manufacturername": "m",
          "uniqueid": "00:00:00:00:00:00:00:07-01-0201",
          "config": {"on": true, "reachable": true, "battery": 80, "heatsetpoint": 2000, "mode": "auto"},
          "state": {"temperature": 2050, "lastupdated": "2026-12-17T10:00:00"}}
  }
})");

// The same fixture run against kCommandHouse, where light 2 reports a ct range of 153 to 500 and
// light 4 reports none.
class DeviceCommandTest : public CommandRouterTest {
 protected:
  ::testing::AssertionResult startRig() override { return rig.StartWithDevices(kCommandHouse); }

  // The test's PUT requests (a colour temperature also reads its light).
  std::vector<GatewayRequest> puts() {
    std::vector<GatewayRequest> out;
    for (auto& r : gatewayRequests()) {
      // A colour temperature first GETs the light, so only PUTs are kept and each table case
      // compares one request.
      if (r.Method == "PUT") out.push_back(std::move(r));
    }
    return out;
  }
};

struct TableCase {
  std::string name;
  std::string service;
  std::string serviceAddress;
  std::string type;
  std::string valT;
  json val;
  std::string path;     // empty: refused, and no request of any kind
  std::string outcome;  // the body sent, or the error line of a refusal
};

TEST_F(DeviceCommandTest, CommandValuesBecomeGatewayRequestsOrAreRefused) {
  // Pure red. A colour value needs all three components, each from 0 to 255 and not all zero, and
  // no temp member.
  const json red = {{"red", 255}, {"green", 0}, {"blue", 0}};
  // Setpoints are sent in hundredths of a degree: "21.5" gives 2150, "5" gives 500 and "32" gives
  // 3200. Anything outside 5 to 32, and any value that is not a plain number, is refused.
  const json heat = {{"type", "heat"}, {"temp", "21.5"}};
  // The expected ct values agree with 1,000,000 divided by the kelvin value. 2700 K gives 370.
  // 10000 K gives 100, which is raised to light 2's ctmin of 153. 1000 K gives 1000, which is
  // lowered to its ctmax of 500. Light 4 has no range, so 100, and 50 at 20000 K, go as computed.
  // 999 and 20001 fall outside the accepted 1000 to 20000.
  const std::vector<TableCase> cases = {
      // Colour temperature, in the light's own range when it tells one.
      {"warm white",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 2700}},
       "lights/2/state",
       R"({"ct":370})"},
      {"cooler than the light",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 10000}},
       "lights/2/state",
       R"({"ct":153})"},
      {"warmer than the light",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 1000}},
       "lights/2/state",
       R"({"ct":500})"},
      {"no range known",
       "color_ctrl",
       "l4_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 10000}},
       "lights/4/state",
       R"({"ct":100})"},
      {"coolest allowed",
       "color_ctrl",
       "l4_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 20000}},
       "lights/4/state",
       R"({"ct":50})"},
      {"red", "color_ctrl", "l2_0", "cmd.color.set", "int_map", red, "lights/2/state", R"({"xy":[0.64,0.33]})"},
      {"orange",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"red", 255}, {"green", 128}, {"blue", 0}},
       "lights/2/state",
       R"({"xy":[0.543,0.407]})"},
      {"too warm",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 999}},
       "",
       R"(Refused cmd.color.set value {"temp":999} for "l2")"},
      {"too cool",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 20001}},
       "",
       R"(Refused cmd.color.set value {"temp":20001} for "l2")"},
      {"temperature and colour",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 2700}, {"red", 255}, {"green", 0}, {"blue", 0}},
       "",
       R"(Refused cmd.color.set value {"blue":0,"green":0,"red":255,"temp":2700} for "l2")"},
      {"neither", "color_ctrl", "l2_0", "cmd.color.set", "int_map", json::object(), "",
       R"(Refused cmd.color.set value {} for "l2")"},
      {"blue missing",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"red", 255}, {"green", 0}},
       "",
       R"(Refused cmd.color.set value {"green":0,"red":255} for "l2")"},
      {"past 255",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"red", 256}, {"green", 0}, {"blue", 0}},
       "",
       R"(Refused cmd.color.set value {"blue":0,"green":0,"red":256} for "l2")"},
      {"black",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"red", 0}, {"green", 0}, {"blue", 0}},
       "",
       R"(Refused cmd.color.set value {"blue":0,"green":0,"red":0} for "l2")"},
      {"unknown component",
       "color_ctrl",
       "l2_0",
       "cmd.color.set",
       "int_map",
       {{"temp", 2700}, {"white", 10}},
       "",
       R"(Refused cmd.color.set value {"temp":2700,"white":10} for "l2")"},
      {"colour as text", "color_ctrl", "l2_0", "cmd.color.set", "string", "red", "",
       R"(Refused cmd.color.set value "red" for "l2")"},
      {"colour to a sensor", "color_ctrl", "s7_0", "cmd.color.set", "int_map", red, "",
       R"(Refused cmd.color.set for "s7": not a light)"},
      // Blinds: the bus level is the percentage open, "lift" the percentage closed.
      {"open", "blinds", "l5_0", "cmd.op.set", "string", "open", "lights/5/state", R"({"open":true})"},
      {"close", "blinds", "l5_0", "cmd.op.set", "string", "close", "lights/5/state", R"({"open":false})"},
      {"stop", "blinds", "l5_0", "cmd.op.set", "string", "stop", "lights/5/state", R"({"stop":true})"},
      {"level 30", "blinds", "l5_0", "cmd.lvl.set", "int", 30, "lights/5/state", R"({"lift":70})"},
      {"fully open", "blinds", "l5_0", "cmd.lvl.set", "int", 100, "lights/5/state", R"({"lift":0})"},
      {"closed", "blinds", "l5_0", "cmd.lvl.set", "int", 0, "lights/5/state", R"({"lift":100})"},
      {"operation in capitals", "blinds", "l5_0", "cmd.op.set", "string", "OPEN", "",
       R"(Refused cmd.op.set value "OPEN" for "l5")"},
      {"operation as a number", "blinds", "l5_0", "cmd.op.set", "int", 1, "", R"(Refused cmd.op.set value 1 for "l5")"},
      {"control characters", "blinds", "l5_0", "cmd.op.set", "string", "up\n\x07", "",
       R"(Refused cmd.op.set value "up\n\u0007" for "l5")"},
      {"level past 100", "blinds", "l5_0", "cmd.lvl.set", "int", 101, "", R"(Refused cmd.lvl.set value 101 for "l5")"},
      {"level below 0", "blinds", "l5_0", "cmd.lvl.set", "int", -1, "", R"(Refused cmd.lvl.set value -1 for "l5")"},
      {"level as a float", "blinds", "l5_0", "cmd.lvl.set", "float", 50.5, "",
       R"(Refused cmd.lvl.set value 50.5 for "l5")"},
      {"level as text", "blinds", "l5_0", "cmd.lvl.set", "string", "50", "",
       R"(Refused cmd.lvl.set value "50" for "l5")"},
      // Thermostats.
      {"setpoint", "thermostat", "s7_0", "cmd.setpoint.set", "str_map", heat, "sensors/7/config",
       R"({"heatsetpoint":2150})"},
      {"setpoint in C, lowest",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}, {"temp", "5"}, {"unit", "C"}},
       "sensors/7/config",
       R"({"heatsetpoint":500})"},
      {"highest setpoint",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}, {"temp", "32"}},
       "sensors/7/config",
       R"({"heatsetpoint":3200})"},
      {"setpoint too low",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}, {"temp", "4.9"}},
       "",
       R"(Refused cmd.setpoint.set value {"temp":"4.9","type":"heat"} for "s7")"},
      {"setpoint too high",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}, {"temp", "32.5"}},
       "",
       R"(Refused cmd.setpoint.set value {"temp":"32.5","type":"heat"} for "s7")"},
      {"setpoint not a number",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}, {"temp", "21.5C"}},
       "",
       R"(Refused cmd.setpoint.set value {"temp":"21.5C","type":"heat"} for "s7")"},
      {"setpoint nan",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}, {"temp", "nan"}},
       "",
       R"(Refused cmd.setpoint.set value {"temp":"nan","type":"heat"} for "s7")"},
      {"cooling setpoint",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "cool"}, {"temp", "21"}},
       "",
       R"(Refused cmd.setpoint.set value {"temp":"21","type":"cool"} for "s7")"},
      {"fahrenheit",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}, {"temp", "70"}, {"unit", "F"}},
       "",
       R"(Refused cmd.setpoint.set value {"temp":"70","type":"heat","unit":"F"} for "s7")"},
      {"no temperature",
       "thermostat",
       "s7_0",
       "cmd.setpoint.set",
       "str_map",
       {{"type", "heat"}},
       "",
       R"(Refused cmd.setpoint.set value {"type":"heat"} for "s7")"},
      {"setpoint to a light", "thermostat", "l2_0", "cmd.setpoint.set", "str_map", heat, "",
       R"(Refused cmd.setpoint.set for "l2": not a sensor)"},
      {"mode off", "thermostat", "s7_0", "cmd.mode.set", "string", "off", "sensors/7/config", R"({"mode":"off"})"},
      {"mode heat", "thermostat", "s7_0", "cmd.mode.set", "string", "heat", "sensors/7/config", R"({"mode":"heat"})"},
      {"mode auto", "thermostat", "s7_0", "cmd.mode.set", "string", "auto", "sensors/7/config", R"({"mode":"auto"})"},
      {"mode cool", "thermostat", "s7_0", "cmd.mode.set", "string", "cool", "",
       R"(Refused cmd.mode.set value "cool" for "s7")"},
      {"mode in capitals", "thermostat", "s7_0", "cmd.mode.set", "string", "Heat", "",
       R"(Refused cmd.mode.set value "Heat" for "s7")"},
      {"mode to a light", "thermostat", "l2_0", "cmd.mode.set", "string", "heat", "",
       R"(Refused cmd.mode.set for "l2": not a sensor)"},
      {"path in the id", "thermostat", "s7%2F..%2Fconfig_0", "cmd.mode.set", "string", "heat", "",
       R"(Incorrect address "s7%2F..%2Fconfig")"},
  };
  // Each case starts with an empty request list and log. Refusals are checked by their log line,
  // accepted cases by their PUT body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.ClearRequests();
    logs.Clear();
    publish(CommandTopic(c.service, c.serviceAddress), Command(c.type, c.service, c.valT, c.val));
    sync();
    if (c.path.empty()) {
      const auto requests = gatewayRequests();
      EXPECT_TRUE(requests.empty()) << requests.front().Method << " " << requests.front().Path();
      // A refusal is logged with the command type, the value as JSON and the address without "_0".
      // A device of the wrong kind is named with a reason instead of the value.
      EXPECT_TRUE(logs.Contains(c.outcome));
      continue;
    }
    const auto requests = puts();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Path(), c.path);
    // For blinds the lift is 100 minus the bus level: level 30 gives lift 70. Only integers from 0
    // to 100 are accepted.
    EXPECT_EQ(WithoutLineEnd(requests[0].Body), c.outcome);
    // An accepted case must log no refusal.
    EXPECT_FALSE(logs.Contains("Refused "));
  }
  // No raw control character reached a log line.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  // Device commands are never answered on the bus.
  EXPECT_TRUE(published().empty()) << published().front().Topic;
}

// A colour temperature costs one read of the light; when that read fails the
// temperature goes as asked, and the gateway's own limits apply.
TEST_F(DeviceCommandTest, ColourTemperatureReadsTheLightsRangeFirst) {
  // 10000 K on light 2, whose range the GET reports.
  publish(CommandTopic("color_ctrl", "l2_0"), Command("cmd.color.set", "color_ctrl", "int_map", {{"temp", 10000}}));
  sync();
  auto requests = gatewayRequests();
  // The GET of the light comes before the PUT.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Path(), "lights/2");
  EXPECT_EQ(requests[1].Method, "PUT");
  EXPECT_EQ(WithoutLineEnd(requests[1].Body), R"({"ct":153})");

  rig.ClearRequests();
  // The next request matching "/lights/2" is answered once with 503 and an HTML body, so the range
  // read fails.
  rig.AddFault(R"({"match":"/lights/2","status":503,"body":"<html>busy</html>","times":1})");
  publish(CommandTopic("color_ctrl", "l2_0"), Command("cmd.color.set", "color_ctrl", "int_map", {{"temp", 10000}}));
  sync();
  requests = puts();
  ASSERT_EQ(requests.size(), 1u);
  // Without a range the value goes unclamped: 10000 K gives 100, not 153.
  EXPECT_EQ(WithoutLineEnd(requests[0].Body), R"({"ct":100})");
  EXPECT_TRUE(logs.Contains("Colour temperature range of light 2 unknown: "));
}

TEST_F(DeviceCommandTest, GatewayFailuresAreLoggedAsResponseErrors) {
  const json busy =
      json::array({{{"error", {{"type", 901}, {"address", "/sensors/7/config"}, {"description", "bridge busy"}}}}});
  // The failure applies once, to the thermostat's config endpoint.
  rig.AddFault(json{{"match", "/sensors/7/config"}, {"status", 503}, {"body", busy.dump()}, {"times", 1}}.dump());
  publish(CommandTopic("thermostat", "s7_0"), Command("cmd.mode.set", "thermostat", "string", "heat"));
  ASSERT_TRUE(logs.WaitFor("Response error ", kBound));
  // The next command goes out as usual.
  publish(CommandTopic("blinds", "l5_0"), Command("cmd.op.set", "blinds", "string", "stop"));
  sync();
  const auto requests = puts();
  // The simulator records both PUTs, the failed one first.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Path(), "lights/5/state");
}

// ---------------------------------------------------------------------------
// Login

TEST_F(CommandRouterTest, LoginWithAcceptedCredentialsStoresTheKeyAndRuns) {
  // The key from the rig's login in SetUp.
  const std::string oldKey = rig.client->ApiKey();
  adapterCommand("cmd.auth.login", "str_map", {{"username", "delight"}, {"password", "delight"}}, "login-1",
                 kReplyTopic);
  auto [topic, answer] = answerTo("login-1");
  EXPECT_EQ(topic, kReplyTopic);
  EXPECT_EQ(answer["type"], "evt.system.login_report");
  EXPECT_EQ(answer["serv"], "conbee");
  EXPECT_EQ(answer["val_t"], "string");
  EXPECT_EQ(answer["val"], "ok");

  const std::string newKey = rig.client->ApiKey();
  // A successful login obtains a new key, and the client uses it from then on.
  EXPECT_NE(newKey, oldKey);
  const json saved = savedJson();
  EXPECT_EQ(saved["conbee_api_key"], newKey);
  EXPECT_EQ(saved["configured_by"], "auto");
  // The login alone takes the app to running, configured and authenticated.
  EXPECT_EQ(lifecycle.AppState(), model::states::App::Running);
  EXPECT_EQ(lifecycle.ConfigState(), model::states::Config::Configured);
  EXPECT_EQ(lifecycle.AuthState(), model::states::Auth::Authenticated);
  // The key never appears in a log line.
  EXPECT_FALSE(logs.Contains(newKey));
}

TEST_F(CommandRouterTest, LoginWithoutKeyAnswersError) {
  struct Case {
    std::string name;
    json val;
    bool reachesGateway;
  };
  // Only a wrong password reaches the gateway. A missing or empty user name is turned away before
  // any request is made.
  const std::vector<Case> cases = {
      {"refused", {{"username", "delight"}, {"password", "wrong"}}, true},
      {"no user name", {{"password", "delight"}}, false},
      {"empty user name", {{"username", ""}, {"password", "delight"}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.ClearRequests();
    // A distinct uid per case keeps answerTo from finding an earlier case's answer.
    const std::string uid = "login-bad-" + std::to_string(++n);
    // Without a reply topic the answer goes to the adapter's topic.
    adapterCommand("cmd.auth.login", "str_map", c.val, uid);
    auto [topic, answer] = answerTo(uid);
    EXPECT_EQ(topic, kAdapterTopic);
    EXPECT_EQ(answer["type"], "evt.system.login_report");
    EXPECT_EQ(answer["val_t"], "string");
    EXPECT_EQ(answer["val"], "error");
    EXPECT_EQ(lifecycle.AppState(), model::states::App::Starting);
    const json saved = savedJson();
    EXPECT_EQ(saved["configured_by"], "auto") << "saved even so";
    EXPECT_EQ(saved["conbee_api_key"], rig.client->ApiKey()) << "the key in hand is kept";
    sync();
    EXPECT_EQ(gatewayRequests().size(), c.reachesGateway ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(CommandRouterTest, ExtendedSetLogsInAnswersAndReportsAllDevices) {
  // User name, password and address together. The answer's states below show the login succeeded.
  const json request = {{"username", "delight"}, {"password", "delight"}, {"conbee_url", rig.sim.Host()}};
  adapterCommand("cmd.config.extended_set", "object", request, "cfg-1", kReplyTopic);
  auto [topic, answer] = answerTo("cfg-1");
  EXPECT_EQ(topic, kReplyTopic);
  EXPECT_EQ(answer["type"], "evt.app.config_report");
  EXPECT_EQ(answer["val_t"], "object");
  // "connection" is the event stream's, as the lifecycle was told of it: this
  // rig opens no stream and tells nothing, so it is still the initial "NA".
  EXPECT_EQ(answer["val"], json::parse(R"({"op_status":"ok","app_state":{"app":"RUNNING","connection":"NA",)"
                                       R"("config":"CONFIGURED","auth":"AUTHENTICATED","last_error_text":"",)"
                                       R"("last_error_code":""}})"));

  const std::size_t devices = HouseDeviceCount();
  // Reports follow the answer, so they are waited for before the final sync.
  ASSERT_TRUE(waitForReports("evt.thing.inclusion_report", devices));
  sync();
  EXPECT_EQ(publishedOfType("evt.thing.inclusion_report").size(), devices);
  // The answer comes before the reports.
  const auto all = published();
  ASSERT_FALSE(all.empty());
  // The first message published is the answer, recognised by its corid.
  EXPECT_EQ(ParseOrNull(all.front().Payload).value("corid", ""), "cfg-1");

  const json saved = savedJson();
  EXPECT_EQ(saved["conbee_url"], rig.sim.Host());
  EXPECT_EQ(saved["conbee_api_key"], rig.client->ApiKey());
  EXPECT_FALSE(rig.client->ApiKey().empty());
  // The broker password from the defaults passes through the save unchanged.
  EXPECT_EQ(saved["mqtt_server_password"], "broker-secret");
}

TEST_F(CommandRouterTest, ExtendedSetWithEmptyFieldsIsRefused) {
  expectRefusedSet("no password", {{"username", "delight"}, {"conbee_url", rig.sim.Host()}});
  expectRefusedSet("no address", {{"username", "delight"}, {"password", "delight"}});
  // One log line covers both refusals.
  EXPECT_TRUE(logs.Contains("cmd.config.extended_set - either host or password are empty.Operation skipped"));
}

TEST_F(CommandRouterTest, ExtendedSetWithUnusableAddressIsRefusedAndNotKept) {
  expectRefusedSet("scheme", {{"password", "delight"}, {"conbee_url", "http://127.0.0.1:9/x"}});
  expectRefusedSet("path", {{"password", "delight"}, {"conbee_url", "127.0.0.1:9/api/x?y"}});
  expectRefusedSet("user part", {{"password", "delight"}, {"conbee_url", "user:pw@127.0.0.1"}});
  expectRefusedSet("space", {{"password", "delight"}, {"conbee_url", "127.0.0.1 evil"}});
  // Without a password the bad address is refused too, and no log line may echo it.
  expectRefusedSet("no password either", {{"conbee_url", "evil/x"}});
  // A refused address never entered the configuration: the next save
  // writes the address from before, and no log line echoes it.
  adapterCommand("cmd.log.set_level", "string", "debug");
  sync();
  EXPECT_EQ(savedJson()["conbee_url"], rig.sim.Host());
  EXPECT_FALSE(logs.Contains("evil"));
  EXPECT_FALSE(logs.Contains("user:pw"));
}

TEST_F(CommandRouterTest, ExtendedSetWithRefusedLoginSavesTheAddressOnly) {
  // The key from SetUp.
  const std::string oldKey = configs.ConbeeApiKey;
  const json request = {{"password", "wrong"}, {"conbee_url", rig.sim.Host()}};
  adapterCommand("cmd.config.extended_set", "object", request, "cfg-login", kReplyTopic);
  auto [topic, answer] = answerTo("cfg-login");
  // A refused login fails the whole set, even though the address was usable.
  EXPECT_EQ(answer["val"]["op_status"], "error");
  EXPECT_EQ(lifecycle.AppState(), model::states::App::Starting);
  EXPECT_TRUE(logs.Contains("Login error :"));
  sync();
  const json saved = savedJson();
  EXPECT_EQ(saved["conbee_url"], rig.sim.Host());
  EXPECT_EQ(saved["conbee_api_key"], oldKey);
  EXPECT_TRUE(publishedOfType("evt.thing.inclusion_report").empty());
  // The login went out under the default user name.
  bool loginSeen = false;
  for (const auto& r : gatewayRequests()) {
    // The last login POST wins. Its "login" member must be the default user name, since the
    // request named none.
    if (r.Method == "POST" && r.Path() == "/api") loginSeen = ParseOrNull(r.Body).value("login", "") == "delight";
  }
  EXPECT_TRUE(loginSeen);
}

// ---------------------------------------------------------------------------
// Manifest and log level

TEST_F(CommandRouterTest, ManifestWithStateShowsLiveStatesAndConfigWithoutSecrets) {
  // Set by hand to show that the answer reads the live lifecycle rather than the file's
  // "FROM_FILE".
  lifecycle.SetAppState(model::states::App::Running);
  adapterCommand("cmd.app.get_manifest", "string", "manifest_state", "man-1", kReplyTopic);
  auto [topic, answer] = answerTo("man-1");
  EXPECT_EQ(topic, kReplyTopic);
  EXPECT_EQ(answer["type"], "evt.app.manifest_report");
  EXPECT_EQ(answer["val_t"], "object");
  json& manifest = answer["val"];
  EXPECT_EQ(manifest["app_state"], json::parse(R"({"app":"RUNNING","connection":"NA","config":"CONFIGURED",)"
                                               R"("auth":"AUTHENTICATED","last_error_text":"","last_error_code":""})"));
  json& config = manifest["config_state"];
  ASSERT_TRUE(config.is_object()) << manifest.dump();
  // Both secrets are emptied in the answer, while other members such as the user name and the URL
  // show as stored.
  EXPECT_EQ(config["mqtt_server_password"], "");
  EXPECT_EQ(config["conbee_api_key"], "");
  EXPECT_EQ(config["conbee_url"], rig.sim.Host());
  EXPECT_EQ(config["mqtt_server_username"], "hub");
  EXPECT_EQ(manifest["init_flow"], json::array({"auth"}));
  // The whole answer is searched, not only config_state.
  EXPECT_EQ(answer.dump().find("broker-secret"), std::string::npos);
  EXPECT_EQ(answer.dump().find(rig.client->ApiKey()), std::string::npos);
}

TEST_F(CommandRouterTest, ManifestWithOtherTextIsTheFileAndWithoutFileNothing) {
  // Any text other than "manifest_state" gets the file unchanged. Without a reply topic, the
  // answer goes to the adapter topic.
  adapterCommand("cmd.app.get_manifest", "string", "", "man-2");
  auto [topic, answer] = answerTo("man-2");
  EXPECT_EQ(topic, kAdapterTopic);
  EXPECT_EQ(answer["val"]["app_state"]["app"], "FROM_FILE");
  EXPECT_EQ(answer["val"]["config_state"], json::parse(R"({"from":"file"})"));

  // With the file gone, the next request fails, is logged and gets no answer.
  fs::remove(manifestPath());
  adapterCommand("cmd.app.get_manifest", "string", "manifest_state", "man-3", kReplyTopic);
  sync();
  EXPECT_TRUE(logs.Contains("Failed to load manifest file .Error :"));
  // Only man-2's answer was published.
  for (const auto& m : published()) EXPECT_EQ(ParseOrNull(m.Payload).value("corid", ""), "man-2");
}

TEST_F(CommandRouterTest, SetLevelChangesTheLoggerAndStoresTheTextAsSent) {
  // The level text is saved exactly as sent, capitals included, while the logger reports the level
  // in lower case.
  adapterCommand("cmd.log.set_level", "string", "TRACE");
  sync();
  EXPECT_EQ(log::CurrentLevel(), log::Level::Trace);
  EXPECT_EQ(savedJson()["log_level"], "TRACE");
  EXPECT_TRUE(logs.Contains("Log level updated to = trace"));

  adapterCommand("cmd.log.set_level", "string", "warn");
  sync();
  EXPECT_EQ(log::CurrentLevel(), log::Level::Warn);
  EXPECT_EQ(savedJson()["log_level"], "warn");

  const std::string before = savedFile();
  // An unknown level changes neither the logger nor the file.
  adapterCommand("cmd.log.set_level", "string", "verbose");
  sync();
  EXPECT_EQ(log::CurrentLevel(), log::Level::Warn);
  EXPECT_EQ(savedFile(), before);
}

TEST_F(CommandRouterTest, FailedSaveIsLoggedAndTheCommandStillTakesEffect) {
  // A directory where the file should be: the save's rename fails, also
  // for root.
  fs::remove(configs.Path());
  fs::create_directory(configs.Path());
  adapterCommand("cmd.log.set_level", "string", "TRACE");
  sync();
  EXPECT_EQ(log::CurrentLevel(), log::Level::Trace);
  // The in-memory configuration keeps the new level even though the save failed.
  EXPECT_EQ(configs.LogLevel, "TRACE");
  EXPECT_TRUE(logs.Contains("Can't save configuration : rename " + configs.Path() + ": Is a directory"));
  EXPECT_TRUE(logs.Contains("Log level updated to = trace"));
}

// ---------------------------------------------------------------------------
// Network management

TEST_F(CommandRouterTest, InclusionOpensAndAnythingElseCloses) {
  // Only the bool true opens the network. The string "true" sends a close.
  adapterCommand("cmd.thing.inclusion", "bool", true);
  adapterCommand("cmd.thing.inclusion", "string", "true");
  sync();
  const auto requests = gatewayRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "PUT");
  EXPECT_EQ(requests[0].Path(), "config");
  EXPECT_EQ(ParseOrNull(requests[0].Body), json::parse(R"({"permitjoin":120})"));
  // Bodies are compared as JSON, not as text.
  EXPECT_EQ(ParseOrNull(requests[1].Body), json::parse(R"({"permitjoin":0})"));
  EXPECT_TRUE(published().empty());
}

TEST_F(CommandRouterTest, DeleteRemovesTheDeviceAndReportsItExcluded) {
  // Only "l2" is valid. The other addresses are empty, path-like, encoded, carrying a query, or
  // without digits.
  adapterCommand("cmd.thing.delete", "str_map", {{"address", "l2"}});
  for (const char* bad : {"", "l2/../config", "s1%2F", "l2?x", "x"}) {
    adapterCommand("cmd.thing.delete", "str_map", {{"address", bad}});
  }
  sync();
  const auto requests = gatewayRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "DELETE");
  EXPECT_EQ(requests[0].Path(), "lights/2");
  const auto reports = publishedOfType("evt.thing.exclusion_report");
  ASSERT_EQ(reports.size(), 1u);
  // The report names the address as it was sent.
  EXPECT_EQ(reports[0]["val"], json::parse(R"({"address":"l2"})"));
  EXPECT_TRUE(logs.Contains(R"(Incorrect address "l2/../config")"));
}

TEST_F(CommandRouterTest, DeviceListAndInclusionReport) {
  adapterCommand("cmd.network.get_all_nodes", "null", nullptr);
  adapterCommand("cmd.thing.get_inclusion_report", "string", "s5");
  // Invalid addresses produce neither a report nor a request.
  for (const char* bad : {"", "s5?x", "l5/../config"}) {
    adapterCommand("cmd.thing.get_inclusion_report", "string", bad);
  }
  sync();
  const auto lists = publishedOfType("evt.network.all_nodes_report");
  ASSERT_EQ(lists.size(), 1u);
  // The node list holds one entry per device in the house.
  EXPECT_EQ(lists[0]["val"].size(), HouseDeviceCount());
  const auto reports = publishedOfType("evt.thing.inclusion_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["val"]["address"], "s5");
  for (const auto& r : gatewayRequests()) {
    // The list reads the lights and sensors collections, and the single report reads only sensor
    // 5.
    EXPECT_TRUE(r.Path() == "lights" || r.Path() == "sensors" || r.Path() == "sensors/5") << r.Path();
  }
}

TEST_F(CommandRouterTest, DisconnectForgetsTheGatewayReportsAllExcludedAndExits) {
  adapterCommand("cmd.app.disconnect", "null", nullptr, "bye", kReplyTopic);
  const std::size_t devices = HouseDeviceCount();
  // Every device is reported excluded before the exit.
  ASSERT_TRUE(waitForReports("evt.thing.exclusion_report", devices));
  // The exit arrives through the fixture's callback, and the test process itself keeps running.
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return !exitStatuses().empty(); }, kBound));
  sync();
  // Exactly one exit, with status 1.
  EXPECT_EQ(exitStatuses(), std::vector<int>{1});
  EXPECT_EQ(publishedOfType("evt.thing.exclusion_report").size(), devices);
  {
    std::lock_guard lk(exitMu);
    // The file as it was saved when the exit came: the URL and the key are cleared.
    const json atExit = ParseOrNull(fileAtExit);
    EXPECT_EQ(atExit["conbee_url"], "");
    EXPECT_EQ(atExit["conbee_api_key"], "");
  }
  // Nothing answers the command itself.
  for (const auto& m : published()) EXPECT_NE(m.Topic, kReplyTopic);
}

}  // namespace
}  // namespace tavrel::zigbee::testing
