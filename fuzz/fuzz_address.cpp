// Fuzz target: topic parsing and the topic pattern matcher. The input is a
// pattern and a topic separated by the first newline (no newline: the whole
// input is both). A topic that parses serializes to a topic that parses to
// the same address; a pattern always covers itself when it has no wildcard.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jolklib/address.h"

namespace {

// A broken property: names it on standard error, then aborts so the fuzzer
// keeps the input.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}
#define CHECK(cond) check((cond), #cond)

bool same(const tavrel::jolk::Address& a, const tavrel::jolk::Address& b) {
  return a.GlobalPrefix == b.GlobalPrefix && a.PayloadType == b.PayloadType && a.MsgType == b.MsgType &&
         a.ResourceType == b.ResourceType && a.ResourceName == b.ResourceName &&
         a.ResourceAddress == b.ResourceAddress && a.ServiceName == b.ServiceName &&
         a.ServiceAddress == b.ServiceAddress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::jolk;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view pattern = input.substr(0, nl);
  const std::string_view topic = nl == std::string_view::npos ? input : input.substr(nl + 1);

  (void)RouteIncludesTopic(pattern, topic);
  if (pattern.find_first_of("+#") == std::string_view::npos) CHECK(RouteIncludesTopic(pattern, pattern));

  auto [address, err] = NewAddressFromString(topic);
  if (err.failed()) return 0;
  // Serialize writes only the components its resource type has; the round
  // trip holds for those. A device address without a service name is left
  // out: its service "ad:" would read back as the resource address.
  Address expected = address;
  if (expected.PayloadType.empty()) expected.PayloadType = "j1";
  const std::string& rt = address.ResourceType;
  if (rt == "dev") {
    if (address.ServiceName.empty()) return 0;
  } else if (rt == "ad" || rt == "app" || rt == "cloud") {
    expected.ServiceName.clear();
    expected.ServiceAddress.clear();
  } else if (rt == "discovery") {
    expected.ResourceName.clear();
    expected.ResourceAddress.clear();
    expected.ServiceName.clear();
    expected.ServiceAddress.clear();
  } else {
    return 0;
  }
  // A value that is exactly "+" or "#" is written as a bare wildcard (so
  // patterns can be built from addresses); such a topic never reads back.
  for (const std::string* v : {&address.PayloadType, &address.MsgType, &address.ResourceName, &address.ResourceAddress,
                               &address.ServiceName, &address.ServiceAddress}) {
    if (*v == "+" || *v == "#") return 0;
  }
  Address copy = address;
  auto [again, againErr] = NewAddressFromString(copy.Serialize());
  CHECK(againErr.ok());
  CHECK(same(again, expected));
  return 0;
}
