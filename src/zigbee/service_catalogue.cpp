// Service descriptors from the device kinds tables.
#include "zigbee/service_catalogue.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "zigbee/addressing.h"

namespace tavrel::zigbee {

namespace {

// Every interface in this system has version "1".
constexpr std::string_view kInterfaceVersion = "1";

using Strings = std::vector<std::string>;

// A row's unit, if it has one, becomes its only supported unit. A level range runs from 0 to 255.
// A thermostat offers the modes off, heat and auto with a single heat setpoint.
jolk::PropMap PropsOf(const ServiceRow& row) {
  jolk::PropMap props;
  if (!row.Unit.empty()) props["sup_units"] = Strings{std::string(row.Unit)};
  switch (row.Props) {
    case ServiceProps::LevelRange:
      props["max_lvl"] = int64_t{255};
      props["min_lvl"] = int64_t{0};
      break;
    case ServiceProps::Thermostat:
      props["sup_modes"] = Strings{"off", "heat", "auto"};
      props["sup_setpoints"] = Strings{"heat"};
      break;
    case ServiceProps::None:
    case ServiceProps::Colour:  // from the light's record: see colourService
      break;
  }
  return props;
}

// A colour temperature in mired as kelvin, for the light's limits.
int64_t Kelvin(int32_t mired) {
  // Rounded to the nearest kelvin: 153 mired is 1000000/153 = 6535.9, so 6536 K; 500 mired is 2000
  // K. The one caller checks that mired is above zero first.
  return std::llround(1'000'000.0 / mired);
}

// Colours give the components red, green and blue, and Temperature adds temp, so a light with both
// lists four. Limits are set only when both bounds are present and positive: Ctmin 153 and Ctmax
// 500 give temp_min 2000 and temp_max 6536.
jolk::Service colourService(const AdapterIdentity& identity, const conbee::Light& light,
                            std::string_view serviceAddress) {
  jolk::Service s = CatalogueService(identity, kServiceColour, serviceAddress);
  const ColourAbilities abilities = ColourAbilitiesOf(light);
  Strings components;
  if (abilities.Colours) components = {"red", "green", "blue"};
  if (abilities.Temperature) components.push_back("temp");
  s.Props["sup_components"] = std::move(components);
  // The coolest colour (the fewest mired) is the highest temperature.
  if (light.Ctmin && light.Ctmax && *light.Ctmin > 0 && *light.Ctmax > 0) {
    s.Props["temp_min"] = Kelvin(*light.Ctmax);
    s.Props["temp_max"] = Kelvin(*light.Ctmin);
  }
  return s;
}

}  // namespace

// Name, address, the enabled flag and the channel group are set for every name. A catalogue row
// adds its alias, its props and its interfaces, each copied into owned strings and given version
// "1".
jolk::Service CatalogueService(const AdapterIdentity& identity, std::string_view serviceName,
                               std::string_view serviceAddress) {
  jolk::Service s;
  s.Name = std::string(serviceName);
  s.Address = ServiceDescriptorAddress(identity, serviceName, serviceAddress);
  s.Enabled = true;
  s.Groups = {std::string(kChannelGroup)};
  if (const ServiceRow* row = FindService(serviceName)) {
    s.Alias = std::string(row->Alias);
    s.Props = PropsOf(*row);
    s.Interfaces.reserve(row->Interfaces.size());
    for (const auto& i : row->Interfaces) {
      s.Interfaces.push_back(jolk::Interface{std::string(i.Direction), std::string(i.MsgType), std::string(i.ValueType),
                                             std::string(kInterfaceVersion)});
    }
  }
  return s;
}

// A window covering gets the blinds service alone. Any other light always gets the level switch,
// and the colour service only when ColourAbilitiesOf reports some ability.
std::vector<jolk::Service> LightServices(const AdapterIdentity& identity, const conbee::Light& light,
                                         std::string_view serviceAddress) {
  std::vector<jolk::Service> out;
  if (IsWindowCovering(light.Type)) {
    // A blind driven as a dimmer would move to the wrong place.
    out.push_back(CatalogueService(identity, kServiceBlinds, serviceAddress));
    return out;
  }
  out.push_back(CatalogueService(identity, kServiceLevelSwitch, serviceAddress));
  if (ColourAbilitiesOf(light).Any()) out.push_back(colourService(identity, light, serviceAddress));
  return out;
}

// Battery always comes first, then the type's rows, then the any-sensor rows; an unknown type gets
// only battery and the any-sensor rows. A row with an empty RequiredMember is always added.
// Otherwise it is added only when the state's readings hold that member: a row requiring
// "temperature" is left out for a sensor whose state lacks it.
std::vector<jolk::Service> SensorServices(const AdapterIdentity& identity, const conbee::Sensor& sensor,
                                          std::string_view serviceAddress) {
  std::vector<jolk::Service> out;
  out.push_back(CatalogueService(identity, kServiceBattery, serviceAddress));
  const auto add = [&](std::span<const SensorServiceRow> rows) {
    for (const auto& row : rows) {
      if (row.RequiredMember.empty() || sensor.State.Readings.contains(std::string(row.RequiredMember))) {
        out.push_back(CatalogueService(identity, row.Service, serviceAddress));
      }
    }
  };
  if (const SensorTypeRow* type = FindSensorType(sensor.Type)) add(type->Services);
  add(ServicesOfAnySensor());
  return out;
}

}  // namespace tavrel::zigbee
