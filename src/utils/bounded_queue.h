// BoundedQueue<T>: the one blocking FIFO between tasks. Every queue of the
// system is one: the gateway's event queue, the bus transport's receiver
// queues and inbound queue, the lifecycle's subscriber queues.
//
// Any number of tasks may put and take; mu_ guards every member and is never
// held while calling out. Waiting takers count as room: a put succeeds while
// the queue holds fewer items than its capacity or than the takers waiting.
// Capacity 0 is a rendezvous: Put and TryPutFor complete only once a taker
// has taken that very item, TryPut only when a taker is waiting for it.
// Once closed, puts fail and takes return empty at once, items left or not.
//
// Each wake-up is a context switch, so a side is woken only when it waits
// for what just changed: a put wakes one taker only while the takers waiting
// outnumber the items, a take wakes the putters only while some wait (for
// room, or for their rendezvous item to be taken).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tavrel::utils {

template <typename T>
class BoundedQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while full. False only once closed; the item is then not queued.
  bool Put(T item) { return PutCounted(std::move(item)) > 0; }

  // As Put; tells how many items the queue held once this one was in (at
  // capacity 0: 1), or 0 when closed.
  std::size_t PutCounted(T item) {
    std::unique_lock lk(mu_);
    if (capacity_ == 0) return !closed_ && rendezvous(lk, std::move(item), std::nullopt) ? 1 : 0;
    waitForRoom(lk, std::nullopt);
    if (closed_) return 0;
    items_.push_back({nextSeq_++, std::move(item)});
    const std::size_t depth = items_.size();
    wakeTaker(lk);
    return depth;
  }

  // Never waits: false when full or closed; the item is then not queued.
  bool TryPut(T item) {
    std::unique_lock lk(mu_);
    if (!hasRoom() || closed_) return false;
    items_.push_back({nextSeq_++, std::move(item)});
    wakeTaker(lk);
    return true;
  }

  // As Put, giving up after the bound: false when the time ran out or the
  // queue closed; the item is then not in the queue.
  bool TryPutFor(T item, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lk(mu_);
    if (capacity_ == 0) return !closed_ && rendezvous(lk, std::move(item), deadline);
    if (!waitForRoom(lk, deadline) || closed_) return false;
    items_.push_back({nextSeq_++, std::move(item)});
    wakeTaker(lk);
    return true;
  }

  // Waits for the next item; empty only once closed.
  std::optional<T> Take() {
    std::unique_lock lk(mu_);
    ++waiting_;
    arrived_.wait(lk, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return pop(lk);
  }

  // As Take; also empty once `stop` is requested (a task loop passes its
  // std::jthread's token).
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lk(mu_);
    ++waiting_;
    arrived_.wait(lk, stop, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return pop(lk);
  }

  // As Take, giving up after the bound: empty when nothing came.
  std::optional<T> TryTakeFor(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    ++waiting_;
    arrived_.wait_for(lk, bound, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return pop(lk);
  }

  // Wakes every waiting task; from now on puts fail and takes return empty.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    arrived_.notify_all();
    room_.notify_all();
  }

  // Items waiting (at capacity 0: puts waiting for a taker).
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  struct Item {
    std::uint64_t seq;
    T value;
  };

  bool hasRoom() const { return items_.size() < capacity_ || items_.size() < waiting_; }

  // Waits, until the deadline if one is given, for room or the close; false
  // when the time ran out.
  bool waitForRoom(std::unique_lock<std::mutex>& lk, std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto ready = [&] { return hasRoom() || closed_; };
    if (ready()) return true;
    ++putting_;
    const bool ok = deadline ? room_.wait_until(lk, *deadline, ready) : (room_.wait(lk, ready), true);
    --putting_;
    return ok;
  }

  bool holds(std::uint64_t seq) const {
    for (const auto& it : items_) {
      if (it.seq == seq) return true;
    }
    return false;
  }

  // Called with the new item in. Unlocks lk, then wakes one taker when one
  // waits for this item (the others are spoken for by the items before it),
  // so that it does not block at once on the mutex still held here.
  void wakeTaker(std::unique_lock<std::mutex>& lk) {
    const bool wanted = items_.size() <= waiting_;
    lk.unlock();
    if (wanted) arrived_.notify_one();
  }

  // Called after items went. Unlocks lk, then wakes the waiting putters;
  // each re-checks its own condition (room, or its rendezvous item gone).
  void wakePutters(std::unique_lock<std::mutex>& lk) {
    const bool wanted = putting_ > 0;
    lk.unlock();
    if (wanted) room_.notify_all();
  }

  // Queues item and waits, until the deadline if one is given, for a taker
  // to take it. False when it was not taken; it is then removed.
  bool rendezvous(std::unique_lock<std::mutex>& lk, T item,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    const std::uint64_t seq = nextSeq_++;
    items_.push_back({seq, std::move(item)});
    arrived_.notify_one();
    const auto taken = [&] { return !holds(seq) || closed_; };
    ++putting_;
    if (deadline) {
      room_.wait_until(lk, *deadline, taken);
    } else {
      room_.wait(lk, taken);
    }
    --putting_;
    // A taker may have taken it just as the time ran out or the queue closed.
    if (!holds(seq)) return true;
    std::erase_if(items_, [seq](const Item& it) { return it.seq == seq; });
    return false;
  }

  // Unlocks lk before waking the putters.
  std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
    if (items_.empty() || closed_) return std::nullopt;
    std::optional<T> value(std::move(items_.front().value));
    items_.pop_front();
    wakePutters(lk);
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any arrived_;  // takers wait here
  std::condition_variable_any room_;     // putters wait here
  std::deque<Item> items_;
  std::uint64_t nextSeq_ = 0;
  std::size_t waiting_ = 0;  // takers waiting
  std::size_t putting_ = 0;  // putters waiting
  bool closed_ = false;
};

}  // namespace tavrel::utils
