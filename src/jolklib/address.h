// Bus topics in parsed form, and the topic pattern matcher.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace tavrel::jolk {

struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;
  std::string MsgType;
  std::string ResourceType;
  std::string ResourceName;
  std::string ResourceAddress;
  std::string ServiceName;
  std::string ServiceAddress;

  // Sets an empty PayloadType to "j1", then builds the topic.
  std::string Serialize();
};

// On error the returned address is empty and must not be used.
[[nodiscard]] std::pair<Address, Status> NewAddressFromString(std::string_view topic);

// True when the pattern (with MQTT "+" and "#") covers the topic.
bool RouteIncludesTopic(std::string_view pattern, std::string_view topic);

}  // namespace tavrel::jolk
