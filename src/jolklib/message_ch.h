// Receiver queues of the bus transport: `Message`, one inbound message as a
// receiver gets it, and `MessageCh`, the bounded blocking queue that carries
// references to them from the transport's delivery thread to a receiver task.
//
// A MessageCh is shared (std::shared_ptr) between the transport, which keeps
// it in its receiver table for the life of the process, and its receiver.
// Any task may offer or take; one internal mutex guards the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "jolklib/address.h"
#include "jolklib/message.h"

namespace tavrel::jolk {

// All receivers of one inbound message share its Address and JolkMessage and
// only read them.
struct Message {
  std::string Topic;
  std::shared_ptr<const Address> Addr;
  std::shared_ptr<const JolkMessage> Payload;
};

// A FIFO of up to `capacity` messages. Capacity 0 is a rendezvous: an offer
// completes only when a taker has taken that very message, so the offerer
// knows the receiver holds it.
class MessageCh {
 public:
  explicit MessageCh(std::size_t capacity) : capacity_(capacity) {}
  MessageCh(const MessageCh&) = delete;
  MessageCh& operator=(const MessageCh&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Waits at most `bound` for room (or, at capacity 0, for a taker). False
  // when the time ran out; the message is then not in the queue.
  bool Offer(std::shared_ptr<const Message> msg, std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (capacity_ > 0) {
      if (!room_.wait_until(lk, deadline, [&] { return items_.size() < capacity_; })) return false;
      items_.push_back({nextSeq_++, std::move(msg)});
      // Notified after unlocking, so the woken taker does not block at once
      // on the mutex still held here.
      lk.unlock();
      arrived_.notify_one();
      return true;
    }
    const uint64_t seq = nextSeq_++;
    items_.push_back({seq, std::move(msg)});
    arrived_.notify_one();
    if (room_.wait_until(lk, deadline, [&] { return !holds(seq); })) return true;
    // Time is up; a taker may still have taken it just now.
    if (!holds(seq)) return true;
    std::erase_if(items_, [seq](const Item& it) { return it.seq == seq; });
    return false;
  }

  // Waits until a message arrives; null once `stop` is requested. A task
  // loop passes its std::jthread's token.
  std::shared_ptr<const Message> Take(std::stop_token stop) {
    std::unique_lock lk(mu_);
    if (!arrived_.wait(lk, stop, [&] { return !items_.empty(); })) return nullptr;
    return popFront(lk);
  }

  // Waits at most `bound`; null when nothing arrived.
  std::shared_ptr<const Message> TakeFor(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    if (!arrived_.wait_for(lk, bound, [&] { return !items_.empty(); })) return nullptr;
    return popFront(lk);
  }

  // Messages waiting (at capacity 0: offers waiting for a taker).
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  struct Item {
    uint64_t seq;
    std::shared_ptr<const Message> msg;
  };

  bool holds(uint64_t seq) const {
    for (const auto& it : items_) {
      if (it.seq == seq) return true;
    }
    return false;
  }

  // Unlocks lk before waking the offerers.
  std::shared_ptr<const Message> popFront(std::unique_lock<std::mutex>& lk) {
    auto msg = std::move(items_.front().msg);
    items_.pop_front();
    lk.unlock();
    // Offerers wait either for room or, at capacity 0, for their own item to
    // be gone; both kinds re-check their own condition.
    room_.notify_all();
    return msg;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any arrived_;  // takers wait here
  std::condition_variable_any room_;     // offerers wait here
  std::deque<Item> items_;
  uint64_t nextSeq_ = 0;
};

inline std::shared_ptr<MessageCh> NewMessageCh(std::size_t capacity) {
  return std::make_shared<MessageCh>(capacity);
}

}  // namespace tavrel::jolk
