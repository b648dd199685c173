// The service watchdog: a task of its own that, while the process runs
// under systemd, sends WATCHDOG=1 only as long as every watched task makes
// progress, and keeps the STATUS line up to date. A task counts as hung
// when it is watched and has not beaten its Progress within its bound,
// which is longer than any bounded wait that task makes; then the pings
// stop and systemd restarts the service after WatchdogSec.
//
// Tasks: Start is called once, by the supervision loop when it begins;
// Stalled by any task. The probes and the status function are called on
// the watchdog's task and must not wait on the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "systemd/notifier.h"
#include "utils/progress.h"

namespace tavrel::systemd {

struct WatchedTask {
  std::string name;  // for the log and the status line
  const Progress* progress;
  std::chrono::milliseconds bound;
  // Whether the task is expected to beat now (a task not running, or in a
  // wait of its own choosing, is not); empty: always.
  std::function<bool()> watched;
};

class Watchdog {
 public:
  // period bounds how often the status is read and a ping sent; the ping
  // interval is also at most half the interval systemd asked for.
  Watchdog(const Notifier& notifier, std::vector<WatchedTask> tasks, std::function<std::string()> status,
           std::chrono::milliseconds period = std::chrono::seconds(1));
  // Stops the task and joins it.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Sends READY=1 with the current status, then starts the task. Does
  // nothing without systemd.
  void Start();

  // The name of the first watched task that is hung; empty when all make
  // progress.
  std::optional<std::string> Stalled() const;

 private:
  // lastStatus: the status sent with READY=1.
  void run(std::string lastStatus);

  const Notifier& notifier_;
  const std::vector<WatchedTask> tasks_;
  const std::function<std::string()> status_;
  std::chrono::milliseconds period_;

  std::mutex mu_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavrel::systemd
