// The application manifest: how the hub's user interface presents and
// configures this adapter. The adapter reads it from its data file on
// request and sends it back as the value of a manifest report, after filling
// in the live states when asked; it never interprets the content.
//
// On output every member is written; an absent list or map as null, an
// empty one as [] or {}. Free-form members hold any JSON value as read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jolklib/jolktype/interface.h"
#include "model/app_states.h"
#include "utils/error.h"
#include "utils/json_writer.h"

namespace tavrel::jolk {

// Any JSON value. Values read by this module hold their numbers as 64-bit
// floats; objects are std::maps, so members come out in ascending key order.
using FreeForm = nlohmann::json;

// Language key -> label text.
using MultilingualLabel = std::map<std::string, std::string>;

struct AppConfigUI {
  std::string Type;  // "type": the kind of widget
  FreeForm Select;   // "select": the choices offered
};

struct Value {
  FreeForm Default;  // "default"
};

// One setting.
struct AppConfig {
  std::string ID;                          // "id"
  std::optional<MultilingualLabel> Label;  // "label"
  std::string ValT;                        // "val_t"
  AppConfigUI UI;                          // "ui"
  Value Val;                               // "val"
  bool IsRequired = false;                 // "is_required"
  std::string ConfigPoint;                 // "config_point"
  bool Hidden = false;                     // "hidden"
};

// One block of the configuration screen.
struct AppUBLock {
  std::string ID;                                   // "id"
  std::optional<MultilingualLabel> Header;          // "header"
  std::optional<MultilingualLabel> Text;            // "text"
  std::optional<std::vector<std::string>> Configs;  // "configs": AppConfig ids
  std::optional<std::vector<std::string>> Buttons;  // "buttons": UIButton ids
  std::optional<MultilingualLabel> Footer;          // "footer"
  bool Hidden = false;                              // "hidden"
};

// The request a button sends.
struct UIButtonRequest {
  std::string Serv;   // "serv"
  std::string IntfT;  // "intf_t": the message type
  std::string Val;    // "val"
};

struct UIButton {
  std::string ID;                          // "id"
  std::optional<MultilingualLabel> Label;  // "label"
  UIButtonRequest Req;                     // "req"
  bool Hidden = false;                     // "hidden"
};

struct AppAuth {
  std::string Type;                   // "type"
  std::string CodeGrantLoginPageUrl;  // "code_grant_login_page_url"
  std::string RedirectURL;            // "redirect_url"
  std::string ClientID;               // "client_id"
  std::string Secret;                 // "secret"
  std::string PartnerID;              // "partner_id"
  std::string AuthEndpoint;           // "auth_endpoint"
};

// One service the application offers.
struct AppService {
  std::string Name;                                  // "name"
  std::string Alias;                                 // "alias"
  std::string Address;                               // "address"
  std::optional<std::vector<Interface>> Interfaces;  // "interfaces"
};

struct Manifest {
  std::optional<std::vector<AppConfig>> Configs;     // "configs"
  std::optional<std::vector<AppUBLock>> UIBlocks;    // "ui_blocks"
  std::optional<std::vector<UIButton>> UIButtons;    // "ui_buttons"
  AppAuth Auth;                                      // "auth"
  std::optional<std::vector<std::string>> InitFlow;  // "init_flow"
  std::optional<std::vector<AppService>> Services;   // "services"
  model::AppStates AppState;                         // "app_state"
  FreeForm ConfigState;                              // "config_state"

  // Fills the record from the JSON file at path. Members are matched by
  // exact name; unknown members are ignored; missing ones (and JSON nulls
  // for records and texts) leave their fields as they were. Fails when the
  // file cannot be read or is not valid JSON of the manifest's shape; the
  // record may then be partly filled and must not be sent.
  Status LoadFromFile(const std::string& path);
};

Manifest NewManifest();

// Reads already encoded JSON (for example a configuration record written
// with JsonWriter) into a free-form value, numbers as 64-bit floats.
[[nodiscard]] std::pair<FreeForm, Status> FreeFormFromJson(std::string_view json);

// Writes a free-form value with the bus's escapes and float format.
void WriteFreeForm(JsonWriter& w, const FreeForm& value);

void WriteJson(JsonWriter& w, const Manifest& r);

}  // namespace tavrel::jolk
