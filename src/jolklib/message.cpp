// The Jolk envelope's constructor and typed value accessors. Pure.
#include "jolklib/message.h"

namespace tavrel::jolk {
namespace {

// Only an exact variant match succeeds and nothing is converted: asking for int64 when Value holds
// the float 2.0 gives {0, "wrong value type. expected int64, got 2"}. T{} is the zero value
// returned with any failure.
template <class T>
std::pair<T, Status> valueAs(const DynValue& value, const char* expected) {
  if (const T* v = std::get_if<T>(&value)) return {*v, std::nullopt};
  return {T{}, Fail(std::string("wrong value type. expected ") + expected + ", got " + FormatValue(value))};
}
}  // namespace

JolkMessage NewMessage(std::string type, std::string service, std::string valueType, DynValue value,
                       std::optional<Props> props, std::optional<jolk::Tags> tags, const JolkMessage* request) {
  JolkMessage m;
  m.Type = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(valueType);
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  // Stamping comes after the members are moved in, so the version, creation time and UID are the
  // new message's own.
  StampNewMessage(m);
  // Without a request, CorrelationID stays the empty string of the fresh record.
  if (request != nullptr) m.CorrelationID = request->UID;
  return m;
}

std::pair<int64_t, Status> JolkMessage::GetIntValue() const {
  return valueAs<int64_t>(Value, "int64");
}

std::pair<std::string, Status> JolkMessage::GetStringValue() const {
  return valueAs<std::string>(Value, "string");
}

std::pair<bool, Status> JolkMessage::GetBoolValue() const {
  return valueAs<bool>(Value, "bool");
}

// The kind name is used only in the error text.
std::pair<std::map<std::string, std::string>, Status> JolkMessage::GetStrMapValue() const {
  return valueAs<std::map<std::string, std::string>>(Value, "map[string]string");
}

}  // namespace tavrel::jolk
