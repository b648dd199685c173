// The bridge's test rig: broker, simulator, transport, client and bus probe.
#include "bridge_rig.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <utility>

#include "jolklib/message.h"

namespace tavrel::zigbee::testing {

using nlohmann::json;

// Each occurrence of both members is masked. For example, {"uid":"ab12","x":1} becomes
// {"uid":"*","x":1}. A value with no closing quote ends the search for that member and leaves the
// rest of the text as it is.
std::string MaskVolatile(std::string_view payload) {
  std::string out(payload);
  for (const std::string_view member : {R"("ctime":")", R"("uid":")"}) {
    // The next search starts one past the member just handled, so it finds the following
    // occurrence, even though the replacement has changed the string's length.
    for (auto at = out.find(member); at != std::string::npos; at = out.find(member, at + 1)) {
      const auto begin = at + member.size();
      const auto end = out.find('"', begin);  // neither value holds an escaped quote
      if (end == std::string::npos) break;
      out.replace(begin, end - begin, "*");
    }
  }
  return out;
}

// Three start retries with short pauses. Connects, subscriptions and outbound waits are bounded by
// the rig's kBound, so a broken start shows up within one test's time.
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

// Gateway requests and dials give up after 3 s, and reconnects follow within fractions of a
// second, so failure tests see retries quickly.
conbee::ClientOptions FastClientOptions() {
  conbee::ClientOptions o;
  o.requestTimeout = 3s;
  o.dialTimeout = 3s;
  o.reconnectWait = 100ms;
  o.otherErrorWait = 200ms;
  return o;
}

::testing::AssertionResult BridgeRig::Start(RigOptions options) {
  // The broker comes first, because the probe and the transport connect to its port. Each failure
  // returns at once and leaves the later members unset.
  if (!broker.Start()) return ::testing::AssertionFailure() << "broker: " << broker.Log();
  if (!sim.Start(options.devicesFile, std::move(options.simArgs))) {
    return ::testing::AssertionFailure() << "simulator: " << sim.Stderr();
  }
  // The probe starts before the transport, so it records the transport's first message.
  probe = std::make_unique<tavrel::testing::BusClient>(broker.Port());
  if (Status err = probe->Start(kBound); err.failed())
    return ::testing::AssertionFailure() << "probe: " << err.error().text;
  transport = jolk::NewMqttTransport(broker.Uri(), "tavrel-bridge-test", "", "", true, 1, 1, FastTransportOptions());
  if (Status err = transport->Start(); err.failed())
    return ::testing::AssertionFailure() << "transport: " << err.error().text;
  client = conbee::NewClient(sim.Host(), FastClientOptions());
  // The login happens before ClearRequests, so the login POST is not shown by Requests().
  if (Status err = client->Login("delight", "delight"); err.failed()) {
    return ::testing::AssertionFailure() << "login: " << err.error().text;
  }
  ClearRequests();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult BridgeRig::StartWithDevices(const json& devices, RigOptions options) {
  const auto path = dir_.Path() / "devices.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the simulator reads it. An earlier devices file is overwritten.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << devices.dump();
  options.devicesFile = path.string();
  return Start(std::move(options));
}

void BridgeRig::AddFault(const std::string& faultJson) {
  auto [status, body] = sim.Request("POST", "/sim/fault", faultJson);
  // EXPECT rather than ASSERT: a refused fault is reported and the test goes on.
  EXPECT_EQ(status, 200) << body;
}

void BridgeRig::ClearFaults() {
  auto [status, body] = sim.Request("POST", "/sim/faults/clear");
  EXPECT_EQ(status, 200) << body;
}

int BridgeRig::PostEvent(const std::string& eventJson) {
  auto [status, body] = sim.Request("POST", "/sim/event", eventJson);
  // Parsed without exceptions, so a body that is not JSON gives a discarded value. That value is
  // not an object, so it is reported and 0 is returned.
  const json answer = json::parse(body, nullptr, false);
  if (status != 200 || !answer.is_object()) {
    ADD_FAILURE() << "POST /sim/event: " << status << " " << body;
    return 0;
  }
  return answer.value("clients", 0);
}

::testing::AssertionResult BridgeRig::Fence() {
  // A counter makes each fence's name unique ("1", "2" and so on), so a fence left over from an
  // earlier call cannot satisfy this wait.
  const std::string name = std::to_string(++fences_);
  const Status sent = transport->PublishToTopic(
      std::string(tavrel::testing::BusClient::kFencePrefix) + name,
      jolk::NewMessage("test.fence", "test", "null", {}, std::nullopt, std::nullopt, nullptr));
  if (sent.failed()) return ::testing::AssertionFailure() << "fence " << name << ": " << sent.error().text;
  // The wait ends after kBound at most.
  if (!probe->WaitForFence(name, kBound)) return ::testing::AssertionFailure() << "fence " << name << " did not arrive";
  return ::testing::AssertionSuccess();
}

}  // namespace tavrel::zigbee::testing
