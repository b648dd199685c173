// Why a connection to the MQTT broker could not be made: the kinds the
// adapter's status reports, each with a stable code and plain words.
#pragma once

#include <string_view>

namespace tavrel::jolk {

enum class BrokerFailure {
  NotAuthorised,    // CONNACK: bad user name or password, or not authorised
  IdRejected,       // CONNACK: client identifier rejected
  Unavailable,      // CONNACK: server unavailable
  Refused,          // TCP connection refused, CONNACK unacceptable protocol version
  NameNotResolved,  // the host name lookup failed
  Unreachable,      // network or host unreachable, no answer in time, connection reset
};

// "BROKER_NOT_AUTHORISED" and so on: stable, for status reports.
constexpr std::string_view BrokerFailureCode(BrokerFailure f) {
  switch (f) {
    case BrokerFailure::NotAuthorised:
      return "BROKER_NOT_AUTHORISED";
    case BrokerFailure::IdRejected:
      return "BROKER_ID_REJECTED";
    case BrokerFailure::Unavailable:
      return "BROKER_UNAVAILABLE";
    case BrokerFailure::Refused:
      return "BROKER_REFUSED";
    case BrokerFailure::NameNotResolved:
      return "BROKER_NAME_NOT_RESOLVED";
    case BrokerFailure::Unreachable:
      return "BROKER_UNREACHABLE";
  }
  return "BROKER_UNREACHABLE";
}

// "not authorised" and so on: for log lines and people.
constexpr std::string_view BrokerFailureText(BrokerFailure f) {
  switch (f) {
    case BrokerFailure::NotAuthorised:
      return "not authorised";
    case BrokerFailure::IdRejected:
      return "identifier rejected";
    case BrokerFailure::Unavailable:
      return "server unavailable";
    case BrokerFailure::Refused:
      return "refused";
    case BrokerFailure::NameNotResolved:
      return "name not resolved";
    case BrokerFailure::Unreachable:
      return "unreachable";
  }
  return "unreachable";
}

}  // namespace tavrel::jolk
