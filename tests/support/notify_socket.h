// The service manager's side of sd_notify for tests: an AF_UNIX datagram
// socket bound in a temp dir of its own. A process told NOTIFY_SOCKET=Path()
// sends its notifications here.
//
// A reader thread of its own empties the socket as datagrams come: the
// kernel queues only a few (net.unix.max_dgram_qlen, 10 by default) and
// sd_notify blocks the sender once they are not read, which would hold up
// the process under test while its test waits on something else. Every
// call also reads what is queued at that moment, so a notification sent
// before the call is always seen by it. The record is kept under a lock;
// every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace tavrel::testing {

class NotifySocket {
 public:
  // Binds the socket; Path() is empty when that failed.
  NotifySocket();
  ~NotifySocket();  // stops the reader thread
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
  // Waits until pred holds for the lines received so far. pred runs under
  // the socket's lock: it reads the lines it is given, not this object.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds bound);
  // Waits until the latest STATUS= text satisfies pred.
  bool WaitForStatus(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds bound);
  // Waits until line has been received `times` times.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds bound, std::size_t times = 1);

 private:
  // Reads every datagram queued now into lines_; the caller holds mu_.
  void drainLocked();
  void readLoop();

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace tavrel::testing
