// The status line's rules, in the order a person needs them: without the
// broker nothing reaches the hub; without a configuration the gateway is
// not tried; a configured gateway is either connected or not.
#include "systemd/status_line.h"

namespace tavrel::systemd {

std::string StatusLine(const model::AppStates& states, const ConnectionsNow& now) {
  if (!now.brokerConnected) {
    return "broker unreachable: " + now.broker + (now.brokerFailure.empty() ? "" : " (" + now.brokerFailure + ")");
  }
  const std::string why = states.LastErrorText.empty() ? "no event stream" : states.LastErrorText;
  if (states.App == "NOT_CONFIGURED") {
    // A stored configuration that failed to start leaves the configuration
    // state as it was.
    if (states.Config == "CONFIGURED") return "gateway unreachable: " + why;
    return "waiting for configuration";
  }
  if (states.App == "RUNNING") {
    if (states.Connection == "CONNECTED" && now.gatewayStreamUp) return "running: gateway connected";
    return "gateway unreachable: " + why;
  }
  if (states.App == "IN_PROGRESS" || states.App == "CONFIGURED") return "configuring";
  return "starting";
}

}  // namespace tavrel::systemd
