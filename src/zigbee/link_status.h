// How the state of the adapter's links shows in the application's states:
// the connection and authentication states, and the last error text and
// code that the manifest and the configuration report carry. The codes are
// stable (the hub may act on them) and listed in the README; the broker's
// are BrokerFailureCode's.
#pragma once

#include <string_view>

#include <optional>

#include "conbee/client.h"
#include "jolklib/broker_failure.h"
#include "model/lifecycle.h"

namespace tavrel::zigbee {

// The gateway's event stream is down and does not reopen.
inline constexpr std::string_view kFaultGatewayUnreachable = "GW_UNREACHABLE";
// The gateway refuses the adapter's API key: a login from the hub is needed.
inline constexpr std::string_view kFaultGatewayKeyRefused = "GW_KEY_REFUSED";

// Called by the gateway client's link listener, one call at a time; the
// lifecycle must outlive it.
class GatewayLinkReporter {
 public:
  explicit GatewayLinkReporter(model::Lifecycle& lifecycle) : lifecycle(lifecycle) {}
  void operator()(const conbee::GatewayLink& link);

 private:
  model::Lifecycle& lifecycle;
  bool keyWasRefused = false;
};

// Called by the transport's connection failure handler: shows why the broker
// connection fails, or clears it once connected.
void ReportBrokerFailure(model::Lifecycle& lifecycle, std::optional<jolk::BrokerFailure> failure);

}  // namespace tavrel::zigbee
