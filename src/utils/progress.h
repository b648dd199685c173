// A task's sign of life for the service watchdog: the task beats at every
// step of its loop, and the watchdog asks how long ago the last beat was.
// Any task may call either operation; one atomic, no lock.
#pragma once

#include <atomic>
#include <chrono>

namespace tavrel {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress() { Beat(); }

  void Beat() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  Clock::duration SinceLastBeat() const {
    return Clock::now() - Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> last_{0};
};

}  // namespace tavrel
