// The bridge's test rig: broker, simulator, transport, client and bus probe.
#include "bridge_rig.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "jolklib/message.h"

namespace tavrel::zigbee::testing {

using nlohmann::json;

// Replaces the value of every "ctime" and "uid" member with "*", so payloads can be compared
// whatever those values were; for example {"uid":"a1b2","on":true} becomes {"uid":"*","on":true}.
std::string MaskVolatile(std::string_view payload) {
  std::string out(payload);
  for (const std::string_view member : {R"("ctime":")", R"("uid":")"}) {
    // The next search starts one past the current match, so the member just masked is not found
    // again and later ones still are.
    for (auto at = out.find(member); at != std::string::npos; at = out.find(member, at + 1)) {
      const auto begin = at + member.size();
      const auto end = out.find('"', begin);  // neither value holds an escaped quote
      // A value with no closing quote ends the scan for that member and leaves the rest of the
      // text as it was.
      if (end == std::string::npos) break;
      out.replace(begin, end - begin, "*");
    }
  }
  return out;
}

BusProbe::BusProbe(const tavrel::testing::MosquittoBroker& broker) {
  jolk::MosquittoSettings s;
  s.broker = jolk::BrokerEndpoint{"127.0.0.1", broker.Port()};
  s.clientId = "bridge-bus-probe";
  jolk::MosquittoHandlers h;
  // Every message the client receives goes through onMessage, which takes mu_ like every reader of
  // the probe.
  h.onMessage = [this](const std::string& topic, const std::string& payload) { onMessage(topic, payload); };
  client_ = std::make_unique<jolk::MosquittoClient>(std::move(s), std::move(h));
}

Status BusProbe::Start() {
  // The client runs in the background before the subscription, and Subscribe waits up to kBound
  // for its answer.
  if (Status err = client_->ConnectOnce(kBound); err.failed()) return err;
  client_->RunInBackground();
  // "#" at QoS 1 takes every topic, the fence topics included.
  const jolk::AckOutcome outcome = client_->Subscribe("#", 1, kBound);
  // No answer at all is a failure of its own; otherwise the answer's own error, possibly none, is
  // returned.
  if (!outcome.arrived) return Fail("no answer to the probe's subscription");
  return outcome.error;
}

void BusProbe::onMessage(const std::string& topic, const std::string& payload) {
  std::lock_guard lk(mu_);
  // Fence messages are kept apart, by the name after the prefix only, so they never show in
  // Messages() or count toward WaitForCount.
  if (topic.starts_with(kFencePrefix)) {
    fences_.push_back(topic.substr(kFencePrefix.size()));
  } else {
    messages_.push_back({topic, payload});
  }
  // Every waiter wakes and checks its own condition again.
  arrived_.notify_all();
}

std::vector<ProbeMessage> BusProbe::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::vector<ProbeMessage> BusProbe::OnTopic(std::string_view topic) const {
  std::lock_guard lk(mu_);
  std::vector<ProbeMessage> out;
  for (const auto& m : messages_) {
    if (m.Topic == topic) out.push_back(m);
  }
  return out;
}

void BusProbe::Clear() {
  std::lock_guard lk(mu_);
  // Only messages are dropped; fences_ stays, so a fence already seen still satisfies
  // WaitForFence.
  messages_.clear();
}

bool BusProbe::WaitFor(const Predicate& pred, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // pred reads messages_ under the lock, once at once and again on each arrival; false means bound
  // ran out with pred still false.
  return arrived_.wait_for(lk, bound, [&] { return pred(messages_); });
}

bool BusProbe::WaitForCount(std::size_t n, std::chrono::milliseconds bound) const {
  // Counts every non-fence message held, those from before the call included, unless Clear ran.
  return WaitFor([n](const std::vector<ProbeMessage>& m) { return m.size() >= n; }, bound);
}

bool BusProbe::WaitForFence(const std::string& name, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return arrived_.wait_for(lk, bound, [&] {
    for (const auto& f : fences_) {
      if (f == name) return true;
    }
    return false;
  });
}

// Three start retries with a 10 ms pause unit and kBound on each wait make a broken setup fail
// quickly.
jolk::MqttTransportOptions FastTransportOptions() {
  jolk::MqttTransportOptions o;
  o.startFailRetryCount = 3;
  o.startRetryPauseUnit = 10ms;
  o.connectTimeout = kBound;
  o.subscribeTimeout = kBound;
  o.receiveChTimeout = 2s;
  o.outboundWait = kBound;
  return o;
}

conbee::ClientOptions FastClientOptions() {
  conbee::ClientOptions o;
  o.requestTimeout = 3s;
  o.dialTimeout = 3s;
  o.reconnectWait = 100ms;
  o.otherErrorWait = 200ms;
  return o;
}

::testing::AssertionResult BridgeRig::Start(RigOptions options) {
  // Each stage stops the start on failure and carries that part's log or error text. The broker
  // comes first because the probe and the transport connect to it, and the simulator before the
  // client that logs in to it.
  if (!broker.Start()) return ::testing::AssertionFailure() << "broker: " << broker.Log();
  if (!sim.Start(options.devicesFile, std::move(options.simArgs))) {
    return ::testing::AssertionFailure() << "simulator: " << sim.Stderr();
  }
  probe = std::make_unique<BusProbe>(broker);
  if (Status err = probe->Start(); err.failed()) return ::testing::AssertionFailure() << "probe: " << err.error().text;
  transport = jolk::NewMqttTransport(broker.Uri(), "tavrel-bridge-test", "", "", true, 1, 1, FastTransportOptions());
  if (Status err = transport->Start(); err.failed()) return ::testing::AssertionFailure() << "transport: " << err.error().text;
  client = conbee::NewClient(sim.Host(), FastClientOptions());
  if (Status err = client->Login("delight", "delight"); err.failed()) {
    return ::testing::AssertionFailure() << "login: " << err.error().text;
  }
  // Emptied after the login, so the requests a test reads begin with its own.
  ClearRequests();
  return ::testing::AssertionSuccess();
}

std::vector<SimRequest> BridgeRig::Requests() {
  auto [status, body] = sim.Request("GET", "/sim/requests");
  std::vector<SimRequest> out;
  // Parsed without exceptions: a malformed body gives a value that is no array and is reported
  // like a bad status, with an empty list returned.
  const json list = json::parse(body, nullptr, false);
  if (status != 200 || !list.is_array()) {
    ADD_FAILURE() << "GET /sim/requests: " << status << " " << body;
    return out;
  }
  for (const auto& r : list) {
    // Missing members read as empty strings.
    SimRequest req{r.value("method", ""), r.value("target", ""), r.value("body", "")};
    // "/api/KEY/lights/3" -> "lights/3"
    if (req.Path.starts_with("/api/")) {
      // The search starts at index 5, past "/api/": in "/api/KEY/lights/3" it finds the slash at
      // 8, leaving "lights/3"; "/api/KEY" with no further slash becomes empty.
      const auto slash = req.Path.find('/', 5);
      req.Path = slash == std::string::npos ? std::string() : req.Path.substr(slash + 1);
    }
    out.push_back(std::move(req));
  }
  return out;
}

void BridgeRig::ClearRequests() {
  auto [status, body] = sim.Request("DELETE", "/sim/requests");
  // EXPECT, not ASSERT: a failed reset is recorded and the test goes on.
  EXPECT_EQ(status, 200) << body;
}

void BridgeRig::AddFault(const std::string& faultJson) {
  auto [status, body] = sim.Request("POST", "/sim/fault", faultJson);
  EXPECT_EQ(status, 200) << body;
}

void BridgeRig::ClearFaults() {
  auto [status, body] = sim.Request("POST", "/sim/faults/clear");
  EXPECT_EQ(status, 200) << body;
}

int BridgeRig::PostEvent(const std::string& eventJson) {
  auto [status, body] = sim.Request("POST", "/sim/event", eventJson);
  const json answer = json::parse(body, nullptr, false);
  if (status != 200 || !answer.is_object()) {
    ADD_FAILURE() << "POST /sim/event: " << status << " " << body;
    return 0;
  }
  // Returns 0 on a failed request and when "clients" is absent, the same as a count of no clients.
  return answer.value("clients", 0);
}

::testing::AssertionResult BridgeRig::Fence() {
  // The counter gives each fence a name of its own, so a wait never matches an earlier fence.
  const std::string name = std::to_string(++fences_);
  const Status sent = transport->PublishToTopic(
      std::string(BusProbe::kFencePrefix) + name,
      jolk::NewMessage("test.fence", "test", "null", {}, std::nullopt, std::nullopt, nullptr));
  if (sent.failed()) return ::testing::AssertionFailure() << "fence " << name << ": " << sent.error().text;
  // A test calls Fence to wait until a marker sent through the transport has reached the probe,
  // using WaitForFence's own bound.
  if (!probe->WaitForFence(name)) return ::testing::AssertionFailure() << "fence " << name << " did not arrive";
  return ::testing::AssertionSuccess();
}

}  // namespace tavrel::zigbee::testing
