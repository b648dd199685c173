// Device addressing: the forward rules, the way back to gateway resources,
// and the refusal of ids that could steer a gateway path.
#include "zigbee/addressing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "utils/log_capture.h"

namespace tavrel::zigbee {
namespace {

// Lights become "l" plus the id and sensors "s" plus the id, while group ids pass through
// unchanged. A service address appends "_0", and DeviceAddressOfService strips it again.
TEST(Addressing, ForwardFromGatewayResources) {
  const AdapterIdentity conbee = ConbeeAdapterIdentity();
  EXPECT_EQ(DeviceAddress("lights", "3"), "l3");
  EXPECT_EQ(DeviceAddress("sensors", "12"), "s12");
  EXPECT_EQ(DeviceAddress("groups", "2"), "2");
  EXPECT_EQ(ServiceAddress("l3"), "l3_0");
  EXPECT_EQ(ServiceDescriptorAddress(conbee, "out_lvl_switch", "l3_0"),
            "/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0");
  EXPECT_EQ(DeviceAddressOfService("l3_0"), "l3");
  EXPECT_EQ(DeviceAddressOfService("l10_0"), "l10");
  // Only the first "_0" goes.
  EXPECT_EQ(DeviceAddressOfService("s10_0_0"), "s10_0");
  EXPECT_EQ(AdapterEventAddress(conbee).Serialize(), "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1");
  EXPECT_EQ(DeviceEventAddress(conbee, "1", "sensor_temp", "s7_0").Serialize(),
            "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s7_0");
}

// The expected text fixes both the member order and the empty, false and null values. Markup
// characters are escaped as in the JSON writer.
TEST(AdapterIdentity, DiscoveryResourceWritesEveryMemberInOrder) {
  const std::string expected =
      R"({"resource_name":"conbee","resource_type":"ad","resource_full_name":"","description":"",)"
      R"("author":"tavrel maintainers \u003ctavrel@kelvaro.invalid\u003e","version":"1","package_name":"",)"
      R"("state":"","app_info":{},"adapter_info":{"fw_version":"all","technology":"conbee",)"
      R"("hw_dependency":null,"network_management_type":"inclusion_exclusion"},"config_required":false,)"
      R"("configs":null,"props":null,"doc_url":"","is_instance_configurable":false,"instance_id":"1"})";
  auto [json, err] = EncodeJson(DiscoveryResource(ConbeeAdapterIdentity()));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(json, expected);
}

struct BackCase {
  std::string address;
  // An empty optional means the address must be refused.
  std::optional<std::string> path;  // empty: refused
};

class AddressBack : public ::testing::TestWithParam<BackCase> {};

// A refused address must give no resource and log "Incorrect address"; an accepted one must log
// nothing at Error.
TEST_P(AddressBack, GatewayResourceOf) {
  log::LogCapture logs(log::Level::Error);
  const auto& c = GetParam();
  const auto r = GatewayResourceOf(c.address);
  if (c.path) {
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(r->Path(), *c.path);
    EXPECT_FALSE(logs.Contains("Incorrect address"));
  } else {
    EXPECT_FALSE(r) << c.address << " gave " << r->Path();
    EXPECT_TRUE(logs.Contains("Incorrect address ")) << c.address;
  }
}

// Accepted forms are an optional "l" or a single "s" with up to ten ASCII digits: ten digits pass
// and eleven fail. Path characters, escapes, signs, spaces, newlines, an upper-case letter,
// non-ASCII digits, a second "s" and service suffixes are all refused. A bare number counts as a
// light.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressBack,
    ::testing::Values(BackCase{"s12", "sensors/12"}, BackCase{"l3", "lights/3"}, BackCase{"5", "lights/5"},
                      // "s" anywhere names a sensor; only its first "s" goes.
                      BackCase{"5s", "sensors/5"}, BackCase{"0123456789", "lights/0123456789"},
                      BackCase{"", std::nullopt}, BackCase{"l", std::nullopt}, BackCase{"s", std::nullopt},
                      BackCase{"l5/../config", std::nullopt}, BackCase{"l5/state", std::nullopt},
                      BackCase{"l5?x", std::nullopt}, BackCase{"s1%2F", std::nullopt}, BackCase{"ss1", std::nullopt},
                      BackCase{"l-1", std::nullopt}, BackCase{"l 1", std::nullopt}, BackCase{"l1\n", std::nullopt},
                      BackCase{"l12345678901", std::nullopt}, BackCase{"l3_0", std::nullopt},
                      BackCase{"L3", std::nullopt}, BackCase{"l\xd9\xa3", std::nullopt}));

// LightIdOf returns the digits for both "l5" and a bare "5" without logging, but refuses sensor
// addresses and any address the strict form rejects.
TEST(Addressing, LightIdTakesEveryAddressAsALight) {
  log::LogCapture logs(log::Level::Error);
  EXPECT_EQ(LightIdOf("l5"), "5");
  EXPECT_EQ(LightIdOf("5"), "5");
  EXPECT_FALSE(logs.Contains("Incorrect address"));
  for (const char* bad : {"s5", "l5/../config", "l5?x", "l", "l5 ", "l5#"}) {
    EXPECT_FALSE(LightIdOf(bad)) << bad;
  }
}

// The address is quoted and escaped in the log, so a newline or quote in it cannot break or forge
// a log line. Exactly one line is written.
TEST(Addressing, RefusedAddressIsLoggedQuotedAndEscaped) {
  log::LogCapture logs(log::Level::Error);
  EXPECT_FALSE(GatewayResourceOf("l1\n\"x"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(Incorrect address "l1\n\"x")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tavrel::zigbee
