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
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_client.h"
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
                           const std::string& valJson, const std::string& respTo = "", const std::string& uid = "") {
  json m = {{"type", type},      {"serv", service}, {"val_t", valType}, {"props", nullptr}, {"tags", nullptr},
            {"resp_to", respTo}, {"src", "tester"}, {"ver", "1"},       {"uid", uid}};
  std::string text = m.dump();
  text.pop_back();  // "val" goes in raw, exactly as given
  return text + ",\"val\":" + valJson + "}";
}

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
  // With the broker started: wait until the adapter is up (see Start).
  bool waitUp = true;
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
    if (Status err = bus->Start(); err.failed())
      return ::testing::AssertionFailure() << "bus client: " << err.error().text;
    return StartAdapter(options_.waitUp);
  }

  // Starts the adapter process; with wait, waits until it is up as above.
  ::testing::AssertionResult StartAdapter(bool wait) {
    if (options_.prepare) options_.prepare(*tavrel);
    if (!tavrel->Start()) return ::testing::AssertionFailure() << "tavrel did not start";
    if (!wait) return ::testing::AssertionSuccess();
    return WaitUp();
  }

  // Waits until the adapter is up (see Start), on what it tells and answers
  // rather than on its log: its readiness notification; when configured,
  // the event stream open and the devices asked for (the gateway requests
  // of the start end with GET sensors, and events queue behind that
  // reading); then an answered manifest request, which shows that commands
  // arrive, and when configured that the gateway link counts as connected.
  ::testing::AssertionResult WaitUp() {
    if (!tavrel->WaitReady(kBound)) return ::testing::AssertionFailure() << "no readiness notification:\n" << Tail();
    if (options_.configured) {
      if (!sim.WaitForStreamClients(1, kBound)) {
        return ::testing::AssertionFailure() << "no event stream:\n" << Tail();
      }
      const bool devicesAsked = WaitUntil(
          [&] {
            for (const auto& r : Requests()) {
              if (r.Method == "GET" && r.Path() == "sensors") return true;
            }
            return false;
          },
          kBound);
      if (!devicesAsked) return ::testing::AssertionFailure() << "the devices were not read:\n" << Tail();
    }
    return WaitForCommands(options_.configured ? "CONNECTED" : "");
  }

  // Asks for the manifest's live states until an answer comes (the
  // command subscriptions may be made after the readiness notification)
  // and, unless connection is empty, shows that connection state.
  ::testing::AssertionResult WaitForCommands(const std::string& connection = "") {
    static const std::string probeTopic = "pt:j1/mt:rsp/rt:app/rn:probe/ad:1";
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string uid = "probe-" + std::to_string(++probes_);
      if (Status err = Publish(
              kAdapterCmd, Command("cmd.app.get_manifest", "conbee", "string", "\"manifest_state\"", probeTopic, uid));
          err.failed()) {
        return ::testing::AssertionFailure() << "publish: " << err.error().text;
      }
      const auto answer = bus->WaitForMessage(probeTopic, {"\"corid\":\"" + uid + "\""}, 500ms);
      if (!answer) continue;
      if (connection.empty()) return ::testing::AssertionSuccess();
      const json states = json::parse(answer->Payload, nullptr, false)["val"]["app_state"];
      last = states.dump();
      if (states.is_object() && states.value("connection", "") == connection) return ::testing::AssertionSuccess();
      // Pacing only: the link's state follows the stream within moments.
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "commands do not reach the adapter, or its gateway link is not "
                                         << connection << " (last states " << last << "):\n"
                                         << Tail();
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

  std::vector<GatewayRequest> Requests() { return sim.Requests(); }
  void ClearRequests() { sim.ClearRequests(); }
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
