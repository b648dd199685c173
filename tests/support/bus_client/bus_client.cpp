// The tests' raw client on the broker.
#include "bus_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "jolklib/mosquitto_client.h"

namespace tavrel::testing {

BusClient::BusClient(int brokerPort) {
  // Unique per process and object: two clients with one id would keep
  // pushing each other off the broker.
  static std::atomic<int> counter{0};
  jolk::MosquittoSettings s;
  s.broker = jolk::BrokerEndpoint{"127.0.0.1", brokerPort};
  // For example, the second client in process 4242 gets "tavrel-test-bus-4242-2". The counter is
  // atomic, so clients built on different threads still get different ids.
  s.clientId = "tavrel-test-bus-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  s.reconnectDelayMaxSeconds = 2;  // back quickly after a broker restart
  jolk::MosquittoHandlers h;
  // The handlers capture this. client_ is the last member, so it is destroyed before mu_ and the
  // records the handlers touch.
  h.onConnect = [this] { onConnect(); };
  h.onMessage = [this](const std::string& topic, const std::string& payload) { onMessage(topic, payload); };
  client_ = std::make_unique<jolk::MosquittoClient>(std::move(s), std::move(h));
}

BusClient::~BusClient() = default;

Status BusClient::Start(std::chrono::milliseconds bound) {
  // Connect, then start the loop, then subscribe and wait for the acknowledgement. started_ is set
  // only afterwards, so onConnect does not add a second subscription for the first connection.
  if (Status err = client_->ConnectOnce(bound); err.failed()) return err;
  client_->RunInBackground();
  const jolk::AckOutcome outcome = client_->Subscribe("#", 1, bound);
  // arrived is false when no acknowledgement came within the bound; a refusal comes back in
  // outcome.error instead.
  if (!outcome.arrived) return Fail("no answer to the bus client's subscription");
  if (outcome.error.failed()) return outcome.error;
  std::lock_guard lk(mu_);
  started_ = true;
  return Status::Ok();
}

// Network thread: a clean session loses its subscription with the
// connection, so every reconnection after Start subscribes again.
void BusClient::onConnect() {
  {
    std::lock_guard lk(mu_);
    // The lock is released before the client is called, so mu_ is not held across the subscription
    // request.
    if (!started_) return;
  }
  // The outcome of the resubscription is ignored.
  client_->SubscribeAsync({{"#", 1}}, [](const Status&) {});
}

Status BusClient::Publish(const std::string& topic, const std::string& payload) {
  return client_->Publish(topic, payload, 1, false);
}

bool BusClient::Connected() const {
  return client_->Connected();
}

void BusClient::onMessage(const std::string& topic, const std::string& payload) {
  std::lock_guard lk(mu_);
  // A fence keeps only its name, with the payload dropped. For example, "tavrel-test/fence/a"
  // records "a".
  if (topic.starts_with(kFencePrefix)) {
    fences_.push_back(topic.substr(kFencePrefix.size()));
  } else {
    messages_.push_back({topic, payload});
  }
  // Wakes every waiter; each one rechecks its own condition.
  arrived_.notify_all();
}

std::vector<BusMessage> BusClient::Messages() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller can read it without the lock.
  return messages_;
}

std::vector<BusMessage> BusClient::OnTopic(std::string_view topic) const {
  std::lock_guard lk(mu_);
  std::vector<BusMessage> out;
  for (const auto& m : messages_) {
    if (m.Topic == topic) out.push_back(m);
  }
  return out;
}

void BusClient::Clear() {
  std::lock_guard lk(mu_);
  // Only messages are cleared. A fence that already arrived keeps satisfying WaitForFence.
  messages_.clear();
}

bool BusClient::WaitFor(const Predicate& pred, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it must not call this client's other methods. At timeout, the
  // result is pred's last value.
  return arrived_.wait_for(lk, bound, [&] { return pred(messages_); });
}

bool BusClient::WaitForCount(std::size_t n, std::chrono::milliseconds bound) const {
  return WaitFor([n](const std::vector<BusMessage>& m) { return m.size() >= n; }, bound);
}

std::optional<BusMessage> BusClient::WaitForMessage(const std::string& topic, const std::vector<std::string>& contains,
                                                    std::chrono::milliseconds bound) const {
  // Set inside the predicate, under mu_. It scans from the oldest message, so it finds the
  // earliest match. An empty contains matches any message on the topic, and the result stays empty
  // on timeout.
  std::optional<BusMessage> found;
  WaitFor(
      [&](const std::vector<BusMessage>& msgs) {
        for (const auto& m : msgs) {
          if (m.Topic != topic) continue;
          bool all = true;
          for (const auto& c : contains) all = all && m.Payload.find(c) != std::string::npos;
          if (all) {
            found = m;
            return true;
          }
        }
        return false;
      },
      bound);
  return found;
}

bool BusClient::WaitForFence(const std::string& name, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // A fence that arrived before the call counts at once.
  return arrived_.wait_for(lk, bound, [&] { return std::find(fences_.begin(), fences_.end(), name) != fences_.end(); });
}

}  // namespace tavrel::testing
