// The real process against a broker over TLS (a real mosquitto with a TLS
// listener beside the plain one the test's bus client uses, certificates
// made by the openssl command) and the gateway simulator: with the right
// authority events and commands flow; a certificate signed by another
// authority, an expired one and one for another host name are refused, each
// said once in the log and in the status line, and the broker never sees
// the adapter's CONNECT.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "reliability_rig.h"
#include "tls_certificates.h"

namespace {

using namespace tavrel::testing;
using namespace tavrel::testing::rig;

struct Case {
  std::string name;
  std::string host;  // in "mqtt_server_uri"
  BrokerCertificate (TestCertificates::*shown)() const;
  bool rightAuthority;
  std::string reason;  // empty: connects
};

TEST(BrokerTls, RightAuthorityConnectsAndEachRefusalIsSaidPlainly) {
  const TestCertificates certs;
  ASSERT_TRUE(certs.Ok()) << certs.Error();
  const Case cases[] = {
      {"right authority", "127.0.0.1", &TestCertificates::Loopback, true, ""},
      {"another authority", "127.0.0.1", &TestCertificates::Loopback, false,
       "TLS: certificate not signed by a trusted authority"},
      {"expired", "localhost", &TestCertificates::Expired, true, "TLS: certificate expired"},
      {"another host name", "localhost", &TestCertificates::OtherName, true,
       "TLS: certificate is for another host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int tlsPort = FreeLoopbackPort();
    const std::string broker = c.host + ":" + std::to_string(tlsPort);
    RigOptions options;
    options.broker.extraLines = TestCertificates::ListenerLines(tlsPort, (certs.*c.shown)());
    options.extraMembers = R"("mqtt_server_uri":"mqtts://)" + broker + R"(","mqtt_server_ca_file":")" +
                           (c.rightAuthority ? certs.Authority() : certs.OtherAuthority()).string() + "\"";
    options.waitUp = c.reason.empty();
    Rig rig(options);
    ASSERT_TRUE(rig.Start());

    if (c.reason.empty()) {
      // Up means commands answered and the gateway stream open, over TLS.
      ASSERT_TRUE(
          rig.GatewayEvent(R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":2150}})"));
      EXPECT_TRUE(rig.bus->WaitForMessage(DeviceTopic("evt", "sensor_temp", "s5_0"), {"21.5"}, kBound)) << rig.Tail();
      EXPECT_EQ(rig.tavrel->CountInLog("Cannot connect to MQTT broker"), 0u);
      continue;
    }
    ASSERT_TRUE(rig.tavrel->WaitForLog("<MqttAd> Cannot connect to MQTT broker: " + c.reason, kBound)) << rig.Tail();
    // A retry later the reason has not been said again.
    ASSERT_TRUE(rig.tavrel->WaitForLog("<MqttAd> Connection failed , retrying after", kBound, 2)) << rig.Tail();
    EXPECT_EQ(rig.tavrel->CountInLog("Cannot connect to MQTT broker"), 1u) << rig.Tail();
    const std::string status = "starting: broker unreachable: " + broker + " (" + c.reason + ")";
    EXPECT_TRUE(rig.tavrel->Notifications()->WaitForStatus([&](const std::string& s) { return s == status; }, kBound))
        << status;
    EXPECT_EQ(rig.broker.Log().find("tavrel-e2e"), std::string::npos) << rig.broker.Log();
  }
}

}  // namespace
