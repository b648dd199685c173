// The gateway's records as the adapter reads them (lights, sensors, the
// gateway configuration, one event of the stream) and their JSON decoders.
//
// Decoding rules, shared by every record: member names match without regard
// to ASCII letter case (the last of two matching members wins), members not
// listed are ignored, a JSON null leaves the field as it is, a listed member
// of any other wrong JSON type fails the whole decoding, integers are 32-bit
// signed (a fraction or a value out of range fails). Decoders are pure: text
// in, record or error out; they never throw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "utils/error.h"

namespace tavrel {
class JsonWriter;
}  // namespace tavrel

namespace tavrel::conbee {

// An object member whose content the adapter does not use; only its JSON
// type is checked.
struct IgnoredObject {};

// One member of an event's "state": its JSON kind and value. Numbers are
// held as 64-bit floats; lists and objects keep their raw JSON text.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // String: the text; Array, Object: raw JSON

  bool IsNumber() const { return kind == Kind::Number; }
  bool IsBool() const { return kind == Kind::Bool; }
  bool IsString() const { return kind == Kind::String; }
  bool operator==(const JsonValue&) const = default;
};

// State members by name, as the gateway sent them.
using StateMembers = std::map<std::string, JsonValue>;

// The numbers of a JSON list of numbers (a light's "xy"); empty for any
// other value.
std::optional<std::vector<double>> NumberList(const JsonValue& value);
// A list of numbers as a JsonValue in one spelling ("[0.4575,0.4099]"), so
// that lists read from differently spaced texts compare equal.
JsonValue NumberListValue(const std::vector<double>& numbers);

// Colour members are absent for a light that has no such ability. Members
// not listed here (a window covering's "lift" and "open") are kept as they
// came in Readings.
struct LightState {
  std::string Alert;
  int32_t Bri = 0;
  std::string Colormode;
  std::optional<int32_t> Ct;
  std::string Effect;
  std::optional<int32_t> Hue;
  bool On = false;
  bool Reachable = false;
  std::optional<int32_t> Sat;
  std::vector<double> Xy;
  StateMembers Readings;
};

struct Light {
  // The coolest and warmest colour temperature the light can make, in mired;
  // absent for lights that do not tell.
  std::optional<int32_t> Ctmin;
  std::optional<int32_t> Ctmax;
  std::string Etag;
  bool Hascolor = false;
  std::string Manufacturername;
  std::string Modelid;
  std::string Name;
  IgnoredObject Pointsymbol;
  LightState State;
  std::string Swversion;
  std::string Type;
  std::string Uniqueid;
};

struct SensorConfig {
  bool On = false;
  // Absent when the member is missing or null.
  std::optional<bool> Reachable;
  std::optional<int32_t> Battery;
  // Every other member ("heatsetpoint", "mode"...), as it came.
  StateMembers Readings;
};

struct SensorState {
  std::string Lastupdated;
  // Every other member ("temperature", "open", "buttonevent"...): what the
  // sensor reads depends on its type.
  StateMembers Readings;
};

struct Sensor {
  SensorConfig Config;
  int32_t Ep = 0;
  std::string Etag;
  std::string Manufacturername;
  std::string Modelid;
  std::string Name;
  SensorState State;
  std::string Swversion;
  std::string Type;
  std::string Uniqueid;
};

struct Swupdate {
  bool Notify = false;
  std::string Text;
  int32_t Updatestate = 0;
  std::string URL;
};

// The gateway's configuration (GET config). Only Websocketport is used; the
// whole record is decoded so a listed member of the wrong type fails the read.
struct Config {
  std::string Apiversion;
  std::string Bridgeid;
  std::string Devicename;
  bool Dhcp = false;
  std::string Fwversion;
  std::string Gateway;
  std::string Ipaddress;
  bool Linkbutton = false;
  std::string Localtime;
  std::string Mac;
  std::string Modelid;
  std::string Name;
  std::string Netmask;
  int32_t Networkopenduration = 0;
  std::string Ntp;
  int32_t Panid = 0;
  bool Portalservices = false;
  std::string Proxyaddress;
  int32_t Proxyport = 0;
  bool Rfconnected = false;
  conbee::Swupdate Swupdate;
  std::string Swversion;
  std::string Timeformat;
  std::string Timezone;
  std::string UTC;
  std::string UUID;
  bool Websocketnotifyall = false;
  int32_t Websocketport = 0;
  IgnoredObject Whitelist;  // holds every API key: never kept
  int32_t Zigbeechannel = 0;
};

// The top-level "config" of a "changed" event: real gateways send battery
// levels and configuration changes (a thermostat's setpoint) this way
// rather than inside an embedded "sensor" record.
struct EventConfig {
  std::optional<int32_t> Battery;
  // Every other member (a thermostat's "heatsetpoint" and "mode"), as it came.
  StateMembers Readings;
};

// One message of the gateway's event stream. Absent members leave their
// field empty; Light and Sensor are filled only by "added" events.
struct ConbeeEvent {
  std::string MsgType;       // "t"
  std::string EventType;     // "e"
  std::string ResourceType;  // "r"
  std::string Id;            // "id"
  StateMembers State;
  EventConfig Config;  // "config"
  conbee::Light Light;
  conbee::Sensor Sensor;
  // Never decoded: set on the marker that the event-loop task delivers each
  // time the stream opens, ahead of the events read on that connection.
  bool StreamOpened = false;
};

// The gateway's refusal of a request: an answer that is its list of error
// objects, [{"error":{"type":1,"address":"/","description":"unauthorized user"}}].
struct GatewayRefusal {
  int32_t Type = 0;
  std::string Description;
};
constexpr int32_t kUnauthorizedUser = 1;

// The first error of a body that is a non-empty list of error objects and
// nothing else; empty for any other body (a partly successful answer too).
std::optional<GatewayRefusal> DecodeGatewayRefusal(std::string_view body);

// What the gateway's answer to a login (POST /api) holds: the first
// element's "success" member and the first "description" of any element's
// "error" member.
struct LoginAnswer {
  size_t Elements = 0;
  bool FirstHasSuccess = false;
  std::string Username;  // the new API key
  std::string ErrorDescription;
};

// The answer must be a JSON list of objects whose "success" members are
// objects of text members; other members are only searched for an "error"
// description. Null stands for an empty list, object or text. Member names
// match exactly.
Status DecodeLoginAnswer(std::string_view body, LoginAnswer& out);

// The JSON text with the value of every member named name (at any depth,
// ASCII letter case ignored) replaced by mask as a JSON string, for a log
// line. Text that is not one whole JSON list or object is replaced by mask
// altogether, since what it hides cannot be told.
std::string MaskMemberValues(std::string_view json, std::string_view name, std::string_view mask);

using LightMap = std::map<std::string, Light>;
using SensorMap = std::map<std::string, Sensor>;

// Decoders of one whole JSON text. The parser is reused by the caller where
// that matters (the event-loop task keeps one); the overloads without one
// make a parser per call.
Status DecodeJson(simdjson::ondemand::parser& parser, std::string_view json, Light& out);
Status DecodeJson(simdjson::ondemand::parser& parser, std::string_view json, Sensor& out);
Status DecodeJson(simdjson::ondemand::parser& parser, std::string_view json, Config& out);
Status DecodeJson(simdjson::ondemand::parser& parser, std::string_view json, LightMap& out);
Status DecodeJson(simdjson::ondemand::parser& parser, std::string_view json, SensorMap& out);
Status DecodeJson(simdjson::ondemand::parser& parser, std::string_view json, ConbeeEvent& out);
// The same from text already followed by SIMDJSON_PADDING spare bytes (a
// stream frame read into a buffer that keeps them), without a padded copy.
Status DecodeJson(simdjson::ondemand::parser& parser, simdjson::padded_string_view json, ConbeeEvent& out);

// One state object, every member kept as it came (the rule of an event's
// "state"), for files that keep states the gateway reported; member is the
// name quoted in errors. Members already in out stay unless repeated.
Status ReadStateMembers(simdjson::ondemand::value& v, std::string_view member, StateMembers& out);
// The same object written back: it reads back to equal values.
void WriteStateMembers(JsonWriter& w, const StateMembers& members);

template <class T>
Status DecodeJson(std::string_view json, T& out) {
  simdjson::ondemand::parser parser;
  return DecodeJson(parser, json, out);
}

}  // namespace tavrel::conbee
