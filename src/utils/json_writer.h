// A small compact JSON writer for the system's exact byte format: no
// whitespace, members in the order written, strings escaped as JSON requires
// plus <, >, & as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, and
// invalid UTF-8 replaced by U+FFFD. Floats are written in the shortest form
// that reads back to the same number, in exponent form only below 1e-6 or
// from 1e21 on. NaN and infinities are refused: the writer records an error
// and the caller must not use the output.
//
// Records write themselves through it in their field order, with a free
// function `void WriteJson(JsonWriter&, const Record&)` found by lookup.
// Not thread-safe; one writer per encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tavrel {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a member name; the next value call writes its value.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // Inserts already valid JSON text as one value.
  void Raw(std::string_view json);

  // Shorthands for a member with a value.
  void Member(std::string_view name, std::string_view v) {
    Key(name);
    String(v);
  }
  void Member(std::string_view name, const char* v) {
    Key(name);
    String(v);
  }
  void Member(std::string_view name, const std::string& v) {
    Key(name);
    String(v);
  }
  void Member(std::string_view name, bool v) {
    Key(name);
    Bool(v);
  }
  void Member(std::string_view name, int64_t v) {
    Key(name);
    Int(v);
  }
  void Member(std::string_view name, int v) {
    Key(name);
    Int(v);
  }
  void Member(std::string_view name, double v) {
    Key(name);
    Double(v);
  }

  // Lists and maps; an absent one (nullopt) is written as null.
  void StringList(const std::optional<std::vector<std::string>>& list);
  void StringMap(const std::optional<std::map<std::string, std::string>>& map);

  const std::string& Output() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear() {
    out_.clear();
    needComma_ = false;
    error_ = Status::Ok();
  }
  // Set once a value could not be written (NaN or infinite float).
  const Status& Failure() const { return error_; }

 private:
  void beforeValue();
  std::string out_;
  bool needComma_ = false;
  Status error_;
};

// Appends s as a JSON string literal (quotes included) with the escapes above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a finite double; false for NaN/Inf.
bool AppendJsonDouble(std::string& out, double v);

// Encodes any record that has a WriteJson overload.
template <class T>
[[nodiscard]] std::pair<std::string, Status> EncodeJson(const T& record) {
  JsonWriter w;
  WriteJson(w, record);
  if (w.Failure().failed()) return {std::string(), w.Failure()};
  return {w.Take(), Status::Ok()};
}

}  // namespace tavrel
