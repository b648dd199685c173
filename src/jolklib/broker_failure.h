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
  // TLS (mqtts://, ssl://): each is BROKER_TLS_FAILED, with its own words.
  TlsUntrusted,     // the broker's certificate is not signed by an authority we trust
  TlsExpired,       // the broker's certificate (or one above it) has expired
  TlsNotYetValid,   // ... is not valid yet: mostly our clock, not set yet after a boot
  TlsNameMismatch,  // the certificate names neither the host nor the address we connect to
  TlsHandshake,     // any other TLS failure: the port does not speak TLS, no common protocol
  TlsSetup,         // our own TLS files cannot be used (CA file, client certificate or key)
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
    case BrokerFailure::TlsUntrusted:
    case BrokerFailure::TlsExpired:
    case BrokerFailure::TlsNotYetValid:
    case BrokerFailure::TlsNameMismatch:
    case BrokerFailure::TlsHandshake:
    case BrokerFailure::TlsSetup:
      return "BROKER_TLS_FAILED";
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
    case BrokerFailure::TlsUntrusted:
      return "TLS: certificate not signed by a trusted authority";
    case BrokerFailure::TlsExpired:
      return "TLS: certificate expired";
    case BrokerFailure::TlsNotYetValid:
      return "TLS: certificate not valid yet (check the clock)";
    case BrokerFailure::TlsNameMismatch:
      return "TLS: certificate is for another host name";
    case BrokerFailure::TlsHandshake:
      return "TLS: handshake failed";
    case BrokerFailure::TlsSetup:
      return "TLS: certificate files unusable";
  }
  return "unreachable";
}

}  // namespace tavrel::jolk
