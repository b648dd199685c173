// Encoding of the Jolk envelope in the bus's exact byte format through
// JsonWriter. Pure; each thread reuses its own writer (thread_local).
#include "jolklib/message.h"

namespace tavrel::jolk {
namespace {

struct ValueWriter {
  JsonWriter& w;

  void operator()(std::monostate) { w.Null(); }
  void operator()(const std::string& v) { w.String(v); }
  void operator()(int64_t v) { w.Int(v); }
  void operator()(double v) { w.Double(v); }
  void operator()(bool v) { w.Bool(v); }
  void operator()(const ObjectValue& v) { v.Write(w); }
  void operator()(const std::vector<std::string>& list) {
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
  }
  void operator()(const std::vector<int64_t>& list) {
    w.BeginArray();
    for (int64_t v : list) w.Int(v);
    w.EndArray();
  }
  void operator()(const std::vector<double>& list) {
    w.BeginArray();
    for (double v : list) w.Double(v);
    w.EndArray();
  }
  void operator()(const std::vector<bool>& list) {
    w.BeginArray();
    for (bool v : list) w.Bool(v);
    w.EndArray();
  }
  // std::map iterates in ascending byte order of the keys, the order the
  // bus format requires.
  template <class T>
  void operator()(const std::map<std::string, T>& map) {
    w.BeginObject();
    for (const auto& [k, v] : map) {
      w.Key(k);
      (*this)(v);
    }
    w.EndObject();
  }
};

}  // namespace

void WriteValue(JsonWriter& w, const DynValue& value) {
  std::visit(ValueWriter{w}, value);
}

void WriteJson(JsonWriter& w, const JolkMessage& m) {
  w.BeginObject();
  w.Member("type", m.Type);
  w.Member("serv", m.Service);
  w.Member("val_t", m.ValueType);
  w.Key("val");
  WriteValue(w, m.Value);
  w.Key("tags");
  w.StringList(m.Tags);
  w.Key("props");
  w.StringMap(m.Properties);
  w.Member("ver", m.Version);
  w.Member("corid", m.CorrelationID);
  if (!m.ResponseToTopic.empty()) w.Member("resp_to", m.ResponseToTopic);
  if (!m.Source.empty()) w.Member("src", m.Source);
  w.Member("ctime", m.CreationTime);
  w.Member("uid", m.UID);
  w.EndObject();
}

std::pair<std::string, Status> EncodeMessage(const JolkMessage& message) {
  // Each thread reuses one writer so its buffer keeps the capacity of the
  // largest message written so far; the result is one exact-size copy. A
  // record that encodes another message from its own WriteJson gets a
  // fresh writer.
  thread_local JsonWriter writer;
  thread_local bool busy = false;
  if (busy) return EncodeJson(message);
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{busy};
  busy = true;
  writer.Clear();
  WriteJson(writer, message);
  if (writer.Failure().failed()) return {std::string(), writer.Failure()};
  return {writer.Output(), std::nullopt};
}

}  // namespace tavrel::jolk
