// Topics of the adapter's devices, as the tests that drive it build them.
#pragma once

#include <string>

namespace tavrel::testing {

// A device service topic: DeviceTopic("cmd", "out_bin_switch", "l1_0").
inline std::string DeviceTopic(const std::string& mt, const std::string& service, const std::string& address) {
  return "pt:j1/mt:" + mt + "/rt:dev/rn:conbee/ad:1/sv:" + service + "/ad:" + address;
}

}  // namespace tavrel::testing
