// POST /sim/events: a burst of N "changed" events pushed to every stream
// client, as fast as the clients read or at a fixed rate, each stamped with
// its sequence number and its send time for load measurements.
#pragma once

#include "event_hub.h"

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavrel::sim {

class EventBurst : public std::enable_shared_from_this<EventBurst> {
 public:
  // rate: events per second, 0 = as fast as possible. done runs once every
  // event was written to every client (or the clients left).
  EventBurst(boost::asio::io_context& ioc, EventHub& hub, nlohmann::json eventTemplate, uint64_t count, double rate,
             std::function<void(uint64_t sent)> done);
  void Start();

 private:
  void step();

  EventHub& hub_;
  nlohmann::json template_;
  uint64_t count_;
  double rate_;
  std::function<void(uint64_t)> done_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point start_;
  uint64_t sent_ = 0;
};

}  // namespace tavrel::sim
