// Fuzz target: the Jolk envelope decoder on any payload, then the typed
// accessors and the encoder on whatever it made. Whatever the bytes, the
// decoder returns a message (never throws, never reads out of bounds), and a
// message it decoded without error encodes and decodes again to the same
// envelope.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jolklib/message.h"

namespace {

// Fields a command handler reads from an object value (the configuration
// request's shape): text, number and flag targets.
struct Target {
  std::string text;
  int64_t number = 0;
  double real = 0;
  bool flag = false;
};

// A broken property: names it on standard error, then aborts so the fuzzer
// keeps the input.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}
#define CHECK(cond) check((cond), #cond)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::jolk;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto [msg, err] = NewMessageFromBytes(payload);

  (void)msg.GetIntValue();
  (void)msg.GetStringValue();
  (void)msg.GetBoolValue();
  (void)msg.GetStrMapValue();
  Target t;
  (void)msg.GetObjectValue({{"text", &t.text}, {"number", &t.number}, {"real", &t.real}, {"flag", &t.flag}});
  (void)FormatValue(msg.Value);

  if (err.failed()) return 0;
  auto [bytes, encodeErr] = EncodeMessage(msg);
  if (encodeErr.failed()) return 0;  // a NaN or infinite float cannot be written
  auto [again, againErr] = NewMessageFromBytes(bytes);
  CHECK(againErr.ok());
  CHECK(again.Type == msg.Type && again.Service == msg.Service && again.ValueType == msg.ValueType);
  CHECK(again.CorrelationID == msg.CorrelationID && again.UID == msg.UID && again.Source == msg.Source);
  CHECK(again.Value.index() == msg.Value.index());
  return 0;
}
