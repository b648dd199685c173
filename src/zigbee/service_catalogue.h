// The service descriptors of inclusion reports, built from the device kinds
// tables: a light's services from its type and colour abilities, a sensor's
// from its type and the members its state holds. Each call builds its
// descriptors afresh; nothing is shared between reports. Pure functions,
// callable from any task.
#pragma once

#include <string_view>
#include <vector>

#include "conbee/records.h"
#include "jolklib/jolktype/inclusion_report.h"
#include "zigbee/adapter_identity.h"
#include "zigbee/device_kinds.h"

namespace tavrel::zigbee {

// The descriptor of a catalogue service at a service address (l3_0); a
// service with an empty alias, props and interfaces for a name outside the
// catalogue.
jolk::Service CatalogueService(const AdapterIdentity& identity, std::string_view serviceName,
                               std::string_view serviceAddress);

// A light's services: "blinds" for a window covering, else "out_lvl_switch",
// then "color_ctrl" for a light that can set colours or colour temperature.
std::vector<jolk::Service> LightServices(const AdapterIdentity& identity, const conbee::Light& light,
                                         std::string_view serviceAddress);

// A sensor's services: "battery", then those of its type, then those any
// sensor lists (tampering).
std::vector<jolk::Service> SensorServices(const AdapterIdentity& identity, const conbee::Sensor& sensor,
                                          std::string_view serviceAddress);

}  // namespace tavrel::zigbee
