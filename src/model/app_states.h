// The application's state summary: the four lifecycle states and the last
// error, as sent in the manifest and the configuration report.
#pragma once

#include <string>

namespace tavrel {
class JsonWriter;
}  // namespace tavrel

namespace tavrel::model {

struct AppStates {
  std::string App;
  std::string Connection;
  std::string Config;
  std::string Auth;
  std::string LastErrorText;
  std::string LastErrorCode;

  bool operator==(const AppStates&) const = default;
};

// Members "app", "connection", "config", "auth", "last_error_text",
// "last_error_code", all always written.
void WriteJson(JsonWriter& w, const AppStates& s);

}  // namespace tavrel::model
