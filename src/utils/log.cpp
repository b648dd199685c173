// The process-wide logger: level parsing, the text and JSON line formats,
// and the destination (standard error or the size-rotating log file).
//
// Every line is formatted and handed to the sink under the logger's one
// lock, so lines never interleave and appear in time order. The level is a
// separate atomic so the level check in log.h stays a single load.
#include "utils/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>

#include "utils/json_writer.h"
#include "utils/rotating_file.h"
#include "utils/time_format.h"

namespace tavrel::log {
namespace {

constexpr size_t kMessageWidth = 44;

std::atomic<int> gLevel{static_cast<int>(Level::Info)};

// Hands the line that Write already formatted to the sink unchanged.
class WholeLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<WholeLineFormatter>(); }
};

std::shared_ptr<spdlog::sinks::sink> stderrSink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<WholeLineFormatter>());
  return sink;
}

// Format and destination; mu is the logger's lock, always the innermost.
struct Logger {
  std::mutex mu;
  Format format = Format::Text;
  std::shared_ptr<spdlog::sinks::sink> sink = stderrSink();
};

// Never destroyed: other tasks may still log while the process exits.
Logger& logger() {
  static Logger* instance = new Logger();
  return *instance;
}

spdlog::level::level_enum spdlogLevel(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return spdlog::level::critical;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

std::string_view colour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return "31";
    case Level::Warn:
      return "33";
    case Level::Info:
      return "36";
    default:
      return "37";
  }
}

// Local time as 2020-05-01<sep>10:20:30.123, the fraction cut to
// milliseconds with trailing zeros (and a bare dot) dropped.
std::string formatTime(std::chrono::system_clock::time_point time, char sep) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  const utils::DateTime dt = utils::ToDateTime(time, utils::LocalUtcOffset(secs));
  return utils::FormatDateTime(dt, sep) + utils::FormatTrimmedMillis(dt.millis);
}

// Characters of s as the padding counts them: one per UTF-8 sequence, one
// per byte that starts none.
size_t characterCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (c >= 0xC2 && c <= 0xDF)
      n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4;
    if (n > 1) {
      if (i + n > s.size()) {
        n = 1;
      } else {
        for (size_t k = 1; k < n; ++k) {
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            n = 1;
            break;
          }
        }
      }
    }
    i += n;
  }
  return count;
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, Level>, 8> kNames{{
      {"panic", Level::Panic},
      {"fatal", Level::Fatal},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"warning", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [n, level] : kNames) {
    if (lower == n) return level;
  }
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

std::string FormatLine(Format format, Level level, std::chrono::system_clock::time_point time,
                       std::string_view message) {
  std::string out;
  out.reserve(message.size() + 80);
  if (format == Format::Json) {
    out.append("{\"level\":");
    AppendJsonString(out, LevelName(level));
    out.append(",\"msg\":");
    AppendJsonString(out, message);
    out.append(",\"time\":");
    AppendJsonString(out, formatTime(time, ' '));
    out.append("}\n");
    return out;
  }
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  out.append("\x1b[");
  out.append(colour(level));
  out.push_back('m');
  for (char c : LevelName(level).substr(0, 4)) out.push_back(static_cast<char>(c - 'a' + 'A'));
  out.append("\x1b[0m[");
  out.append(formatTime(time, 'T'));
  out.append("] ");
  out.append(message);
  const size_t chars = characterCount(message);
  if (chars < kMessageWidth) out.append(kMessageWidth - chars, ' ');
  out.append(" \n");
  return out;
}

void SetLevel(Level level) {
  gLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level CurrentLevel() {
  return static_cast<Level>(gLevel.load(std::memory_order_relaxed));
}

void SetOutput(Format format, std::shared_ptr<spdlog::sinks::sink> sink) {
  if (sink) {
    sink->set_formatter(std::make_unique<WholeLineFormatter>());
  } else {
    sink = stderrSink();
  }
  Logger& l = logger();
  std::lock_guard lk(l.mu);
  l.format = format;
  l.sink = std::move(sink);
}

void SetupLog(const std::string& logFile, const std::string& level, const std::string& format) {
  const Format f = format == "json" ? Format::Json : Format::Text;
  SetLevel(ParseLevel(level).value_or(Level::Debug));
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (!logFile.empty()) sink = std::make_shared<RotatingFileSink>(logFile);
  SetOutput(f, std::move(sink));
}

void Write(Level level, std::string_view message) {
  Logger& l = logger();
  std::lock_guard lk(l.mu);
  const std::string line = FormatLine(l.format, level, std::chrono::system_clock::now(), message);
  const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, spdlogLevel(level),
                                     spdlog::string_view_t(line.data(), line.size()));
  try {
    l.sink->log(msg);
  } catch (const std::exception& e) {
    // A sink that throws (a caller's own) must not take the logging task down.
    std::fprintf(stderr, "Failed to write to log, %s\n", e.what());
  }
}

}  // namespace tavrel::log
