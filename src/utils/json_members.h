// Reading JSON objects member by member with simdjson On-Demand, and member
// tables: one list of a record's members, each with its JSON name, how to
// read it and, for records written back, how to write it, so that reading
// and writing cannot drift apart. Header only; no state, no locks.
//
// What a wrong value costs (its error text, whether null is allowed) is
// left to the caller, through the codec its table is made with.
#pragma once

#include <simdjson.h>

#include <iterator>
#include <string_view>
#include <utility>

#include "utils/error.h"
#include "utils/json_writer.h"

namespace tavrel::json {

namespace od = simdjson::ondemand;

// Where ForEachMember found the JSON itself at fault.
enum class MemberFault {
  NotAnObject,  // the value is no object, or not even a readable value
  Malformed,    // a member of the object cannot be read
};

// Calls onMember(key, value) for each member of the object v (an od::value
// or an od::document) in document order, up to the first failure. A fault
// of the JSON goes to onFault(fault, error), whose Status is returned.
template <class Json, class OnMember, class OnFault>
Status ForEachMember(Json& v, OnMember&& onMember, OnFault&& onFault) {
  od::object obj;
  if (simdjson::error_code e = v.get_object().get(obj)) return onFault(MemberFault::NotAnObject, e);
  for (auto result : obj) {
    od::field field;
    std::string_view key;
    if (simdjson::error_code e = std::move(result).get(field)) return onFault(MemberFault::Malformed, e);
    if (simdjson::error_code e = field.unescaped_key().get(key)) return onFault(MemberFault::Malformed, e);
    if (Status s = onMember(key, field.value()); s.failed()) return s;
  }
  return Status::Ok();
}

// One member of the record R. name is the member's JSON name, also the one
// quoted in errors; write is null in tables that are only read.
template <class R>
struct Member {
  std::string_view name;
  Status (*read)(od::value& v, std::string_view name, R& record);
  void (*write)(JsonWriter& w, std::string_view name, const R& record) = nullptr;
};

template <class T>
struct FieldOf;
template <class R, class T>
struct FieldOf<T R::*> {
  using Record = R;
  using Type = T;
};

// A table entry for the field at Ptr, read with Codec::Read(value, name,
// field) and written with Codec::Write(writer, name, field).
template <class Codec, auto Ptr>
constexpr Member<typename FieldOf<decltype(Ptr)>::Record> Field(std::string_view name) {
  using R = typename FieldOf<decltype(Ptr)>::Record;
  return {name, [](od::value& v, std::string_view n, R& r) -> Status { return Codec::Read(v, n, r.*Ptr); },
          [](JsonWriter& w, std::string_view n, const R& r) { Codec::Write(w, n, r.*Ptr); }};
}

// The same for a table that is only read.
template <class Codec, auto Ptr>
constexpr Member<typename FieldOf<decltype(Ptr)>::Record> ReadOnlyField(std::string_view name) {
  using R = typename FieldOf<decltype(Ptr)>::Record;
  return {name, [](od::value& v, std::string_view n, R& r) -> Status { return Codec::Read(v, n, r.*Ptr); }};
}

// The entry of table (a range of Member) whose name matches key under
// same(name, key), or null.
template <class Table, class Same>
auto FindMember(const Table& table, std::string_view key, Same same) -> decltype(&*std::begin(table)) {
  for (const auto& m : table) {
    if (same(m.name, key)) return &m;
  }
  return nullptr;
}

// Reads the members of the object v that table lists into r, in document
// order (a repeated member is read again); other members are skipped.
template <class Json, class R, class Table, class Same, class OnFault>
Status ReadMembers(Json& v, R& r, const Table& table, Same same, OnFault&& onFault) {
  return ForEachMember(
      v,
      [&](std::string_view key, od::value& value) -> Status {
        const auto* m = FindMember(table, key, same);
        return m == nullptr ? Status::Ok() : m->read(value, m->name, r);
      },
      onFault);
}

// Writes r as an object of the members table lists, in table order.
template <class R, class Table>
void WriteMembers(JsonWriter& w, const R& r, const Table& table) {
  w.BeginObject();
  for (const auto& m : table) m.write(w, m.name, r);
  w.EndObject();
}

}  // namespace tavrel::json
