// Captures the process-wide logger's lines in memory, for tests that check
// what a component logs. While a LogCapture lives every line goes to it;
// its destructor puts the logger back on standard error (text format) at the
// level it found. One capture at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace tavrel::log {

class LogCapture {
 public:
  explicit LogCapture(Level level = Level::Trace, Format format = Format::Text);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, line ends included. Safe while other tasks log.
  std::vector<std::string> Lines() const;
  // True when some line contains text.
  bool Contains(std::string_view text) const;
  // How many lines contain text.
  std::size_t Count(std::string_view text) const;
  // Waits until some line contains text, at most bound.
  bool WaitFor(std::string_view text, std::chrono::milliseconds bound) const;
  void Clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  Level previous_;
};

}  // namespace tavrel::log
