// The kinds of device the adapter speaks for, as data: the services an
// inclusion report may list (alias, interfaces, units), which services each
// gateway sensor type and light type gets, and which gateway member becomes
// which bus event. The inclusion reports, the event router and the picture
// of the house all read these tables; a new kind is a new row.
//
// Constant tables and pure lookups, callable from any task.
#pragma once

#include <span>
#include <string_view>

#include "conbee/records.h"

namespace tavrel::zigbee {

inline constexpr std::string_view kServiceLevelSwitch = "out_lvl_switch";
inline constexpr std::string_view kServiceBattery = "battery";
inline constexpr std::string_view kServiceTemperature = "sensor_temp";
inline constexpr std::string_view kServiceHumidity = "sensor_humid";
inline constexpr std::string_view kServicePresence = "sensor_presence";
inline constexpr std::string_view kServiceContact = "sensor_contact";
inline constexpr std::string_view kServiceScene = "scene_ctrl";
inline constexpr std::string_view kServiceColour = "color_ctrl";
inline constexpr std::string_view kServiceBlinds = "blinds";
inline constexpr std::string_view kServiceThermostat = "thermostat";

// One interface of a service: direction ("in", "out"), message type, value type.
struct InterfaceRow {
  std::string_view Direction;
  std::string_view MsgType;
  std::string_view ValueType;
};

// Extra props a service's descriptor carries beside its units.
enum class ServiceProps {
  None,
  LevelRange,  // "max_lvl" 255, "min_lvl" 0
  Thermostat,  // "sup_modes", "sup_setpoints"
  Colour,      // "sup_components", "temp_min", "temp_max": from the light's record
};

struct ServiceRow {
  std::string_view Name;
  std::string_view Alias;
  std::span<const InterfaceRow> Interfaces;
  std::string_view Unit = {};  // "sup_units" = [Unit]; empty for none
  ServiceProps Props = ServiceProps::None;
};

// The row of a service name; null for a name outside the catalogue.
const ServiceRow* FindService(std::string_view name);

// A service that a sensor lists, when its record's state holds the member
// RequiredMember (always, for an empty one).
struct SensorServiceRow {
  std::string_view Service;
  std::string_view RequiredMember;
};

struct SensorTypeRow {
  std::string_view SensorType;
  std::span<const SensorServiceRow> Services;  // after "battery", in order
};

// The row of a gateway sensor type, compared exactly; null for a type in no row.
const SensorTypeRow* FindSensorType(std::string_view sensorType);
// The services any sensor lists after those of its type ("alarm_burglar"
// for a sensor that reports tampering).
std::span<const SensorServiceRow> ServicesOfAnySensor();

// Window coverings list "blinds" instead of "out_lvl_switch".
bool IsWindowCovering(std::string_view lightType);

// What a light's colour control offers: white colour temperature, colours.
struct ColourAbilities {
  bool Temperature = false;
  bool Colours = false;
  bool Any() const { return Temperature || Colours; }
};
// From the light's type and which colour members its state holds.
ColourAbilities ColourAbilitiesOf(std::string_view lightType, bool hasCt, bool hasXy, bool hasHue);
ColourAbilities ColourAbilitiesOf(const conbee::Light& light);

// Where a member comes from in a "changed" event.
enum class MemberSource { State, Config };

// How a member's value becomes the event's value.
enum class Conversion {
  Hundredths,   // number / 100, float
  Thousandths,  // number / 1000, float
  AsIs,         // number, float
  Lux,          // number rounded to 1 decimal, float
  LightLevel,   // 10^((n - 1) / 10000) rounded to 1 decimal, float
  Boolean,      // bool
  ButtonText,   // number as its shortest decimal text
  Level,        // number truncated toward zero, int
  Alarm,        // bool as {"event": AlarmEvent, "status": "active"|"inactive"}
  Setpoint,     // 1/100 °C as {"type": "heat", "temp": "21.5", "unit": "C"}
  Text,         // string
  OpenLevel,    // a covering's "lift" (percentage closed) as the percentage open, int
  CoveringBri,  // an older covering's "bri" (0-255 closed) as the percentage open, int
  Colour,       // one "evt.color.report" per event, from the light's colour mode
  Kept,         // kept in the picture of the house only ("colormode")
};

// Which devices a member row applies to, known from the picture of the house.
enum class AppliesTo {
  Any,          // every device of the row's resource type
  SensorType,   // sensors of the type OnlySensorType
  NotCovering,  // lights that are not window coverings (every light the picture does not know)
  Covering,     // window coverings
  ColourLight,  // lights that offer "color_ctrl"
};

struct MemberRow {
  std::string_view ResourceType;  // "sensors" or "lights"
  MemberSource Source;
  std::string_view Key;
  Conversion Convert;
  std::string_view MsgType;
  std::string_view Service;
  std::string_view ValueType;
  std::string_view Unit;         // the message's "unit" prop; empty for no props
  std::string_view FailureText;  // debug line for a value of the wrong JSON type
  AppliesTo Applies = AppliesTo::Any;
  std::string_view OnlySensorType = {};  // for AppliesTo::SensorType
  std::string_view AlarmEvent = {};      // for Conversion::Alarm
  std::string_view UnlessMember = {};    // the row is skipped when the event also holds this member
};

// The rows of a member, in table order (a key may have one row per kind of
// device: a light's "bri" is a level for a lamp and a position for a blind).
std::span<const MemberRow> MemberRows(std::string_view resourceType, MemberSource source, std::string_view key);

// Whether a member is a state the hub keeps, and so part of the picture of
// the house: every mapped member but "buttonevent", which is a press.
bool IsReportedState(std::string_view resourceType, MemberSource source, std::string_view key);

}  // namespace tavrel::zigbee
