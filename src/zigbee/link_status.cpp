// The application's states from the state of its links.
#include "zigbee/link_status.h"

#include <string>

namespace tavrel::zigbee {

// Turns link reports into lifecycle states. Connection state follows StreamOpen on every call.
// Auth state goes to NotAuthenticated on each report with a refused key, and back to Authenticated
// only on the first report after a refusal ends; keyWasRefused holds the previous report for that.
// The gateway fault gives a refused key precedence over an unreachable gateway. Unreachable is set
// only when the stream is closed and Failure has text; otherwise the fault is cleared.
void GatewayLinkReporter::operator()(const conbee::GatewayLink& link) {
  lifecycle.SetConnectionState(link.StreamOpen ? model::states::Connection::Connected
                                               : model::states::Connection::Disconnected);
  if (link.KeyRefused) {
    lifecycle.SetAuthState(model::states::Auth::NotAuthenticated);
  } else if (keyWasRefused) {
    lifecycle.SetAuthState(model::states::Auth::Authenticated);
  }
  keyWasRefused = link.KeyRefused;

  if (link.KeyRefused) {
    lifecycle.SetFault(model::FaultSource::Gateway,
                       model::Fault{std::string(kFaultGatewayKeyRefused),
                                    "the gateway no longer accepts the API key: log in again from the hub"});
  } else if (!link.StreamOpen && !link.Failure.empty()) {
    lifecycle.SetFault(model::FaultSource::Gateway,
                       model::Fault{std::string(kFaultGatewayUnreachable), "gateway unreachable: " + link.Failure});
  } else {
    lifecycle.SetFault(model::FaultSource::Gateway, std::nullopt);
  }
}

// An empty optional means the broker is connected and clears its fault; otherwise
// BrokerFailureCode and BrokerFailureText supply the code and text.
void ReportBrokerFailure(model::Lifecycle& lifecycle, std::optional<jolk::BrokerFailure> failure) {
  if (!failure) {
    lifecycle.SetFault(model::FaultSource::Broker, std::nullopt);
    return;
  }
  lifecycle.SetFault(model::FaultSource::Broker,
                     model::Fault{std::string(jolk::BrokerFailureCode(*failure)),
                                  "broker connection failed: " + std::string(jolk::BrokerFailureText(*failure))});
}

}  // namespace tavrel::zigbee
