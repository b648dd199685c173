// The Jolk message envelope: record, constructor, codec and typed accessors.
// A message is made once and then shared read-only (inbound messages are
// shared among all receivers), so every operation here is const or pure.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "jolklib/stamp.h"
#include "utils/error.h"
#include "utils/json_writer.h"

namespace tavrel::jolk {

using Tags = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

// An outbound record written as a JSON object (discovery resource, inclusion
// report, manifest, reports). Holds its own copy of the record.
class ObjectValue {
 public:
  template <class T>
  static ObjectValue Of(T record) {
    ObjectValue v;
    v.record_ = std::make_shared<const T>(std::move(record));
    v.write_ = [](const void* r, JsonWriter& w) { WriteJson(w, *static_cast<const T*>(r)); };
    return v;
  }
  void Write(JsonWriter& w) const { write_(record_.get(), w); }

 private:
  std::shared_ptr<const void> record_;
  void (*write_)(const void*, JsonWriter&) = nullptr;
};

// The dynamic value; the kind travels with it and the accessors test it exactly.
using DynValue = std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<std::string>,
                              std::vector<int64_t>, std::vector<double>, std::vector<bool>,
                              std::map<std::string, std::string>, std::map<std::string, int64_t>,
                              std::map<std::string, double>, std::map<std::string, bool>, ObjectValue>;

// One member of a record that GetObjectValue fills: the JSON member name
// (matched without regard to ASCII letter case) and the field it goes to.
// A record offers its fields with a free function found by lookup:
//   std::vector<jolk::ObjectField> ObjectFields(ConfigSetRequest& r) {
//     return {{"username", &r.Username}, {"password", &r.Password}, ...};
//   }
struct ObjectField {
  std::string_view Name;
  std::variant<std::string*, int64_t*, double*, bool*> Target;
};

struct JolkMessage {
  std::string Type;
  std::string Service;
  std::string ValueType;
  DynValue Value;
  std::string ValueObj;  // raw JSON text of "val" when decoded with "val_t" "object"
  std::optional<jolk::Tags> Tags;
  std::optional<Props> Properties;
  std::string Version;
  std::string CorrelationID;
  std::string ResponseToTopic;
  std::string Source;
  std::string CreationTime;
  std::string UID;

  [[nodiscard]] std::pair<int64_t, Status> GetIntValue() const;
  [[nodiscard]] std::pair<std::string, Status> GetStringValue() const;
  [[nodiscard]] std::pair<bool, Status> GetBoolValue() const;
  [[nodiscard]] std::pair<std::map<std::string, std::string>, Status> GetStrMapValue() const;

  // Reads the raw JSON object kept in ValueObj into the given fields. Members
  // matching no field are ignored, a JSON null leaves its field unchanged, the
  // last of duplicate members wins. Fails when ValueObj is empty (any value
  // type other than "object"), is not a JSON object, or a member holds a JSON
  // type its field cannot take (the other fields are still filled).
  Status GetObjectValue(std::span<const ObjectField> fields) const;
  Status GetObjectValue(std::initializer_list<ObjectField> fields) const {
    return GetObjectValue(std::span<const ObjectField>(fields.begin(), fields.size()));
  }
  template <class T>
  requires requires(T& t) { ObjectFields(t); }
  Status GetObjectValue(T& target) const {
    const auto fields = ObjectFields(target);
    return GetObjectValue(std::span<const ObjectField>(fields.data(), fields.size()));
  }
};

// Makes an outbound message: version "1", creation time now, a new random
// UID, "corid" taken from the request's UID when one is given.
JolkMessage NewMessage(std::string type, std::string service, std::string valueType, DynValue value,
                       std::optional<Props> props, std::optional<Tags> tags, const JolkMessage* request);

// Gives a reused outbound message what NewMessage gives a new one: version
// "1", creation time now, a new UID. The strings keep their capacity, so a
// message reused from one event to the next costs no allocation for them.
void StampNewMessage(JolkMessage& m);

// The value as an error text shows it: 2 for the float 2.0, text as is,
// [a b] for lists, map[a:x b:y] for maps, <nil> for nothing, an outbound
// record as its JSON.
std::string FormatValue(const DynValue& value);

// Decodes a payload; always returns a message, whatever the payload holds
// (members missing or of the wrong JSON type stay empty). The error value
// only tells what was wrong: not a JSON object, malformed after some
// members, or repaired first (bytes that are not UTF-8 become U+FFFD, raw
// control characters in strings are escaped). Any task may call it; each
// thread reuses its own parser and buffer.
[[nodiscard]] std::pair<JolkMessage, Status> NewMessageFromBytes(std::string_view payload);

// Encodes the whole message in the bus's exact byte format. Fails only for a
// NaN or infinite float.
[[nodiscard]] std::pair<std::string, Status> EncodeMessage(const JolkMessage& message);

// Writes the message as EncodeMessage does, into a caller's writer; a NaN or
// infinite float sets the writer's Failure().
void WriteJson(JsonWriter& w, const JolkMessage& message);
// Writes one dynamic value; nothing is written as null.
void WriteValue(JsonWriter& w, const DynValue& value);

}  // namespace tavrel::jolk
