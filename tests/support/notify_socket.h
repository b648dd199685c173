// The service manager's side of sd_notify for tests: an AF_UNIX datagram
// socket bound in a temp dir of its own. A process told NOTIFY_SOCKET=Path()
// sends its notifications here. Everything runs on the test's thread; every
// wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace tavrel::testing {

class NotifySocket {
 public:
  // Binds the socket; Path() is empty when that failed.
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for a child's environment.
  std::string Environment() const { return "NOTIFY_SOCKET=" + path_; }

  // Every line received so far ("READY=1", "STATUS=...", "WATCHDOG=1"), in
  // arrival order; a datagram of several lines gives several entries.
  std::vector<std::string> Lines();
  // How many of the lines received so far are exactly line.
  std::size_t Count(const std::string& line);
  // The STATUS= texts received so far, in order.
  std::vector<std::string> Statuses();
  // Waits until pred holds for the lines received so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds bound);
  // Waits until line has been received `times` times.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds bound, std::size_t times = 1);

 private:
  void drain();

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> lines_;
};

}  // namespace tavrel::testing
