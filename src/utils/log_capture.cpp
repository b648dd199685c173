// In-memory capture of the logger's lines, for tests.
#include "utils/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

namespace tavrel::log {

// Lines are appended under the base sink's lock (mutex_), which also guards
// reads; cv wakes WaitFor.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy, so callers read without holding the sink's lock.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  bool WaitFor(std::string_view text, std::chrono::milliseconds bound) {
    std::unique_lock lk(mutex_);
    // wait_for tests the predicate before waiting, so a zero bound only checks the lines already
    // captured. Every wake rescans all lines.
    return cv_.wait_for(lk, bound, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // The formatter is the pass-through one that SetOutput installs, so the stored line is exactly
    // what the logger formatted.
    formatter_->format(msg, buf);
    lines_.emplace_back(buf.data(), buf.size());
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable cv_;
};

// The current level is saved before SetLevel replaces it.
LogCapture::LogCapture(Level level, Format format) : sink_(std::make_shared<Sink>()), previous_(CurrentLevel()) {
  SetOutput(format, sink_);
  SetLevel(level);
}

LogCapture::~LogCapture() {
  // Standard error in text format is restored, not whatever sink was set before.
  SetOutput(Format::Text, nullptr);
  SetLevel(previous_);
}

std::vector<std::string> LogCapture::Lines() const {
  return sink_->Lines();
}

bool LogCapture::Contains(std::string_view text) const {
  return WaitFor(text, std::chrono::milliseconds(0));
}

std::size_t LogCapture::Count(std::string_view text) const {
  std::size_t n = 0;
  // Counts lines, not occurrences: a line containing text twice adds 1.
  for (const auto& line : sink_->Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds bound) const {
  return sink_->WaitFor(text, bound);
}

void LogCapture::Clear() {
  sink_->Clear();
}

}  // namespace tavrel::log
