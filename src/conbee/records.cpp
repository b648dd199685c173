// simdjson On-Demand decoders of the gateway records, each record read
// through its member table. Only the error-code API is used, so nothing here
// throws.
#include "conbee/records.h"

#include <concepts>
#include <limits>
#include <vector>

#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace tavrel::conbee {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using utils::EqualsIgnoreCase;

// Builds the message every decoder here returns, for example json: cannot decode member "bri":
// followed by simdjson's text for the error code. An empty member name is used for the root value
// and reads as "the document".
Status failAt(std::string_view member, error_code e) {
  std::string text = "json: cannot decode ";
  if (member.empty()) {
    text += "the document";
  } else {
    text += "member \"";
    text += member;
    text += "\"";
  }
  text += ": ";
  text += simdjson::error_message(e);
  return Error(std::move(text));
}

// True (and nothing consumed) when the value is JSON null.
bool isNull(od::value& v, error_code& e) {
  // A failed type() leaves the error in e and returns false, so callers go on to read only when e
  // is clear and otherwise report e.
  od::json_type t;
  e = v.type().get(t);
  return !e && t == od::json_type::null;
}

// A JSON null leaves out exactly as it was, so a field keeps its default or earlier value. Any
// other non-string value fails with the member's name.
Status readText(od::value v, std::string_view member, std::string& out) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  std::string_view s;
  if (!e) e = v.get_string().get(s);
  if (e) return failAt(member, e);
  out.assign(s);
  return Status::Ok();
}

// Null keeps out unchanged, as in readText; a number or a string where a boolean is expected
// fails.
Status readBool(od::value v, std::string_view member, bool& out) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  if (!e) e = v.get_bool().get(out);
  if (e) return failAt(member, e);
  return Status::Ok();
}

// Read as a 64-bit integer first so the range can be checked before narrowing. For example
// 3000000000 is above 2147483647 and fails as NUMBER_OUT_OF_RANGE, while -5 passes. A value that
// get_int64 rejects fails without touching out.
Status readInt32(od::value v, std::string_view member, int32_t& out) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  int64_t n = 0;
  if (!e) e = v.get_int64().get(n);
  if (!e && (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())) {
    e = simdjson::NUMBER_OUT_OF_RANGE;
  }
  if (e) return failAt(member, e);
  out = static_cast<int32_t>(n);
  return Status::Ok();
}

// Optional members: absent when missing or null.
template <class T, class Read>
Status readOptional(od::value v, std::string_view member, std::optional<T>& out, Read read) {
  // Null empties the optional, which differs from the plain readers where null leaves the field
  // alone. Otherwise the value goes into a value-initialized T and is copied into out only when
  // read succeeds, so a failed read leaves out as it was.
  error_code e;
  if (isNull(v, e)) {
    out.reset();
    return Status::Ok();
  }
  if (e) return failAt(member, e);
  T x{};
  if (Status s = read(v, member, x); s.failed()) return s;
  out = x;
  return Status::Ok();
}

// Calls onMember(key, value) for each member of an object value; a null
// value is an object without members.
template <class OnMember>
Status forEachMember(od::value& v, std::string_view member, OnMember&& onMember) {
  // Null means no callbacks at all. Every fault reported by json::ForEachMember is mapped to
  // failAt with this member's name, whatever kind of fault it is.
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  if (e) return failAt(member, e);
  return json::ForEachMember(v, onMember,
                             [member](json::MemberFault, error_code fault) { return failAt(member, fault); });
}

// Null keeps the earlier list. Otherwise the list is cleared first, so a failure part way leaves
// only the elements read before it.
Status readDoubleList(od::value v, std::string_view member, std::vector<double>& out) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  od::array arr;
  if (!e) e = v.get_array().get(arr);
  if (e) return failAt(member, e);
  out.clear();
  for (auto result : arr) {
    od::value item;
    if ((e = result.get(item))) return failAt(member, e);
    double d = 0;
    // A null element is stored as 0 so positions are kept: [1, null, 2.5] becomes {1, 0, 2.5}. A
    // failed type check skips the read and is returned by the next line.
    if (!isNull(item, e) && !e) e = item.get_double().get(d);
    if (e) return failAt(member, e);
    out.push_back(d);
  }
  return Status::Ok();
}

// Scalars are stored by value and numbers always as double. Arrays and objects are kept as their
// raw JSON text, so they can be written back unchanged.
Status readJsonValue(od::value v, std::string_view member, JsonValue& out) {
  od::json_type t;
  error_code e = v.type().get(t);
  std::string_view s;
  // When type() fails, the null case is taken only to reach the failAt below; kind stays untouched
  // because e is set.
  switch (e ? od::json_type::null : t) {
    case od::json_type::null:
      if (!e) out.kind = JsonValue::Kind::Null;
      break;
    case od::json_type::boolean:
      out.kind = JsonValue::Kind::Bool;
      e = v.get_bool().get(out.boolean);
      break;
    case od::json_type::number:
      out.kind = JsonValue::Kind::Number;
      e = v.get_double().get(out.number);
      break;
    case od::json_type::string:
      out.kind = JsonValue::Kind::String;
      if (!(e = v.get_string().get(s))) out.text.assign(s);
      break;
    case od::json_type::array: {
      out.kind = JsonValue::Kind::Array;
      od::array arr;
      if (!(e = v.get_array().get(arr)) && !(e = arr.raw_json().get(s))) out.text.assign(s);
      break;
    }
    case od::json_type::object: {
      out.kind = JsonValue::Kind::Object;
      od::object obj;
      if (!(e = v.get_object().get(obj)) && !(e = obj.raw_json().get(s))) out.text.assign(s);
      break;
    }
  }
  if (e) return failAt(member, e);
  return Status::Ok();
}

// How each kind of field is read; records go through their member tables.
struct Codec {
  // Overload resolution on the field's C++ type chooses the reader, and this is what the member
  // tables rely on.
  static Status Read(od::value& v, std::string_view n, std::string& out) { return readText(v, n, out); }
  static Status Read(od::value& v, std::string_view n, bool& out) { return readBool(v, n, out); }
  static Status Read(od::value& v, std::string_view n, int32_t& out) { return readInt32(v, n, out); }
  static Status Read(od::value& v, std::string_view n, std::optional<bool>& out) {
    return readOptional(v, n, out, readBool);
  }
  static Status Read(od::value& v, std::string_view n, std::optional<int32_t>& out) {
    return readOptional(v, n, out, readInt32);
  }
  static Status Read(od::value& v, std::string_view n, std::vector<double>& out) { return readDoubleList(v, n, out); }
  // Only its JSON type is checked.
  static Status Read(od::value& v, std::string_view n, IgnoredObject&) {
    // The callback accepts every member, so a value of the wrong JSON type fails here while the
    // members' contents are ignored.
    return forEachMember(v, n, [](std::string_view, od::value&) { return Status::Ok(); });
  }
  // An event's state: every member kept as it came.
  static Status Read(od::value& v, std::string_view n, StateMembers& out) { return ReadStateMembers(v, n, out); }
  // A sensor's state: "lastupdated" and the readings.
  static Status Read(od::value& v, std::string_view n, SensorState& out) {
    // Any spelling of "lastupdated" goes to the text field. Every other key is stored under its
    // own spelling, so a later duplicate key writes into the same entry.
    return forEachMember(v, n, [&out](std::string_view k, od::value& sv) -> Status {
      if (EqualsIgnoreCase(k, "lastupdated")) return readText(sv, "lastupdated", out.Lastupdated);
      return readJsonValue(sv, k, out.Readings[std::string(k)]);
    });
  }
  // Records, through their member tables.
  template <class R>
  static Status Read(od::value& v, std::string_view n, R& out);
};

// Binds a member pointer and its listed name to Codec, so each table entry reads its field through
// the overload chosen for that field's type.
template <auto Ptr>
constexpr auto field(std::string_view name) {
  return json::ReadOnlyField<Codec, Ptr>(name);
}

// The member table of each record. Names match without regard to letter
// case; the name listed is the one quoted in errors.
template <class R>
struct Table;

template <>
struct Table<LightState> {
  // Light state fields; "xy" goes through readDoubleList and the optional fields go through
  // readOptional.
  static constexpr json::Member<LightState> members[] = {
      field<&LightState::Alert>("alert"),
      field<&LightState::Bri>("bri"),
      field<&LightState::Colormode>("colormode"),
      field<&LightState::Ct>("ct"),
      field<&LightState::Effect>("effect"),
      field<&LightState::Hue>("hue"),
      field<&LightState::On>("on"),
      field<&LightState::Reachable>("reachable"),
      field<&LightState::Sat>("sat"),
      field<&LightState::Xy>("xy"),
  };
};

template <>
struct Table<Light> {
  // "state" nests the LightState table, so an error inside it names "state" when it is reported at
  // this level.
  static constexpr json::Member<Light> members[] = {
      field<&Light::Ctmin>("ctmin"),
      field<&Light::Ctmax>("ctmax"),
      field<&Light::Etag>("etag"),
      field<&Light::Hascolor>("hascolor"),
      field<&Light::Manufacturername>("manufacturername"),
      field<&Light::Modelid>("modelid"),
      field<&Light::Name>("name"),
      field<&Light::Pointsymbol>("pointsymbol"),
      field<&Light::State>("state"),
      field<&Light::Swversion>("swversion"),
      field<&Light::Type>("type"),
      field<&Light::Uniqueid>("uniqueid"),
  };
};

template <>
struct Table<SensorConfig> {
  // Three members, so any other member of a sensor's "config" is handled by json::ReadMembers.
  static constexpr json::Member<SensorConfig> members[] = {
      field<&SensorConfig::On>("on"),
      field<&SensorConfig::Reachable>("reachable"),
      field<&SensorConfig::Battery>("battery"),
  };
};

template <>
struct Table<Sensor> {
  // "state" is a SensorState, which keeps every reading besides "lastupdated".
  static constexpr json::Member<Sensor> members[] = {
      field<&Sensor::Config>("config"),   field<&Sensor::Ep>("ep"),
      field<&Sensor::Etag>("etag"),       field<&Sensor::Manufacturername>("manufacturername"),
      field<&Sensor::Modelid>("modelid"), field<&Sensor::Name>("name"),
      field<&Sensor::State>("state"),     field<&Sensor::Swversion>("swversion"),
      field<&Sensor::Type>("type"),       field<&Sensor::Uniqueid>("uniqueid"),
  };
};

template <>
struct Table<Swupdate> {
  static constexpr json::Member<Swupdate> members[] = {
      field<&Swupdate::Notify>("notify"),
      field<&Swupdate::Text>("text"),
      field<&Swupdate::Updatestate>("updatestate"),
      field<&Swupdate::URL>("url"),
  };
};

template <>
struct Table<Config> {
  // Letter case never matters when matching, so "UTC" is listed in capitals only for how it
  // appears in errors.
  static constexpr json::Member<Config> members[] = {
      field<&Config::Apiversion>("apiversion"),
      field<&Config::Bridgeid>("bridgeid"),
      field<&Config::Devicename>("devicename"),
      field<&Config::Dhcp>("dhcp"),
      field<&Config::Fwversion>("fwversion"),
      field<&Config::Gateway>("gateway"),
      field<&Config::Ipaddress>("ipaddress"),
      field<&Config::Linkbutton>("linkbutton"),
      field<&Config::Localtime>("localtime"),
      field<&Config::Mac>("mac"),
      field<&Config::Modelid>("modelid"),
      field<&Config::Name>("name"),
      field<&Config::Netmask>("netmask"),
      field<&Config::Networkopenduration>("networkopenduration"),
      field<&Config::Ntp>("ntp"),
      field<&Config::Panid>("panid"),
      field<&Config::Portalservices>("portalservices"),
      field<&Config::Proxyaddress>("proxyaddress"),
      field<&Config::Proxyport>("proxyport"),
      field<&Config::Rfconnected>("rfconnected"),
      field<&Config::Swupdate>("swupdate"),
      field<&Config::Swversion>("swversion"),
      field<&Config::Timeformat>("timeformat"),
      field<&Config::Timezone>("timezone"),
      field<&Config::UTC>("UTC"),
      field<&Config::UUID>("uuid"),
      field<&Config::Websocketnotifyall>("websocketnotifyall"),
      field<&Config::Websocketport>("websocketport"),
      field<&Config::Whitelist>("whitelist"),
      field<&Config::Zigbeechannel>("zigbeechannel"),
  };
};

template <>
struct Table<EventConfig> {
  static constexpr json::Member<EventConfig> members[] = {
      field<&EventConfig::Battery>("battery"),
  };
};

template <>
struct Table<ConbeeEvent> {
  // Event frames use one-letter keys for their type, event kind and resource kind.
  static constexpr json::Member<ConbeeEvent> members[] = {
      field<&ConbeeEvent::MsgType>("t"),      field<&ConbeeEvent::EventType>("e"),
      field<&ConbeeEvent::ResourceType>("r"), field<&ConbeeEvent::Id>("id"),
      field<&ConbeeEvent::State>("state"),    field<&ConbeeEvent::Config>("config"),
      field<&ConbeeEvent::Light>("light"),    field<&ConbeeEvent::Sensor>("sensor"),
  };
};

template <>
struct Table<GatewayRefusal> {
  // Decoded from the object under "error" in a refusal list; see DecodeGatewayRefusal.
  static constexpr json::Member<GatewayRefusal> members[] = {
      field<&GatewayRefusal::Type>("type"),
      field<&GatewayRefusal::Description>("description"),
  };
};

// A record that keeps the members its table does not list, as they came.
template <class R>
concept KeepsOtherMembers = requires(R r) {
  { r.Readings } -> std::same_as<StateMembers&>;
};

// Null leaves the whole record unchanged. A value that is neither null nor readable fails with
// this member's name.
template <class R>
Status Codec::Read(od::value& v, std::string_view n, R& out) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  if (e) return failAt(n, e);
  const auto onFault = [n](json::MemberFault, error_code fault) { return failAt(n, fault); };
  // Records that have a Readings map keep the members their table does not list, so an unknown key
  // such as "buttonevent" still comes through.
  if constexpr (KeepsOtherMembers<R>) {
    return json::ForEachMember(
        v,
        [&out](std::string_view key, od::value& value) -> Status {
          // A listed member is read under its table name, so its errors quote the listed spelling
          // and not the one that came.
          if (const auto* m = json::FindMember(Table<R>::members, key, EqualsIgnoreCase)) {
            return m->read(value, m->name, out);
          }
          return readJsonValue(value, key, out.Readings[std::string(key)]);
        },
        onFault);
  } else {
    // Records without Readings leave the handling of unlisted members to json::ReadMembers.
    return json::ReadMembers(v, out, Table<R>::members, EqualsIgnoreCase, onFault);
  }
}

// Each member of the object becomes one record keyed by the member's name, and that name is used
// in the record's errors. The map is not cleared first, a duplicate key replaces the earlier
// record, and null adds nothing.
template <class T>
Status readMap(od::value& v, std::map<std::string, T>& out) {
  return forEachMember(v, "", [&out](std::string_view k, od::value& fv) -> Status {
    // Each record starts fresh, so fields missing from the JSON keep their defaults rather than
    // the values of the previous record.
    T record{};
    if (Status s = Codec::Read(fv, k, record); s.failed()) return s;
    out[std::string(k)] = std::move(record);
    return Status::Ok();
  });
}

// Parses one whole document and hands its root value to decode. The root
// must be an object or null; text after the root value fails.
template <class Decode>
Status decodeDocument(od::parser& parser, simdjson::padded_string_view padded, Decode decode) {
  // A null root is accepted and leaves out untouched. Any other type of root except an object
  // fails as INCORRECT_TYPE before anything is decoded.
  od::document doc;
  if (error_code e = parser.iterate(padded).get(doc)) return failAt("", e);
  od::json_type t;
  if (error_code e = doc.type().get(t)) return failAt("", e);
  if (t == od::json_type::null) {
    bool null = false;
    // is_null consumes the null, so the trailing-content check below starts after it.
    if (error_code e = doc.is_null().get(null)) return failAt("", e);
  } else {
    if (t != od::json_type::object) return failAt("", simdjson::INCORRECT_TYPE);
    od::value root;
    if (error_code e = doc.get_value().get(root)) return failAt("", e);
    if (Status s = decode(root); s.failed()) return s;
  }
  // Anything left after the root value is trailing content.
  const char* rest = nullptr;
  // current_location succeeds only while text remains after the root, so success here means
  // trailing content. At the end it reports OUT_OF_BOUNDS, the case MaskMemberValues tests for.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return failAt("", simdjson::TRAILING_CONTENT);
  return Status::Ok();
}

template <class Decode>
Status decodeDocument(od::parser& parser, std::string_view json, Decode decode) {
  // Copies into simdjson's padded buffer; callers that already own a buffer with padding use the
  // padded_string_view overload instead.
  const simdjson::padded_string padded(json);
  return decodeDocument(parser, simdjson::padded_string_view(padded), decode);
}

// Same wording as failAt but built with Fail; the login decoders name parts of the answer such as
// "a list element" rather than members.
Status loginFail(std::string_view what, error_code e) {
  return Fail(std::string("json: cannot decode ") + std::string(what) + ": " + simdjson::error_message(e));
}

// One member of a login answer's element: "success" must be an object of
// text members (or null); any other member's "error" is searched for a
// description.
Status readLoginMember(std::string_view name, od::value& inner, bool first, LoginAnswer& answer) {
  // FirstHasSuccess is set even when "success" is null. Username is taken only from the first
  // element, and an error description only while none has been found, so the first one wins.
  const std::string memberName(name);
  od::json_type type;
  if (error_code e = inner.type().get(type)) return loginFail(memberName, e);
  const bool success = memberName == "success";
  if (first && success) answer.FirstHasSuccess = true;
  // A null member carries nothing to read; anything else is walked as an object, and a non-object
  // fails through the fault callback.
  if (type == od::json_type::null) return Status::Ok();
  return json::ForEachMember(
      inner,
      [&](std::string_view innerName, od::value& v) -> Status {
        if (success) {
          // Text members only, as the key's format demands.
          od::json_type t;
          if (error_code e = v.type().get(t)) return loginFail(memberName, e);
          if (t == od::json_type::null) return Status::Ok();
          std::string_view text;
          // A non-string value under "success" fails with a dotted name, for example
          // success.username.
          if (error_code e = v.get_string().get(text)) return loginFail(memberName + "." + std::string(innerName), e);
          if (first && innerName == "username") answer.Username.assign(text);
        } else if (memberName == "error" && innerName == "description" && answer.ErrorDescription.empty()) {
          std::string_view text;
          // A description that is not a string is skipped without an error.
          if (v.get_string().get(text) == simdjson::SUCCESS) answer.ErrorDescription.assign(text);
        }
        return Status::Ok();
      },
      [&](json::MemberFault, error_code e) { return loginFail(memberName, e); });
}

// Where a masked value stands in the text: offset and length.
struct Span {
  // Byte offset from the start of the padded copy, which has the same offsets as the input text.
  size_t at = 0;
  // Length of the value's text, without the whitespace that follows it.
  size_t size = 0;
};

// Deeper than any gateway answer, shallow enough for a thread's stack.
constexpr int kMaxMaskDepth = 256;

// The four characters JSON treats as whitespace.
bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text of one value, without the white space that follows it.
error_code rawValue(od::value& v, std::string_view& raw) {
  // Objects and arrays give their whole raw text. A scalar's raw token can carry trailing
  // whitespace, which is trimmed: "abc" followed by two spaces before a comma becomes just "abc"
  // with its quotes, so the mask replaces the value only.
  od::json_type t;
  if (error_code e = v.type().get(t)) return e;
  error_code e = simdjson::SUCCESS;
  if (t == od::json_type::object) {
    od::object obj;
    if (!(e = v.get_object().get(obj))) e = obj.raw_json().get(raw);
  } else if (t == od::json_type::array) {
    od::array arr;
    if (!(e = v.get_array().get(arr))) e = arr.raw_json().get(raw);
  } else {
    raw = v.raw_json_token();
  }
  while (!e && !raw.empty() && isJsonSpace(raw.back())) raw.remove_suffix(1);
  return e;
}

// Carries no detail; MaskMemberValues turns any failure into the bare mask.
Status unreadable() {
  return Fail("unreadable JSON");
}

// Collects the spans of the values of the members named name inside v;
// fails where v is not readable JSON.
Status collectMemberValues(od::value& v, std::string_view name, const char* base, std::vector<Span>& spans, int depth) {
  // The depth limit bounds the recursion on deeply nested input. Scalars need no search and are
  // simply passed over.
  od::json_type t;
  if (depth > kMaxMaskDepth || v.type().get(t)) return unreadable();
  if (t == od::json_type::array) {
    od::array arr;
    if (v.get_array().get(arr)) return unreadable();
    for (auto result : arr) {
      od::value item;
      if (result.get(item)) return unreadable();
      if (Status s = collectMemberValues(item, name, base, spans, depth + 1); s.failed()) return s;
    }
    return Status::Ok();
  }
  if (t != od::json_type::object) return Status::Ok();
  return json::ForEachMember(
      v,
      [&](std::string_view key, od::value& fv) -> Status {
        // A matching member's value is not searched further: the whole value, even an object,
        // becomes one span. Traversal is in document order, so spans come out in increasing,
        // non-overlapping order.
        if (!EqualsIgnoreCase(key, name)) return collectMemberValues(fv, name, base, spans, depth + 1);
        std::string_view raw;
        if (rawValue(fv, raw)) return unreadable();
        // Offsets are taken from the padded copy's base, which lines up with the caller's text
        // byte for byte.
        spans.push_back({static_cast<size_t>(raw.data() - base), raw.size()});
        return Status::Ok();
      },
      [](json::MemberFault, error_code) { return unreadable(); });
}

}  // namespace

// Only an Array value can give a list. A null or any other non-number element makes the whole
// result empty instead of a partial list.
std::optional<std::vector<double>> NumberList(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Array) return std::nullopt;
  od::parser parser;
  const simdjson::padded_string padded(value.text);
  od::document doc;
  od::array list;
  if (parser.iterate(padded).get(doc) || doc.get_array().get(list)) return std::nullopt;
  std::vector<double> out;
  for (auto item : list) {
    double n = 0;
    if (item.get_double().get(n)) return std::nullopt;
    out.push_back(n);
  }
  return out;
}

// A comma goes before every element after the first, detected because the text is longer than "[".
// A number AppendJsonDouble does not accept is written as null.
JsonValue NumberListValue(const std::vector<double>& numbers) {
  JsonValue v;
  v.kind = JsonValue::Kind::Array;
  v.text = "[";
  for (const double n : numbers) {
    // An empty list yields "[]".
    if (v.text.size() > 1) v.text += ',';
    if (!AppendJsonDouble(v.text, n)) v.text += "null";
  }
  v.text += ']';
  return v;
}

Status DecodeJson(od::parser& parser, std::string_view json, Light& out) {
  // The empty member name makes faults at the root read as "the document".
  return decodeDocument(parser, json, [&out](od::value v) { return Codec::Read(v, "", out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, Sensor& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return Codec::Read(v, "", out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, Config& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return Codec::Read(v, "", out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, LightMap& out) {
  // The root object's members are the map's keys; see readMap.
  return decodeDocument(parser, json, [&out](od::value v) { return readMap(v, out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, SensorMap& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readMap(v, out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, ConbeeEvent& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return Codec::Read(v, "", out); });
}

Status DecodeJson(od::parser& parser, simdjson::padded_string_view json, ConbeeEvent& out) {
  // No copy: the caller's buffer must already hold simdjson's padding beyond its size.
  return decodeDocument(parser, json, [&out](od::value v) { return Codec::Read(v, "", out); });
}

std::optional<GatewayRefusal> DecodeGatewayRefusal(std::string_view body) {
  const size_t start = body.find_first_not_of(" \t\r\n");
  // Only a body whose first non-whitespace character is '[' is tried, so an object body never
  // counts as a refusal.
  if (start == std::string_view::npos || body[start] != '[') return std::nullopt;
  od::parser parser;
  const simdjson::padded_string padded(body);
  od::document doc;
  od::array list;
  if (parser.iterate(padded).get(doc) || doc.get_array().get(list)) return std::nullopt;
  std::optional<GatewayRefusal> first;
  for (auto element : list) {
    od::object item;
    od::value error;
    // Every element must be an object with an "error" member that decodes. One element that does
    // not fails the whole body, not just that element.
    if (element.get_object().get(item) || item["error"].get(error)) return std::nullopt;
    GatewayRefusal refusal;
    if (Codec::Read(error, "error", refusal).failed()) return std::nullopt;
    // Only the first refusal is kept. An empty list never sets it and gives no result.
    if (!first) first = std::move(refusal);
  }
  const char* rest = nullptr;
  // Text after the list also means no refusal.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return first;
}

// A null answer returns success with answer unchanged.
Status DecodeLoginAnswer(std::string_view body, LoginAnswer& answer) {
  od::parser parser;
  const simdjson::padded_string padded(body);
  od::document doc;
  error_code e = parser.iterate(padded).get(doc);
  od::json_type type;
  if (!e) e = doc.type().get(type);
  if (e) return loginFail("the login answer", e);
  if (type == od::json_type::null) return Status::Ok();
  od::array list;
  if ((e = doc.get_array().get(list))) return loginFail("the login answer", e);
  for (auto elementResult : list) {
    od::value element;
    if ((e = elementResult.get(element)) || (e = element.type().get(type))) return loginFail("a list element", e);
    // Every element is counted, null ones included. It counts as first only when Elements was 0 on
    // entry, so a reused answer keeps counting from where it stopped.
    const bool first = answer.Elements++ == 0;
    if (type == od::json_type::null) continue;
    const Status read = json::ForEachMember(
        element, [&](std::string_view name, od::value& inner) { return readLoginMember(name, inner, first, answer); },
        [](json::MemberFault fault, error_code fe) {
          return loginFail(fault == json::MemberFault::NotAnObject ? "a list element" : "a member", fe);
        });
    if (read.failed()) return read;
  }
  const char* rest = nullptr;
  // Trailing text fails only after all elements were read, so answer may already be filled in.
  if (doc.current_location().get(rest) == simdjson::SUCCESS)
    return loginFail("the login answer", simdjson::TRAILING_CONTENT);
  return Status::Ok();
}

// Any failure (unparsable text, a root that is neither object nor array, text after the root)
// returns only the mask, so no part of the input comes back. For example {"key":1,"a":{"Key":"x"}}
// with name key and mask *** gives {"key":"***","a":{"Key":"***"}}.
std::string MaskMemberValues(std::string_view json, std::string_view name, std::string_view mask) {
  const simdjson::padded_string padded(json);
  od::parser parser;
  od::document doc;
  od::json_type t;
  od::value root;
  std::vector<Span> spans;
  const char* rest = nullptr;
  if (parser.iterate(padded).get(doc) || doc.type().get(t) ||
      (t != od::json_type::object && t != od::json_type::array) || doc.get_value().get(root) ||
      collectMemberValues(root, name, padded.data(), spans, 1).failed() ||
      doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    return std::string(mask);
  }
  std::string out;
  out.reserve(json.size());
  size_t done = 0;
  for (const Span& s : spans) {
    // Copies the text between spans; this relies on the spans being in increasing order.
    out.append(json.substr(done, s.at - done));
    // Every masked value becomes a JSON string whatever its type, so the output stays valid JSON.
    out.push_back('"');
    out.append(mask);
    out.push_back('"');
    done = s.at + s.size;
  }
  out.append(json.substr(done));
  return out;
}

// Every member is kept under its key as it came; null adds nothing and the map is not cleared
// first.
Status ReadStateMembers(od::value& v, std::string_view member, StateMembers& out) {
  return forEachMember(v, member, [&out](std::string_view k, od::value& sv) -> Status {
    JsonValue value;
    if (Status s = readJsonValue(sv, k, value); s.failed()) return s;
    out[std::string(k)] = std::move(value);
    return Status::Ok();
  });
}

// Arrays and objects are written back as the raw text captured when they were read. Numbers go out
// through Double, because they were stored as double.
void WriteStateMembers(JsonWriter& w, const StateMembers& members) {
  w.BeginObject();
  for (const auto& [name, value] : members) {
    w.Key(name);
    switch (value.kind) {
      case JsonValue::Kind::Null:
        w.Null();
        break;
      case JsonValue::Kind::Bool:
        w.Bool(value.boolean);
        break;
      case JsonValue::Kind::Number:
        w.Double(value.number);
        break;
      case JsonValue::Kind::String:
        w.String(value.text);
        break;
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object:
        w.Raw(value.text);
        break;
    }
  }
  w.EndObject();
}

}  // namespace tavrel::conbee
