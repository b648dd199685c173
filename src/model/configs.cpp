// Configuration store: the file's codec (simdjson On-Demand in, JsonWriter
// out), loading with fallback to the defaults, and saving with mode 0600.
#include "model/configs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "utils/file_utils.h"
#include "utils/json_members.h"
#include "utils/json_writer.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time_format.h"

namespace tavrel::model {
namespace {

namespace od = simdjson::ondemand;

// Pairs a file key with a pointer to the Configs string member it fills. kFields drives both the
// decoder (looked up by key) and WriteJson (iterated in order), so a row added there is both read
// and written, and a member without a row, like WorkDir, is neither.
struct Field {
  std::string_view name;
  std::string Configs::*member;
};

// The stored fields, in file order.
const Field kFields[] = {
    {"instance_address", &Configs::InstanceAddress},
    {"mqtt_server_uri", &Configs::MqttServerURI},
    {"mqtt_server_username", &Configs::MqttUsername},
    {"mqtt_server_password", &Configs::MqttPassword},
    {"mqtt_client_id_prefix", &Configs::MqttClientIdPrefix},
    {"mqtt_server_ca_file", &Configs::MqttServerCaFile},
    {"mqtt_client_cert_file", &Configs::MqttClientCertFile},
    {"mqtt_client_key_file", &Configs::MqttClientKeyFile},
    {"conbee_url", &Configs::ConbeeUrl},
    {"conbee_api_key", &Configs::ConbeeApiKey},
    {"log_file", &Configs::LogFile},
    {"log_level", &Configs::LogLevel},
    {"log_format", &Configs::LogFormat},
    {"configured_at", &Configs::ConfiguredAt},
    {"configured_by", &Configs::ConfiguredBy},
};

// Appends a and then b, if given, to dir and normalises lexically: dir "./" with "data" and
// "config.json" gives "data/config.json", because normalising drops the "." element.
std::string joinPath(const std::string& dir, std::string_view a, std::string_view b = {}) {
  std::filesystem::path p(dir);
  p /= a;
  if (!b.empty()) p /= b;
  return p.lexically_normal().string();
}

// Names a JSON kind for error texts; "value" covers any kind the switch does not list.
std::string_view kindName(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// Deeper than any configuration needs, shallow enough that the recursion
// below stays far from the end of a thread's stack.
constexpr int kMaxNesting = 64;

// Every syntax failure from simdjson becomes a Fail with the same "config: malformed JSON: "
// prefix and simdjson's own message.
Status malformed(simdjson::error_code e) {
  return Fail(std::string("config: malformed JSON: ") + simdjson::error_message(e));
}

// Reads a whole value so that On-Demand checks its syntax, which it would
// otherwise skip over.
Status readValue(od::value& v, int depth = 1) {
  // A member's value starts at depth 1 and each nested object or array adds one, so the 65th level
  // fails with DEPTH_ERROR before recursing further.
  if (depth > kMaxNesting) return malformed(simdjson::DEPTH_ERROR);
  od::json_type t;
  if (auto e = v.type().get(t)) return malformed(e);
  // Starts as INCORRECT_TYPE, so a kind the switch does not list ends as an error instead of
  // passing.
  simdjson::error_code e = simdjson::INCORRECT_TYPE;
  switch (t) {
    case od::json_type::object:
      return json::ForEachMember(
          v, [depth](std::string_view, od::value& member) { return readValue(member, depth + 1); },
          [](json::MemberFault, simdjson::error_code fault) { return malformed(fault); });
    case od::json_type::array: {
      od::array arr;
      // A failed get_array breaks to the shared error return; otherwise each element is read
      // recursively and the first failure is returned as it is.
      if ((e = v.get_array().get(arr))) break;
      for (auto r : arr) {
        od::value item;
        if ((e = std::move(r).get(item))) return malformed(e);
        if (Status st = readValue(item, depth + 1); st.failed()) return st;
      }
      return Status::Ok();
    }
    case od::json_type::string: {
      std::string_view s;
      e = v.get_string().get(s);
      break;
    }
    case od::json_type::number: {
      od::number n;
      e = v.get_number().get(n);
      break;
    }
    case od::json_type::boolean: {
      bool b;
      e = v.get_bool().get(b);
      break;
    }
    case od::json_type::null: {
      bool isNull = false;
      e = v.is_null().get(isNull);
      // A value typed as null that does not read as null is reported as N_ATOM_ERROR.
      if (!e && !isNull) e = simdjson::N_ATOM_ERROR;
      break;
    }
  }
  // The scalar cases only set e; a nonzero code becomes a malformed error.
  return e ? malformed(e) : Status::Ok();
}

// Nothing but whitespace may follow the document's value.
bool atEnd(od::document& doc) {
  // current_location gives OUT_OF_BOUNDS only once the iterator is past the last token, so any
  // other result means something besides whitespace follows.
  const char* loc = nullptr;
  return doc.current_location().get(loc) == simdjson::OUT_OF_BOUNDS;
}

// RFC 3339 local time to whole seconds: 2020-05-01T10:20:30+02:00, or Z for
// a zero offset.
std::string rfc3339Now() {
  // Floored to whole seconds so the stamp has no fraction; the offset is taken for this same
  // instant, so a daylight-saving change applies as of now.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto offset = utils::LocalUtcOffset(now);
  return utils::FormatDateTime(utils::ToDateTime(now, offset)) + utils::FormatUtcOffset(offset);
}

}  // namespace

// The file path is fixed from workDir here; WorkDir keeps the argument as given, unnormalised.
Configs::Configs(const std::string& workDir) : path(joinPath(workDir, "data", "config.json")), WorkDir(workDir) {}

std::pair<Configs, Status> NewConfigs(const std::string& workDir) {
  Configs cfg(workDir);
  // An existing file is never overwritten; the copy and chmod happen only on first start, and
  // loading is a separate step (LoadFromFile).
  if (!utils::FileExists(cfg.Path())) {
    log::Info("Config file doesn't exist.Loading default config");
    if (Status err = utils::CopyFile(joinPath(workDir, "defaults", "config.json"), cfg.Path()); err.failed()) {
      // The record is returned with the error so the caller still has Path() for its message.
      return {std::move(cfg), err};
    }
    if (::chmod(cfg.Path().c_str(), 0600) != 0) {
      return {std::move(cfg), utils::ErrnoError("chmod", cfg.Path(), errno)};
    }
  }
  return {std::move(cfg), Status::Ok()};
}

Status Configs::LoadFromFile() {
  auto [text, readErr] = utils::ReadWholeFile(path);
  if (readErr.failed()) {
    // Only a read failure brings in defaults, and InitDefault leaves the other fields as they are.
    // A decode error is returned instead, and the file is left untouched.
    InitDefault();
    return SaveToFile();
  }
  return DecodeConfigs(text, *this);
}

void Configs::InitDefault() {
  InstanceAddress = "1";
  MqttServerURI = "tcp://localhost:1883";
  MqttClientIdPrefix = "tavrel";
  LogFile = "/var/log/kelvaro/tavrel/tavrel.log";
  LogLevel = "info";
  LogFormat = "text";
}

Status Configs::SaveToFile() {
  // Stamped before encoding so the written file carries the stamp.
  ConfiguredBy = "auto";
  ConfiguredAt = rfc3339Now();
  auto [json, err] = EncodeJson(*this);
  if (err.failed()) return err;
  return utils::ReplaceFile(path, json);
}

bool Configs::IsConfigured() const {
  // Only the two gateway fields count; broker settings play no part.
  return !ConbeeUrl.empty() && !ConbeeApiKey.empty();
}

std::string Configs::GetDefaultDir() const {
  return joinPath(WorkDir, "defaults");
}

Status DecodeConfigs(std::string_view json, Configs& cfg) {
  // Decode into a copy: malformed input must not leave half a record.
  Configs next = cfg;
  // Holds only the first known field found with a non-text value. It is returned only if the whole
  // document is read without a syntax error.
  Status typeErr;
  od::parser parser;
  // simdjson needs padding after the text, so the input is copied into a padded buffer.
  const simdjson::padded_string padded(json);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return malformed(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return malformed(e);
  // A document that is just null is accepted and changes nothing, but trailing content after it is
  // still an error.
  if (t == od::json_type::null) {
    bool isNull = false;
    if (auto e = doc.is_null().get(isNull)) return malformed(e);
    if (!isNull) return malformed(simdjson::N_ATOM_ERROR);
    if (!atEnd(doc)) return malformed(simdjson::TRAILING_CONTENT);
    return Status::Ok();  // null leaves the record as it is
  }
  if (t != od::json_type::object) {
    // For example, a top-level number fails with "config: cannot read a number as the
    // configuration object", before cfg is touched.
    return Fail("config: cannot read a " + std::string(kindName(t)) + " as the configuration object");
  }
  const Status walked = json::ForEachMember(
      doc,
      [&](std::string_view key, od::value& v) -> Status {
        // Case-insensitive: "MQTT_Server_URI" fills MqttServerURI, and an unknown key gives
        // nullptr. A key given twice keeps its last text value.
        const Field* target = json::FindMember(kFields, key, utils::EqualsIgnoreCase);
        od::json_type vt;
        if (auto e = v.type().get(vt)) return malformed(e);
        if (target != nullptr && vt == od::json_type::string) {
          std::string_view s;
          if (auto e = v.get_string().get(s)) return malformed(e);
          next.*(target->member) = std::string(s);
          return Status::Ok();
        }
        // Given {"log_level": 3, "log_file": "x"}, typeErr names log_level, log_file is still set,
        // and cfg is updated. null on a known field is skipped silently.
        if (target != nullptr && vt != od::json_type::null && typeErr.ok()) {
          typeErr =
              Fail("config: \"" + std::string(target->name) + "\" holds a " + std::string(kindName(vt)) + ", not text");
        }
        // Unknown keys and values of the wrong type are still read in full so that their syntax is
        // checked.
        return readValue(v);
      },
      [](json::MemberFault, simdjson::error_code e) { return malformed(e); });
  // A syntax error anywhere returns before the commit below, so cfg is left whole even if typeErr
  // is set.
  if (walked.failed()) return walked;
  if (!atEnd(doc)) return malformed(simdjson::TRAILING_CONTENT);
  // Committed only after the trailing-content check.
  cfg = std::move(next);
  return typeErr;
}

void WriteJson(JsonWriter& w, const Configs& cfg) {
  w.BeginObject();
  // Every field is written, empty ones included, in kFields order; WorkDir and the path are never
  // written.
  for (const Field& f : kFields) w.Member(f.name, cfg.*(f.member));
  w.EndObject();
}

}  // namespace tavrel::model
