// Address helpers: "host[:port]" split at its port colon, and a port's
// digits. Pure functions, any task; each caller words its own errors.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <string_view>

namespace tavrel::utils {

// The parts of "host", "host:port", "[v6]" or "[v6]:port". Unbracketed, the
// port is all after the first colon (it may hold more colons).
struct HostPort {
  std::string_view host;  // without the brackets
  std::string_view port;  // after the colon; empty also when hasPort
  bool bracketed = false;
  bool hasPort = false;
};

enum class HostPortFault {
  None,
  UnclosedBracket,   // "[" with no "]"; nothing else is set
  TextAfterBracket,  // "]" followed by something else than ":"; host is set
};

inline std::pair<HostPort, HostPortFault> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return {hp, HostPortFault::UnclosedBracket};
    hp.bracketed = true;
    hp.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {hp, HostPortFault::TextAfterBracket};
  } else {
    const std::size_t colon = text.find(':');
    hp.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) {
    hp.hasPort = true;
    hp.port = rest.substr(1);
  }
  return {hp, HostPortFault::None};
}

// The value of 1 to 5 decimal digits (no sign, no space); empty for any
// other text. The range is the caller's to check.
inline std::optional<unsigned> ParsePortDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace tavrel::utils
