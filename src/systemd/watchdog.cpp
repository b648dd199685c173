// The watchdog's task.
#include "systemd/watchdog.h"

#include <algorithm>

#include "utils/log.h"

namespace tavrel::systemd {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Copies are disabled because run holds this, and notifier_ is only a reference, so the Notifier
// must outlive the Watchdog.
Watchdog::Watchdog(const Notifier& notifier, std::vector<WatchedTask> tasks, std::function<std::string()> status,
                   milliseconds period)
    : notifier_(notifier), tasks_(std::move(tasks)), status_(std::move(status)), period_(period) {
  if (const auto interval = notifier_.WatchdogInterval()) {
    // Caps the loop period at half of systemd's interval so that one late wake-up still pings in
    // time, with 1 ms as the floor. With a 1 s period: an interval of 3 s leaves 1000 ms, 1 s
    // gives 500 ms, and 1 µs halves to 0 ms, which the floor lifts to 1 ms.
    period_ = std::max(milliseconds(1), std::min(period_, duration_cast<milliseconds>(*interval / 2)));
  }
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so run cannot miss it between testing its predicate and starting to wait.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Start() {
  // A second call, or a process not under systemd, starts no thread.
  if (!notifier_.Enabled() || thread_.joinable()) return;
  std::string status = status_();
  notifier_.Ready(status);
  // The thread gets the status already sent with READY=1, so its first round does not send it
  // again.
  thread_ = std::thread([this, status = std::move(status)] { run(status); });
}

std::optional<std::string> Watchdog::Stalled() const {
  for (const auto& t : tasks_) {
    if (t.watched && !t.watched()) continue;
    if (t.progress->SinceLastBeat() > t.bound) return t.name;
  }
  return std::nullopt;
}

void Watchdog::run(std::string lastStatus) {
  std::optional<std::string> lastStalled;
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // The probes and status_ run unlocked, so the destructor never waits on them to set stopping_.
    lk.unlock();
    const std::optional<std::string> stalled = Stalled();
    std::string status = stalled ? "hung: " + *stalled + " makes no progress" : status_();
    if (status != lastStatus) {
      notifier_.Status(status);
      lastStatus = std::move(status);
    }
    // Logs only when the stalled task changes, not on every round.
    if (stalled != lastStalled) {
      if (stalled) {
        log::Error("<watchdog> The ", *stalled, " makes no progress; watchdog pings stop");
      } else {
        log::Info("<watchdog> Every task makes progress again; watchdog pings resume");
      }
      lastStalled = stalled;
    }
    // Sends no ping while a task is stalled, and none when systemd asked for no watchdog.
    if (!stalled && notifier_.WatchdogInterval()) notifier_.WatchdogPing();
    lk.lock();
    // The wait returns early once stopping_ is set and the destructor notifies.
    wake_.wait_for(lk, period_, [this] { return stopping_; });
  }
}

}  // namespace tavrel::systemd
