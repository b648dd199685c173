// Golden records of what the bridge publishes for the first kinds of device
// (temperature, humidity, presence, contact, buttons, battery, dimmable and
// on/off lights): their inclusion reports and events, byte for byte but for
// "ctime" and "uid". These kinds must never change on the bus, whatever
// else the device kinds table learns.
//
// TAVREL_WRITE_GOLDEN=1 writes the files instead of comparing (only ever for
// a deliberate change of these kinds' output).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_rig.h"
#include "zigbee/conbee_to_jolk.h"
#include "zigbee/net_service.h"

namespace tavrel::zigbee {
namespace {

using nlohmann::json;
using testing::BridgeRig;
using testing::BusMessage;
using testing::kAdapterTopic;
using testing::MaskVolatile;

std::string GoldenPath(const std::string& name) { return std::string(TAVREL_TEST_DATA_DIR) + "/golden/" + name; }

// One line per message: the topic, a space, the masked payload.
std::string Lines(const std::vector<BusMessage>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.Topic + " " + MaskVolatile(m.Payload) + "\n";
  return out;
}

void ExpectGolden(const std::string& name, const std::string& actual) {
  if (std::getenv("TAVREL_WRITE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(name)) << actual;
    return;
  }
  std::ifstream in(GoldenPath(name));
  ASSERT_TRUE(in) << GoldenPath(name);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(actual, golden.str()) << name;
}

TEST(Golden, InclusionReportsOfTheFirstKinds) {
  BridgeRig rig;
  ASSERT_TRUE(rig.Start());
  auto service = NewNetworkService(*rig.transport, *rig.client, ConbeeAdapterIdentity());
  // The dimmable light, the on/off plug, and one sensor of each first kind.
  const std::vector<std::pair<std::string, std::string>> devices = {
      {"lights", "1"},  {"lights", "3"},  {"sensors", "5"}, {"sensors", "6"},
      {"sensors", "7"}, {"sensors", "8"}, {"sensors", "9"},
  };
  for (const auto& [resourceType, id] : devices) EXPECT_TRUE(service->SendInclusionReport(resourceType, id).ok());
  ASSERT_TRUE(rig.Fence());
  ExpectGolden("inclusion_reports.txt", Lines(rig.probe->OnTopic(kAdapterTopic)));
}

TEST(Golden, EventsOfTheFirstKinds) {
  BridgeRig rig;
  ASSERT_TRUE(rig.Start());
  auto service = NewNetworkService(*rig.transport, *rig.client, ConbeeAdapterIdentity());
  auto router = NewConbeeToJolkRouter(*rig.transport, "1", *rig.client, *service);
  ASSERT_TRUE(router->Start().ok());
  ASSERT_TRUE(rig.WaitForStreamClients(1));
  const auto changed = [](const std::string& r, const std::string& id, const json& state) {
    return json{{"t", "event"}, {"e", "changed"}, {"r", r}, {"id", id}, {"state", state}}.dump();
  };
  const std::vector<std::string> events = {
      changed("sensors", "5", {{"temperature", 2150}, {"lastupdated", "2024-05-01T08:15:02"}}),
      changed("sensors", "5", {{"temperature", -550}}),
      changed("sensors", "6", {{"humidity", 4523}}),
      changed("sensors", "7", {{"presence", true}}),
      changed("sensors", "8", {{"open", false}}),
      changed("sensors", "9", {{"buttonevent", 1002}}),
      changed("sensors", "9", {{"buttonevent", 2.5}}),
      changed("lights", "1", {{"on", true}}),
      changed("lights", "1", {{"bri", 127.9}}),
      changed("lights", "3", {{"on", false}, {"bri", 0}}),
      R"({"t":"event","e":"changed","r":"sensors","id":"7","config":{"battery":87}})",
      R"({"t":"event","e":"changed","r":"sensors","id":"8","sensor":{"config":{"battery":64}},"state":{"open":true}})",
      changed("sensors", "5", {{"temperature", "warm"}, {"humidity", 5000}}),
  };
  for (const auto& e : events) ASSERT_EQ(rig.PostEvent(e), 1);
  ASSERT_TRUE(rig.probe->WaitFor([](const std::vector<BusMessage>& m) {
    return !m.empty() && m.back().Topic.ends_with("sv:sensor_humid/ad:s5_0");
  }));
  ExpectGolden("events.txt", Lines(rig.probe->Messages()));
}

}  // namespace
}  // namespace tavrel::zigbee
