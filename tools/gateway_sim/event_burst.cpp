// Event bursts. Backpressure: when a client's queue grows past kHighWater the
// burst waits until it drains to kLowWater, so a slow reader neither grows the
// simulator's memory nor gets "ts_ns" stamps far older than the actual send.
#include "event_burst.h"

#include "gateway_state.h"

#include <boost/asio/post.hpp>

namespace tavrel::sim {

namespace {
constexpr size_t kHighWater = 256;
constexpr size_t kLowWater = 64;
constexpr int kBatch = 256;  // events per turn before other connections get their turn
}  // namespace

EventBurst::EventBurst(boost::asio::io_context& ioc, EventHub& hub, nlohmann::json eventTemplate, uint64_t count,
                       double rate, std::function<void(uint64_t)> done, BurstOptions options)
    : hub_(hub),
      template_(std::move(eventTemplate)),
      count_(count),
      rate_(rate),
      done_(std::move(done)),
      timer_(ioc),
      options_(std::move(options)) {
  if (options_.keepSendTimes) sendTimes_.reserve(count_);
  if (!template_.contains("t")) template_["t"] = "event";
  if (!template_.contains("e")) template_["e"] = "changed";
  if (!template_.contains("state") || !template_["state"].is_object()) template_["state"] = nlohmann::json::object();
}

void EventBurst::Start() {
  start_ = std::chrono::steady_clock::now();
  step();
}

void EventBurst::step() {
  auto self = shared_from_this();
  for (int batch = 0; sent_ < count_; ++batch) {
    if (rate_ > 0) {
      const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(sent_) / rate_));
      if (std::chrono::steady_clock::now() < due) {
        timer_.expires_at(due);
        timer_.async_wait([self](boost::system::error_code ec) {
          if (!ec) self->step();
        });
        return;
      }
    }
    if (hub_.MaxBacklog() >= kHighWater) {
      hub_.WhenBacklogAtMost(kLowWater, [self] { self->step(); });
      return;
    }
    if (batch == kBatch) {
      boost::asio::post(timer_.get_executor(), [self] { self->step(); });
      return;
    }
    nlohmann::json event = template_;
    auto& state = event["state"];
    const uint64_t seq = options_.seqFrom + sent_;
    state["seq"] = seq;
    if (!options_.seqMember.empty()) state[options_.seqMember] = static_cast<int64_t>(seq) * options_.seqScale;
    const int64_t now = MonotonicNs();
    state["ts_ns"] = now;
    if (options_.keepSendTimes) sendTimes_.push_back(now);
    hub_.PublishText(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ++sent_;
  }
  hub_.WhenBacklogAtMost(0, [self] { self->done_(self->sent_); });
}

}  // namespace tavrel::sim
