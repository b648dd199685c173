// The test's own side of the broker: a raw client on 127.0.0.1 that
// subscribes "#" and records every message byte for byte, for the tests of
// the bridge (against the rig's broker) and of the whole process (playing
// the hub's other components).
//
// It resubscribes after each reconnection, so it survives a broker restart.
// Messages on topics below kFencePrefix are fences: kept apart, never in
// Messages(), so a test can publish one after the messages it waits for and
// know that all of them arrived once the fence did (see WaitForFence).
//
// Its delivery thread only appends to the record under its lock; everything
// else runs on the test's thread. Every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tavrel::jolk {
class MosquittoClient;
}

namespace tavrel::testing {

// One message as the broker delivered it.
struct BusMessage {
  std::string Topic;
  std::string Payload;
};

class BusClient {
 public:
  using Predicate = std::function<bool(const std::vector<BusMessage>&)>;

  static constexpr std::string_view kFencePrefix = "tavrel-test/fence/";

  explicit BusClient(int brokerPort);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // Connects and subscribes "#", within the bound.
  Status Start(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Publishes a raw payload with QoS 1.
  Status Publish(const std::string& topic, const std::string& payload);
  bool Connected() const;

  std::vector<BusMessage> Messages() const;
  // Messages on one topic, in arrival order.
  std::vector<BusMessage> OnTopic(std::string_view topic) const;
  void Clear();
  // Waits until pred holds for the messages recorded so far.
  bool WaitFor(const Predicate& pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Waits until at least n messages arrived.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The first message on topic whose payload contains every text in
  // `contains` (for example "\"type\":\"evt.sensor.report\""), waiting for it.
  std::optional<BusMessage> WaitForMessage(const std::string& topic, const std::vector<std::string>& contains,
                                           std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Waits until the fence kFencePrefix + name arrived.
  bool WaitForFence(const std::string& name, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  void onMessage(const std::string& topic, const std::string& payload);
  void onConnect();

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<BusMessage> messages_;  // guarded by mu_
  std::vector<std::string> fences_;   // guarded by mu_: names of the fences arrived
  bool started_ = false;              // guarded by mu_: resubscribe on later connections
  std::unique_ptr<jolk::MosquittoClient> client_;
};

}  // namespace tavrel::testing
