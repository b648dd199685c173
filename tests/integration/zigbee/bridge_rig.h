// The bridge's test rig: a real mosquitto broker and the gateway simulator on
// loopback, a bus transport and a gateway client (logged in) pointed at them
// with shortened waits, and a probe (the tests' BusClient) that records every
// message published on the broker byte for byte. Used by the tests of the
// event router, the network service and the command router.
//
// Everything runs on the test's thread except the probe's delivery thread,
// which only appends to the probe's record under its lock.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus_client.h"
#include "conbee/client.h"
#include "gateway_sim_process.h"
#include "jolklib/mqtt_transport.h"
#include "mosquitto_broker.h"

namespace tavrel::zigbee::testing {

using namespace std::chrono_literals;

// Bound of every wait in the rig and the tests that use it.
inline constexpr std::chrono::milliseconds kBound = 5s;

// The adapter's own event topic.
inline constexpr std::string_view kAdapterTopic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";

using tavrel::testing::BusMessage;
using tavrel::testing::GatewayRequest;

// The payload with the values of "ctime" and "uid" replaced by "*", for
// comparing whole messages: {"ctime":"*",...,"uid":"*"}.
std::string MaskVolatile(std::string_view payload);

struct RigOptions {
  std::string devicesFile = tavrel::testing::GatewaySimProcess::HouseFile();
  std::vector<std::string> simArgs;
};

class BridgeRig {
 public:
  BridgeRig() = default;
  BridgeRig(const BridgeRig&) = delete;
  BridgeRig& operator=(const BridgeRig&) = delete;

  // Starts the broker, the simulator, the transport, the probe and the
  // client (logged in with the simulator's Basic credentials), then forgets
  // the login request so that Requests() shows only the test's own.
  ::testing::AssertionResult Start(RigOptions options = {});
  // Start with the simulator's devices read from a file of the rig's own
  // that holds this document ({"lights":{...},"sensors":{...}}).
  ::testing::AssertionResult StartWithDevices(const nlohmann::json& devices, RigOptions options = {});

  // The gateway API requests the simulator received, in order.
  std::vector<GatewayRequest> Requests() { return sim.Requests(); }
  void ClearRequests() { sim.ClearRequests(); }
  // Posts a /sim/fault ({"match":..., "status":..., "body":..., "times":...}).
  void AddFault(const std::string& faultJson);
  void ClearFaults();
  // Sends one text frame to every stream client; the number of clients.
  int PostEvent(const std::string& eventJson);
  // Waits until the simulator has n stream clients.
  bool WaitForStreamClients(int n) { return sim.WaitForStreamClients(n, kBound); }

  // Publishes a fence through the transport and waits for the probe to get
  // it: every message the transport published before has arrived by then.
  ::testing::AssertionResult Fence();

  tavrel::testing::MosquittoBroker broker;
  tavrel::testing::GatewaySimProcess sim;
  std::unique_ptr<jolk::MqttTransport> transport;
  std::unique_ptr<conbee::Client> client;
  std::unique_ptr<tavrel::testing::BusClient> probe;

 private:
  int fences_ = 0;
  tavrel::testing::TempDir dir_;  // for a devices file of the test's own
};

// Waits and retries short enough for tests; the logic is production's.
jolk::MqttTransportOptions FastTransportOptions();
conbee::ClientOptions FastClientOptions();

}  // namespace tavrel::zigbee::testing
