// Fuzz target: the configuration file decoder. Any text decodes or fails
// without a crash; a record decoded without error writes a file that
// decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "model/configs.h"
#include "utils/json_writer.h"

namespace {

// A broken property: names it on standard error, then aborts so the fuzzer
// keeps the input.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}
#define CHECK(cond) check((cond), #cond)

bool same(const tavrel::model::Configs& a, const tavrel::model::Configs& b) {
  return a.InstanceAddress == b.InstanceAddress && a.MqttServerURI == b.MqttServerURI &&
         a.MqttUsername == b.MqttUsername && a.MqttPassword == b.MqttPassword &&
         a.MqttClientIdPrefix == b.MqttClientIdPrefix && a.ConbeeUrl == b.ConbeeUrl &&
         a.ConbeeApiKey == b.ConbeeApiKey && a.LogFile == b.LogFile && a.LogLevel == b.LogLevel &&
         a.LogFormat == b.LogFormat && a.ConfiguredAt == b.ConfiguredAt && a.ConfiguredBy == b.ConfiguredBy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  model::Configs cfg;
  if (DecodeConfigs(text, cfg).failed()) return 0;

  JsonWriter w;
  WriteJson(w, cfg);
  const std::string written = w.Take();
  model::Configs again;
  CHECK(DecodeConfigs(written, again).ok());
  CHECK(same(cfg, again));
  return 0;
}
