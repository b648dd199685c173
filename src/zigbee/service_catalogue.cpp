// The service catalogue, the interface lists and the sensor type table.
#include "zigbee/service_catalogue.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "utils/log.h"
#include "zigbee/addressing.h"

namespace tavrel::zigbee {

namespace {

struct InterfaceRow {
  std::string_view Direction;
  std::string_view MsgType;
  std::string_view ValueType;
};

constexpr std::array kLevelSwitch{
    InterfaceRow{"in", "cmd.binary.set", "bool"},  InterfaceRow{"in", "cmd.lvl.set", "int"},
    InterfaceRow{"in", "cmd.lvl.start", "string"}, InterfaceRow{"in", "cmd.lvl.stop", "null"},
    InterfaceRow{"out", "evt.lvl.report", "int"},  InterfaceRow{"out", "evt.binary.report", "bool"},
};
constexpr std::array kBattery{
    InterfaceRow{"in", "cmd.lvl.get_report", "null"},
    InterfaceRow{"out", "evt.lvl.report", "int"},
    InterfaceRow{"out", "evt.alarm.report", "str_map"},
};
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
constexpr std::array kScene{
    InterfaceRow{"in", "cmd.scene.set", "string"},
    InterfaceRow{"in", "cmd.scene.get_report", "null"},
    InterfaceRow{"out", "evt.scene.report", "string"},
};

// Every interface in this system has version "1".
constexpr std::string_view kInterfaceVersion = "1";

struct CatalogueRow {
  std::string_view Name;
  std::string_view Alias;
  std::span<const InterfaceRow> Interfaces;
};

const std::array kCatalogue{
    CatalogueRow{kServiceLevelSwitch, "Light control", kLevelSwitch},
    CatalogueRow{kServiceBattery, "battery", kBattery},
    CatalogueRow{kServiceTemperature, "Temperature sensor", kSensorReading},
    CatalogueRow{kServiceHumidity, "Humidity sensor", kSensorReading},
    CatalogueRow{kServicePresence, "Presence sensor", kPresence},
    CatalogueRow{kServiceContact, "Door/window contact", kContact},
    CatalogueRow{kServiceScene, "Scene", kScene},
};

constexpr std::array kSensorTypes{
    SensorTypeRow{"ZHATemperature", kServiceTemperature, ""},
    SensorTypeRow{"ZHAHumidity", kServiceHumidity, ""},
    SensorTypeRow{"ZHAPresence", kServicePresence, ""},
    SensorTypeRow{"ZHAOpenClose", kServiceContact, ""},
    SensorTypeRow{"ZHASwitch", kServiceScene, ""},
    SensorTypeRow{"ZHAFire", "", "<net> ZHAFire not mapped"},
    SensorTypeRow{"ZHAAlarm", "", "<net> ZHAAlarm not mapped"},
    SensorTypeRow{"ZHAPower", "", "<net> ZHAPower not mapped"},
    SensorTypeRow{"ZHAWater", "", "<net> ZHAWater not mapped"},
    SensorTypeRow{"ZHAPressure", "", "<net> ZHAPressure not mapped"},
    SensorTypeRow{"ZHAVibration", "", "<net> ZHAVibration not mapped"},
    SensorTypeRow{"ZHAThermostat", "", "<net> ZHAThermostat not mapped"},
    SensorTypeRow{"ZHAConsumption", "", "<net> ZHAConsumption not mapped"},
    SensorTypeRow{"ZHACarbonMonoxide", "", "<net> ZHACarbonMonoxide not mapped"},
};

jolk::PropMap PropsOf(std::string_view serviceName) {
  if (serviceName == kServiceLevelSwitch) {
    return {{"max_lvl", int64_t{255}}, {"min_lvl", int64_t{0}}};
  }
  if (serviceName == kServiceTemperature) return {{"sup_units", std::vector<std::string>{"C"}}};
  if (serviceName == kServiceHumidity) return {{"sup_units", std::vector<std::string>{"%"}}};
  return {};
}

}  // namespace

const SensorTypeRow* FindSensorType(std::string_view sensorType) {
  for (const auto& row : kSensorTypes) {
    if (row.SensorType == sensorType) return &row;
  }
  return nullptr;
}

jolk::Service CatalogueService(const AdapterIdentity& identity, std::string_view serviceName,
                               std::string_view serviceAddress) {
  jolk::Service s;
  s.Name = std::string(serviceName);
  s.Address = ServiceDescriptorAddress(identity, serviceName, serviceAddress);
  s.Enabled = true;
  s.Groups = {std::string(kChannelGroup)};
  s.Props = PropsOf(serviceName);
  for (const auto& row : kCatalogue) {
    if (row.Name != serviceName) continue;
    s.Alias = std::string(row.Alias);
    s.Interfaces.reserve(row.Interfaces.size());
    for (const auto& i : row.Interfaces) {
      s.Interfaces.push_back(jolk::Interface{std::string(i.Direction), std::string(i.MsgType), std::string(i.ValueType),
                                             std::string(kInterfaceVersion)});
    }
    break;
  }
  return s;
}

std::vector<jolk::Service> LightServices(const AdapterIdentity& identity, std::string_view serviceAddress) {
  std::vector<jolk::Service> out;
  out.push_back(CatalogueService(identity, kServiceLevelSwitch, serviceAddress));
  return out;
}

std::vector<jolk::Service> SensorServices(const AdapterIdentity& identity, std::string_view sensorType,
                                          std::string_view serviceAddress) {
  std::vector<jolk::Service> out;
  out.push_back(CatalogueService(identity, kServiceBattery, serviceAddress));
  if (const SensorTypeRow* row = FindSensorType(sensorType)) {
    if (!row->Service.empty()) out.push_back(CatalogueService(identity, row->Service, serviceAddress));
    if (!row->DebugLine.empty()) log::Debug(row->DebugLine);
  }
  return out;
}

}  // namespace tavrel::zigbee
