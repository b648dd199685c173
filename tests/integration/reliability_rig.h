// The whole adapter for the reliability suites (faults, bad input,
// secrets): the real tavrel process, a real mosquitto broker and the
// gateway simulator, each on its own loopback port, and the test's bus
// client. Everything here runs on the test's thread; every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_sim_process.h"
#include "mosquitto_broker.h"
#include "topics.h"
#include "tavrel_process.h"

namespace tavrel::testing::rig {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Waits in these suites: generous, since the sanitizer builds run the same
// tests several times slower, but bounded.
constexpr auto kBound = 20s;

// The adapter's own topics.
inline const std::string kAdapterCmd = "pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1";
inline const std::string kAdapterEvt = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
inline const std::string kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

using tavrel::testing::DeviceTopic;

// A Jolk message as the hub sends it; valJson is the raw JSON of "val".
inline std::string Command(const std::string& type, const std::string& service, const std::string& valType,
                           const std::string& valJson, const std::string& respTo = "",
                           const std::string& uid = "") {
  json m = {{"type", type}, {"serv", service}, {"val_t", valType}, {"props", nullptr}, {"tags", nullptr},
            {"resp_to", respTo}, {"src", "tester"}, {"ver", "1"}, {"uid", uid}};
  std::string text = m.dump();
  text.pop_back();  // "val" goes in raw, exactly as given
  return text + ",\"val\":" + valJson + "}";
}

// One gateway request as the simulator recorded it.
struct GatewayRequest {
  std::string Method;
  std::string Target;  // "/api/KEY/lights/1/state"
  std::string Body;
};

struct RigOptions {
  // Start with the house's gateway address and key stored, so the gateway
  // side comes up at once; false: not configured.
  bool configured = true;
  std::string logLevel = "debug";
  bool logToFile = false;
  std::string extraMembers;
  std::vector<std::string> simArgs;
  BrokerConfig broker;
  // Start the broker before the adapter.
  bool startBroker = true;
  // Called with the prepared work dir just before the process starts.
  std::function<void(const TavrelProcess&)> prepare;
};

class Rig {
 public:
  explicit Rig(RigOptions options = {}) : options_(std::move(options)), broker(options_.broker) {}

  // Starts the simulator, the broker (unless asked not to), the bus client
  // and the adapter, and waits until the adapter is up: its gateway stream
  // open and the devices read when configured, its command subscriptions in
  // place otherwise.
  ::testing::AssertionResult Start() {
    if (!sim.Start(GatewaySimProcess::HouseFile(), options_.simArgs)) {
      return ::testing::AssertionFailure() << "simulator: " << sim.Stderr();
    }
    TavrelConfig cfg;
    cfg.brokerPort = broker.Port();
    if (options_.configured) {
      cfg.conbeeUrl = sim.Host();
      cfg.conbeeApiKey = kHouseApiKey;
    }
    cfg.logLevel = options_.logLevel;
    cfg.logToFile = options_.logToFile;
    cfg.extraMembers = options_.extraMembers;
    tavrel = std::make_unique<TavrelProcess>(cfg);
    if (!options_.startBroker) return StartAdapter(false);
    if (!broker.Start()) return ::testing::AssertionFailure() << "broker: " << broker.Log();
    bus = std::make_unique<BusClient>(broker.Port());
    if (Status err = bus->Start(); err.failed()) return ::testing::AssertionFailure() << "bus client: " << err.error().text;
    return StartAdapter(true);
  }

  // Starts the adapter process; with wait, waits until it is up as above.
  ::testing::AssertionResult StartAdapter(bool wait) {
    if (options_.prepare) options_.prepare(*tavrel);
    if (!tavrel->Start()) return ::testing::AssertionFailure() << "tavrel did not start";
    if (!wait) return ::testing::AssertionSuccess();
    return WaitUp(1);
  }

  // Waits for the n-th "up" of the adapter (see Start).
  ::testing::AssertionResult WaitUp(std::size_t n) {
    if (options_.configured) {
      if (!tavrel->WaitForLog("<main> The app is successfully configured and is working.", kBound, n)) {
        return ::testing::AssertionFailure() << "adapter not up:\n" << Tail();
      }
      if (!sim.WaitForStreamClients(1, kBound)) {
        return ::testing::AssertionFailure() << "no event stream:\n" << Tail();
      }
      // The gateway requests of the start are over once the picture is read.
      if (!tavrel->WaitForLog("<conb-to-jolk> Picture of the house read", kBound, n)) {
        return ::testing::AssertionFailure() << "the devices were not read:\n" << Tail();
      }
    } else if (!tavrel->WaitForLog("<main> Application is not configured.Waiting for configurations", kBound, n)) {
      return ::testing::AssertionFailure() << "adapter not waiting for configuration:\n" << Tail();
    }
    return WaitForCommands();
  }

  // The lines above may come before the command subscriptions are in place:
  // asks for the manifest until an answer shows that commands arrive.
  ::testing::AssertionResult WaitForCommands() {
    static const std::string probeTopic = "pt:j1/mt:rsp/rt:app/rn:probe/ad:1";
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string uid = "probe-" + std::to_string(++probes_);
      if (Status err = Publish(kAdapterCmd, Command("cmd.app.get_manifest", "conbee", "string", "\"x\"", probeTopic, uid)); err.failed()) {
        return ::testing::AssertionFailure() << "publish: " << err.error().text;
      }
      if (bus->WaitForMessage(probeTopic, {"\"corid\":\"" + uid + "\""}, 500ms)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "commands do not reach the adapter:\n" << Tail();
  }

  // The end of the adapter's log, for failure messages.
  std::string Tail(std::size_t bytes = 4000) const {
    const std::string log = tavrel ? tavrel->LogText() : std::string();
    return log.size() > bytes ? log.substr(log.size() - bytes) : log;
  }

  Status Publish(const std::string& topic, const std::string& payload) { return bus->Publish(topic, payload); }

  // Sends one text frame to the adapter's event stream.
  bool GatewayEvent(const std::string& frame) {
    auto [status, body] = sim.Request("POST", "/sim/event", frame);
    return status == 200;
  }
  bool SimControl(const std::string& path, const json& body = json::object()) {
    auto [status, text] = sim.Request("POST", path, body.dump());
    return status == 200;
  }

  std::vector<GatewayRequest> Requests() {
    auto [status, body] = sim.Request("GET", "/sim/requests");
    std::vector<GatewayRequest> out;
    const json list = json::parse(body, nullptr, false);
    if (status != 200 || !list.is_array()) {
      ADD_FAILURE() << "GET /sim/requests: " << status << " " << body;
      return out;
    }
    for (const auto& r : list) out.push_back({r.value("method", ""), r.value("target", ""), r.value("body", "")});
    return out;
  }
  void ClearRequests() { sim.Request("DELETE", "/sim/requests"); }
  // Requests whose target ends with suffix (e.g. "/lights/1/state").
  std::vector<GatewayRequest> RequestsTo(const std::string& method, const std::string& suffix) {
    std::vector<GatewayRequest> out;
    for (auto& r : Requests()) {
      if (r.Method == method && r.Target.ends_with(suffix)) out.push_back(std::move(r));
    }
    return out;
  }
  bool WaitForRequests(const std::string& method, const std::string& suffix, std::size_t n,
                       std::chrono::milliseconds bound = kBound) {
    return WaitUntil([&] { return RequestsTo(method, suffix).size() >= n; }, bound);
  }

  // Messages the adapter published on a topic, decoded.
  std::vector<json> Published(const std::string& topic) const {
    std::vector<json> out;
    for (const auto& m : bus->OnTopic(topic)) out.push_back(json::parse(m.Payload, nullptr, false));
    return out;
  }

 private:
  RigOptions options_;
  int probes_ = 0;

 public:
  GatewaySimProcess sim;
  MosquittoBroker broker;
  std::unique_ptr<TavrelProcess> tavrel;
  std::unique_ptr<BusClient> bus;
};

}  // namespace tavrel::testing::rig
