// Shared Jolk records: one interface of a service, as listed in the
// application manifest's services and in inclusion reports.
#pragma once

#include <string>

#include "utils/json_writer.h"

namespace tavrel::jolk {

struct Interface {
  std::string Type;       // "intf_t": "in" for a message accepted, "out" for one emitted
  std::string MsgType;    // "msg_t": a message type such as "cmd.binary.set"
  std::string ValueType;  // "val_t": a value type of the envelope
  std::string Version;    // "ver"
};

void WriteJson(JsonWriter& w, const Interface& i);

}  // namespace tavrel::jolk
