// Loading the application manifest with simdjson On-Demand and writing it
// back through JsonWriter, both through one member table per record. Runs on the command router's task, on request;
// nothing here is shared between tasks.
#include "jolklib/edgeapp/manifest.h"

#include <simdjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/file_utils.h"
#include "utils/json_members.h"
#include "utils/log.h"

namespace tavrel::jolk {
namespace {

namespace od = simdjson::ondemand;

// Free-form values are converted recursively; this bounds the recursion for
// a file or text nested deeper than any real manifest or configuration.
constexpr int kMaxFreeFormDepth = 256;

// Adds simdjson's text for the code, so every JSON fault reads "invalid JSON: ...".
Status jsonError(simdjson::error_code e) {
  return Fail(std::string("invalid JSON: ") + simdjson::error_message(e));
}

// Example: typeError("id", "a string") gives: member "id" is not a string.
Status typeError(std::string_view member, const char* expected) {
  return Fail("member \"" + std::string(member) + "\" is not " + expected);
}

// Only a successful check that finds null counts. When the check itself fails, the value is
// treated as not null, and the typed read that follows reports the fault.
bool isNull(od::value& v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

// What a member that must hold an object costs when it does not.
auto objectFault(std::string_view member) {
  // The lambda keeps the string_view, so the member name must outlive each call. A wrong-kind
  // value names the member, and any other fault reports the simdjson error.
  return [member](json::MemberFault fault, simdjson::error_code e) {
    return fault == json::MemberFault::NotAnObject ? typeError(member, "an object") : jsonError(e);
  };
}

// Calls onMember(name, value) for each member of a JSON object. A JSON null
// leaves the record as it was.
template <class OnMember>
Status readObject(od::value& v, std::string_view member, OnMember&& onMember) {
  if (isNull(v)) return Status::Ok();
  return json::ForEachMember(v, onMember, objectFault(member));
}

Status readText(od::value& v, std::string& out, std::string_view member) {
  // A null leaves out with the value it had. std::nullopt is the success value here, as
  // Status::Ok() is elsewhere.
  if (isNull(v)) return std::nullopt;
  std::string_view s;
  if (v.get_string().get(s)) return typeError(member, "a string");
  out.assign(s);
  return std::nullopt;
}

Status readBool(od::value& v, bool& out, std::string_view member) {
  if (isNull(v)) return std::nullopt;
  if (v.get_bool().get(out)) return typeError(member, "a boolean");
  return std::nullopt;
}

// Lists and maps: a JSON null makes them absent.
Status readLabel(od::value& v, std::optional<MultilingualLabel>& out, std::string_view member) {
  // A null label becomes absent, unlike a null text, which keeps the old value.
  if (isNull(v)) {
    out.reset();
    return std::nullopt;
  }
  MultilingualLabel label;
  // The label is built locally and assigned only at the end, so a failure partway leaves out
  // unchanged.
  const Status st = readObject(v, member, [&](std::string_view key, od::value& text) {
    // operator[] inserts the key first, so {"en": null} yields "en" mapped to "". A duplicate key
    // keeps the last text.
    return readText(text, label[std::string(key)], member);
  });
  if (st.failed()) return st;
  out = std::move(label);
  return std::nullopt;
}

// A null list becomes absent. The list is built locally and replaces out only when every element
// reads; the first failing element aborts the whole list.
template <class T, class ReadOne>
Status readList(od::value& v, std::optional<std::vector<T>>& out, std::string_view member, ReadOne readOne) {
  if (isNull(v)) {
    out.reset();
    return std::nullopt;
  }
  od::array a;
  if (v.get_array().get(a)) return typeError(member, "an array");
  std::vector<T> list;
  for (auto element : a) {
    od::value ev;
    if (auto e = std::move(element).get(ev)) return jsonError(e);
    // Each item starts value-initialised. A null element therefore gives an empty string in a
    // string list, or a default record, since record reads skip null.
    T item{};
    if (Status st = readOne(ev, item); st.failed()) return st;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return std::nullopt;
}

// Any JSON value; numbers become 64-bit floats, a duplicate object member
// keeps its last value.
Status readFreeForm(od::value& v, FreeForm& out, int depth) {
  // The depth starts at 0 and grows by one per nested object or array, so a chain of 257 nested
  // containers still reads and the next level fails.
  if (depth > kMaxFreeFormDepth) return Fail("free-form value nested too deeply");
  od::json_type t{};
  if (auto e = v.type().get(t)) return jsonError(e);
  switch (t) {
    case od::json_type::object: {
      FreeForm object = FreeForm::object();
      const Status st = json::ForEachMember(
          v,
          [&](std::string_view key, od::value& fv) -> Status {
            FreeForm child;
            if (Status read = readFreeForm(fv, child, depth + 1); read.failed()) return read;
            // Assignment by key means a duplicate member keeps its last value.
            object[std::string(key)] = std::move(child);
            return Status::Ok();
          },
          [](json::MemberFault, simdjson::error_code e) { return jsonError(e); });
      if (st.failed()) return st;
      out = std::move(object);
      return Status::Ok();
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return jsonError(e);
      FreeForm array = FreeForm::array();
      for (auto element : a) {
        od::value ev;
        if (auto e = std::move(element).get(ev)) return jsonError(e);
        FreeForm child;
        if (Status st = readFreeForm(ev, child, depth + 1); st.failed()) return st;
        array.push_back(std::move(child));
      }
      out = std::move(array);
      return std::nullopt;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return jsonError(e);
      out = std::string(s);
      return std::nullopt;
    }
    case od::json_type::number: {
      double d = 0;
      // Every number becomes a double, so 1 reads back as 1.0, and integers beyond 2^53 can lose
      // precision.
      if (auto e = v.get_double().get(d)) return jsonError(e);
      out = d;
      return std::nullopt;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return jsonError(e);
      out = b;
      return std::nullopt;
    }
    case od::json_type::null: {
      // This confirms the null through is_null, so a malformed literal is reported as a type
      // error.
      if (!isNull(v)) return jsonError(simdjson::INCORRECT_TYPE);
      out = nullptr;
      return std::nullopt;
    }
  }
  // Reached only if type() yields a value that no case above handles.
  return jsonError(simdjson::INCORRECT_TYPE);
}

// Names match exactly and by case: "ID" does not match "id".
bool sameName(std::string_view a, std::string_view b) {
  return a == b;
}

// The table is only declared here. Codec's templates use Table<R>::members, and the
// specialisations below are defined before anything instantiates them.
template <class R>
struct Table;

// How each kind of member is read and written. Records go through their
// member tables; Interface and AppStates are written by their own modules.
struct Codec {
  static Status Read(od::value& v, std::string_view n, std::string& out) { return readText(v, out, n); }
  static Status Read(od::value& v, std::string_view n, bool& out) { return readBool(v, out, n); }
  static Status Read(od::value& v, std::string_view n, std::optional<MultilingualLabel>& out) {
    return readLabel(v, out, n);
  }
  static Status Read(od::value& v, std::string_view, FreeForm& out) { return readFreeForm(v, out, 0); }
  // A list's items are named after the list in errors.
  template <class T>
  static Status Read(od::value& v, std::string_view n, std::optional<std::vector<T>>& out) {
    // Each item goes back through Read, so T picks its overload: a text, a record or a nested
    // list. The item's errors carry the list's name.
    return readList(v, out, n, [n](od::value& item, T& x) { return Read(item, n, x); });
  }
  template <class R>
  static Status Read(od::value& v, std::string_view n, R& out) {
    // A null record member leaves the record as it was. Any other non-object value gets the "is
    // not an object" error from objectFault.
    if (isNull(v)) return Status::Ok();
    return json::ReadMembers(v, out, Table<R>::members, sameName, objectFault(n));
  }

  static void Write(JsonWriter& w, std::string_view n, const std::string& x) { w.Member(n, x); }
  static void Write(JsonWriter& w, std::string_view n, bool x) { w.Member(n, x); }
  static void Write(JsonWriter& w, std::string_view n, const std::optional<MultilingualLabel>& x) {
    w.Key(n);
    w.StringMap(x);
  }
  // This non-template overload is preferred for lists of strings, which are written through
  // StringList. Lists of records take the template below.
  static void Write(JsonWriter& w, std::string_view n, const std::optional<std::vector<std::string>>& x) {
    w.Key(n);
    w.StringList(x);
  }
  static void Write(JsonWriter& w, std::string_view n, const FreeForm& x) {
    w.Key(n);
    WriteFreeForm(w, x);
  }
  // Absent lists are written as null.
  template <class T>
  static void Write(JsonWriter& w, std::string_view n, const std::optional<std::vector<T>>& x) {
    w.Key(n);
    if (!x) {
      w.Null();
      return;
    }
    w.BeginArray();
    // Items are written as whole records, without their own keys.
    for (const T& item : *x) writeRecord(w, item);
    w.EndArray();
  }
  template <class R>
  static void Write(JsonWriter& w, std::string_view n, const R& x) {
    w.Key(n);
    // A record member is written as its key followed by the record's object.
    writeRecord(w, x);
  }

  template <class R>
  static void writeRecord(JsonWriter& w, const R& x) {
    // This covers every record with a Table. Interface and AppStates are matched by the two
    // non-template overloads below, which win over this template.
    json::WriteMembers(w, x, Table<R>::members);
  }
  static void writeRecord(JsonWriter& w, const Interface& x) { WriteJson(w, x); }
  static void writeRecord(JsonWriter& w, const model::AppStates& x) { model::WriteJson(w, x); }
};

// field and readOnly bind a member pointer and a JSON name to Codec, through json::Field and
// json::ReadOnlyField respectively.
template <auto Ptr>
constexpr auto field(std::string_view name) {
  return json::Field<Codec, Ptr>(name);
}

template <auto Ptr>
constexpr auto readOnly(std::string_view name) {
  return json::ReadOnlyField<Codec, Ptr>(name);
}

// The member tables: members are matched by exact name and written in the
// order listed.
template <>
struct Table<Interface> {
  // This table and the AppStates one are used only when reading, because writeRecord sends both
  // kinds to their modules' WriteJson.
  static constexpr json::Member<Interface> members[] = {
      readOnly<&Interface::Type>("intf_t"),
      readOnly<&Interface::MsgType>("msg_t"),
      readOnly<&Interface::ValueType>("val_t"),
      readOnly<&Interface::Version>("ver"),
  };
};

template <>
struct Table<model::AppStates> {
  static constexpr json::Member<model::AppStates> members[] = {
      readOnly<&model::AppStates::App>("app"),
      readOnly<&model::AppStates::Connection>("connection"),
      readOnly<&model::AppStates::Config>("config"),
      readOnly<&model::AppStates::Auth>("auth"),
      readOnly<&model::AppStates::LastErrorText>("last_error_text"),
      readOnly<&model::AppStates::LastErrorCode>("last_error_code"),
  };
};

template <>
struct Table<AppConfigUI> {
  static constexpr json::Member<AppConfigUI> members[] = {
      field<&AppConfigUI::Type>("type"),
      field<&AppConfigUI::Select>("select"),
  };
};

template <>
struct Table<Value> {
  static constexpr json::Member<Value> members[] = {
      field<&Value::Default>("default"),
  };
};

template <>
struct Table<AppConfig> {
  // The types of these members choose the Codec overloads. For example, "ui" is a record read
  // through Table<AppConfigUI>, and "val" goes through Table<Value>.
  static constexpr json::Member<AppConfig> members[] = {
      field<&AppConfig::ID>("id"),
      field<&AppConfig::Label>("label"),
      field<&AppConfig::ValT>("val_t"),
      field<&AppConfig::UI>("ui"),
      field<&AppConfig::Val>("val"),
      field<&AppConfig::IsRequired>("is_required"),
      field<&AppConfig::ConfigPoint>("config_point"),
      field<&AppConfig::Hidden>("hidden"),
  };
};

template <>
struct Table<AppUBLock> {
  static constexpr json::Member<AppUBLock> members[] = {
      field<&AppUBLock::ID>("id"),           field<&AppUBLock::Header>("header"),   field<&AppUBLock::Text>("text"),
      field<&AppUBLock::Configs>("configs"), field<&AppUBLock::Buttons>("buttons"), field<&AppUBLock::Footer>("footer"),
      field<&AppUBLock::Hidden>("hidden"),
  };
};

template <>
struct Table<UIButtonRequest> {
  static constexpr json::Member<UIButtonRequest> members[] = {
      field<&UIButtonRequest::Serv>("serv"),
      field<&UIButtonRequest::IntfT>("intf_t"),
      field<&UIButtonRequest::Val>("val"),
  };
};

template <>
struct Table<UIButton> {
  static constexpr json::Member<UIButton> members[] = {
      field<&UIButton::ID>("id"),
      field<&UIButton::Label>("label"),
      field<&UIButton::Req>("req"),
      field<&UIButton::Hidden>("hidden"),
  };
};

template <>
struct Table<AppAuth> {
  static constexpr json::Member<AppAuth> members[] = {
      field<&AppAuth::Type>("type"),
      field<&AppAuth::CodeGrantLoginPageUrl>("code_grant_login_page_url"),
      field<&AppAuth::RedirectURL>("redirect_url"),
      field<&AppAuth::ClientID>("client_id"),
      field<&AppAuth::Secret>("secret"),
      field<&AppAuth::PartnerID>("partner_id"),
      field<&AppAuth::AuthEndpoint>("auth_endpoint"),
  };
};

template <>
struct Table<AppService> {
  static constexpr json::Member<AppService> members[] = {
      field<&AppService::Name>("name"),
      field<&AppService::Alias>("alias"),
      field<&AppService::Address>("address"),
      field<&AppService::Interfaces>("interfaces"),
  };
};

template <>
struct Table<Manifest> {
  // The members are written in row order: configs, ui_blocks, ui_buttons, auth, init_flow,
  // services, app_state, config_state.
  static constexpr json::Member<Manifest> members[] = {
      field<&Manifest::Configs>("configs"),      field<&Manifest::UIBlocks>("ui_blocks"),
      field<&Manifest::UIButtons>("ui_buttons"), field<&Manifest::Auth>("auth"),
      field<&Manifest::InitFlow>("init_flow"),   field<&Manifest::Services>("services"),
      field<&Manifest::AppState>("app_state"),   field<&Manifest::ConfigState>("config_state"),
  };
};

// Reads the whole document into r: a root object, or null (no change), and
// nothing after it.
Status readManifest(od::document& doc, Manifest& r) {
  bool null = false;
  // A null root returns at once and leaves r untouched.
  if (!doc.is_null().get(null) && null) return Status::Ok();
  const Status st = json::ReadMembers(doc, r, Table<Manifest>::members, sameName,
                                      [](json::MemberFault fault, simdjson::error_code e) {
                                        // Only a root of the wrong kind gets the plain "not a JSON
                                        // object" message; other faults keep simdjson's text.
                                        return fault == json::MemberFault::NotAnObject && e == simdjson::INCORRECT_TYPE
                                                   ? Fail("manifest is not a JSON object")
                                                   : jsonError(e);
                                      });
  if (st.failed()) return st;
  const char* trailing = nullptr;
  // current_location succeeds only while unread input remains, so success here means there is
  // content after the root object.
  if (!doc.current_location().get(trailing)) return Fail("invalid JSON: content after the manifest");
  return Status::Ok();
}

}  // namespace

// Every member starts at its default.
Manifest NewManifest() {
  return Manifest{};
}

Status Manifest::LoadFromFile(const std::string& path) {
  log::Debug("<manifest> Loading flow from file : ", path);
  // Failure to read the file is returned as the reader's own status, after a log line.
  auto [text, readErr] = utils::ReadWholeFile(path);
  if (readErr.failed()) {
    log::Error("<manifest> Can't open manifest file.");
    return readErr;
  }
  // Decoded into a copy, so a file that fails leaves this record unchanged.
  Manifest loaded = *this;
  // simdjson needs padding after the input, so the text is copied into a padded buffer. The parser
  // is local, so each load starts fresh.
  const simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  Status st;
  if (auto e = parser.iterate(padded).get(doc)) {
    st = jsonError(e);
  } else {
    st = readManifest(doc, loaded);
  }
  if (st.failed()) {
    log::Error("<FlMan> Can't unmarshal manifest file.");
    return st;
  }
  *this = std::move(loaded);
  return std::nullopt;
}

// Example: "42" becomes "[42]" and reads as the number 42.0. An empty text becomes "[]" and fails
// with "no value". The text "1, 2" fails with "more than one value".
std::pair<FreeForm, Status> FreeFormFromJson(std::string_view json) {
  // Wrapped in an array so that a scalar text reads like any other value
  // (On-Demand hands out scalar documents through a different interface).
  std::string wrapped;
  wrapped.reserve(json.size() + 2);
  wrapped.push_back('[');
  wrapped.append(json);
  wrapped.push_back(']');
  const simdjson::padded_string padded(wrapped);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return {FreeForm(), jsonError(e)};
  od::array a;
  if (auto e = doc.get_array().get(a)) return {FreeForm(), jsonError(e)};
  FreeForm out;
  size_t count = 0;
  for (auto element : a) {
    od::value v;
    if (auto e = std::move(element).get(v)) return {FreeForm(), jsonError(e)};
    // The count is checked before the value is read, so a second value is rejected before it is
    // parsed.
    if (++count > 1) return {FreeForm(), Fail("invalid JSON: more than one value")};
    if (Status st = readFreeForm(v, out, 0); st.failed()) return {FreeForm(), st};
  }
  if (count == 0) return {FreeForm(), Fail("invalid JSON: no value")};
  const char* trailing = nullptr;
  // A text that closes the wrapper early is caught here. For example, "1] [2" wraps to "[1] [2]":
  // the array holds one value, and "[2]" remains after it.
  if (!doc.current_location().get(trailing)) return {FreeForm(), Fail("invalid JSON: content after the value")};
  // Every error path returns an empty FreeForm together with its status.
  return {std::move(out), std::nullopt};
}

void WriteFreeForm(JsonWriter& w, const FreeForm& value) {
  using Kind = FreeForm::value_t;
  // readFreeForm only makes doubles, so the integer kinds come from values built elsewhere.
  switch (value.type()) {
    case Kind::boolean:
      w.Bool(value.get<bool>());
      break;
    case Kind::number_integer:
      w.Int(value.get<int64_t>());
      break;
    case Kind::number_unsigned:
      w.Uint(value.get<uint64_t>());
      break;
    case Kind::number_float:
      // A double that was read from 3 is written as a double, not as the integer 3.
      w.Double(value.get<double>());
      break;
    case Kind::string:
      w.String(value.get_ref<const std::string&>());
      break;
    case Kind::array:
      w.BeginArray();
      for (const auto& element : value) WriteFreeForm(w, element);
      w.EndArray();
      break;
    case Kind::object:
      // nlohmann's object is a std::map: members in ascending key order.
      w.BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        w.Key(it.key());
        WriteFreeForm(w, it.value());
      }
      w.EndObject();
      break;
    // Kinds that readFreeForm never produces fall through to null, so they are written as JSON
    // null.
    default:  // null, and kinds never read (binary, discarded)
      w.Null();
      break;
  }
}

void WriteJson(JsonWriter& w, const Manifest& r) {
  // The output follows Table<Manifest>'s order, with nested records written through their own
  // tables.
  json::WriteMembers(w, r, Table<Manifest>::members);
}

}  // namespace tavrel::jolk
