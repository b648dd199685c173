// The device commands as data: one row per bus service and message type,
// saying which gateway resource the command goes to and how its value is
// checked and written as the gateway request body. Read by the command
// router; the light switch and level commands and the adapter's own
// commands keep their own code there.
//
// Pure: the rows and the body writers hold no state, so any task may use
// them. What a command needs to know of its device beyond its value comes
// through DeviceFacts, asked only when the value needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jolklib/message.h"

namespace tavrel::zigbee {

// Where a command's request goes: PUT lights/ID/state or sensors/ID/config.
enum class CommandTarget { LightState, SensorConfig };

// "lights" or "sensors": the resource type a target's device must be.
std::string_view ResourceTypeOf(CommandTarget target);
// The request path below the gateway's API root for a device of that id.
std::string RequestPath(CommandTarget target, std::string_view id);

// A light's colour temperature range in mired (Min is the coolest).
struct MiredRange {
  int32_t Min = 0;
  int32_t Max = 0;
};

// What a command may need to know of its device. Each call may cost a
// gateway request, so a body writer asks only once it has found the value
// good; empty when the device does not tell, or could not be asked.
struct DeviceFacts {
  std::function<std::optional<MiredRange>()> ColourTemperatureRange;
};

struct CommandRow {
  std::string_view Service;
  std::string_view Type;
  CommandTarget Target;
  // The request body (compact JSON) for value, or empty when the value is
  // refused.
  std::optional<std::string> (*Body)(const jolk::DynValue& value, const DeviceFacts& facts);
};

// Every row, in no particular order; a service and type pair appears once.
std::span<const CommandRow> DeviceCommandRows();

// The row of a service and message type, or null when there is none.
const CommandRow* FindCommandRow(std::string_view service, std::string_view type);

// The value as JSON text for a log line: strings quoted and escaped, so
// that control characters from the bus never reach the log.
std::string ValueText(const jolk::DynValue& value);

}  // namespace tavrel::zigbee
