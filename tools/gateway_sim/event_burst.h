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
#include <string>
#include <vector>

namespace tavrel::sim {

// Load-run extras: seqMember (when not empty) names a "state" member set to
// seq * seqScale in each event, so a sequence number survives a mapping
// that drops "seq"; keepSendTimes records each event's "ts_ns" for SendTimes();
// seqFrom is the first event's seq, so that bursts in a row number their
// events as one series.
struct BurstOptions {
  std::string seqMember;
  int64_t seqScale = 1;
  bool keepSendTimes = false;
  uint64_t seqFrom = 0;
};

class EventBurst : public std::enable_shared_from_this<EventBurst> {
 public:
  // rate: events per second, 0 = as fast as possible. done runs once every
  // event was written to every client (or the clients left).
  EventBurst(boost::asio::io_context& ioc, EventHub& hub, nlohmann::json eventTemplate, uint64_t count, double rate,
             std::function<void(uint64_t sent)> done, BurstOptions options = {});
  void Start();
  // The "ts_ns" of each event sent so far, in order (the first is seqFrom's;
  // empty unless kept).
  const std::vector<int64_t>& SendTimes() const { return sendTimes_; }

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
  BurstOptions options_;
  std::vector<int64_t> sendTimes_;
};

}  // namespace tavrel::sim
