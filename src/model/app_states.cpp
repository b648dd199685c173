// JSON form of the application's state summary.
#include "model/app_states.h"

#include "utils/json_writer.h"

namespace tavrel::model {

void WriteJson(JsonWriter& w, const AppStates& s) {
  w.BeginObject();
  w.Member("app", s.App);
  w.Member("connection", s.Connection);
  w.Member("config", s.Config);
  w.Member("auth", s.Auth);
  w.Member("last_error_text", s.LastErrorText);
  w.Member("last_error_code", s.LastErrorCode);
  w.EndObject();
}

}  // namespace tavrel::model
