// The device command rows and their body writers: colour, blinds and
// thermostats, as the device catalogue defines them.
#include "zigbee/device_commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <variant>

#include "utils/json_writer.h"
#include "zigbee/colour.h"

namespace tavrel::zigbee {

namespace {

using IntMap = std::map<std::string, int64_t>;
using StrMap = std::map<std::string, std::string>;
using Body = std::optional<std::string>;

// The white colour temperatures a command may ask for, in kelvin.
constexpr int64_t kMinKelvin = 1000;
constexpr int64_t kMaxKelvin = 20000;
// A heating setpoint, in °C.
constexpr double kMinSetpoint = 5;
constexpr double kMaxSetpoint = 32;

// One member written as a whole object: {"name":value}.
template <class T>
std::string OneMember(std::string_view name, const T& value) {
  JsonWriter w;
  w.BeginObject();
  w.Member(name, value);
  w.EndObject();
  return w.Take();
}

bool HasOnly(const auto& map, std::initializer_list<std::string_view> names) {
  return std::all_of(map.begin(), map.end(), [&](const auto& member) {
    return std::find(names.begin(), names.end(), member.first) != names.end();
  });
}

Body ColourTemperature(int64_t kelvin, const DeviceFacts& facts) {
  if (kelvin < kMinKelvin || kelvin > kMaxKelvin) return std::nullopt;
  int64_t mired = *MiredFromKelvin(static_cast<double>(kelvin));
  if (facts.ColourTemperatureRange) {
    // A light's own range wins: the gateway refuses a "ct" outside it
    // instead of taking its nearest white.
    if (const auto range = facts.ColourTemperatureRange(); range && range->Min > 0 && range->Min <= range->Max) {
      mired = std::clamp<int64_t>(mired, range->Min, range->Max);
    }
  }
  return OneMember("ct", mired);
}

Body ColourComponents(const IntMap& m) {
  const auto red = m.find("red");
  const auto green = m.find("green");
  const auto blue = m.find("blue");
  if (red == m.end() || green == m.end() || blue == m.end()) return std::nullopt;
  for (const int64_t c : {red->second, green->second, blue->second}) {
    if (c < 0 || c > 255) return std::nullopt;
  }
  const auto xy =
      XyFromRgb(static_cast<int>(red->second), static_cast<int>(green->second), static_cast<int>(blue->second));
  if (!xy) return std::nullopt;
  JsonWriter w;
  w.BeginObject();
  w.Key("xy");
  w.BeginArray();
  w.Double(xy->X);
  w.Double(xy->Y);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// {"temp": K} or {"red", "green", "blue"}, never both, nothing else.
Body ColourSet(const jolk::DynValue& value, const DeviceFacts& facts) {
  const auto* m = std::get_if<IntMap>(&value);
  if (m == nullptr || !HasOnly(*m, {"temp", "red", "green", "blue"})) return std::nullopt;
  if (const auto temp = m->find("temp"); temp != m->end()) {
    if (m->size() != 1) return std::nullopt;
    return ColourTemperature(temp->second, facts);
  }
  return ColourComponents(*m);
}

Body BlindsOperation(const jolk::DynValue& value, const DeviceFacts&) {
  const auto* op = std::get_if<std::string>(&value);
  if (op == nullptr) return std::nullopt;
  if (*op == "open") return OneMember("open", true);
  if (*op == "close") return OneMember("open", false);
  if (*op == "stop") return OneMember("stop", true);
  return std::nullopt;
}

// The level is the percentage open, the gateway's "lift" the percentage
// closed.
Body BlindsLevel(const jolk::DynValue& value, const DeviceFacts&) {
  const auto* level = std::get_if<int64_t>(&value);
  if (level == nullptr || *level < 0 || *level > 100) return std::nullopt;
  return OneMember("lift", int64_t{100} - *level);
}

// A decimal text as a number: the whole text, finite, no sign other than "-".
std::optional<double> DecimalNumber(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// {"type": "heat", "temp": "21.5"} with "unit" "C" or none, as hundredths
// of a degree.
Body SetpointSet(const jolk::DynValue& value, const DeviceFacts&) {
  const auto* m = std::get_if<StrMap>(&value);
  if (m == nullptr || !HasOnly(*m, {"type", "temp", "unit"})) return std::nullopt;
  const auto type = m->find("type");
  const auto temp = m->find("temp");
  const auto unit = m->find("unit");
  if (type == m->end() || type->second != "heat" || temp == m->end()) return std::nullopt;
  if (unit != m->end() && unit->second != "C") return std::nullopt;
  const auto celsius = DecimalNumber(temp->second);
  if (!celsius || *celsius < kMinSetpoint || *celsius > kMaxSetpoint) return std::nullopt;
  return OneMember("heatsetpoint", static_cast<int64_t>(std::lround(*celsius * 100)));
}

Body ModeSet(const jolk::DynValue& value, const DeviceFacts&) {
  const auto* mode = std::get_if<std::string>(&value);
  if (mode == nullptr || (*mode != "off" && *mode != "heat" && *mode != "auto")) return std::nullopt;
  return OneMember("mode", *mode);
}

constexpr CommandRow kRows[] = {
    {"color_ctrl", "cmd.color.set", CommandTarget::LightState, ColourSet},
    {"blinds", "cmd.op.set", CommandTarget::LightState, BlindsOperation},
    {"blinds", "cmd.lvl.set", CommandTarget::LightState, BlindsLevel},
    {"thermostat", "cmd.setpoint.set", CommandTarget::SensorConfig, SetpointSet},
    {"thermostat", "cmd.mode.set", CommandTarget::SensorConfig, ModeSet},
};

}  // namespace

std::string_view ResourceTypeOf(CommandTarget target) {
  return target == CommandTarget::LightState ? "lights" : "sensors";
}

std::string RequestPath(CommandTarget target, std::string_view id) {
  std::string path(ResourceTypeOf(target));
  path.push_back('/');
  path.append(id);
  path.append(target == CommandTarget::LightState ? "/state" : "/config");
  return path;
}

std::span<const CommandRow> DeviceCommandRows() {
  return kRows;
}

const CommandRow* FindCommandRow(std::string_view service, std::string_view type) {
  for (const CommandRow& row : kRows) {
    if (row.Service == service && row.Type == type) return &row;
  }
  return nullptr;
}

std::string ValueText(const jolk::DynValue& value) {
  JsonWriter w;
  jolk::WriteValue(w, value);
  // Only a NaN or infinite float fails; the bus decoder never makes one.
  if (w.Failure().failed()) return "null";
  return w.Take();
}

}  // namespace tavrel::zigbee
