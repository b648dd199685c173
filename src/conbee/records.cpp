// simdjson On-Demand decoders of the gateway records. Only the error-code
// API is used, so nothing here throws.
#include "conbee/records.h"

#include <limits>

#include "utils/text.h"

namespace tavrel::conbee {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using utils::EqualsIgnoreCase;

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
  od::json_type t;
  e = v.type().get(t);
  return !e && t == od::json_type::null;
}

Status readText(od::value v, std::string_view member, std::string& out) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  std::string_view s;
  if (!e) e = v.get_string().get(s);
  if (e) return failAt(member, e);
  out.assign(s);
  return Status::Ok();
}

Status readBool(od::value v, std::string_view member, bool& out) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  if (!e) e = v.get_bool().get(out);
  if (e) return failAt(member, e);
  return Status::Ok();
}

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
template <class F>
Status forEachMember(od::value v, std::string_view member, F&& onMember) {
  error_code e;
  if (isNull(v, e)) return Status::Ok();
  od::object obj;
  if (!e) e = v.get_object().get(obj);
  if (e) return failAt(member, e);
  for (auto result : obj) {
    od::field field;
    std::string_view key;
    od::value fv;
    if ((e = std::move(result).get(field)) || (e = field.unescaped_key().get(key))) return failAt(member, e);
    fv = field.value();
    if (Status s = onMember(key, fv); s.failed()) return s;
  }
  return Status::Ok();
}

Status readIgnoredObject(od::value v, std::string_view member, IgnoredObject&) {
  return forEachMember(v, member, [](std::string_view, od::value&) -> Status { return Status::Ok(); });
}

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
    if (!isNull(item, e) && !e) e = item.get_double().get(d);
    if (e) return failAt(member, e);
    out.push_back(d);
  }
  return Status::Ok();
}

Status readJsonValue(od::value v, std::string_view member, JsonValue& out) {
  od::json_type t;
  error_code e = v.type().get(t);
  std::string_view s;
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

Status readLightState(od::value v, std::string_view member, LightState& out) {
  return forEachMember(v, member, [&out](std::string_view k, od::value& fv) -> Status {
    if (EqualsIgnoreCase(k, "alert")) return readText(fv, "alert", out.Alert);
    if (EqualsIgnoreCase(k, "bri")) return readInt32(fv, "bri", out.Bri);
    if (EqualsIgnoreCase(k, "colormode")) return readText(fv, "colormode", out.Colormode);
    if (EqualsIgnoreCase(k, "ct")) return readInt32(fv, "ct", out.Ct);
    if (EqualsIgnoreCase(k, "effect")) return readText(fv, "effect", out.Effect);
    if (EqualsIgnoreCase(k, "hue")) return readInt32(fv, "hue", out.Hue);
    if (EqualsIgnoreCase(k, "on")) return readBool(fv, "on", out.On);
    if (EqualsIgnoreCase(k, "reachable")) return readBool(fv, "reachable", out.Reachable);
    if (EqualsIgnoreCase(k, "sat")) return readInt32(fv, "sat", out.Sat);
    if (EqualsIgnoreCase(k, "xy")) return readDoubleList(fv, "xy", out.Xy);
    return Status::Ok();
  });
}

Status readLight(od::value v, std::string_view member, Light& out) {
  return forEachMember(v, member, [&out](std::string_view k, od::value& fv) -> Status {
    if (EqualsIgnoreCase(k, "etag")) return readText(fv, "etag", out.Etag);
    if (EqualsIgnoreCase(k, "hascolor")) return readBool(fv, "hascolor", out.Hascolor);
    if (EqualsIgnoreCase(k, "manufacturername")) return readText(fv, "manufacturername", out.Manufacturername);
    if (EqualsIgnoreCase(k, "modelid")) return readText(fv, "modelid", out.Modelid);
    if (EqualsIgnoreCase(k, "name")) return readText(fv, "name", out.Name);
    if (EqualsIgnoreCase(k, "pointsymbol")) return readIgnoredObject(fv, "pointsymbol", out.Pointsymbol);
    if (EqualsIgnoreCase(k, "state")) return readLightState(fv, "state", out.State);
    if (EqualsIgnoreCase(k, "swversion")) return readText(fv, "swversion", out.Swversion);
    if (EqualsIgnoreCase(k, "type")) return readText(fv, "type", out.Type);
    if (EqualsIgnoreCase(k, "uniqueid")) return readText(fv, "uniqueid", out.Uniqueid);
    return Status::Ok();
  });
}

Status readSensorConfig(od::value v, std::string_view member, SensorConfig& out) {
  return forEachMember(v, member, [&out](std::string_view k, od::value& fv) -> Status {
    if (EqualsIgnoreCase(k, "on")) return readBool(fv, "on", out.On);
    if (EqualsIgnoreCase(k, "reachable")) return readOptional(fv, "reachable", out.Reachable, readBool);
    if (EqualsIgnoreCase(k, "battery")) return readOptional(fv, "battery", out.Battery, readInt32);
    return Status::Ok();
  });
}

Status readSensor(od::value v, std::string_view member, Sensor& out) {
  return forEachMember(v, member, [&out](std::string_view k, od::value& fv) -> Status {
    if (EqualsIgnoreCase(k, "config")) return readSensorConfig(fv, "config", out.Config);
    if (EqualsIgnoreCase(k, "ep")) return readInt32(fv, "ep", out.Ep);
    if (EqualsIgnoreCase(k, "etag")) return readText(fv, "etag", out.Etag);
    if (EqualsIgnoreCase(k, "manufacturername")) return readText(fv, "manufacturername", out.Manufacturername);
    if (EqualsIgnoreCase(k, "modelid")) return readText(fv, "modelid", out.Modelid);
    if (EqualsIgnoreCase(k, "name")) return readText(fv, "name", out.Name);
    if (EqualsIgnoreCase(k, "state")) {
      return forEachMember(fv, "state", [&out](std::string_view sk, od::value& sv) -> Status {
        if (EqualsIgnoreCase(sk, "lastupdated")) return readText(sv, "lastupdated", out.State.Lastupdated);
        return readJsonValue(sv, sk, out.State.Readings[std::string(sk)]);
      });
    }
    if (EqualsIgnoreCase(k, "swversion")) return readText(fv, "swversion", out.Swversion);
    if (EqualsIgnoreCase(k, "type")) return readText(fv, "type", out.Type);
    if (EqualsIgnoreCase(k, "uniqueid")) return readText(fv, "uniqueid", out.Uniqueid);
    return Status::Ok();
  });
}

Status readSwupdate(od::value v, std::string_view member, Swupdate& out) {
  return forEachMember(v, member, [&out](std::string_view k, od::value& fv) -> Status {
    if (EqualsIgnoreCase(k, "notify")) return readBool(fv, "notify", out.Notify);
    if (EqualsIgnoreCase(k, "text")) return readText(fv, "text", out.Text);
    if (EqualsIgnoreCase(k, "updatestate")) return readInt32(fv, "updatestate", out.Updatestate);
    if (EqualsIgnoreCase(k, "url")) return readText(fv, "url", out.URL);
    return Status::Ok();
  });
}

Status readConfig(od::value v, std::string_view member, Config& out) {
  return forEachMember(v, member, [&out](std::string_view k, od::value& fv) -> Status {
    if (EqualsIgnoreCase(k, "apiversion")) return readText(fv, "apiversion", out.Apiversion);
    if (EqualsIgnoreCase(k, "bridgeid")) return readText(fv, "bridgeid", out.Bridgeid);
    if (EqualsIgnoreCase(k, "devicename")) return readText(fv, "devicename", out.Devicename);
    if (EqualsIgnoreCase(k, "dhcp")) return readBool(fv, "dhcp", out.Dhcp);
    if (EqualsIgnoreCase(k, "fwversion")) return readText(fv, "fwversion", out.Fwversion);
    if (EqualsIgnoreCase(k, "gateway")) return readText(fv, "gateway", out.Gateway);
    if (EqualsIgnoreCase(k, "ipaddress")) return readText(fv, "ipaddress", out.Ipaddress);
    if (EqualsIgnoreCase(k, "linkbutton")) return readBool(fv, "linkbutton", out.Linkbutton);
    if (EqualsIgnoreCase(k, "localtime")) return readText(fv, "localtime", out.Localtime);
    if (EqualsIgnoreCase(k, "mac")) return readText(fv, "mac", out.Mac);
    if (EqualsIgnoreCase(k, "modelid")) return readText(fv, "modelid", out.Modelid);
    if (EqualsIgnoreCase(k, "name")) return readText(fv, "name", out.Name);
    if (EqualsIgnoreCase(k, "netmask")) return readText(fv, "netmask", out.Netmask);
    if (EqualsIgnoreCase(k, "networkopenduration"))
      return readInt32(fv, "networkopenduration", out.Networkopenduration);
    if (EqualsIgnoreCase(k, "ntp")) return readText(fv, "ntp", out.Ntp);
    if (EqualsIgnoreCase(k, "panid")) return readInt32(fv, "panid", out.Panid);
    if (EqualsIgnoreCase(k, "portalservices")) return readBool(fv, "portalservices", out.Portalservices);
    if (EqualsIgnoreCase(k, "proxyaddress")) return readText(fv, "proxyaddress", out.Proxyaddress);
    if (EqualsIgnoreCase(k, "proxyport")) return readInt32(fv, "proxyport", out.Proxyport);
    if (EqualsIgnoreCase(k, "rfconnected")) return readBool(fv, "rfconnected", out.Rfconnected);
    if (EqualsIgnoreCase(k, "swupdate")) return readSwupdate(fv, "swupdate", out.Swupdate);
    if (EqualsIgnoreCase(k, "swversion")) return readText(fv, "swversion", out.Swversion);
    if (EqualsIgnoreCase(k, "timeformat")) return readText(fv, "timeformat", out.Timeformat);
    if (EqualsIgnoreCase(k, "timezone")) return readText(fv, "timezone", out.Timezone);
    if (EqualsIgnoreCase(k, "utc")) return readText(fv, "UTC", out.UTC);
    if (EqualsIgnoreCase(k, "uuid")) return readText(fv, "uuid", out.UUID);
    if (EqualsIgnoreCase(k, "websocketnotifyall")) return readBool(fv, "websocketnotifyall", out.Websocketnotifyall);
    if (EqualsIgnoreCase(k, "websocketport")) return readInt32(fv, "websocketport", out.Websocketport);
    if (EqualsIgnoreCase(k, "whitelist")) return readIgnoredObject(fv, "whitelist", out.Whitelist);
    if (EqualsIgnoreCase(k, "zigbeechannel")) return readInt32(fv, "zigbeechannel", out.Zigbeechannel);
    return Status::Ok();
  });
}

Status readEvent(od::value v, ConbeeEvent& out) {
  return forEachMember(v, "", [&out](std::string_view k, od::value& fv) -> Status {
    if (EqualsIgnoreCase(k, "t")) return readText(fv, "t", out.MsgType);
    if (EqualsIgnoreCase(k, "e")) return readText(fv, "e", out.EventType);
    if (EqualsIgnoreCase(k, "r")) return readText(fv, "r", out.ResourceType);
    if (EqualsIgnoreCase(k, "id")) return readText(fv, "id", out.Id);
    if (EqualsIgnoreCase(k, "state")) {
      return forEachMember(fv, "state", [&out](std::string_view sk, od::value& sv) -> Status {
        JsonValue value;
        if (Status s = readJsonValue(sv, sk, value); s.failed()) return s;
        out.State[std::string(sk)] = std::move(value);
        return Status::Ok();
      });
    }
    if (EqualsIgnoreCase(k, "config")) {
      return forEachMember(fv, "config", [&out](std::string_view ck, od::value& cv) -> Status {
        if (EqualsIgnoreCase(ck, "battery")) return readOptional(cv, "battery", out.Config.Battery, readInt32);
        return Status::Ok();
      });
    }
    if (EqualsIgnoreCase(k, "light")) return readLight(fv, "light", out.Light);
    if (EqualsIgnoreCase(k, "sensor")) return readSensor(fv, "sensor", out.Sensor);
    return Status::Ok();
  });
}

template <class T, class Read>
Status readMap(od::value v, std::map<std::string, T>& out, Read read) {
  return forEachMember(v, "", [&out, &read](std::string_view k, od::value& fv) -> Status {
    T record{};
    if (Status s = read(fv, k, record); s.failed()) return s;
    out[std::string(k)] = std::move(record);
    return Status::Ok();
  });
}

// Parses one whole document and hands its root value to decode. The root
// must be an object or null; text after the root value fails.
template <class Decode>
Status decodeDocument(od::parser& parser, simdjson::padded_string_view padded, Decode decode) {
  od::document doc;
  if (error_code e = parser.iterate(padded).get(doc)) return failAt("", e);
  od::json_type t;
  if (error_code e = doc.type().get(t)) return failAt("", e);
  if (t == od::json_type::null) {
    bool null = false;
    if (error_code e = doc.is_null().get(null)) return failAt("", e);
  } else {
    if (t != od::json_type::object) return failAt("", simdjson::INCORRECT_TYPE);
    od::value root;
    if (error_code e = doc.get_value().get(root)) return failAt("", e);
    if (Status s = decode(root); s.failed()) return s;
  }
  // Anything left after the root value is trailing content.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return failAt("", simdjson::TRAILING_CONTENT);
  return Status::Ok();
}

template <class Decode>
Status decodeDocument(od::parser& parser, std::string_view json, Decode decode) {
  const simdjson::padded_string padded(json);
  return decodeDocument(parser, simdjson::padded_string_view(padded), decode);
}

}  // namespace

Status DecodeJson(od::parser& parser, std::string_view json, Light& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readLight(v, "", out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, Sensor& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readSensor(v, "", out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, Config& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readConfig(v, "", out); });
}

Status DecodeJson(od::parser& parser, std::string_view json, LightMap& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readMap(v, out, readLight); });
}

Status DecodeJson(od::parser& parser, std::string_view json, SensorMap& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readMap(v, out, readSensor); });
}

Status DecodeJson(od::parser& parser, std::string_view json, ConbeeEvent& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readEvent(v, out); });
}

Status DecodeJson(od::parser& parser, simdjson::padded_string_view json, ConbeeEvent& out) {
  return decodeDocument(parser, json, [&out](od::value v) { return readEvent(v, out); });
}

std::optional<GatewayRefusal> DecodeGatewayRefusal(std::string_view body) {
  const size_t start = body.find_first_not_of(" \t\r\n");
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
    if (element.get_object().get(item) || item["error"].get(error)) return std::nullopt;
    GatewayRefusal refusal;
    const Status read = forEachMember(error, "error", [&refusal](std::string_view k, od::value& v) -> Status {
      if (EqualsIgnoreCase(k, "type")) return readInt32(v, "type", refusal.Type);
      if (EqualsIgnoreCase(k, "description")) return readText(v, "description", refusal.Description);
      return Status::Ok();
    });
    if (read.failed()) return std::nullopt;
    if (!first) first = std::move(refusal);
  }
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return first;
}

}  // namespace tavrel::conbee
