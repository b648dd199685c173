// The process-wide levelled logger. Until SetupLog runs it writes text lines
// to standard error at level info. Any task may log; each line is written
// whole under the logger's own lock, which is always the innermost lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace tavrel::log {

enum class Level : int { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// Matches a level name without regard to case: panic, fatal, error, warn,
// warning, info, debug, trace. Empty when the name is none of them.
std::optional<Level> ParseLevel(std::string_view name);
// The level's printed name ("warning" for Warn).
std::string_view LevelName(Level level);

// Configures the logger once at start-up (format, level, destination).
void SetupLog(const std::string& logFile, const std::string& level, const std::string& format);

// Atomic; may be called while other tasks log.
void SetLevel(Level level);
Level CurrentLevel();
inline bool Enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(CurrentLevel());
}

// Writes one already built message at that level (no level check).
void Write(Level level, std::string_view message);

// Line formats. Text: ESC[<colour>m, the level in four capitals, ESC[0m,
// [local time 2020-05-01T10:20:30.123], a space, the message padded to 44
// characters, a space, a line end. Json: {"level","msg","time"} with the
// time as 2020-05-01 10:20:30.123. Fractions drop trailing zeros.
enum class Format { Text, Json };

// One whole line as the logger writes it, line end included.
std::string FormatLine(Format format, Level level, std::chrono::system_clock::time_point time,
                       std::string_view message);

// Replaces format and destination in one step under the logger's lock; a
// null sink means standard error. The sink's formatter is replaced by one
// that passes the already formatted line through unchanged, so any spdlog
// sink works (tests capture lines with spdlog::sinks::ringbuffer_sink_mt or
// with log::LogCapture from utils/log_capture.h).
void SetOutput(Format format, std::shared_ptr<spdlog::sinks::sink> sink);

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

inline void append(std::string& out, std::string_view s) {
  out.append(s);
}
inline void append(std::string& out, bool b) {
  out.append(b ? "true" : "false");
}
template <class T>
void append(std::string& out, const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    out.append(std::to_string(v));
  } else {
    std::ostringstream os;
    os << v;
    out.append(os.str());
  }
}
}  // namespace detail

// Joins the values into one message: a space is put only between two
// neighbouring values of which neither is text, so "label" followed by a
// value prints as the label immediately followed by the value.
template <class... A>
std::string Join(const A&... values) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    constexpr bool text = detail::kIsText<T>;
    if (!first && !text && !prevText) out.push_back(' ');
    if constexpr (text) {
      detail::append(out, std::string_view(v));
    } else {
      detail::append(out, v);
    }
    prevText = text;
    first = false;
  };
  (one(values), ...);
  return out;
}

// Formatting happens only when the level is enabled.
template <class... A>
void Panic(const A&... v) {
  if (Enabled(Level::Panic)) Write(Level::Panic, Join(v...));
}
template <class... A>
void Fatal(const A&... v) {
  if (Enabled(Level::Fatal)) Write(Level::Fatal, Join(v...));
}
template <class... A>
void Error(const A&... v) {
  if (Enabled(Level::Error)) Write(Level::Error, Join(v...));
}
template <class... A>
void Warn(const A&... v) {
  if (Enabled(Level::Warn)) Write(Level::Warn, Join(v...));
}
template <class... A>
void Info(const A&... v) {
  if (Enabled(Level::Info)) Write(Level::Info, Join(v...));
}
template <class... A>
void Debug(const A&... v) {
  if (Enabled(Level::Debug)) Write(Level::Debug, Join(v...));
}
template <class... A>
void Trace(const A&... v) {
  if (Enabled(Level::Trace)) Write(Level::Trace, Join(v...));
}

}  // namespace tavrel::log
