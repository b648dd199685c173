// Error values: every fallible operation returns its result beside an
// optional Error, absent on success. Callers log and go on.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace tavrel {

struct Error {
  std::string text;
  explicit Error(std::string t) : text(std::move(t)) {}
};

// Absent on success.
using Status = std::optional<Error>;

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text; }

inline Status Fail(std::string text) { return Error(std::move(text)); }

}  // namespace tavrel
