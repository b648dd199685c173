// The network service against the gateway simulator and a real broker:
// inclusion reports (exact bytes), all reports, permit-join, deletion and
// exclusion reports, the device list, and refused addresses.
#include "zigbee/net_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "bridge_rig.h"
#include "process.h"
#include "utils/log_capture.h"

namespace tavrel::zigbee {
namespace {

using nlohmann::json;
using testing::BridgeRig;
using testing::BusMessage;
using testing::GatewayRequest;
using testing::kAdapterTopic;
using testing::MaskVolatile;

// Literal JSON of the catalogue's interface lists.
const std::string kLevelSwitchInterfaces = R"([{"intf_t":"in","msg_t":"cmd.binary.set","val_t":"bool","ver":"1"},)"
                                           R"({"intf_t":"in","msg_t":"cmd.lvl.set","val_t":"int","ver":"1"},)"
                                           R"({"intf_t":"in","msg_t":"cmd.lvl.start","val_t":"string","ver":"1"},)"
                                           R"({"intf_t":"in","msg_t":"cmd.lvl.stop","val_t":"null","ver":"1"},)"
                                           R"({"intf_t":"out","msg_t":"evt.lvl.report","val_t":"int","ver":"1"},)"
                                           R"({"intf_t":"out","msg_t":"evt.binary.report","val_t":"bool","ver":"1"}])";
// Whole reports are compared as text, so the order of the entries, and of the keys intf_t, msg_t,
// val_t and ver in each, is part of what is checked. The battery service takes a level get_report
// and sends both a level report and an alarm report.
const std::string kBatteryInterfaces = R"([{"intf_t":"in","msg_t":"cmd.lvl.get_report","val_t":"null","ver":"1"},)"
                                       R"({"intf_t":"out","msg_t":"evt.lvl.report","val_t":"int","ver":"1"},)"
                                       R"({"intf_t":"out","msg_t":"evt.alarm.report","val_t":"str_map","ver":"1"}])";
// Reading sensors share this one interface list. They differ only in the service name and the
// sup_units prop that ServiceJson is given.
const std::string kReadingInterfaces = R"([{"intf_t":"in","msg_t":"cmd.sensor.get_report","val_t":"string","ver":"1"},)"
                                       R"({"intf_t":"out","msg_t":"evt.sensor.report","val_t":"float","ver":"1"}])";
const std::string kPresenceInterfaces =
    R"([{"intf_t":"in","msg_t":"cmd.presence.get_report","val_t":"null","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.presence.report","val_t":"bool","ver":"1"}])";
const std::string kContactInterfaces = R"([{"intf_t":"in","msg_t":"cmd.open.get_report","val_t":"null","ver":"1"},)"
                                       R"({"intf_t":"out","msg_t":"evt.open.report","val_t":"bool","ver":"1"}])";
const std::string kSceneInterfaces = R"([{"intf_t":"in","msg_t":"cmd.scene.set","val_t":"string","ver":"1"},)"
                                     R"({"intf_t":"in","msg_t":"cmd.scene.get_report","val_t":"null","ver":"1"},)"
                                     R"({"intf_t":"out","msg_t":"evt.scene.report","val_t":"string","ver":"1"}])";

const std::string kAlarmInterfaces = R"([{"intf_t":"in","msg_t":"cmd.alarm.get_report","val_t":"null","ver":"1"},)"
                                     R"({"intf_t":"out","msg_t":"evt.alarm.report","val_t":"str_map","ver":"1"}])";
const std::string kMeterInterfaces = R"([{"intf_t":"in","msg_t":"cmd.meter.get_report","val_t":"string","ver":"1"},)"
                                     R"({"intf_t":"out","msg_t":"evt.meter.report","val_t":"float","ver":"1"}])";
const std::string kVibrationInterfaces =
    R"([{"intf_t":"in","msg_t":"cmd.vibration.get_report","val_t":"null","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.vibration.report","val_t":"bool","ver":"1"}])";
// Setpoint and mode entries each run in, in, out rather than listing all inputs first, and the
// expected text keeps that order.
const std::string kThermostatInterfaces =
    R"([{"intf_t":"in","msg_t":"cmd.setpoint.set","val_t":"str_map","ver":"1"},)"
    R"({"intf_t":"in","msg_t":"cmd.setpoint.get_report","val_t":"string","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.setpoint.report","val_t":"str_map","ver":"1"},)"
    R"({"intf_t":"in","msg_t":"cmd.mode.set","val_t":"string","ver":"1"},)"
    R"({"intf_t":"in","msg_t":"cmd.mode.get_report","val_t":"null","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.mode.report","val_t":"string","ver":"1"}])";
const std::string kColourInterfaces = R"([{"intf_t":"in","msg_t":"cmd.color.set","val_t":"int_map","ver":"1"},)"
                                      R"({"intf_t":"in","msg_t":"cmd.color.get_report","val_t":"null","ver":"1"},)"
                                      R"({"intf_t":"out","msg_t":"evt.color.report","val_t":"int_map","ver":"1"}])";
// Blinds take an op.set string and a level set but have no binary set, unlike the level switch
// list.
const std::string kBlindsInterfaces = R"([{"intf_t":"in","msg_t":"cmd.op.set","val_t":"string","ver":"1"},)"
                                      R"({"intf_t":"in","msg_t":"cmd.lvl.set","val_t":"int","ver":"1"},)"
                                      R"({"intf_t":"in","msg_t":"cmd.lvl.get_report","val_t":"null","ver":"1"},)"
                                      R"({"intf_t":"out","msg_t":"evt.lvl.report","val_t":"int","ver":"1"},)"
                                      R"({"intf_t":"out","msg_t":"evt.open.report","val_t":"bool","ver":"1"}])";

// Builds one service object as exact text. Its address joins the adapter prefix, the service name
// and the service address: "battery" with "s9_0" gives
// "/rt:dev/rn:conbee/ad:1/sv:battery/ad:s9_0". Props and interfaces are spliced in as raw JSON
// text, so they must already be valid JSON.
std::string ServiceJson(const std::string& name, const std::string& alias, const std::string& serviceAddress,
                        const std::string& props, const std::string& interfaces) {
  return R"({"name":")" + name + R"(","alias":")" + alias + R"(","address":"/rt:dev/rn:conbee/ad:1/sv:)" + name +
         "/ad:" + serviceAddress + R"(","enabled":true,"groups":["ch_0"],"props":)" + props +
         R"(,"tags":null,"prop_set_ref":"","interfaces":)" + interfaces + "}";
}

// Sensor reports in these tests open their services with this battery service, whose props are an
// empty object.
std::string BatteryJson(const std::string& serviceAddress) {
  return ServiceJson("battery", "battery", serviceAddress, "{}", kBatteryInterfaces);
}

// A whole masked report message: the envelope around the report value.
std::string Envelope(const std::string& type, const std::string& value) {
  // ctime and uid are written as "*" so the text matches a payload after MaskVolatile. Corid is
  // empty and tags and props are null in each envelope built here.
  return R"({"type":")" + type + R"(","serv":"conbee","val_t":"object","val":)" + value +
         R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})";
}

// The product fields that the inclusion report copies from a gateway record.
struct Product {
  std::string manufacturer, model, sw, uniqueId;
};

// The report puts the model in alias, product_id and product_name and the unique id in device_id.
// The power source and the services text are used as given, and hw_ver "1" and wakeup_interval
// "-1" are fixed.
std::string InclusionJson(const std::string& address, const Product& p, const std::string& power,
                          const std::string& services) {
  // The product hash is the manufacturer and model joined by "_", and is empty only for an empty
  // address. The groups report, which has no model, is written out literally instead.
  const std::string hash = address.empty() ? "" : p.manufacturer + "_" + p.model;
  return Envelope("evt.thing.inclusion_report",
                  R"({"integr_id":"","address":")" + address + R"(","type":"","product_hash":")" + hash +
                      R"(","alias":")" + p.model + R"(","comm_tech":"conbee","product_id":")" + p.model +
                      R"(","product_name":")" + p.model + R"(","manufacturer_id":")" + p.manufacturer +
                      R"(","device_id":")" + p.uniqueId + R"(","hw_ver":"1","sw_ver":")" + p.sw +
                      R"(","power_source":")" + power +
                      R"(","wakeup_interval":"-1","security":"","tags":null,"groups":["ch_0"],)"
                      R"("prop_set":null,"tech_specific_props":null,"services":[)" +
                      services + "]}");
}

// A request body as sent, without the line end the client appends.
std::string BodyOf(const GatewayRequest& r) {
  // Any run of trailing "\n" and "\r" is stripped, so {"reset":true} followed by CR LF compares as
  // {"reset":true}.
  std::string b = r.Body;
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.pop_back();
  return b;
}

// One "METHOD path" line per recorded gateway request, in order, such as "GET lights/1". As the
// expectations show, Path() gives the path without a leading slash.
std::vector<std::string> MethodsAndPaths(const std::vector<GatewayRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Method + " " + r.Path());
  return out;
}

// SetUp starts the rig on the simulator's default devices, the three lights and six sensors
// counted below, and builds a network service over it. Members are destroyed in reverse order, so
// the service goes before the rig and the log capture last.
class NetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { StartRig({}); }

  // The options are moved into Start, and the service is made only once the rig has started, from
  // its transport and client.
  void StartRig(testing::RigOptions options) {
    ASSERT_TRUE(rig.Start(std::move(options)));
    service = NewNetworkService(*rig.transport, *rig.client, ConbeeAdapterIdentity());
  }

  // Starts the rig on a devices file holding the given document.
  void StartWithDevices(const json& devices) {
    ASSERT_TRUE(rig.StartWithDevices(devices));
    service = NewNetworkService(*rig.transport, *rig.client, ConbeeAdapterIdentity());
  }

  // Everything the service published before the fence, masked.
  std::vector<std::string> Published() {
    // The fence comes first so that each message published before it has reached the probe.
    // Nothing is cleared, so a later call returns these messages again along with any new ones.
    EXPECT_TRUE(rig.Fence());
    std::vector<std::string> out;
    for (const auto& m : rig.probe->Messages()) {
      // Each message here must be on the adapter topic, and its payload is masked before it is
      // kept.
      EXPECT_EQ(m.Topic, kAdapterTopic);
      out.push_back(MaskVolatile(m.Payload));
    }
    return out;
  }

  // Posts extra device records to the simulator, then clears the recorded requests so later checks
  // count only those the service makes.
  void AddDevices(const json& doc) {
    auto [status, body] = rig.sim.Request("POST", "/sim/devices", doc.dump());
    ASSERT_EQ(status, 200) << body;
    rig.ClearRequests();
  }

  // Captures debug lines; the tests match on text fragments of the service's log lines.
  log::LogCapture logs{log::Level::Debug};
  BridgeRig rig;
  std::unique_ptr<NetworkService> service;
};

// These must match the simulator's default records for lights/1 and sensors/9, which the
// exact-report tests compare against.
const Product kIkea{"IKEA of Sweden", "TRADFRI bulb E27 W opal 1000lm", "2.3.087", "00:0b:57:ff:fe:1a:2b:3c-01"};
const Product kDimmer{"Philips", "RWL021", "5.45.1.17846", "00:17:88:01:05:6a:7b:8c-02-fc00"};

// A light report costs one GET of the light and publishes one message. It carries power source
// "ac", address "l1", and one level switch service at "l1_0" with levels 0 to 255.
TEST_F(NetServiceTest, LightInclusionReportIsExact) {
  EXPECT_TRUE(service->SendInclusionReport("lights", "1").ok());
  EXPECT_EQ(MethodsAndPaths(rig.Requests()), std::vector<std::string>{"GET lights/1"});
  const auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], InclusionJson("l1", kIkea, "ac",
                                        ServiceJson("out_lvl_switch", "Light control", "l1_0",
                                                    R"({"max_lvl":255,"min_lvl":0})", kLevelSwitchInterfaces)));
}

// Sensor 9 reports battery power and two services in order: battery, then scene control.
TEST_F(NetServiceTest, SensorInclusionReportIsExact) {
  EXPECT_TRUE(service->SendInclusionReport("sensors", "9").ok());
  EXPECT_EQ(MethodsAndPaths(rig.Requests()), std::vector<std::string>{"GET sensors/9"});
  const auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], InclusionJson("s9", kDimmer, "battery",
                                        BatteryJson("s9_0") + "," +
                                            ServiceJson("scene_ctrl", "Scene", "s9_0", "{}", kSceneInterfaces)));
}

// Each sensor type, with the state members its record holds: the services
// after "battery". No type logs a line of its own.
struct SensorTypeCase {
  // Matched case by case of letters: "zhatemperature" below gets no type services.
  std::string type;
  // State members decide the optional services, such as voltage and current for a power sensor, or
  // tamper when tampered is present.
  json state;
  std::vector<std::string> extraServices;  // JSON of the services after battery, in order
};

// Each case rewrites sensor 40 through AddDevices and clears the probe and logs first, so each
// report and each "not mapped" check belongs to its own case. Services follow battery in the
// listed order: power, voltage, then current; the meter before power; the temperature reading
// before the thermostat. Tamper comes after the type's own services, whatever the tampered value.
// CLIPGenericStatus gets the battery service alone.
TEST_F(NetServiceTest, SensorTypesSelectServices) {
  const auto reading = [](const std::string& name, const std::string& alias, const std::string& unit) {
    return ServiceJson(name, alias, "s40_0", R"({"sup_units":[")" + unit + R"("]})", kReadingInterfaces);
  };
  const auto alarm = [](const std::string& name, const std::string& alias) {
    return ServiceJson(name, alias, "s40_0", "{}", kAlarmInterfaces);
  };
  const std::string power = reading("sensor_power", "Power", "W");
  const std::string thermostat =
      ServiceJson("thermostat", "Thermostat", "s40_0",
                  R"({"sup_modes":["off","heat","auto"],"sup_setpoints":["heat"]})", kThermostatInterfaces);
  const std::vector<SensorTypeCase> cases = {
      {"ZHATemperature", json::object(), {reading("sensor_temp", "Temperature sensor", "C")}},
      {"ZHAHumidity", json::object(), {reading("sensor_humid", "Humidity sensor", "%")}},
      {"ZHAPresence",
       json::object(),
       {ServiceJson("sensor_presence", "Presence sensor", "s40_0", "{}", kPresenceInterfaces)}},
      {"ZHAOpenClose",
       json::object(),
       {ServiceJson("sensor_contact", "Door/window contact", "s40_0", "{}", kContactInterfaces)}},
      {"ZHASwitch", json::object(), {ServiceJson("scene_ctrl", "Scene", "s40_0", "{}", kSceneInterfaces)}},
      {"ZHAFire", {{"fire", false}}, {alarm("alarm_fire", "Smoke detector")}},
      {"ZHAWater", {{"water", false}}, {alarm("alarm_water", "Water leak")}},
      {"ZHACarbonMonoxide", {{"carbonmonoxide", false}}, {alarm("alarm_gas", "Gas detector")}},
      {"ZHAAlarm", {{"alarm", false}}, {alarm("alarm_general", "Alarm")}},
      {"ZHAVibration",
       {{"vibration", false}},
       {ServiceJson("sensor_vibration", "Vibration", "s40_0", "{}", kVibrationInterfaces)}},
      {"ZHALightLevel", {{"lux", 5}}, {reading("sensor_lumin", "Illuminance", "Lux")}},
      {"ZHAPressure", {{"pressure", 1013}}, {reading("sensor_atmo", "Air pressure", "hPa")}},
      {"ZHAPower", {{"power", 12}}, {power}},
      {"ZHAPower",
       {{"power", 12}, {"voltage", 230}, {"current", 52}},
       {power, reading("sensor_voltage", "Voltage", "V"), reading("sensor_current", "Current", "A")}},
      {"ZHAConsumption",
       {{"consumption", 1200}},
       {ServiceJson("meter_elec", "Energy meter", "s40_0", R"({"sup_units":["kWh"]})", kMeterInterfaces)}},
      {"ZHAConsumption",
       {{"consumption", 1200}, {"power", 12}},
       {ServiceJson("meter_elec", "Energy meter", "s40_0", R"({"sup_units":["kWh"]})", kMeterInterfaces), power}},
      {"ZHAAirQuality", {{"airqualityppb", 80}}, {reading("sensor_voc", "Air quality", "ppb")}},
      {"ZHAThermostat", {{"temperature", 2100}}, {reading("sensor_temp", "Temperature sensor", "C"), thermostat}},
      // Tampering on any sensor, after the type's own services.
      {"ZHAFire",
       {{"fire", false}, {"tampered", false}},
       {alarm("alarm_fire", "Smoke detector"), alarm("alarm_burglar", "Tamper")}},
      {"ZHAOpenClose",
       {{"open", false}, {"tampered", true}},
       {ServiceJson("sensor_contact", "Door/window contact", "s40_0", "{}", kContactInterfaces),
        alarm("alarm_burglar", "Tamper")}},
      {"CLIPGenericStatus", json::object(), {}},
      {"zhatemperature", json::object(), {}},  // compared exactly
  };
  const Product p{"Acme", "M1", "1.0", "00:11-01"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.state.dump());
    // The record has no config, yet each case still expects the battery service.
    AddDevices({{"sensors",
                 {{"40",
                   {{"manufacturername", p.manufacturer},
                    {"modelid", p.model},
                    {"swversion", p.sw},
                    {"uniqueid", p.uniqueId},
                    {"type", c.type},
                    {"state", c.state},
                    {"name", "x"}}}}}});
    rig.probe->Clear();
    logs.Clear();
    EXPECT_TRUE(service->SendInclusionReport("sensors", "40").ok());
    const auto published = Published();
    ASSERT_EQ(published.size(), 1u);
    std::string services = BatteryJson("s40_0");
    for (const auto& extra : c.extraServices) services += "," + extra;
    EXPECT_EQ(published[0], InclusionJson("s40", p, "battery", services));
    // No case may log "not mapped", the types outside the table included.
    EXPECT_FALSE(logs.Contains("not mapped"));
  }
}

// Each kind of light: its services from its type and colour abilities.
struct LightKindCase {
  std::string type;
  // Merged at the top level over the plain record, so it can set the state and also members beside
  // it such as ctmin and ctmax.
  json record;  // members over a plain light record
  std::vector<std::string> services;
};

// Lights get the level switch and, when they have colour, a colour service. Its sup_components
// follow type and state: temp for a colour temperature light, red, green and blue for hue/sat or
// xy, and all four for an extended colour light. With ctmin 153 and ctmax 500, the props add
// temp_max 6536 and temp_min 2000, which is 1,000,000 divided by each, rounded. Window coverings
// get blinds alone.
TEST_F(NetServiceTest, LightKindsSelectServices) {
  const std::string levelSwitch =
      ServiceJson("out_lvl_switch", "Light control", "l40_0", R"({"max_lvl":255,"min_lvl":0})", kLevelSwitchInterfaces);
  const auto colour = [](const std::string& props) {
    return ServiceJson("color_ctrl", "Colour", "l40_0", props, kColourInterfaces);
  };
  const std::vector<LightKindCase> cases = {
      {"Dimmable light", {{"state", {{"on", true}, {"bri", 10}}}}, {levelSwitch}},
      {"Color temperature light",
       {{"state", {{"on", true}, {"ct", 366}, {"colormode", "ct"}}}, {"ctmin", 153}, {"ctmax", 500}},
       {levelSwitch, colour(R"({"sup_components":["temp"],"temp_max":6536,"temp_min":2000})")}},
      {"Color temperature light", {{"state", {{"on", true}}}}, {levelSwitch, colour(R"({"sup_components":["temp"]})")}},
      {"Extended color light",
       {{"state", {{"on", true}, {"ct", 366}, {"xy", {0.4, 0.4}}, {"hue", 100}, {"sat", 20}}}},
       {levelSwitch, colour(R"({"sup_components":["red","green","blue","temp"]})")}},
      {"Color light",
       {{"state", {{"on", true}, {"xy", {0.4, 0.4}}}}},
       {levelSwitch, colour(R"({"sup_components":["red","green","blue"]})")}},
      // A light of any type whose state has colour members.
      {"Dimmable light",
       {{"state", {{"on", true}, {"hue", 100}, {"sat", 20}}}},
       {levelSwitch, colour(R"({"sup_components":["red","green","blue"]})")}},
      {"Window covering device",
       {{"state", {{"on", false}, {"lift", 30}, {"open", true}}}},
       {ServiceJson("blinds", "Blinds", "l40_0", "{}", kBlindsInterfaces)}},
      {"Window covering controller",
       {{"state", {{"on", false}, {"bri", 30}}}},
       {ServiceJson("blinds", "Blinds", "l40_0", "{}", kBlindsInterfaces)}},
  };
  const Product p{"Acme", "L1", "1.0", "00:22-01"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.record.dump());
    json record = {{"manufacturername", p.manufacturer},
                   {"modelid", p.model},
                   {"swversion", p.sw},
                   {"uniqueid", p.uniqueId},
                   {"type", c.type},
                   {"name", "x"}};
    record.update(c.record);
    AddDevices({{"lights", {{"40", record}}}});
    rig.probe->Clear();
    EXPECT_TRUE(service->SendInclusionReport("lights", "40").ok());
    const auto published = Published();
    ASSERT_EQ(published.size(), 1u);
    std::string services;
    // Lights have no battery service, so the list is joined with commas and no leading comma.
    for (const auto& s : c.services) services += (services.empty() ? "" : ",") + s;
    EXPECT_EQ(published[0], InclusionJson("l40", p, "ac", services));
  }
}

// The groups resource is reported without asking the gateway. Its id "2" is used as the address as
// given, product_hash is "_" from an empty manufacturer and model, and services are empty.
TEST_F(NetServiceTest, OtherResourceTypeReportsWithoutGatewayRequest) {
  EXPECT_TRUE(service->SendInclusionReport("groups", "2").ok());
  EXPECT_TRUE(rig.Requests().empty());
  const auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0],
            Envelope("evt.thing.inclusion_report",
                     R"({"integr_id":"","address":"2","type":"","product_hash":"_","alias":"","comm_tech":"conbee",)"
                     R"("product_id":"","product_name":"","manufacturer_id":"","device_id":"","hw_ver":"1",)"
                     R"("sw_ver":"","power_source":"","wakeup_interval":"-1","security":"","tags":null,)"
                     R"("groups":["ch_0"],"prop_set":null,"tech_specific_props":null,"services":[]})"));
}

// Each block checks one way a report fails. The probe is never cleared, so the final Published
// check covers all of them.
TEST_F(NetServiceTest, InclusionReportFailuresPublishNothing) {
  {
    SCOPED_TRACE("empty id");
    // An empty id fails before any request, with its own error text.
    const Status err = service->SendInclusionReport("lights", "");
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.error().text, "empty device id");
    EXPECT_TRUE(rig.Requests().empty());
  }
  {
    SCOPED_TRACE("unknown light");
    // For lights, an unknown id logs "Device not found" and not the descriptor message.
    EXPECT_TRUE(service->SendInclusionReport("lights", "99").failed());
    EXPECT_TRUE(logs.Contains("Device not found . Err :"));
    EXPECT_FALSE(logs.Contains("Can't get device descriptor"));
  }
  {
    SCOPED_TRACE("a 404 whose body decodes is still a failure");
    logs.Clear();
    // The injected answer is a 404 with an empty JSON object as body; the status alone makes the
    // report fail.
    rig.AddFault(R"({"match":"lights/1","status":404,"body":"{}"})");
    EXPECT_TRUE(service->SendInclusionReport("lights", "1").failed());
    EXPECT_TRUE(logs.Contains("Device not found . Err :"));
  }
  {
    SCOPED_TRACE("sensor body that is no sensor record");
    logs.Clear();
    // A 200 whose body is an array is no sensor record, so decoding it fails.
    rig.AddFault(R"({"match":"sensors/5","status":200,"body":"[1,2]"})");
    EXPECT_TRUE(service->SendInclusionReport("sensors", "5").failed());
    EXPECT_TRUE(logs.Contains("Can't get device descriptor . Err :"));
  }
  {
    SCOPED_TRACE("unknown sensor: the status is not tested, the body fails");
    logs.Clear();
    // For sensors the status is not looked at, so an unknown id fails at decoding and logs the
    // descriptor message rather than "Device not found".
    EXPECT_TRUE(service->SendInclusionReport("sensors", "99").failed());
    EXPECT_TRUE(logs.Contains("Can't get device descriptor . Err :"));
  }
  EXPECT_TRUE(Published().empty());
}

TEST_F(NetServiceTest, UnreachableGatewayIsLoggedAndNothingPublished) {
  // With the simulator stopped, each call fails at the transport. The failed light fetch is logged
  // as a descriptor failure, not as a missing device.
  rig.sim.Stop();
  EXPECT_TRUE(service->SendInclusionReport("lights", "1").failed());
  EXPECT_TRUE(logs.Contains("Can't get device descriptor . Err :"));
  EXPECT_FALSE(logs.Contains("Device not found"));
  logs.Clear();
  EXPECT_TRUE(service->OpenNetwork(true).failed());
  EXPECT_TRUE(logs.Contains("Can open or close network . Err :"));
  EXPECT_TRUE(service->DeleteThing("l1").failed());
  EXPECT_TRUE(logs.Contains("Can't delete device from network . Err :"));
  EXPECT_TRUE(service->SendListOfDevices().failed());
  EXPECT_TRUE(Published().empty());
}

TEST_F(NetServiceTest, AllInclusionReportsFetchEachDeviceAgain) {
  EXPECT_TRUE(service->SendAllInclusionReports().ok());
  const auto requests = MethodsAndPaths(rig.Requests());
  // N devices cost N + 2 requests: both lists, then every device, lights first.
  ASSERT_EQ(requests.size(), 3u + 6u + 2u);
  EXPECT_EQ(requests[0], "GET lights");
  EXPECT_EQ(requests[1], "GET sensors");
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(requests[i].starts_with("GET lights/")) << requests[i];
  for (size_t i = 5; i < requests.size(); ++i) EXPECT_TRUE(requests[i].starts_with("GET sensors/")) << requests[i];

  // The nine reports follow the request order: three addresses with the "l" prefix, then six with
  // "s".
  const auto published = Published();
  ASSERT_EQ(published.size(), 9u);
  for (size_t i = 0; i < published.size(); ++i) {
    const json report = json::parse(published[i])["val"];
    EXPECT_EQ(report["address"].get<std::string>()[0], i < 3 ? 'l' : 's') << published[i];
  }
}

TEST_F(NetServiceTest, FailedListingPublishesNoReport) {
  // When the sensors list answers 503, the lights list has already been fetched but no single
  // device has, and nothing is published.
  rig.AddFault(R"({"match":"/sensors","status":503,"body":"busy"})");
  EXPECT_TRUE(service->SendAllInclusionReports().failed());
  EXPECT_TRUE(logs.Contains("Can't get device descriptor . Err :"));
  EXPECT_EQ(MethodsAndPaths(rig.Requests()), (std::vector<std::string>{"GET lights", "GET sensors"}));
  // Exclusion reports and the device list each go through the same listing. Each is called through
  // a member pointer with the 503 added again before it, and each must fail.
  for (auto op : {&NetworkService::SendAllExclusionReports, &NetworkService::SendListOfDevices}) {
    rig.AddFault(R"({"match":"/sensors","status":503,"body":"busy"})");
    EXPECT_TRUE(((*service).*op)().failed());
  }
  EXPECT_TRUE(Published().empty());
}

// A status of 0 leaves the simulator to answer; any other status is injected on "/config". Opening
// sends permitjoin 120 and closing sends 0, and the PUT goes out whether or not it then fails.
TEST_F(NetServiceTest, OpenNetworkSendsPermitJoin) {
  struct Case {
    bool open;
    int status;  // 0: the simulator answers
    std::string body;
    const char* log;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {true, 0, R"({"permitjoin":120})", "Network is open", std::nullopt},
      {false, 0, R"({"permitjoin":0})", "Network is closed", std::nullopt},
      {true, 403, R"({"permitjoin":120})", "Network managment failure .", "non success status code"},
      {false, 403, R"({"permitjoin":0})", "Network managment failure .", "non success status code"},
      // Only 200 is success.
      {true, 204, R"({"permitjoin":120})", "Network managment failure .", "non success status code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " status " + std::to_string(c.status));
    rig.ClearRequests();
    logs.Clear();
    // The injected answer sets only a status, with no body.
    if (c.status != 0) rig.AddFault(R"({"match":"/config","status":)" + std::to_string(c.status) + "}");
    const Status err = service->OpenNetwork(c.open);
    // The value is nullopt on success and the error text on failure, so one comparison checks
    // both.
    EXPECT_EQ(err.failed() ? std::optional<std::string>(err.error().text) : std::nullopt, c.error);
    EXPECT_TRUE(logs.Contains(c.log));
    const auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "PUT");
    EXPECT_EQ(requests[0].Path(), "config");
    EXPECT_EQ(BodyOf(requests[0]), c.body);
  }
  // Permit-join publishes nothing on the bus in any of the cases.
  EXPECT_TRUE(Published().empty());
}

TEST_F(NetServiceTest, DeleteThingDeletesAndReportsExclusion) {
  // Light 5 is added so that deleting the bare address "5" can succeed.
  AddDevices({{"lights", {{"5", {{"manufacturername", "Acme"}, {"modelid", "B1"}}}}}});
  struct Case {
    std::string address, path;
  };
  // "s7" maps to sensors/7, "l2" to lights/2, and "5", which has no prefix, to lights/5. Each
  // DELETE carries {"reset":true}, and the exclusion report repeats the address exactly as passed,
  // "5" included.
  for (const auto& c : {Case{"s7", "sensors/7"}, Case{"l2", "lights/2"}, Case{"5", "lights/5"}}) {
    SCOPED_TRACE(c.address);
    rig.ClearRequests();
    rig.probe->Clear();
    logs.Clear();
    EXPECT_TRUE(service->DeleteThing(c.address).ok());
    EXPECT_TRUE(logs.Contains("Device deleted"));
    const auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "DELETE");
    EXPECT_EQ(requests[0].Path(), c.path);
    EXPECT_EQ(BodyOf(requests[0]), R"({"reset":true})");
    EXPECT_EQ(Published(), std::vector<std::string>{
                               Envelope("evt.thing.exclusion_report", R"({"address":")" + c.address + R"("})")});
  }
}

TEST_F(NetServiceTest, DeleteThingWithoutSuccessReportsNothing) {
  // A 204 is not success for a delete either, and no exclusion report follows.
  rig.AddFault(R"({"match":"sensors/7","status":204})");
  Status err = service->DeleteThing("s7");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().text, "non success status code");
  EXPECT_TRUE(logs.Contains("Network managment failure ."));
  // A device the gateway does not know: 404 and its error list.
  err = service->DeleteThing("l99");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().text, "gateway refused the request: resource, /lights/99, not available (type 3)");
  EXPECT_TRUE(logs.Contains("Can't delete device from network . Err :gateway refused the request"));
  EXPECT_FALSE(logs.Contains("Device deleted"));
  EXPECT_TRUE(Published().empty());
}

// Exclusion reports need only the two lists, with no per-device request. Each group is sorted
// because order within it is not checked. As strings, "10" sorts before "5", so the sensor list
// starts with s10.
TEST_F(NetServiceTest, AllExclusionReportsListLightsBeforeSensors) {
  EXPECT_TRUE(service->SendAllExclusionReports().ok());
  EXPECT_EQ(MethodsAndPaths(rig.Requests()), (std::vector<std::string>{"GET lights", "GET sensors"}));
  const auto published = Published();
  ASSERT_EQ(published.size(), 9u);
  std::vector<std::string> lights(published.begin(), published.begin() + 3);
  std::sort(lights.begin(), lights.end());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lights[i], Envelope("evt.thing.exclusion_report", R"({"address":"l)" + std::to_string(i + 1) + R"("})"));
  }
  std::vector<std::string> sensors(published.begin() + 3, published.end());
  std::sort(sensors.begin(), sensors.end());
  std::vector<std::string> expected;
  for (const char* id : {"10", "5", "6", "7", "8", "9"}) {
    expected.push_back(Envelope("evt.thing.exclusion_report", R"({"address":"s)" + std::string(id) + R"("})"));
  }
  EXPECT_EQ(sensors, expected);
}

// An entry of the device list as its exact JSON text.
std::string Entry(const std::string& address, const std::string& alias) {
  // Power_source and hash are empty in device-list entries, and the keys appear in this order.
  return R"({"address":")" + address + R"(","alias":")" + alias + R"(","power_source":"","hash":""})";
}

// The entries of a device list message, each as its exact JSON text.
std::vector<std::string> Entries(const std::string& payload) {
  // ordered_json keeps members in the payload's order, so dump reproduces the exact text. Plain
  // json would sort the keys and move hash ahead of power_source.
  const auto msg = nlohmann::ordered_json::parse(payload);
  std::vector<std::string> out;
  for (const auto& e : msg["val"]) out.push_back(e.dump());
  return out;
}

// The alias is the manufacturer then the model for lights, and the name then the model for
// sensors, joined by a space; an empty manufacturer gives " X". The light's name and the sensor's
// manufacturer are not used. "1x" is no gateway id, so it is logged and left out.
TEST(NetServiceDevices, ListOfDevicesUsesEachRecordsAlias) {
  log::LogCapture logs(log::Level::Debug);
  const json devices = {
      {"lights",
       {{"1", {{"manufacturername", "Acme"}, {"modelid", "B1"}, {"name", "ignored"}}},
        {"2", {{"manufacturername", ""}, {"modelid", "X"}}},
        // An id that is no gateway id is skipped, not listed.
        {"1x", {{"manufacturername", "Bad"}, {"modelid", "Id"}}}}},
      {"sensors", {{"7", {{"name", "Kitchen"}, {"modelid", "M1"}, {"manufacturername", "ignored"}}}}}};
  BridgeRig rig;
  ASSERT_TRUE(rig.StartWithDevices(devices));
  NetworkService service(*rig.transport, *rig.client, ConbeeAdapterIdentity());

  EXPECT_TRUE(service.SendListOfDevices().ok());
  ASSERT_TRUE(rig.Fence());
  const auto messages = rig.probe->OnTopic(kAdapterTopic);
  ASSERT_EQ(messages.size(), 1u);
  const std::string masked = MaskVolatile(messages[0].Payload);
  EXPECT_TRUE(masked.starts_with(R"({"type":"evt.network.all_nodes_report","serv":"conbee","val_t":"object","val":[)"))
      << masked;
  EXPECT_TRUE(masked.ends_with(R"(],"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})")) << masked;
  auto entries = Entries(messages[0].Payload);
  ASSERT_EQ(entries.size(), 3u);
  // Only the two lights are sorted, since their order is not asserted; the sensor comes last.
  std::sort(entries.begin(), entries.begin() + 2);
  EXPECT_EQ(entries, (std::vector<std::string>{Entry("l1", "Acme B1"), Entry("l2", " X"), Entry("s7", "Kitchen M1")}));
  EXPECT_TRUE(logs.Contains(R"(Incorrect address "1x")"));

  // The bad id never reaches a gateway path either.
  rig.ClearRequests();
  // Inclusion reports skip "1x" as well, so no GET is made for it.
  EXPECT_TRUE(service.SendAllInclusionReports().ok());
  EXPECT_EQ(MethodsAndPaths(rig.Requests()),
            (std::vector<std::string>{"GET lights", "GET sensors", "GET lights/1", "GET lights/2", "GET sensors/7"}));
}

// With no devices, the list is still published as an empty array. Exclusion and inclusion reports
// publish nothing, which leaves one message.
TEST(NetServiceDevices, EmptyGatewayListsNothing) {
  BridgeRig rig;
  ASSERT_TRUE(rig.StartWithDevices({{"lights", json::object()}, {"sensors", json::object()}}));
  NetworkService service(*rig.transport, *rig.client, ConbeeAdapterIdentity());
  EXPECT_TRUE(service.SendListOfDevices().ok());
  EXPECT_TRUE(service.SendAllExclusionReports().ok());
  EXPECT_TRUE(service.SendAllInclusionReports().ok());
  ASSERT_TRUE(rig.Fence());
  const auto messages = rig.probe->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Topic, kAdapterTopic);
  EXPECT_EQ(MaskVolatile(messages[0].Payload), Envelope("evt.network.all_nodes_report", "[]"));
}

// Addresses and ids from the bus that must never reach a gateway path.
TEST_F(NetServiceTest, RefusedAddressesReachNoGateway) {
  // Delete addresses are refused with a log line when they carry path, query, fragment or
  // percent-encoded characters, a space, a prefix with no number, nothing at all, or an
  // eleven-digit number.
  for (const std::string bad : {"l5/../config", "l5?x", "s1%2F", "l5/state", "s", "", "l 1", "s1#", "l12345678901"}) {
    SCOPED_TRACE(bad);
    logs.Clear();
    const Status err = service->DeleteThing(bad);
    EXPECT_TRUE(err.failed());
    EXPECT_TRUE(logs.Contains("Incorrect address "));
  }
  // Ids for inclusion reports are refused the same way for both resource types, including a
  // negative number, a bare sign, a trailing space and eleven digits.
  for (const std::string bad : {"5/../config", "5?x", "1%2F", "-1", "1 ", "12345678901", "+", "#"}) {
    SCOPED_TRACE(bad);
    for (const char* type : {"lights", "sensors"}) {
      logs.Clear();
      EXPECT_TRUE(service->SendInclusionReport(type, bad).failed());
      EXPECT_TRUE(logs.Contains("Incorrect address "));
    }
  }
  // None of the refused values led to a gateway request or a published message.
  EXPECT_TRUE(rig.Requests().empty());
  EXPECT_TRUE(Published().empty());
}

}  // namespace
}  // namespace tavrel::zigbee
