// Error values: every fallible operation returns a Status (or its result
// beside one). A Status reads one way only: ok() or failed(); it never turns
// into a bool, so a test of it cannot be read backwards, and the compiler
// warns of one dropped without a (void) (the reason goes beside it). Callers
// log and go on.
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

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.text;
}

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // Failure.
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  bool failed() const { return error_.has_value(); }
  // Only when failed().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

inline Status Fail(std::string text) {
  return Error(std::move(text));
}

}  // namespace tavrel
