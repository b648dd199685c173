// The device kinds tables: services, sensor types, light types and members.
#include "zigbee/device_kinds.h"

#include <algorithm>
#include <array>

namespace tavrel::zigbee {

namespace {

// Interfaces of the dimmable light service: switching and level setting come in, level and on/off
// reports go out. "cmd.lvl.start" carries a string value and "cmd.lvl.stop" carries none.
constexpr std::array kLevelSwitch{
    InterfaceRow{"in", "cmd.binary.set", "bool"},  InterfaceRow{"in", "cmd.lvl.set", "int"},
    InterfaceRow{"in", "cmd.lvl.start", "string"}, InterfaceRow{"in", "cmd.lvl.stop", "null"},
    InterfaceRow{"out", "evt.lvl.report", "int"},  InterfaceRow{"out", "evt.binary.report", "bool"},
};
// The alarm report here is the message type the "lowbattery" member row sends under the battery
// service, so the battery service lists it beside its level report.
constexpr std::array kBattery{
    InterfaceRow{"in", "cmd.lvl.get_report", "null"},
    InterfaceRow{"out", "evt.lvl.report", "int"},
    InterfaceRow{"out", "evt.alarm.report", "str_map"},
};
// One interface list is shared by temperature, humidity, illuminance, pressure, power, voltage,
// current and air quality rows in kServices. Those services differ only in the unit their row
// gives.
constexpr std::array kSensorReading{
    InterfaceRow{"in", "cmd.sensor.get_report", "string"},
    InterfaceRow{"out", "evt.sensor.report", "float"},
};
constexpr std::array kPresence{
    InterfaceRow{"in", "cmd.presence.get_report", "null"},
    InterfaceRow{"out", "evt.presence.report", "bool"},
};
constexpr std::array kContact{
    InterfaceRow{"in", "cmd.open.get_report", "null"},
    InterfaceRow{"out", "evt.open.report", "bool"},
};
// A scene service can be set by name and reports a string. That string matches the ButtonText
// conversion used by the "buttonevent" member row.
constexpr std::array kScene{
    InterfaceRow{"in", "cmd.scene.set", "string"},
    InterfaceRow{"in", "cmd.scene.get_report", "null"},
    InterfaceRow{"out", "evt.scene.report", "string"},
};
// Shared by the five alarm services in kServices. Each reports a str_map, which is the shape the
// Alarm conversion builds.
constexpr std::array kAlarm{
    InterfaceRow{"in", "cmd.alarm.get_report", "null"},
    InterfaceRow{"out", "evt.alarm.report", "str_map"},
};
// The energy meter takes a string in its get_report, unlike most services here, and reports a
// float.
constexpr std::array kMeter{
    InterfaceRow{"in", "cmd.meter.get_report", "string"},
    InterfaceRow{"out", "evt.meter.report", "float"},
};
constexpr std::array kVibration{
    InterfaceRow{"in", "cmd.vibration.get_report", "null"},
    InterfaceRow{"out", "evt.vibration.report", "bool"},
};
// The setpoint is set and reported as a str_map, matching the Setpoint conversion. The mode is a
// plain string, matching the Text conversion of the thermostat's "mode" config row.
constexpr std::array kThermostat{
    InterfaceRow{"in", "cmd.setpoint.set", "str_map"},     InterfaceRow{"in", "cmd.setpoint.get_report", "string"},
    InterfaceRow{"out", "evt.setpoint.report", "str_map"}, InterfaceRow{"in", "cmd.mode.set", "string"},
    InterfaceRow{"in", "cmd.mode.get_report", "null"},     InterfaceRow{"out", "evt.mode.report", "string"},
};
// Colour is set and reported as an int_map. The Colour conversion builds that map from whichever
// colour members an event holds.
constexpr std::array kColour{
    InterfaceRow{"in", "cmd.color.set", "int_map"},
    InterfaceRow{"in", "cmd.color.get_report", "null"},
    InterfaceRow{"out", "evt.color.report", "int_map"},
};
// Blinds take an operation string or a level. Their level report comes from either the "lift" or
// the older "bri" member row, and their open report comes from the lights' "open" row.
constexpr std::array kBlinds{
    InterfaceRow{"in", "cmd.op.set", "string"},       InterfaceRow{"in", "cmd.lvl.set", "int"},
    InterfaceRow{"in", "cmd.lvl.get_report", "null"}, InterfaceRow{"out", "evt.lvl.report", "int"},
    InterfaceRow{"out", "evt.open.report", "bool"},
};

// FindService scans this list from the top and returns the first name that matches, so names must
// be unique. Only three rows carry extra props. An empty unit means the descriptor has no
// "sup_units".
const std::array kServices{
    ServiceRow{kServiceLevelSwitch, "Light control", kLevelSwitch, "", ServiceProps::LevelRange},
    ServiceRow{kServiceBattery, "battery", kBattery},
    ServiceRow{kServiceTemperature, "Temperature sensor", kSensorReading, "C"},
    ServiceRow{kServiceHumidity, "Humidity sensor", kSensorReading, "%"},
    ServiceRow{kServicePresence, "Presence sensor", kPresence},
    ServiceRow{kServiceContact, "Door/window contact", kContact},
    ServiceRow{kServiceScene, "Scene", kScene},
    ServiceRow{"alarm_fire", "Smoke detector", kAlarm},
    ServiceRow{"alarm_water", "Water leak", kAlarm},
    ServiceRow{"alarm_gas", "Gas detector", kAlarm},
    ServiceRow{"alarm_general", "Alarm", kAlarm},
    ServiceRow{"alarm_burglar", "Tamper", kAlarm},
    ServiceRow{"sensor_lumin", "Illuminance", kSensorReading, "Lux"},
    ServiceRow{"sensor_atmo", "Air pressure", kSensorReading, "hPa"},
    ServiceRow{"sensor_power", "Power", kSensorReading, "W"},
    ServiceRow{"sensor_voltage", "Voltage", kSensorReading, "V"},
    ServiceRow{"sensor_current", "Current", kSensorReading, "A"},
    ServiceRow{"sensor_voc", "Air quality", kSensorReading, "ppb"},
    ServiceRow{"meter_elec", "Energy meter", kMeter, "kWh"},
    ServiceRow{"sensor_vibration", "Vibration", kVibration},
    ServiceRow{kServiceThermostat, "Thermostat", kThermostat, "", ServiceProps::Thermostat},
    ServiceRow{kServiceColour, "Colour", kColour, "", ServiceProps::Colour},
    ServiceRow{kServiceBlinds, "Blinds", kBlinds},
};

// N is how many services one sensor type can list, so each type's list has its own fixed length.
template <std::size_t N>
using Services = std::array<SensorServiceRow, N>;

// Most sensor types list one service unconditionally: an empty required member means the service
// is listed whatever the record's state holds.
constexpr Services<1> kTemperatureServices{{{kServiceTemperature, ""}}};
constexpr Services<1> kHumidityServices{{{kServiceHumidity, ""}}};
constexpr Services<1> kPresenceServices{{{kServicePresence, ""}}};
constexpr Services<1> kContactServices{{{kServiceContact, ""}}};
constexpr Services<1> kSceneServices{{{kServiceScene, ""}}};
constexpr Services<1> kFireServices{{{"alarm_fire", ""}}};
constexpr Services<1> kWaterServices{{{"alarm_water", ""}}};
constexpr Services<1> kGasServices{{{"alarm_gas", ""}}};
constexpr Services<1> kAlarmServices{{{"alarm_general", ""}}};
constexpr Services<1> kVibrationServices{{{"sensor_vibration", ""}}};
constexpr Services<1> kLightLevelServices{{{"sensor_lumin", ""}}};
constexpr Services<1> kPressureServices{{{"sensor_atmo", ""}}};
// A power sensor always lists "sensor_power". It lists voltage and current only when its state
// holds the "voltage" or "current" member. A sensor reporting only power therefore gets one
// service.
constexpr Services<3> kPowerServices{
    {{"sensor_power", ""}, {"sensor_voltage", "voltage"}, {"sensor_current", "current"}}};
// A consumption sensor lists the energy meter always, and the power service only when its state
// also holds "power".
constexpr Services<2> kConsumptionServices{{{"meter_elec", ""}, {"sensor_power", "power"}}};
constexpr Services<1> kAirQualityServices{{{"sensor_voc", ""}}};
// A thermostat sensor gets two services, temperature then thermostat, matching the order in which
// its members map to them.
constexpr Services<2> kThermostatServices{{{kServiceTemperature, ""}, {kServiceThermostat, ""}}};
// Returned by ServicesOfAnySensor and listed after a sensor's type services. Tampering is listed
// only for sensors whose state holds "tampered", whatever their type.
constexpr Services<1> kAnySensorServices{{{"alarm_burglar", "tampered"}}};

// FindSensorType compares these names exactly, so any other spelling or an unlisted type yields
// null. "ZHASwitch" maps to the scene service because its button presses are reported as scene
// events.
constexpr std::array kSensorTypes{
    SensorTypeRow{"ZHATemperature", kTemperatureServices},
    SensorTypeRow{"ZHAHumidity", kHumidityServices},
    SensorTypeRow{"ZHAPresence", kPresenceServices},
    SensorTypeRow{"ZHAOpenClose", kContactServices},
    SensorTypeRow{"ZHASwitch", kSceneServices},
    SensorTypeRow{"ZHAFire", kFireServices},
    SensorTypeRow{"ZHAWater", kWaterServices},
    SensorTypeRow{"ZHACarbonMonoxide", kGasServices},
    SensorTypeRow{"ZHAAlarm", kAlarmServices},
    SensorTypeRow{"ZHAVibration", kVibrationServices},
    SensorTypeRow{"ZHALightLevel", kLightLevelServices},
    SensorTypeRow{"ZHAPressure", kPressureServices},
    SensorTypeRow{"ZHAPower", kPowerServices},
    SensorTypeRow{"ZHAConsumption", kConsumptionServices},
    SensorTypeRow{"ZHAAirQuality", kAirQualityServices},
    SensorTypeRow{"ZHAThermostat", kThermostatServices},
};

using enum Conversion;
using enum MemberSource;

// Rows of one key stand together, most specific first.
constexpr std::array kMembers{
    // The first kinds.
    MemberRow{"sensors", State, "temperature", Hundredths, "evt.sensor.report", kServiceTemperature, "float", "C",
              "can't parse the temp reading"},
    MemberRow{"sensors", State, "humidity", Hundredths, "evt.sensor.report", kServiceHumidity, "float", "%",
              "can't parse the humidity reading"},
    MemberRow{"sensors", State, "presence", Boolean, "evt.presence.report", kServicePresence, "bool", "",
              "can't parse the presence value"},
    MemberRow{"sensors", State, "open", Boolean, "evt.open.report", kServiceContact, "bool", "",
              "can't parse the open value"},
    MemberRow{"sensors", State, "buttonevent", ButtonText, "evt.scene.report", kServiceScene, "string", "",
              "can't parse the buttonevent value"},
    MemberRow{"lights", State, "on", Boolean, "evt.binary.report", kServiceLevelSwitch, "bool", "",
              "can't parse the on value", AppliesTo::NotCovering},
    MemberRow{"lights", State, "bri", Level, "evt.lvl.report", kServiceLevelSwitch, "int", "",
              "can't parse the bri value", AppliesTo::NotCovering},
    // Window coverings: "bri" only from older gateways, which send no "lift".
    MemberRow{"lights",
              State,
              "bri",
              CoveringBri,
              "evt.lvl.report",
              kServiceBlinds,
              "int",
              "",
              "can't parse the bri value",
              AppliesTo::Covering,
              {},
              {},
              "lift"},
    MemberRow{"lights", State, "lift", OpenLevel, "evt.lvl.report", kServiceBlinds, "int", "",
              "can't parse the lift value", AppliesTo::Covering},
    MemberRow{"lights", State, "open", Boolean, "evt.open.report", kServiceBlinds, "bool", "",
              "can't parse the open value", AppliesTo::Covering},
    // Colour: one report per event, whichever of these it holds.
    MemberRow{"lights", State, "ct", Colour, "evt.color.report", kServiceColour, "int_map", "",
              "can't parse the ct value", AppliesTo::ColourLight},
    MemberRow{"lights", State, "xy", Colour, "evt.color.report", kServiceColour, "int_map", "",
              "can't parse the xy value", AppliesTo::ColourLight},
    MemberRow{"lights", State, "hue", Colour, "evt.color.report", kServiceColour, "int_map", "",
              "can't parse the hue value", AppliesTo::ColourLight},
    MemberRow{"lights", State, "sat", Colour, "evt.color.report", kServiceColour, "int_map", "",
              "can't parse the sat value", AppliesTo::ColourLight},
    MemberRow{"lights", State, "colormode", Kept, "", kServiceColour, "", "", "", AppliesTo::ColourLight},
    // Alarms, on any sensor but the smoke detector's test button.
    MemberRow{"sensors",
              State,
              "fire",
              Alarm,
              "evt.alarm.report",
              "alarm_fire",
              "str_map",
              "",
              "can't parse the fire value",
              AppliesTo::Any,
              {},
              "smoke"},
    MemberRow{"sensors", State, "test", Alarm, "evt.alarm.report", "alarm_fire", "str_map", "",
              "can't parse the test value", AppliesTo::SensorType, "ZHAFire", "smoke_test"},
    MemberRow{"sensors",
              State,
              "water",
              Alarm,
              "evt.alarm.report",
              "alarm_water",
              "str_map",
              "",
              "can't parse the water value",
              AppliesTo::Any,
              {},
              "leak"},
    MemberRow{"sensors",
              State,
              "carbonmonoxide",
              Alarm,
              "evt.alarm.report",
              "alarm_gas",
              "str_map",
              "",
              "can't parse the carbonmonoxide value",
              AppliesTo::Any,
              {},
              "CO"},
    MemberRow{"sensors",
              State,
              "alarm",
              Alarm,
              "evt.alarm.report",
              "alarm_general",
              "str_map",
              "",
              "can't parse the alarm value",
              AppliesTo::Any,
              {},
              "alarm"},
    MemberRow{"sensors",
              State,
              "tampered",
              Alarm,
              "evt.alarm.report",
              "alarm_burglar",
              "str_map",
              "",
              "can't parse the tampered value",
              AppliesTo::Any,
              {},
              "tamper"},
    MemberRow{"sensors",
              State,
              "lowbattery",
              Alarm,
              "evt.alarm.report",
              kServiceBattery,
              "str_map",
              "",
              "can't parse the lowbattery value",
              AppliesTo::Any,
              {},
              "low_battery"},
    // Numeric readings and the energy meter.
    MemberRow{"sensors", State, "lux", Lux, "evt.sensor.report", "sensor_lumin", "float", "Lux",
              "can't parse the lux reading"},
    MemberRow{"sensors",
              State,
              "lightlevel",
              LightLevel,
              "evt.sensor.report",
              "sensor_lumin",
              "float",
              "Lux",
              "can't parse the lightlevel reading",
              AppliesTo::Any,
              {},
              {},
              "lux"},
    MemberRow{"sensors", State, "pressure", AsIs, "evt.sensor.report", "sensor_atmo", "float", "hPa",
              "can't parse the pressure reading"},
    MemberRow{"sensors", State, "power", AsIs, "evt.sensor.report", "sensor_power", "float", "W",
              "can't parse the power reading"},
    MemberRow{"sensors", State, "voltage", AsIs, "evt.sensor.report", "sensor_voltage", "float", "V",
              "can't parse the voltage reading"},
    MemberRow{"sensors", State, "current", Thousandths, "evt.sensor.report", "sensor_current", "float", "A",
              "can't parse the current reading"},
    MemberRow{"sensors", State, "airqualityppb", AsIs, "evt.sensor.report", "sensor_voc", "float", "ppb",
              "can't parse the airqualityppb reading"},
    MemberRow{"sensors", State, "consumption", Thousandths, "evt.meter.report", "meter_elec", "float", "kWh",
              "can't parse the consumption reading"},
    MemberRow{"sensors", State, "vibration", Boolean, "evt.vibration.report", "sensor_vibration", "bool", "",
              "can't parse the vibration value"},
    // Thermostats tell their setpoint and mode in a top-level "config".
    MemberRow{"sensors", Config, "heatsetpoint", Setpoint, "evt.setpoint.report", kServiceThermostat, "str_map", "",
              "can't parse the heatsetpoint value", AppliesTo::SensorType, "ZHAThermostat"},
    MemberRow{"sensors", Config, "mode", Text, "evt.mode.report", kServiceThermostat, "string", "",
              "can't parse the mode value", AppliesTo::SensorType, "ZHAThermostat"},
};

// IsWindowCovering compares a light's type exactly against these two names. Case or spacing
// differences make a covering count as an ordinary light.
constexpr std::array<std::string_view, 2> kCoveringTypes{"Window covering device", "Window covering controller"};
// Light types that offer colours even when their record's state holds neither "xy" nor "hue".
constexpr std::array<std::string_view, 2> kColourTypes{"Color light", "Extended color light"};

}  // namespace

// Linear scan over about two dozen rows. Null means the name is outside the catalogue; it is not
// an error here.
const ServiceRow* FindService(std::string_view name) {
  for (const auto& row : kServices) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

// Same linear, exact-match lookup over kSensorTypes. The first matching row wins.
const SensorTypeRow* FindSensorType(std::string_view sensorType) {
  for (const auto& row : kSensorTypes) {
    if (row.SensorType == sensorType) return &row;
  }
  return nullptr;
}

// The returned span views a constant table, so it stays valid for the whole program.
std::span<const SensorServiceRow> ServicesOfAnySensor() {
  return kAnySensorServices;
}

// For example, "Window covering device" gives true. "Dimmable light", or the same name in other
// case, gives false.
bool IsWindowCovering(std::string_view lightType) {
  return std::ranges::find(kCoveringTypes, lightType) != kCoveringTypes.end();
}

// Either ability follows from the type name or from a member being present. "Color temperature
// light" with no "ct" still gets Temperature. "Dimmable light" holding "hue" gets Colours. An
// "Extended color light" holding "ct" gets both.
ColourAbilities ColourAbilitiesOf(std::string_view lightType, bool hasCt, bool hasXy, bool hasHue) {
  ColourAbilities a;
  a.Colours = hasXy || hasHue || std::ranges::find(kColourTypes, lightType) != kColourTypes.end();
  a.Temperature = hasCt || lightType == "Color temperature light";
  return a;
}

// An empty xy list counts as absent, while ct and hue count as present whenever they hold a value.
ColourAbilities ColourAbilitiesOf(const conbee::Light& light) {
  return ColourAbilitiesOf(light.Type, light.State.Ct.has_value(), !light.State.Xy.empty(),
                           light.State.Hue.has_value());
}

// Relies on every row with the same resource type, source and key standing next to each other in
// kMembers. find_if finds the start of that run and find_if_not finds its end, so a matching row
// placed elsewhere would never be returned.
std::span<const MemberRow> MemberRows(std::string_view resourceType, MemberSource source, std::string_view key) {
  const auto matches = [&](const MemberRow& row) {
    return row.Key == key && row.ResourceType == resourceType && row.Source == source;
  };
  // With no match, first is end(), so last is end() too and the span is empty.
  const auto first = std::ranges::find_if(kMembers, matches);
  // For example, ("lights", State, "bri") yields the Level row and then the CoveringBri row. The
  // sensors' and lights' "open" rows are separate runs because resource type is part of the match.
  const auto last = std::find_if_not(first, kMembers.end(), matches);
  return {first, last};
}

// "colormode" counts as a reported state because it has a Kept row. A member with no row, such as
// an unmapped reading, does not.
bool IsReportedState(std::string_view resourceType, MemberSource source, std::string_view key) {
  return key != "buttonevent" && !MemberRows(resourceType, source, key).empty();
}

}  // namespace tavrel::zigbee
