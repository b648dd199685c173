// Every kind of device through the event router, against the gateway
// simulator's event stream and a real broker: alarms, readings with their
// units and scaling, the energy meter, vibration, thermostats, colour in
// each colour mode and window coverings, each from a house that holds one
// device of the kind; then their states resynced after the stream was down.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge_rig.h"
#include "topics.h"
#include "utils/log_capture.h"
#include "zigbee/conbee_to_jolk.h"

namespace tavrel::zigbee {
namespace {

using nlohmann::json;
using testing::BridgeRig;
using testing::BusMessage;
using testing::MaskVolatile;

// Builds a sensor record as the gateway simulator holds it. The config starts as battery 90, on
// and reachable, and the caller's config is merged over it with a top-level update, so keys such
// as heatsetpoint are added and a battery given here would replace the 90. The model id is the
// type plus "-1", and all these sensor records share one unique id.
json SensorRecord(const std::string& type, const json& state, const json& config = json::object()) {
  json c = {{"battery", 90}, {"on", true}, {"reachable", true}};
  c.update(config);
  return {{"manufacturername", "Acme"},
          {"modelid", type + "-1"},
          {"swversion", "1.0"},
          {"type", type},
          {"uniqueid", "00:11:22:33:44:55:66:77-01"},
          {"name", type},
          {"state", state},
          {"config", c}};
}

// Builds a light record. Extra is merged at the top level of the record, so it can add members
// beside state (as ctmin and ctmax for light 10) or replace the state given here.
json LightRecord(const std::string& type, const json& state, const json& extra = json::object()) {
  json r = {{"manufacturername", "Acme"},
            {"modelid", "L-1"},
            {"swversion", "1.0"},
            {"type", type},
            {"uniqueid", "00:11:22:33:44:55:66:88-0b"},
            {"name", type},
            {"state", state}};
  r.update(extra);
  return r;
}

// One device of every kind.
const json kHouse = {
    {"sensors",
     {{"5", SensorRecord("ZHATemperature", {{"temperature", 2100}})},
      {"20", SensorRecord("ZHAFire", {{"fire", false}, {"test", false}, {"lowbattery", false}, {"tampered", false}})},
      {"21", SensorRecord("ZHAWater", {{"water", false}})},
      {"22", SensorRecord("ZHACarbonMonoxide", {{"carbonmonoxide", false}})},
      {"23", SensorRecord("ZHAAlarm", {{"alarm", false}})},
      {"24", SensorRecord("ZHAVibration", {{"vibration", false}})},
      {"25", SensorRecord("ZHALightLevel", {{"lux", 10}, {"lightlevel", 10001}})},
      {"31", SensorRecord("ZHALightLevel", {{"lightlevel", 10001}})},  // reports no lux
      {"26", SensorRecord("ZHAPressure", {{"pressure", 1000}})},
      {"27", SensorRecord("ZHAPower", {{"power", 10}, {"voltage", 229}, {"current", 100}})},
      {"28", SensorRecord("ZHAConsumption", {{"consumption", 1000}, {"power", 10}})},
      {"29", SensorRecord("ZHAAirQuality", {{"airqualityppb", 50}})},
      {"30", SensorRecord("ZHAThermostat", {{"temperature", 2000}}, {{"heatsetpoint", 2000}, {"mode", "auto"}})},
      {"999", SensorRecord("ZHATemperature", {{"temperature", 0}})}}},
    {"lights",
     {{"1", LightRecord("Dimmable light", {{"on", false}, {"bri", 10}})},
      {"10", LightRecord("Color temperature light", {{"on", true}, {"bri", 10}, {"ct", 300}, {"colormode", "ct"}},
                         {{"ctmin", 153}, {"ctmax", 500}})},
      {"11", LightRecord("Extended color light", {{"on", true},
                                                  {"bri", 10},
                                                  {"ct", 300},
                                                  {"xy", {0.3127, 0.329}},
                                                  {"hue", 0},
                                                  {"sat", 0},
                                                  {"colormode", "xy"}})},
      {"12", LightRecord("Color light", {{"on", true}, {"bri", 10}, {"hue", 0}, {"sat", 0}, {"colormode", "hs"}})},
      {"13", LightRecord("Window covering device", {{"on", false}, {"bri", 0}, {"lift", 0}, {"open", true}})},
      {"14", LightRecord("Window covering controller", {{"on", false}, {"bri", 0}})}}}};

// The sentinel event: its battery report closes every drive.
const std::string kSentinelTopic = tavrel::testing::DeviceTopic("evt", "battery", "s999_0");

// A message as "service/ad:address type value", for short expectations.
std::string Short(const BusMessage& m) {
  const json p = json::parse(m.Payload);
  std::string value = p["val"].dump();
  const std::string props = p["props"].is_null() ? "" : " " + p["props"].dump();
  // The address part is everything after "/sv:", so a topic ending ".../sv:alarm_fire/ad:s20_0"
  // gives "alarm_fire/ad:s20_0". The value is dumped as JSON, so strings keep their quotes
  // ("heat") and numbers print as nlohmann formats them (123.5). Props is left out when the
  // payload's props is null.
  return m.Topic.substr(m.Topic.find("/sv:") + 4) + " " + p["type"].get<std::string>() + " " + value + props;
}

// Each test gets a fresh rig started on kHouse, with a network service and a router on it. Members
// are destroyed in reverse order, so the router goes first, then the service, then the rig both
// were made from, and the log capture last.
class DeviceKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.StartWithDevices(kHouse));
    service = NewNetworkService(*rig.transport, *rig.client, ConbeeAdapterIdentity());
    router = NewConbeeToJolkRouter(*rig.transport, "1", *rig.client, *service);
    ASSERT_TRUE(router->Start().ok());
    // Collect expects each PostEvent to return 1, which matches the one stream client waited for
    // here. The log line then marks that the router has read the house, so events are judged
    // against kHouse.
    ASSERT_TRUE(rig.WaitForStreamClients(1));
    ASSERT_TRUE(logs.WaitFor("<conb-to-jolk> Picture of the house read", testing::kBound));
  }

  // What the router published for the events, up to the sentinel's report
  // (whose battery level is the one the gateway holds, so that the picture
  // of the house stays true to it).
  std::vector<std::string> Drive(const std::vector<json>& events) {
    // Clearing first keeps messages from setup or an earlier drive out of the result.
    rig.probe->Clear();
    return Collect(events);
  }
  // Unlike Drive, it leaves the probe as it is, so messages already published, such as those sent
  // when the stream reopens, stay ahead of the sentinel.
  std::vector<std::string> Collect(const std::vector<json>& events) {
    for (const auto& e : events) EXPECT_EQ(rig.PostEvent(e.dump()), 1);
    // The sentinel is posted after the events, so its report closes what they caused; 90 is also
    // the battery SensorRecord gives sensor 999.
    EXPECT_EQ(rig.PostEvent(R"({"t":"event","e":"changed","r":"sensors","id":"999","config":{"battery":90}})"), 1);
    // This is EXPECT rather than ASSERT: if the sentinel never shows up, the failure is recorded
    // and the messages seen so far are still returned.
    EXPECT_TRUE(rig.probe->WaitFor([](const std::vector<BusMessage>& m) {
      return std::ranges::any_of(m, [](const BusMessage& x) { return x.Topic == kSentinelTopic; });
    }));
    std::vector<std::string> out;
    for (const auto& m : rig.probe->Messages()) {
      // Only messages before the first sentinel report are kept; anything published after it is
      // dropped.
      if (m.Topic == kSentinelTopic) break;
      out.push_back(Short(m));
    }
    return out;
  }

  // Changed builds a state-change event for a light or a sensor. ConfigChanged builds a config
  // change, which only sensors get here.
  static json Changed(const std::string& r, const std::string& id, const json& state) {
    return {{"t", "event"}, {"e", "changed"}, {"r", r}, {"id", id}, {"state", state}};
  }
  static json ConfigChanged(const std::string& id, const json& config) {
    return {{"t", "event"}, {"e", "changed"}, {"r", "sensors"}, {"id", id}, {"config", config}};
  }

  log::LogCapture logs{log::Level::Debug};
  BridgeRig rig;
  std::unique_ptr<NetworkService> service;
  std::unique_ptr<ConbeeToJolkRouter> router;
};

// One event and the short forms it must publish. An empty expected list means the event must
// publish nothing.
struct KindCase {
  std::string name;
  json event;
  std::vector<std::string> expected;  // in order
};

TEST_F(DeviceKindsTest, EveryKindsEvents) {
  // Alarm expectations carry no props part, matching Short's output when a payload's props is
  // null.
  const auto alarm = [](const std::string& service, const std::string& address, const std::string& event, bool active) {
    return service + "/ad:" + address + " evt.alarm.report {\"event\":\"" + event + "\",\"status\":\"" +
           (active ? "active" : "inactive") + "\"}";
  };
  // Readings carry their unit in props, so Short appends it after the value. For example,
  // reading("sensor_atmo", "s26_0", "1013", "hPa") gives sensor_atmo/ad:s26_0 evt.sensor.report
  // 1013 {"unit":"hPa"}.
  const auto reading = [](const std::string& service, const std::string& address, const std::string& value,
                          const std::string& unit) {
    return service + "/ad:" + address + " evt.sensor.report " + value + " {\"unit\":\"" + unit + "\"}";
  };
  // The cases fix the scaling. Lux 123.46 is reported as 123.5, current 520 as 0.52 A, consumption
  // 123456 as 123.456 kWh, and thermostat temperature 2050 as 20.5 C. Setpoint 2150 becomes the
  // string "21.5", ct 250 becomes temp 4000, and blind lift 30 becomes level 70. An older blind's
  // bri 255 becomes level 0 and 127 becomes 50. A member that belongs to another type, such as
  // test on a temperature sensor, publishes nothing.
  const std::vector<KindCase> cases = {
      {"smoke", Changed("sensors", "20", {{"fire", true}}), {alarm("alarm_fire", "s20_0", "smoke", true)}},
      {"smoke test", Changed("sensors", "20", {{"test", true}}), {alarm("alarm_fire", "s20_0", "smoke_test", true)}},
      {"a test member of another type", Changed("sensors", "5", {{"test", true}}), {}},
      {"water", Changed("sensors", "21", {{"water", false}}), {alarm("alarm_water", "s21_0", "leak", false)}},
      {"CO", Changed("sensors", "22", {{"carbonmonoxide", true}}), {alarm("alarm_gas", "s22_0", "CO", true)}},
      {"alarm", Changed("sensors", "23", {{"alarm", true}}), {alarm("alarm_general", "s23_0", "alarm", true)}},
      {"tamper", Changed("sensors", "20", {{"tampered", true}}), {alarm("alarm_burglar", "s20_0", "tamper", true)}},
      {"low battery",
       Changed("sensors", "21", {{"lowbattery", true}}),
       {alarm("battery", "s21_0", "low_battery", true)}},
      {"lux rounded", Changed("sensors", "25", {{"lux", 123.46}}), {reading("sensor_lumin", "s25_0", "123.5", "Lux")}},
      {"light level of a sensor without lux",
       Changed("sensors", "31", {{"lightlevel", 20001}}),
       {reading("sensor_lumin", "s31_0", "100", "Lux")}},
      {"light level of a sensor that reports lux", Changed("sensors", "25", {{"lightlevel", 20001}}), {}},
      {"pressure", Changed("sensors", "26", {{"pressure", 1013}}), {reading("sensor_atmo", "s26_0", "1013", "hPa")}},
      {"power, voltage, current",
       Changed("sensors", "27", {{"power", 12.5}, {"voltage", 230}, {"current", 520}}),
       {reading("sensor_current", "s27_0", "0.52", "A"), reading("sensor_power", "s27_0", "12.5", "W"),
        reading("sensor_voltage", "s27_0", "230", "V")}},
      {"energy in kWh",
       Changed("sensors", "28", {{"consumption", 123456}, {"power", 40}}),
       {"meter_elec/ad:s28_0 evt.meter.report 123.456 {\"unit\":\"kWh\"}",
        reading("sensor_power", "s28_0", "40", "W")}},
      {"air quality", Changed("sensors", "29", {{"airqualityppb", 80}}), {reading("sensor_voc", "s29_0", "80", "ppb")}},
      {"vibration",
       Changed("sensors", "24", {{"vibration", true}}),
       {"sensor_vibration/ad:s24_0 evt.vibration.report true"}},
      {"thermostat temperature",
       Changed("sensors", "30", {{"temperature", 2050}}),
       {reading("sensor_temp", "s30_0", "20.5", "C")}},
      {"thermostat setpoint and mode",
       ConfigChanged("30", {{"heatsetpoint", 2150}, {"mode", "heat"}}),
       {R"(thermostat/ad:s30_0 evt.setpoint.report {"temp":"21.5","type":"heat","unit":"C"})",
        R"(thermostat/ad:s30_0 evt.mode.report "heat")"}},
      {"a setpoint of another type", ConfigChanged("5", {{"heatsetpoint", 2150}}), {}},
      {"colour temperature",
       Changed("lights", "10", {{"ct", 250}}),
       {R"(color_ctrl/ad:l10_0 evt.color.report {"temp":4000})"}},
      {"xy",
       Changed("lights", "11", {{"xy", {0.64, 0.33}}}),
       {R"(color_ctrl/ad:l11_0 evt.color.report {"blue":0,"green":0,"red":255})"}},
      {"ct while in xy mode", Changed("lights", "11", {{"ct", 200}}), {}},
      {"mode and colour in one event, one report",
       Changed("lights", "11", {{"colormode", "ct"}, {"ct", 250}, {"xy", {0.5, 0.4}}}),
       {R"(color_ctrl/ad:l11_0 evt.color.report {"temp":4000})"}},
      {"hue and saturation",
       Changed("lights", "12", {{"hue", 0}, {"sat", 255}}),
       {R"(color_ctrl/ad:l12_0 evt.color.report {"blue":0,"green":0,"red":255})"}},
      {"a light without colour ignores colour", Changed("lights", "1", {{"ct", 300}, {"xy", {0.1, 0.1}}}), {}},
      {"blind position is the percentage open",
       Changed("lights", "13", {{"lift", 30}, {"open", true}}),
       {"blinds/ad:l13_0 evt.lvl.report 70", "blinds/ad:l13_0 evt.open.report true"}},
      {"no level switch for a blind", Changed("lights", "13", {{"on", true}, {"bri", 100}}), {}},
      {"older blind closed", Changed("lights", "14", {{"bri", 255}}), {"blinds/ad:l14_0 evt.lvl.report 0"}},
      {"older blind half", Changed("lights", "14", {{"bri", 127}}), {"blinds/ad:l14_0 evt.lvl.report 50"}},
  };
  // The cases run one after another on one fixture, so the router's picture carries over. Light 11
  // is still in xy mode from kHouse when "ct while in xy mode" runs, and the next case moves it to
  // ct.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Drive({c.event}), c.expected);
  }
}

// The first event holds a fire value that is a string and a tampered flag that is a bool. The
// wrong-typed member is skipped with a log line while tamper is still reported. The xy string and
// the numeric mode publish nothing.
TEST_F(DeviceKindsTest, WrongTypesAreSkippedWithTheirLine) {
  // Clearing drops the setup lines, so the Contains checks below see only what these events
  // logged.
  logs.Clear();
  EXPECT_EQ(
      Drive({Changed("sensors", "20", {{"fire", "yes"}, {"tampered", true}}), Changed("lights", "11", {{"xy", "red"}}),
             ConfigChanged("30", {{"mode", 3}})}),
      std::vector<std::string>{R"(alarm_burglar/ad:s20_0 evt.alarm.report {"event":"tamper","status":"active"})"});
  EXPECT_TRUE(logs.Contains("can't parse the fire value"));
  EXPECT_TRUE(logs.Contains("can't parse the xy value"));
  EXPECT_TRUE(logs.Contains("can't parse the mode value"));
}

// While the stream is down every kind changes; when it reopens each state
// that differs is reported once, and a smoke detector's test press that
// changed nothing is not replayed.
TEST_F(DeviceKindsTest, EveryKindsStatesAreResynced) {
  // A test press that is over by the time the stream reopens.
  EXPECT_EQ(Drive({Changed("sensors", "20", {{"test", true}}), Changed("sensors", "20", {{"test", false}})}).size(),
            2u);
  // The press and release were driven while the stream was up, so the router's picture already
  // holds test false, as the simulator does. Clearing here leaves only what the reopen publishes.
  rig.probe->Clear();
  logs.Clear();
  // The simulator drops the event stream. The changes below reach only the simulator's state, so
  // the router can see them only through the resync this test expects.
  auto [status, body] = rig.sim.Request("POST", "/sim/drop");
  ASSERT_EQ(status, 200) << body;
  // Posts a new state to the simulator, plus a config when one is given. Config defaults to null
  // and is then left out of the request.
  const auto change = [&](const std::string& r, const std::string& id, const json& state,
                          const json& config = nullptr) {
    json c = {{"r", r}, {"id", id}, {"state", state}};
    if (!config.is_null()) c["config"] = config;
    auto [s, b] = rig.sim.Request("POST", "/sim/state", c.dump());
    EXPECT_EQ(s, 200) << b;
  };
  change("sensors", "20", {{"fire", true}});
  change("sensors", "21", {{"water", true}});
  // Both lux and lightlevel change, yet the expected list holds one lux reading, 55, for this
  // sensor that reports lux.
  change("sensors", "25", {{"lux", 55}, {"lightlevel", 17404}});
  change("sensors", "28", {{"consumption", 2500}});
  // The thermostat changes only in config, so its state is an empty object.
  change("sensors", "30", json::object(), {{"heatsetpoint", 2250}, {"mode", "heat"}});
  change("lights", "10", {{"ct", 250}});
  change("lights", "11", {{"colormode", "hs"}, {"hue", 0}, {"sat", 255}});
  change("lights", "13", {{"lift", 100}, {"open", false}});
  // Collect runs only after the reopen log line, so the sentinel goes to the reopened stream.
  ASSERT_TRUE(logs.WaitFor("<conb-to-jolk> Event stream reopened.", testing::kBound));
  // Collect({}) posts only the sentinel. The probe has not been cleared since the drop, so resync
  // messages published before the sentinel's report are kept.
  std::vector<std::string> got = Collect({});
  // The list is sorted because the order of resync reports is not part of what is checked.
  std::sort(got.begin(), got.end());
  // Each changed state appears once. Sensor 20 reports smoke but no test press. Consumption 2500
  // becomes 2.5 kWh and setpoint 2250 the string "22.5", the same scaling as for live events.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(alarm_fire/ad:s20_0 evt.alarm.report {"event":"smoke","status":"active"})",
                     R"(alarm_water/ad:s21_0 evt.alarm.report {"event":"leak","status":"active"})",
                     "blinds/ad:l13_0 evt.lvl.report 0",
                     "blinds/ad:l13_0 evt.open.report false",
                     R"(color_ctrl/ad:l10_0 evt.color.report {"temp":4000})",
                     R"(color_ctrl/ad:l11_0 evt.color.report {"blue":0,"green":0,"red":255})",
                     "meter_elec/ad:s28_0 evt.meter.report 2.5 {\"unit\":\"kWh\"}",
                     "sensor_lumin/ad:s25_0 evt.sensor.report 55 {\"unit\":\"Lux\"}",
                     R"(thermostat/ad:s30_0 evt.mode.report "heat")",
                     R"(thermostat/ad:s30_0 evt.setpoint.report {"temp":"22.5","type":"heat","unit":"C"})",
                 }));
}

}  // namespace
}  // namespace tavrel::zigbee
