// The services the adapter offers in inclusion reports: the catalogue of
// services with their aliases, props and interface lists, and the table that
// picks a sensor's services by its gateway sensor type. Each call builds its
// descriptors afresh; nothing is shared between reports. Pure functions,
// callable from any task.
#pragma once

#include <string_view>
#include <vector>

#include "jolklib/jolktype/inclusion_report.h"
#include "zigbee/adapter_identity.h"

namespace tavrel::zigbee {

inline constexpr std::string_view kServiceLevelSwitch = "out_lvl_switch";
inline constexpr std::string_view kServiceBattery = "battery";
inline constexpr std::string_view kServiceTemperature = "sensor_temp";
inline constexpr std::string_view kServiceHumidity = "sensor_humid";
inline constexpr std::string_view kServicePresence = "sensor_presence";
inline constexpr std::string_view kServiceContact = "sensor_contact";
inline constexpr std::string_view kServiceScene = "scene_ctrl";

// One row of the sensor type table: the gateway's sensor type, the service
// it adds after "battery" (empty for none) and the debug line logged for
// the type (empty for none).
struct SensorTypeRow {
  std::string_view SensorType;
  std::string_view Service;
  std::string_view DebugLine;
};

// The row of a sensor type, compared exactly; null for a type in no row.
const SensorTypeRow* FindSensorType(std::string_view sensorType);

// The descriptor of a catalogue service at a service address (l3_0); a
// service with an empty alias, props and interfaces for a name outside the
// catalogue.
jolk::Service CatalogueService(const AdapterIdentity& identity, std::string_view serviceName,
                               std::string_view serviceAddress);

// A light's services: "out_lvl_switch" alone, whatever the light can do.
std::vector<jolk::Service> LightServices(const AdapterIdentity& identity, std::string_view serviceAddress);

// A sensor's services: "battery", then the service of its type, if any.
// Logs the type's debug line ("<net> ZHAFire not mapped") where it has one.
std::vector<jolk::Service> SensorServices(const AdapterIdentity& identity, std::string_view sensorType,
                                          std::string_view serviceAddress);

}  // namespace tavrel::zigbee
