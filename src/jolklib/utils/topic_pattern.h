// The topic pattern matcher used for subscription filters: MQTT wildcards
// "+" (one component) and "#" (the rest, possibly nothing).
#pragma once

#include <string_view>

namespace tavrel::jolk {

// True when the pattern covers the topic. Both are split at every "/",
// empty components included; allocates nothing.
bool RouteIncludesTopic(std::string_view pattern, std::string_view topic);

}  // namespace tavrel::jolk
