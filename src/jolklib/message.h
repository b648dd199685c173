// The Jolk message envelope: record, constructor, codec and typed accessors.
// A message is made once and then shared read-only (inbound messages are
// shared among all receivers), so every operation here is const or pure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
using DynValue = std::variant<std::monostate, std::string, int64_t, double, bool,
                              std::vector<std::string>, std::vector<int64_t>, std::vector<double>,
                              std::vector<bool>, std::map<std::string, std::string>,
                              std::map<std::string, int64_t>, std::map<std::string, double>,
                              std::map<std::string, bool>, ObjectValue>;

struct JolkMessage {
  std::string Type;
  std::string Service;
  std::string ValueType;
  DynValue Value;
  std::string ValueObj;  // raw JSON text of "val" when decoded with "val_t" "object"
  std::optional<Tags> Tags;
  std::optional<Props> Properties;
  std::string Version;
  std::string CorrelationID;
  std::string ResponseToTopic;
  std::string Source;
  std::string CreationTime;
  std::string UID;

  std::pair<int64_t, Status> GetIntValue() const;
  std::pair<std::string, Status> GetStringValue() const;
  std::pair<bool, Status> GetBoolValue() const;
  std::pair<std::map<std::string, std::string>, Status> GetStrMapValue() const;
};

// Makes an outbound message: version "1", creation time now, a new random
// UID, "corid" taken from the request's UID when one is given.
JolkMessage NewMessage(std::string type, std::string service, std::string valueType, DynValue value,
                       std::optional<Props> props, std::optional<Tags> tags,
                       const JolkMessage* request);

// Decodes a payload; always returns a message, whatever the payload holds.
std::pair<JolkMessage, Status> NewMessageFromBytes(std::string_view payload);

// Encodes the whole message in the bus's exact byte format. Fails only for a
// NaN or infinite float.
std::pair<std::string, Status> EncodeMessage(const JolkMessage& message);

}  // namespace tavrel::jolk
