// The gateway client's bounded event queue: the event-loop task puts, the
// gateway event router's task takes, in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "conbee/records.h"

namespace tavrel::conbee {

// Safe for any number of putting and taking tasks; mu_ guards items_ and
// shutDown_ and is never held while calling out.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Waits while the queue is full. False (event dropped) only once the
  // owning client is being destroyed.
  bool Put(ConbeeEvent event) {
    {
      std::unique_lock lk(mu_);
      notFull_.wait(lk, [&] { return items_.size() < capacity_ || shutDown_; });
      if (shutDown_) return false;
      items_.push_back(std::move(event));
    }
    // Notified after unlocking, so the woken taker does not block at once
    // on the mutex still held here.
    notEmpty_.notify_one();
    return true;
  }

  // Waits for the next event; empty only once the owning client is being
  // destroyed.
  std::optional<ConbeeEvent> Take() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !items_.empty() || shutDown_; });
    return pop(lk);
  }

  // As Take, giving up after the bound.
  std::optional<ConbeeEvent> TakeFor(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, bound, [&] { return !items_.empty() || shutDown_; });
    return pop(lk);
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // Called by the owning client's destructor: wakes every waiting task.
  void ShutDown() {
    std::lock_guard lk(mu_);
    shutDown_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  // Unlocks lk before waking a putter.
  std::optional<ConbeeEvent> pop(std::unique_lock<std::mutex>& lk) {
    if (items_.empty() || shutDown_) return std::nullopt;
    ConbeeEvent e = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return e;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<ConbeeEvent> items_;
  bool shutDown_ = false;
};

}  // namespace tavrel::conbee
