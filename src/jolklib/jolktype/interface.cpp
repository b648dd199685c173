// JSON form of the shared Jolk records.
#include "jolklib/jolktype/interface.h"

namespace tavrel::jolk {

void WriteJson(JsonWriter& w, const Interface& i) {
  w.BeginObject();
  w.Member("intf_t", i.Type);
  w.Member("msg_t", i.MsgType);
  w.Member("val_t", i.ValueType);
  w.Member("ver", i.Version);
  w.EndObject();
}

}  // namespace tavrel::jolk
