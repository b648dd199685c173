// Loading the application manifest with simdjson On-Demand and writing it
// back through JsonWriter. Runs on the command router's task, on request;
// nothing here is shared between tasks.
#include "jolklib/edgeapp/manifest.h"

#include <simdjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/file_utils.h"
#include "utils/log.h"

namespace tavrel::jolk {
namespace {

namespace od = simdjson::ondemand;

// Free-form values are converted recursively; this bounds the recursion for
// a file or text nested deeper than any real manifest or configuration.
constexpr int kMaxFreeFormDepth = 256;

Status jsonError(simdjson::error_code e) {
  return Fail(std::string("invalid JSON: ") + simdjson::error_message(e));
}

Status typeError(std::string_view member, const char* expected) {
  return Fail("member \"" + std::string(member) + "\" is not " + expected);
}

bool isNull(od::value& v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

// Calls onMember(name, value) for each member of a JSON object. A JSON null
// leaves the record as it was.
template <class OnMember>
Status readObject(od::value& v, std::string_view member, OnMember onMember) {
  if (isNull(v)) return Status::Ok();
  od::object o;
  if (v.get_object().get(o)) return typeError(member, "an object");
  for (auto field : o) {
    std::string_view key;
    od::value fv;
    if (auto e = field.unescaped_key().get(key)) return jsonError(e);
    if (auto e = field.value().get(fv)) return jsonError(e);
    if (Status st = onMember(key, fv); st.failed()) return st;
  }
  return Status::Ok();
}

Status readText(od::value& v, std::string& out, std::string_view member) {
  if (isNull(v)) return Status::Ok();
  std::string_view s;
  if (v.get_string().get(s)) return typeError(member, "a string");
  out.assign(s);
  return Status::Ok();
}

Status readBool(od::value& v, bool& out, std::string_view member) {
  if (isNull(v)) return Status::Ok();
  if (v.get_bool().get(out)) return typeError(member, "a boolean");
  return Status::Ok();
}

// Lists and maps: a JSON null makes them absent.
Status readLabel(od::value& v, std::optional<MultilingualLabel>& out, std::string_view member) {
  if (isNull(v)) {
    out.reset();
    return Status::Ok();
  }
  MultilingualLabel label;
  const Status st = readObject(v, member, [&](std::string_view key, od::value& text) {
    return readText(text, label[std::string(key)], member);
  });
  if (st.failed()) return st;
  out = std::move(label);
  return Status::Ok();
}

template <class T, class ReadOne>
Status readList(od::value& v, std::optional<std::vector<T>>& out, std::string_view member, ReadOne readOne) {
  if (isNull(v)) {
    out.reset();
    return Status::Ok();
  }
  od::array a;
  if (v.get_array().get(a)) return typeError(member, "an array");
  std::vector<T> list;
  for (auto element : a) {
    od::value ev;
    if (auto e = std::move(element).get(ev)) return jsonError(e);
    T item{};
    if (Status st = readOne(ev, item); st.failed()) return st;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return Status::Ok();
}

Status readTexts(od::value& v, std::optional<std::vector<std::string>>& out, std::string_view member) {
  return readList(v, out, member, [&](od::value& ev, std::string& s) { return readText(ev, s, member); });
}

// Any JSON value; numbers become 64-bit floats, a duplicate object member
// keeps its last value.
Status readFreeForm(od::value& v, FreeForm& out, int depth) {
  if (depth > kMaxFreeFormDepth) return Fail("free-form value nested too deeply");
  od::json_type t{};
  if (auto e = v.type().get(t)) return jsonError(e);
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return jsonError(e);
      FreeForm object = FreeForm::object();
      for (auto field : o) {
        std::string_view key;
        od::value fv;
        if (auto e = field.unescaped_key().get(key)) return jsonError(e);
        if (auto e = field.value().get(fv)) return jsonError(e);
        FreeForm child;
        if (Status st = readFreeForm(fv, child, depth + 1); st.failed()) return st;
        object[std::string(key)] = std::move(child);
      }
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
      return Status::Ok();
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return jsonError(e);
      out = std::string(s);
      return Status::Ok();
    }
    case od::json_type::number: {
      double d = 0;
      if (auto e = v.get_double().get(d)) return jsonError(e);
      out = d;
      return Status::Ok();
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return jsonError(e);
      out = b;
      return Status::Ok();
    }
    case od::json_type::null: {
      if (!isNull(v)) return jsonError(simdjson::INCORRECT_TYPE);
      out = nullptr;
      return Status::Ok();
    }
  }
  return jsonError(simdjson::INCORRECT_TYPE);
}

Status readInterface(od::value& v, Interface& r) {
  return readObject(v, "interfaces", [&](std::string_view key, od::value& m) -> Status {
    if (key == "intf_t") return readText(m, r.Type, key);
    if (key == "msg_t") return readText(m, r.MsgType, key);
    if (key == "val_t") return readText(m, r.ValueType, key);
    if (key == "ver") return readText(m, r.Version, key);
    return Status::Ok();
  });
}

Status readAppStates(od::value& v, model::AppStates& r) {
  return readObject(v, "app_state", [&](std::string_view key, od::value& m) -> Status {
    if (key == "app") return readText(m, r.App, key);
    if (key == "connection") return readText(m, r.Connection, key);
    if (key == "config") return readText(m, r.Config, key);
    if (key == "auth") return readText(m, r.Auth, key);
    if (key == "last_error_text") return readText(m, r.LastErrorText, key);
    if (key == "last_error_code") return readText(m, r.LastErrorCode, key);
    return Status::Ok();
  });
}

Status readAppConfig(od::value& v, AppConfig& r) {
  return readObject(v, "configs", [&](std::string_view key, od::value& m) -> Status {
    if (key == "id") return readText(m, r.ID, key);
    if (key == "label") return readLabel(m, r.Label, key);
    if (key == "val_t") return readText(m, r.ValT, key);
    if (key == "ui") {
      return readObject(m, key, [&](std::string_view k, od::value& u) -> Status {
        if (k == "type") return readText(u, r.UI.Type, k);
        if (k == "select") return readFreeForm(u, r.UI.Select, 0);
        return Status::Ok();
      });
    }
    if (key == "val") {
      return readObject(m, key, [&](std::string_view k, od::value& d) -> Status {
        if (k == "default") return readFreeForm(d, r.Val.Default, 0);
        return Status::Ok();
      });
    }
    if (key == "is_required") return readBool(m, r.IsRequired, key);
    if (key == "config_point") return readText(m, r.ConfigPoint, key);
    if (key == "hidden") return readBool(m, r.Hidden, key);
    return Status::Ok();
  });
}

Status readAppUBLock(od::value& v, AppUBLock& r) {
  return readObject(v, "ui_blocks", [&](std::string_view key, od::value& m) -> Status {
    if (key == "id") return readText(m, r.ID, key);
    if (key == "header") return readLabel(m, r.Header, key);
    if (key == "text") return readLabel(m, r.Text, key);
    if (key == "configs") return readTexts(m, r.Configs, key);
    if (key == "buttons") return readTexts(m, r.Buttons, key);
    if (key == "footer") return readLabel(m, r.Footer, key);
    if (key == "hidden") return readBool(m, r.Hidden, key);
    return Status::Ok();
  });
}

Status readUIButton(od::value& v, UIButton& r) {
  return readObject(v, "ui_buttons", [&](std::string_view key, od::value& m) -> Status {
    if (key == "id") return readText(m, r.ID, key);
    if (key == "label") return readLabel(m, r.Label, key);
    if (key == "req") {
      return readObject(m, key, [&](std::string_view k, od::value& q) -> Status {
        if (k == "serv") return readText(q, r.Req.Serv, k);
        if (k == "intf_t") return readText(q, r.Req.IntfT, k);
        if (k == "val") return readText(q, r.Req.Val, k);
        return Status::Ok();
      });
    }
    if (key == "hidden") return readBool(m, r.Hidden, key);
    return Status::Ok();
  });
}

Status readAppAuth(od::value& v, AppAuth& r) {
  return readObject(v, "auth", [&](std::string_view key, od::value& m) -> Status {
    if (key == "type") return readText(m, r.Type, key);
    if (key == "code_grant_login_page_url") return readText(m, r.CodeGrantLoginPageUrl, key);
    if (key == "redirect_url") return readText(m, r.RedirectURL, key);
    if (key == "client_id") return readText(m, r.ClientID, key);
    if (key == "secret") return readText(m, r.Secret, key);
    if (key == "partner_id") return readText(m, r.PartnerID, key);
    if (key == "auth_endpoint") return readText(m, r.AuthEndpoint, key);
    return Status::Ok();
  });
}

Status readAppService(od::value& v, AppService& r) {
  return readObject(v, "services", [&](std::string_view key, od::value& m) -> Status {
    if (key == "name") return readText(m, r.Name, key);
    if (key == "alias") return readText(m, r.Alias, key);
    if (key == "address") return readText(m, r.Address, key);
    if (key == "interfaces") return readList(m, r.Interfaces, key, readInterface);
    return Status::Ok();
  });
}

Status readManifestMember(std::string_view key, od::value& m, Manifest& r) {
  if (key == "configs") return readList(m, r.Configs, key, readAppConfig);
  if (key == "ui_blocks") return readList(m, r.UIBlocks, key, readAppUBLock);
  if (key == "ui_buttons") return readList(m, r.UIButtons, key, readUIButton);
  if (key == "auth") return readAppAuth(m, r.Auth);
  if (key == "init_flow") return readTexts(m, r.InitFlow, key);
  if (key == "services") return readList(m, r.Services, key, readAppService);
  if (key == "app_state") return readAppStates(m, r.AppState);
  if (key == "config_state") return readFreeForm(m, r.ConfigState, 0);
  return Status::Ok();
}

// Reads the whole document into r: a root object, or null (no change), and
// nothing after it.
Status readManifest(od::document& doc, Manifest& r) {
  bool null = false;
  if (!doc.is_null().get(null) && null) return Status::Ok();
  od::object o;
  if (auto e = doc.get_object().get(o)) {
    return e == simdjson::INCORRECT_TYPE ? Fail("manifest is not a JSON object") : jsonError(e);
  }
  for (auto field : o) {
    std::string_view key;
    od::value v;
    if (auto e = field.unescaped_key().get(key)) return jsonError(e);
    if (auto e = field.value().get(v)) return jsonError(e);
    if (Status st = readManifestMember(key, v, r); st.failed()) return st;
  }
  const char* trailing = nullptr;
  if (!doc.current_location().get(trailing)) return Fail("invalid JSON: content after the manifest");
  return Status::Ok();
}

void writeLabel(JsonWriter& w, std::string_view name, const std::optional<MultilingualLabel>& label) {
  w.Key(name);
  w.StringMap(label);
}

template <class T>
void writeList(JsonWriter& w, std::string_view name, const std::optional<std::vector<T>>& list) {
  w.Key(name);
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) WriteJson(w, item);
  w.EndArray();
}

}  // namespace

Manifest NewManifest() {
  return Manifest{};
}

Status Manifest::LoadFromFile(const std::string& path) {
  log::Debug("<manifest> Loading flow from file : ", path);
  auto [text, readErr] = utils::ReadWholeFile(path);
  if (readErr.failed()) {
    log::Error("<manifest> Can't open manifest file.");
    return readErr;
  }
  // Decoded into a copy, so a file that fails leaves this record unchanged.
  Manifest loaded = *this;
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
  return Status::Ok();
}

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
    if (++count > 1) return {FreeForm(), Fail("invalid JSON: more than one value")};
    if (Status st = readFreeForm(v, out, 0); st.failed()) return {FreeForm(), st};
  }
  if (count == 0) return {FreeForm(), Fail("invalid JSON: no value")};
  const char* trailing = nullptr;
  if (!doc.current_location().get(trailing)) return {FreeForm(), Fail("invalid JSON: content after the value")};
  return {std::move(out), Status::Ok()};
}

void WriteFreeForm(JsonWriter& w, const FreeForm& value) {
  using Kind = FreeForm::value_t;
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
    default:  // null, and kinds never read (binary, discarded)
      w.Null();
      break;
  }
}

void WriteJson(JsonWriter& w, const AppConfigUI& r) {
  w.BeginObject();
  w.Member("type", r.Type);
  w.Key("select");
  WriteFreeForm(w, r.Select);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Value& r) {
  w.BeginObject();
  w.Key("default");
  WriteFreeForm(w, r.Default);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AppConfig& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  writeLabel(w, "label", r.Label);
  w.Member("val_t", r.ValT);
  w.Key("ui");
  WriteJson(w, r.UI);
  w.Key("val");
  WriteJson(w, r.Val);
  w.Member("is_required", r.IsRequired);
  w.Member("config_point", r.ConfigPoint);
  w.Member("hidden", r.Hidden);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AppUBLock& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  writeLabel(w, "header", r.Header);
  writeLabel(w, "text", r.Text);
  w.Key("configs");
  w.StringList(r.Configs);
  w.Key("buttons");
  w.StringList(r.Buttons);
  writeLabel(w, "footer", r.Footer);
  w.Member("hidden", r.Hidden);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const UIButtonRequest& r) {
  w.BeginObject();
  w.Member("serv", r.Serv);
  w.Member("intf_t", r.IntfT);
  w.Member("val", r.Val);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const UIButton& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  writeLabel(w, "label", r.Label);
  w.Key("req");
  WriteJson(w, r.Req);
  w.Member("hidden", r.Hidden);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AppAuth& r) {
  w.BeginObject();
  w.Member("type", r.Type);
  w.Member("code_grant_login_page_url", r.CodeGrantLoginPageUrl);
  w.Member("redirect_url", r.RedirectURL);
  w.Member("client_id", r.ClientID);
  w.Member("secret", r.Secret);
  w.Member("partner_id", r.PartnerID);
  w.Member("auth_endpoint", r.AuthEndpoint);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AppService& r) {
  w.BeginObject();
  w.Member("name", r.Name);
  w.Member("alias", r.Alias);
  w.Member("address", r.Address);
  writeList(w, "interfaces", r.Interfaces);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Manifest& r) {
  w.BeginObject();
  writeList(w, "configs", r.Configs);
  writeList(w, "ui_blocks", r.UIBlocks);
  writeList(w, "ui_buttons", r.UIButtons);
  w.Key("auth");
  WriteJson(w, r.Auth);
  w.Key("init_flow");
  w.StringList(r.InitFlow);
  writeList(w, "services", r.Services);
  w.Key("app_state");
  model::WriteJson(w, r.AppState);
  w.Key("config_state");
  WriteFreeForm(w, r.ConfigState);
  w.EndObject();
}

}  // namespace tavrel::jolk
