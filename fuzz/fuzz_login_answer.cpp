// Fuzz target: the gateway login answer, as the client reads it (the
// decoder) and as it logs it (the user-name mask). The client's check of a
// usable key is internal to it, so this file compiles client.cpp into
// itself; the library's own client.cpp object is then never pulled from the
// archive.
//
// Checked beyond crashes: a key the decoder accepts never survives the mask
// when it is long enough not to occur by chance elsewhere in the answer.
#include "conbee/client.cpp"  // NOLINT(bugprone-suspicious-include)

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::conbee;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string masked = MaskMemberValues(body, "username", kMask);
  LoginAnswer answer;
  if (DecodeLoginAnswer(body, answer).failed()) return 0;
  const std::string& key = answer.Username;
  // Only keys the client would store, written once and without escapes
  // (an answer without a backslash holds every text literally).
  if (key.size() < 8 || !usableKey(key)) return 0;
  if (body.find('\\') != std::string_view::npos) return 0;
  const std::string quoted = "\"" + key + "\"";
  if (body.find(quoted) == std::string_view::npos) return 0;
  if (body.find(key) != body.rfind(key)) return 0;
  if (masked.find(key) != std::string::npos) std::abort();
  return 0;
}
