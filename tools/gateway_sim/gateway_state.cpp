// The simulated gateway's REST API. Answers follow the real gateway: error
// lists of {"error":{type,address,description}}, success lists for PUT and
// DELETE, keys kept in the configuration's whitelist, JSON members in sorted
// order, a stream event only when something really changed.
#include "gateway_state.h"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>

namespace tavrel::sim {
namespace {

using nlohmann::json;

// Output is compact (indent -1) and keeps non-ASCII as is. Invalid UTF-8 in a stored string is
// replaced rather than thrown on, so a malformed record fed by a test still serializes. Members
// come out in key order because the default json object keeps them sorted.
std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds one entry of an error list. Fail wraps a single entry into a list, while the PUT handlers
// collect several, one per rejected key, next to their success entries.
json ErrorItem(int type, const std::string& address, const std::string& description) {
  return json{{"error", {{"type", type}, {"address", address}, {"description", description}}}};
}

// The events member is left empty: an error never produces a stream event.
ApiResponse Fail(unsigned status, int type, const std::string& address, const std::string& description) {
  return {status, Dump(json::array({ErrorItem(type, address, description)})), {}};
}

// A path outside the routed tree, or an id missing from its collection, ends here with 404 and the
// address echoed in both fields.
ApiResponse NotAvailable(const std::string& address) {
  return Fail(404, 3, address, "resource, " + address + ", not available");
}

ApiResponse MethodNotAvailable(std::string_view method, const std::string& address) {
  return Fail(405, 4, address, "method, " + std::string(method) + ", not available for resource, " + address);
}

// Whole seconds as "YYYY-MM-DDTHH:MM:SS" in UTC or local time, with an optional three-digit
// millisecond part and no zone suffix either way.
std::string TimeText(bool utc, bool millis) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&ts.tv_sec, &tm);
  } else {
    ::localtime_r(&ts.tv_sec, &tm);
  }
  std::array<char, 40> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf.data(), n);
  if (millis) {
    const long ms = ts.tv_nsec / 1000000;
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
  }
  return out;
}

// Accepts integer JSON values only. A float such as 5.0 and any non-number give nullopt, and an
// unsigned value above INT64_MAX is refused instead of wrapping negative.
std::optional<long long> AsInt(const json& v) {
  // Checked before is_number_integer, which is also true for unsigned values; the parser stores
  // non-negative numbers as unsigned.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  return std::nullopt;
}

// Whether v may replace current: same JSON type, where a float member takes
// any number and an integer member only integers.
bool SameKind(const json& current, const json& v) {
  if (current.is_number_float()) return v.is_number();
  // Without this branch the type() test would refuse a request -1 (signed) against a stored 5
  // (unsigned), since the two value types differ even though both are integers.
  if (current.is_number_integer()) return v.is_number_integer();
  return current.type() == v.type();
}

// The value a light state member takes from a request, or nullopt when the
// value is of the wrong type or out of range for that member. light is the
// whole record: its "ctmin"/"ctmax" bound "ct" where it has them.
std::optional<json> LightStateValue(const std::string& key, const json& v, const json& current, const json& light) {
  // Goes through AsInt, so a float like 100.0 is refused even inside the range, and an accepted
  // value is stored as a plain integer.
  auto inRange = [&v](long long lo, long long hi) -> std::optional<json> {
    auto n = AsInt(v);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return json(*n);
  };
  if (key == "on") return v.is_boolean() ? std::optional<json>(v) : std::nullopt;
  if (key == "bri") {
    auto n = inRange(0, 255);
    if (n && *n == 255) return json(254);  // the gateway stores 255 as 254
    return n;
  }
  if (key == "ct") {
    // value() with a null default means a light lacking either bound, or with a non-integer bound,
    // falls back to 153-500.
    const auto ctmin = AsInt(light.value("ctmin", json()));
    const auto ctmax = AsInt(light.value("ctmax", json()));
    return ctmin && ctmax ? inRange(*ctmin, *ctmax) : inRange(153, 500);
  }
  if (key == "hue") return inRange(0, 65535);
  if (key == "sat") return inRange(0, 255);
  if (key == "xy") {
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    for (const auto& c : v) {
      if (!c.is_number() || c.get<double>() < 0.0 || c.get<double>() > 1.0) return std::nullopt;
    }
    // Rebuilt as doubles, so an integer coordinate such as 1 is stored as 1.0.
    return json::array({v[0].get<double>(), v[1].get<double>()});
  }
  if (key == "alert") {
    // Comparing a json to a string literal is false for any non-string, so a number or boolean
    // value is refused here.
    if (v == "none" || v == "select" || v == "lselect") return v;
    return std::nullopt;
  }
  if (key == "effect") {
    if (v == "none" || v == "colorloop") return v;
    return std::nullopt;
  }
  // Members with no rule of their own take any value of the stored JSON type.
  return SameKind(current, v) ? std::optional<json>(v) : std::nullopt;
}

// The fields common to every stream event. uniqueid is copied only when the record is an object
// holding it as a string, so a malformed record still yields an event, just without it.
json EventBase(const char* e, const std::string& r, const std::string& id, const json& record) {
  json ev{{"t", "event"}, {"e", e}, {"r", r}, {"id", id}};
  if (record.is_object() && record.contains("uniqueid") && record["uniqueid"].is_string()) {
    ev["uniqueid"] = record["uniqueid"];
  }
  return ev;
}

// Sets obj[key] to value; records the member in changed when its value
// differs from what was stored (or it was missing).
void SetMember(json& obj, json& changed, const std::string& key, const json& value) {
  // A repeated request for the stored value leaves changed empty, so no event is pushed. E.g. bri
  // 255 on a light already at 254 changes nothing.
  if (!obj.contains(key) || obj[key] != value) {
    obj[key] = value;
    changed[key] = value;
  }
}

// The "changed" event the gateway pushes for members of one part of a device
// ("state" or "config", at the top level of the event); nothing when no
// member changed.
void PushChanged(std::vector<std::string>& events, const std::string& r, const std::string& id, const json& record,
                 const char* part, const json& changed) {
  // Produces at most one event per call, holding all changed members of that part together.
  if (changed.empty()) return;
  json ev = EventBase("changed", r, id, record);
  ev[part] = changed;
  events.push_back(Dump(ev));
}

// UTC and localtime hold the time of construction; configView refreshes them on read unless the
// device document fixed either one. The whitelist starts empty, so every key must come from a
// login or a config override.
json DefaultConfig(int websocketPort) {
  return json{
      {"UTC", TimeText(true, false)},
      {"apiversion", "1.16.0"},
      {"bridgeid", "00212EFFFF0A1B2C"},
      {"datastoreversion", "93"},
      {"devicename", "ConBee II"},
      {"dhcp", true},
      {"fwversion", "0x26780700"},
      {"gateway", "192.168.1.1"},
      {"ipaddress", "127.0.0.1"},
      {"linkbutton", false},
      {"localtime", TimeText(false, false)},
      {"mac", "00:21:2e:0a:1b:2c"},
      {"modelid", "deCONZ"},
      {"name", "Phoscon-GW"},
      {"netmask", "255.255.255.0"},
      {"networkopenduration", 60},
      {"ntp", "synced"},
      {"panid", 53524},
      {"permitjoin", 0},
      {"portalservices", false},
      {"proxyaddress", "none"},
      {"proxyport", 0},
      {"rfconnected", true},
      {"swupdate", {{"notify", false}, {"text", ""}, {"updatestate", 0}, {"url", ""}}},
      {"swversion", "2.25.3"},
      {"timeformat", "24h"},
      {"timezone", "Europe/Berlin"},
      {"uuid", "1c0f6a4e-8a43-4b6e-9d2b-5f3c7e9a0b1d"},
      {"websocketnotifyall", true},
      {"websocketport", websocketPort},
      {"whitelist", json::object()},
      {"zigbeechannel", 15},
  };
}

// The value a sensor configuration member takes from a request, or nullopt
// when the value is of the wrong type or out of range: a thermostat's
// "heatsetpoint" (1/100 degree C) and "mode" have their own ranges, other
// members keep their JSON type.
std::optional<json> SensorConfigValue(const std::string& key, const json& v, const json& current) {
  // Accepts 500 to 3200, i.e. 5.00 to 32.00 degrees in the stated unit. A float is refused even
  // when it is whole.
  if (key == "heatsetpoint") {
    auto n = AsInt(v);
    if (!n || *n < 500 || *n > 3200) return std::nullopt;
    return json(*n);
  }
  if (key == "mode") {
    if (v == "off" || v == "heat" || v == "auto") return v;
    return std::nullopt;
  }
  return SameKind(current, v) ? std::optional<json>(v) : std::nullopt;
}

// Sensor configuration members the device reports and no request may set.
bool ReadOnlySensorConfig(const std::string& key) {
  // putSensorConfig tests these together with the member lookup, so they answer "not available"
  // even though the stored config holds them.
  return key == "battery" || key == "reachable" || key == "pending" || key == "sensitivitymax" || key == "temperature";
}

// Members a PUT config may not change.
bool ReadOnlyConfig(const std::string& key) {
  // Consulted only after permitjoin, which putConfig handles first. Every other member must also
  // already exist in the configuration.
  static const std::array<const char*, 11> kReadOnly = {"UTC",       "apiversion",    "bridgeid", "fwversion",
                                                        "localtime", "mac",           "modelid",  "swversion",
                                                        "uuid",      "websocketport", "whitelist"};
  for (const char* k : kReadOnly) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

// Nanoseconds on the monotonic clock, so only differences between two calls mean anything.
// EventHub stamps each new stream with it.
long long MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Returns an empty string when the document is usable, otherwise a message naming the first
// problem. Only the top-level shape and the ids are checked; an id may not be empty or contain
// '/', since Handle splits paths on slashes. Records pass unchecked.
std::string GatewayState::CheckDevicesDocument(const json& doc) {
  if (!doc.is_object()) return "the devices document must be a JSON object";
  for (const auto& [key, value] : doc.items()) {
    if (key == "lights" || key == "sensors") {
      if (!value.is_object()) return "\"" + key + "\" must be an object from id to record";
      for (const auto& [id, record] : value.items()) {
        if (id.empty() || id.find('/') != std::string::npos) return "bad " + key + " id \"" + id + "\"";
        (void)record;  // any JSON: tests feed malformed records on purpose
      }
    } else if (key == "config") {
      if (!value.is_object()) return "\"config\" must be an object";
    } else {
      return "unknown member \"" + key + "\" (expected lights, sensors, config)";
    }
  }
  return {};
}

// The expected Basic credential is computed once: sized to the base64 upper bound, then shrunk to
// the length encode actually wrote. Device collections are taken exactly as given.
GatewayState::GatewayState(const json& devices, const GatewayOptions& options)
    : config_(DefaultConfig(options.websocketPort)), keyRng_(std::random_device{}()) {
  const std::string credentials = options.user + ":" + options.password;
  expectedBasic_.resize(boost::beast::detail::base64::encoded_size(credentials.size()));
  expectedBasic_.resize(
      boost::beast::detail::base64::encode(expectedBasic_.data(), credentials.data(), credentials.size()));
  if (devices.contains("lights")) lights_ = devices["lights"];
  if (devices.contains("sensors")) sensors_ = devices["sensors"];
  if (devices.contains("config")) {
    const json& overrides = devices["config"];
    // A document that pins either clock member keeps both fixed on every read. merge_patch then
    // overlays the given members, and a null in it removes a default member.
    refreshClock_ = !overrides.contains("UTC") && !overrides.contains("localtime");
    config_.merge_patch(overrides);
  }
}

ApiResponse GatewayState::Handle(std::string_view method, std::string_view target, std::string_view body,
                                 std::string_view authorization) {
  // The query string is dropped before splitting. E.g. "/api/KEY/lights/1/?x" gives api, KEY,
  // lights, 1 and an empty part that is removed below. An empty path yields no parts and answers
  // 404.
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> parts;
  size_t pos = 1;  // past the leading slash
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  // Only one empty tail is removed, so "/api/KEY//" keeps an empty part and ends at NotAvailable
  // in route.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing slash
  if (parts.empty() || parts[0] != "api") return NotAvailable(std::string(path));
  if (parts.size() == 1) {
    // POST to /api (or /api/) is the only request that needs no key.
    if (method == "POST") return login(body, authorization);
    return MethodNotAvailable(method, "/");
  }
  const std::string& key = parts[1];
  // Every other request needs its second part to be a whitelist key. The rest of the path is
  // routed relative to that key.
  if (!config_["whitelist"].is_object() || !config_["whitelist"].contains(key)) {
    return Fail(403, 1, "/", "unauthorized user");
  }
  return route(method, std::vector<std::string>(parts.begin() + 2, parts.end()), body);
}

// Login succeeds when the configuration's linkbutton is true, or when the Authorization header
// carries a Basic credential matching the configured user and password. The scheme word is
// compared case-insensitively, the encoded part exactly.
ApiResponse GatewayState::login(std::string_view body, std::string_view authorization) {
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) return Fail(400, 2, "/", "body contains invalid JSON");
  if (!req.is_object() || !req.contains("devicetype") || !req["devicetype"].is_string()) {
    return Fail(400, 5, "/", "invalid/missing parameters in body");
  }
  bool allowed = config_.value("linkbutton", false) == true;
  if (!allowed && authorization.size() > 6) {
    std::string scheme(authorization.substr(0, 6));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Truncates rather than rounds. E.g. tv_nsec 45,600,000 gives ms 45, written digit by digit as
    // ".045" so the leading zero stays.
    allowed = scheme == "basic " && authorization.substr(6) == expectedBasic_;
  }
  if (!allowed) return Fail(403, 101, "/", "link button not pressed");

  std::string key;
  if (req.contains("username") && req["username"].is_string()) {
    const auto& wanted = req["username"].get_ref<const std::string&>();
    // A requested username is used only if it has 10 to 40 characters and no '/', so it stays one
    // path part; otherwise a random key is made. Reusing an existing key overwrites its entry and
    // resets both dates.
    if (wanted.size() >= 10 && wanted.size() <= 40 && wanted.find('/') == std::string::npos) key = wanted;
  }
  if (key.empty()) key = newKey();
  const std::string now = TimeText(true, false);
  config_["whitelist"][key] = {{"create date", now}, {"last use date", now}, {"name", req["devicetype"]}};
  return {200, Dump(json::array({{{"success", {{"username", key}}}}})), {}};
}

// Draws ten uppercase hex digits, again and again until the key is not already whitelisted.
std::string GatewayState::newKey() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::uniform_int_distribution<int> digit(0, 15);
  while (true) {
    std::string key(10, '0');
    for (char& c : key) c = kHex[digit(keyRng_)];
    if (!config_["whitelist"].contains(key)) return key;
  }
}

// Returns a copy, so callers serialize a snapshot while config_ stays the one stored version.
json GatewayState::configView() {
  if (refreshClock_) {
    config_["UTC"] = TimeText(true, false);
    config_["localtime"] = TimeText(false, false);
  }
  return config_;
}

// rest holds the path after /api/KEY. address rebuilds it for messages, as "/" when rest is empty.
ApiResponse GatewayState::route(std::string_view method, const std::vector<std::string>& rest, std::string_view body) {
  std::string address;
  for (const auto& p : rest) address += "/" + p;
  if (address.empty()) address = "/";

  if (rest.empty()) {
    if (method != "GET") return MethodNotAvailable(method, address);
    // The full state adds empty groups and schedules, which the simulator never holds.
    json all{{"config", configView()},
             {"groups", json::object()},
             {"lights", lights_},
             {"schedules", json::object()},
             {"sensors", sensors_}};
    return {200, Dump(all), {}};
  }
  const std::string& what = rest[0];
  if (what == "config" && rest.size() == 1) {
    if (method == "GET") return {200, Dump(configView()), {}};
    if (method == "PUT") return putConfig(body);
    return MethodNotAvailable(method, address);
  }
  if (what == "groups" && rest.size() == 1) {
    if (method == "GET") return {200, "{}", {}};
    return MethodNotAvailable(method, address);
  }
  if (what != "lights" && what != "sensors") return NotAvailable(address);

  json& coll = what == "lights" ? lights_ : sensors_;
  if (rest.size() == 1) {
    if (method == "GET") return {200, Dump(coll), {}};
    return MethodNotAvailable(method, address);
  }
  const std::string& id = rest[1];
  const std::string resource = "/" + what + "/" + id;
  // An unknown id answers 404 before the method is looked at, so even a DELETE of a missing device
  // reports it as not available.
  if (!coll.contains(id)) return NotAvailable(resource);
  if (rest.size() == 2) {
    if (method == "GET") return {200, Dump(coll[id]), {}};
    if (method == "DELETE") return deleteResource(what, id);
    return MethodNotAvailable(method, address);
  }
  // A light's state and a sensor's config are the only writable sub-resources; a light's config or
  // a sensor's state falls through to 404.
  if (rest.size() == 3 && rest[2] == "state" && what == "lights") {
    if (method == "PUT") return putLightState(id, body);
    return MethodNotAvailable(method, address);
  }
  if (rest.size() == 3 && rest[2] == "config" && what == "sensors") {
    if (method == "PUT") return putSensorConfig(id, body);
    return MethodNotAvailable(method, address);
  }
  return NotAvailable(address);
}

// Handles each request member on its own, with a success or error entry per key. The status is 200
// if any key succeeded and 400 if none did. One "changed" event carries every member whose stored
// value really moved. Keys are visited in sorted order, not request order.
ApiResponse GatewayState::putLightState(const std::string& id, std::string_view body) {
  const std::string base = "/lights/" + id + "/state";
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) return Fail(400, 2, base, "body contains invalid JSON");
  if (!req.is_object() || req.empty()) return Fail(400, 5, base, "invalid/missing parameters in body");

  json& light = lights_[id];
  // A record without an object "state" leaves state null; then every key except transitiontime
  // answers "not available".
  json* state = light.is_object() && light.contains("state") && light["state"].is_object() ? &light["state"] : nullptr;
  json results = json::array();
  json changed = json::object();
  bool anySuccess = false;
  auto set = [&](const std::string& key, const json& value) { SetMember(*state, changed, key, value); };
  // A window covering's "lift" is the percentage closed; the gateway keeps
  // "open", "on" (closed at all) and the older "bri" (0-255) in step with it.
  const bool covering = state != nullptr && state->contains("lift");
  // Keeps the companion members in step, but only those the light already has. E.g. lift 30 sets
  // open true, on true and bri llround(76.5) = 77; lift 100 gives 255, capped at 254.
  auto moveCovering = [&](long long lift) {
    set("lift", lift);
    if (state->contains("open")) set("open", lift < 100);
    if (state->contains("on")) set("on", lift > 0);
    if (state->contains("bri")) set("bri", std::min<long long>(254, std::llround(static_cast<double>(lift) * 2.55)));
  };
  for (const auto& [key, value] : req.items()) {
    const std::string address = base + "/" + key;
    // On a covering these four keys act on lift even if the state lacks them. Because keys come
    // sorted, {"open":true,"lift":50} applies lift 50 first and open last, ending at lift 0.
    if (covering && (key == "lift" || key == "open" || key == "stop" || key == "bri")) {
      std::optional<long long> lift;
      if (key == "lift") {
        auto n = AsInt(value);
        if (n && *n >= 0 && *n <= 100) lift = *n;
      } else if (key == "bri") {
        auto n = AsInt(value);
        // Maps the 0-255 scale back to percent: bri 128 gives llround(50.2) = 50.
        if (n && *n >= 0 && *n <= 255) lift = std::llround(static_cast<double>(*n) * 100.0 / 255.0);
      } else if (key == "open" && value.is_boolean()) {
        lift = value.get<bool>() ? 0 : 100;
      }
      const bool stop = key == "stop" && value == true;  // answered; the simulated motor is already still
      if (!lift && !stop) {
        results.push_back(ErrorItem(7, address, "invalid value, " + Dump(value) + ", for parameter, " + key));
        continue;
      }
      if (lift) moveCovering(*lift);
      // The success entry echoes the request value, not the lift it was mapped to.
      results.push_back({{"success", {{address, value}}}});
      anySuccess = true;
      continue;
    }
    if (key == "transitiontime") {  // accepted, not stored: the simulator switches at once
      auto n = AsInt(value);
      if (n && *n >= 0 && *n <= 65535) {
        results.push_back({{"success", {{address, *n}}}});
        anySuccess = true;
      } else {
        results.push_back(ErrorItem(7, address, "invalid value, " + Dump(value) + ", for parameter, " + key));
      }
      continue;
    }
    // reachable and colormode exist in the state but are never set by a request. A key the state
    // lacks is refused rather than added.
    if (state == nullptr || !state->contains(key) || key == "reachable" || key == "colormode") {
      results.push_back(ErrorItem(6, address, "parameter, " + key + ", not available"));
      continue;
    }
    auto accepted = LightStateValue(key, value, (*state)[key], light);
    if (!accepted) {
      results.push_back(ErrorItem(7, address, "invalid value, " + Dump(value) + ", for parameter, " + key));
      continue;
    }
    set(key, *accepted);
    // The mode follows the last colour member set. Since keys are sorted, a request with both ct
    // and xy ends in "xy".
    if (state->contains("colormode")) {
      if (key == "xy") set("colormode", "xy");
      if (key == "ct") set("colormode", "ct");
      if (key == "hue" || key == "sat") set("colormode", "hs");
    }
    results.push_back({{"success", {{address, *accepted}}}});
    anySuccess = true;
  }
  // The event is built after the loop, so it reflects all accepted keys at once.
  ApiResponse out{anySuccess ? 200u : 400u, Dump(results), {}};
  PushChanged(out.events, "lights", id, light, "state", changed);
  return out;
}

// Follows the same per-key pattern as putLightState, over the sensor's "config" object and with
// SensorConfigValue as the rule.
ApiResponse GatewayState::putSensorConfig(const std::string& id, std::string_view body) {
  const std::string base = "/sensors/" + id + "/config";
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) return Fail(400, 2, base, "body contains invalid JSON");
  if (!req.is_object() || req.empty()) return Fail(400, 5, base, "invalid/missing parameters in body");

  json& sensor = sensors_[id];
  json* config =
      sensor.is_object() && sensor.contains("config") && sensor["config"].is_object() ? &sensor["config"] : nullptr;
  json results = json::array();
  json changed = json::object();
  bool anySuccess = false;
  for (const auto& [key, value] : req.items()) {
    const std::string address = base + "/" + key;
    // A key absent from the stored config, or a read-only one, answers "not available"; nothing
    // new is added.
    if (config == nullptr || !config->contains(key) || ReadOnlySensorConfig(key)) {
      results.push_back(ErrorItem(6, address, "parameter, " + key + ", not available"));
      continue;
    }
    auto accepted = SensorConfigValue(key, value, (*config)[key]);
    if (!accepted) {
      results.push_back(ErrorItem(7, address, "invalid value, " + Dump(value) + ", for parameter, " + key));
      continue;
    }
    SetMember(*config, changed, key, *accepted);
    results.push_back({{"success", {{address, *accepted}}}});
    anySuccess = true;
  }
  ApiResponse out{anySuccess ? 200u : 400u, Dump(results), {}};
  PushChanged(out.events, "sensors", id, sensor, "config", changed);
  return out;
}

// Unlike the device PUTs, a configuration change sends no stream event. permitjoin is accepted as
// an integer 0-255 even when the configuration lacks it. Every other member must exist, be
// writable and keep its JSON type.
ApiResponse GatewayState::putConfig(std::string_view body) {
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded()) return Fail(400, 2, "/config", "body contains invalid JSON");
  if (!req.is_object() || req.empty()) return Fail(400, 5, "/config", "invalid/missing parameters in body");
  json results = json::array();
  bool anySuccess = false;
  for (const auto& [key, value] : req.items()) {
    const std::string address = "/config/" + key;
    bool valid = false;
    if (key == "permitjoin") {
      auto n = AsInt(value);
      valid = n && *n >= 0 && *n <= 255;
    } else if (!config_.contains(key) || ReadOnlyConfig(key)) {
      results.push_back(ErrorItem(6, address, "parameter, " + key + ", not available"));
      continue;
    } else {
      valid = SameKind(config_[key], value);
    }
    if (!valid) {
      results.push_back(ErrorItem(7, address, "invalid value, " + Dump(value) + ", for parameter, " + key));
      continue;
    }
    // The request value is stored as sent, so an integer sent for a float member stays an integer.
    config_[key] = value;
    results.push_back({{"success", {{address, value}}}});
    anySuccess = true;
  }
  return {anySuccess ? 200u : 400u, Dump(results), {}};
}

ApiResponse GatewayState::deleteResource(const std::string& kind, const std::string& id) {
  json& coll = kind == "lights" ? lights_ : sensors_;
  // Built before the erase because it reads the record's uniqueid. The event goes out in the
  // response's event list.
  json ev = EventBase("deleted", kind, id, coll[id]);
  coll.erase(id);
  const std::string address = "/" + kind + "/" + id;
  return {200, Dump(json::array({{{"success", address + " deleted"}}})), {Dump(ev)}};
}

// Adds or replaces each given record and sends one "added" event per id, carrying the whole record
// under "light" or "sensor". A config member is merged without an event, and refreshClock_ keeps
// the value the constructor gave it.
std::vector<std::string> GatewayState::AddDevices(const json& doc) {
  std::vector<std::string> events;
  for (const char* kind : {"lights", "sensors"}) {
    if (!doc.contains(kind)) continue;
    json& coll = std::string(kind) == "lights" ? lights_ : sensors_;
    for (const auto& [id, record] : doc[kind].items()) {
      coll[id] = record;
      json ev = EventBase("added", kind, id, record);
      ev[std::string(kind) == "lights" ? "light" : "sensor"] = record;
      events.push_back(Dump(ev));
    }
  }
  if (doc.contains("config")) config_.merge_patch(doc["config"]);
  return events;
}

// With nullptr every key is forgotten; otherwise only the listed ones. The count covers keys
// actually removed, so an unknown or repeated key adds 0.
size_t GatewayState::ForgetKeys(const std::vector<std::string>* only) {
  json& whitelist = config_["whitelist"];
  if (!whitelist.is_object()) return 0;
  if (only == nullptr) {
    const size_t all = whitelist.size();
    whitelist = json::object();
    return all;
  }
  size_t forgotten = 0;
  for (const auto& key : *only) forgotten += whitelist.erase(key);
  return forgotten;
}

// Validates one direct device change without touching state; nullopt means it may be applied.
// Errors here are a single {"error": text} object rather than the gateway's error list, with 404
// for an unknown id.
std::optional<ApiResponse> GatewayState::checkChange(const json& change) const {
  auto bad = [](const std::string& why) { return ApiResponse{400, Dump(json{{"error", why}}), {}}; };
  if (!change.is_object() || !change.contains("r") || !change.contains("id") || !change["id"].is_string() ||
      (change["r"] != "lights" && change["r"] != "sensors")) {
    return bad(R"(expected {"r":"lights"|"sensors","id":"..","state":{..},"config":{..}} or a list of them)");
  }
  for (const char* part : {"state", "config"}) {
    if (change.contains(part) && !change[part].is_object()) {
      return bad(std::string("\"") + part + "\" must be an object");
    }
  }
  if (!change.contains("state") && !change.contains("config")) return bad(R"(expected "state" or "config")");
  const std::string r = change["r"].get<std::string>();
  const std::string id = change["id"].get<std::string>();
  const json& coll = r == "lights" ? lights_ : sensors_;
  if (!coll.contains(id)) return ApiResponse{404, Dump(json{{"error", "no " + r + " " + id}}), {}};
  if (!coll[id].is_object()) return bad("the stored record of " + r + " " + id + " is not an object");
  return std::nullopt;
}

// Stores members as given, with no type or range rule. A missing or non-object part is first
// replaced by an empty object. Each part yields its own "changed" event when something moved.
void GatewayState::applyChange(const json& change, std::vector<std::string>& events) {
  const std::string r = change["r"].get<std::string>();
  const std::string id = change["id"].get<std::string>();
  json& record = (r == "lights" ? lights_ : sensors_)[id];
  for (const char* part : {"state", "config"}) {
    if (!change.contains(part)) continue;
    json& stored = record[part];
    if (!stored.is_object()) stored = json::object();
    json changed = json::object();
    for (const auto& [key, value] : change[part].items()) SetMember(stored, changed, key, value);
    // A sensor stamps every new reading, as the gateway does.
    if (std::string_view(part) == "state" && r == "sensors" && !changed.empty() && stored.contains("lastupdated") &&
        !change[part].contains("lastupdated")) {
      // Added only when the update really changed something, the sensor already tracks
      // lastupdated, and the change did not set lastupdated itself.
      SetMember(stored, changed, "lastupdated", TimeText(true, true));
    }
    PushChanged(events, r, id, record, part, changed);
  }
}

ApiResponse GatewayState::ChangeDevice(const json& change) {
  // A list is checked whole before any of it applies: a bad entry changes nothing.
  const json list = change.is_array() ? change : json::array({change});
  for (const auto& one : list) {
    if (auto refused = checkChange(one)) return std::move(*refused);
  }
  ApiResponse out;
  for (const auto& one : list) applyChange(one, out.events);
  // The body counts the events produced. E.g. a change whose state and config parts both moved
  // gives {"events":2}, and those events go out with the response.
  out.body = Dump(json{{"events", out.events.size()}});
  return out;
}

// Picks one sensor reading at random and returns the events the gateway would send for it, or an
// empty vector when no sensor qualifies.
std::vector<std::string> GatewayState::RandomReading(std::mt19937& rng) {
  // Each row: a sensor type, one member of its state and how a reading moves
  // it; a sensor takes part when its state has that member.
  enum class Move { Drift, Toggle, Button, Count };
  struct ReadingRow {
    std::string_view type;
    std::string_view member;
    Move move;
    int step = 0, lo = 0, hi = 0;
  };
  static constexpr std::array kRows = {
      ReadingRow{"ZHATemperature", "temperature", Move::Drift, 40, 1500, 3000},
      ReadingRow{"ZHAHumidity", "humidity", Move::Drift, 150, 2000, 8000},
      ReadingRow{"ZHAPresence", "presence", Move::Toggle, 0, 0, 0},
      ReadingRow{"ZHAOpenClose", "open", Move::Toggle, 0, 0, 0},
      ReadingRow{"ZHASwitch", "buttonevent", Move::Button, 0, 0, 0},
      ReadingRow{"ZHAFire", "fire", Move::Toggle, 0, 0, 0},
      ReadingRow{"ZHAWater", "water", Move::Toggle, 0, 0, 0},
      ReadingRow{"ZHACarbonMonoxide", "carbonmonoxide", Move::Toggle, 0, 0, 0},
      ReadingRow{"ZHAAlarm", "alarm", Move::Toggle, 0, 0, 0},
      ReadingRow{"ZHAVibration", "vibration", Move::Toggle, 0, 0, 0},
      ReadingRow{"ZHALightLevel", "lightlevel", Move::Drift, 1500, 0, 45000},
      ReadingRow{"ZHAPressure", "pressure", Move::Drift, 2, 960, 1050},
      ReadingRow{"ZHAPower", "power", Move::Drift, 40, 0, 2500},
      ReadingRow{"ZHAPower", "voltage", Move::Drift, 2, 220, 245},
      ReadingRow{"ZHAPower", "current", Move::Drift, 150, 0, 10000},
      ReadingRow{"ZHAConsumption", "consumption", Move::Count, 5, 0, 0},
      ReadingRow{"ZHAAirQuality", "airqualityppb", Move::Drift, 30, 0, 2000},
      ReadingRow{"ZHAThermostat", "temperature", Move::Drift, 20, 1500, 2800},
  };
  // Holds one entry per matching row. A sensor with several listed members, such as a power sensor
  // holding power, voltage and current, is therefore three times as likely to be chosen.
  std::vector<std::pair<std::string, const ReadingRow*>> candidates;
  for (const auto& [id, s] : sensors_.items()) {
    if (!s.is_object() || !s.contains("type") || !s["type"].is_string() || !s.contains("state") ||
        !s["state"].is_object()) {
      continue;
    }
    for (const auto& row : kRows) {
      if (s["type"].get_ref<const std::string&>() == row.type && s["state"].contains(row.member)) {
        candidates.emplace_back(id, &row);
      }
    }
  }
  if (candidates.empty()) return {};
  const auto& [id, row] = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng)];
  json& sensor = sensors_[id];
  json& state = sensor["state"];
  const std::string member(row->member);
  json reading = json::object();
  // A member that is not an integer, e.g. a boolean or null, starts from the row's lo.
  const long long now = AsInt(state[member]).value_or(row->lo);
  switch (row->move) {
    case Move::Drift:
      // E.g. temperature 2990 with step 40 can move anywhere from 2950 to 3030, then is clamped to
      // at most 3000.
      state[member] =
          std::clamp<long long>(now + std::uniform_int_distribution<int>(-row->step, row->step)(rng), row->lo, row->hi);
      break;
    case Move::Count:
      // A counter only grows, by 0 to step per reading, with no upper bound.
      state[member] = now + std::uniform_int_distribution<int>(0, row->step)(rng);
      break;
    case Move::Toggle:
      // true becomes false; false or any non-boolean becomes true.
      state[member] = !(state[member] == true);
      break;
    case Move::Button: {
      static constexpr std::array<int, 6> kButtons = {1002, 2002, 3002, 4002, 1001, 1003};
      state[member] = kButtons[std::uniform_int_distribution<size_t>(0, kButtons.size() - 1)(rng)];
      break;
    }
  }
  reading[member] = state[member];
  // A light level comes with its lux, as the gateway reports both.
  if (member == "lightlevel" && state.contains("lux")) {
    const double lightlevel = static_cast<double>(state[member].get<long long>());
    // E.g. lightlevel 10001 gives 10^(10000/10000) = 10 lux, computed from the value just moved.
    state["lux"] = std::llround(std::pow(10.0, (lightlevel - 1.0) / 10000.0));
    reading["lux"] = state["lux"];
  }
  // Every reading is stamped, even one whose value did not move (a drift of 0).
  state["lastupdated"] = TimeText(true, true);
  reading["lastupdated"] = state["lastupdated"];

  std::vector<std::string> events;
  json ev = EventBase("changed", "sensors", id, sensor);
  ev["state"] = std::move(reading);
  events.push_back(Dump(ev));

  // Now and then the battery level drops, and is reported when it changed:
  // usually as a top-level "config" change holding only the battery,
  // sometimes inside the whole sensor record.
  json& config = sensor["config"];
  // The battery step runs on one call in four, and only for an integer battery level.
  if (config.is_object() && config.contains("battery") && config["battery"].is_number_integer() &&
      std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
    // The level drops by 0 or 1 and never goes below 1.
    const long long level =
        std::max<long long>(1, config["battery"].get<long long>() - std::uniform_int_distribution<int>(0, 1)(rng));
    json changed = json::object();
    SetMember(config, changed, "battery", level);
    // If the level did not move, changed is empty and PushChanged in the else branch adds nothing.
    // The second draw happens only after a real drop.
    if (!changed.empty() && std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
      json battery = EventBase("changed", "sensors", id, sensor);
      battery["sensor"] = sensor;
      events.push_back(Dump(battery));
    } else {
      PushChanged(events, "sensors", id, sensor, "config", changed);
    }
  }
  return events;
}

}  // namespace tavrel::sim
