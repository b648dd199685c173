// The one line that `systemctl status` shows for the adapter, from the
// lifecycle's states and the connections' state. A pure function.
#pragma once

#include <string>

#include "model/app_states.h"

namespace tavrel::systemd {

struct ConnectionsNow {
  bool brokerConnected = false;
  std::string broker;         // host:port, no credentials
  std::string brokerFailure;  // why the last attempt failed, in plain words; empty: not known
  bool gatewayStreamUp = false;
};

// "broker unreachable: HOST:PORT (WHY)", "waiting for configuration",
// "gateway unreachable: WHY", "running: gateway connected", "configuring"
// or "starting"; the first that applies.
std::string StatusLine(const model::AppStates& states, const ConnectionsNow& now);

}  // namespace tavrel::systemd
