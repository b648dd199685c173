// The real process under a service manager of the test's own making: a
// notification socket and a watchdog interval, as systemd gives a
// Type=notify service with WatchdogSec=. Readiness, the status lines a
// person reads in `systemctl status` as the broker and the gateway come and
// go, and the watchdog pings. Each process is stopped by its PID.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_sim_process.h"
#include "mosquitto_broker.h"
#include "notify_socket.h"
#include "tavrel_process.h"

namespace {

using namespace std::chrono_literals;
using tavrel::testing::GatewaySimProcess;
using tavrel::testing::MosquittoBroker;
using tavrel::testing::NotifySocket;
using tavrel::testing::TavrelConfig;
using tavrel::testing::TavrelProcess;

// Generous, since the sanitizer builds run the same tests several times
// slower, but bounded.
constexpr auto kBound = 30s;

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(notify_.Path().empty());
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }

  // The adapter with the notification socket and a watchdog interval of
  // 400 ms, so it pings at least every 200 ms.
  TavrelConfig config() const {
    TavrelConfig cfg;
    cfg.brokerPort = broker_.Port();
    cfg.environment = {notify_.Environment(), "WATCHDOG_USEC=400000"};
    return cfg;
  }
  std::string broker() const { return "127.0.0.1:" + std::to_string(broker_.Port()); }

  // Waits until the latest status line is status.
  ::testing::AssertionResult waitForStatus(const std::string& status) {
    const bool seen = notify_.WaitFor([&](const auto&) {
      const auto s = notify_.Statuses();
      return !s.empty() && s.back() == status;
    }, kBound);
    if (seen) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no status \"" << status << "\"; statuses:";
    for (const auto& s : notify_.Statuses()) failure << "\n  " << s;
    return failure;
  }
  ::testing::AssertionResult waitForPings(std::size_t more) {
    const std::size_t target = notify_.Count("WATCHDOG=1") + more;
    if (notify_.WaitForLine("WATCHDOG=1", kBound, target)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pings stopped at " << notify_.Count("WATCHDOG=1");
  }

  NotifySocket notify_;
  MosquittoBroker broker_;
};

TEST_F(SystemdTest, ReadyAndPingingWhileWaitingForConfigurationAndTellsWhenTheBrokerGoes) {
  TavrelProcess tavrel(config());
  ASSERT_TRUE(tavrel.Start());
  ASSERT_TRUE(notify_.WaitForLine("READY=1", kBound)) << tavrel.LogText();
  EXPECT_EQ(notify_.Count("READY=1"), 1u);
  ASSERT_TRUE(waitForStatus("waiting for configuration"));
  EXPECT_EQ(notify_.Statuses().front(), "starting: connecting to the broker at " + broker());
  ASSERT_TRUE(waitForPings(3));

  broker_.Stop();
  ASSERT_TRUE(notify_.WaitFor([&](const auto&) {
    const auto s = notify_.Statuses();
    return !s.empty() && s.back().starts_with("broker unreachable: " + broker());
  }, kBound)) << notify_.Statuses().back();
  // Once a new attempt has failed, the status says why.
  ASSERT_TRUE(waitForStatus("broker unreachable: " + broker() + " (refused)"));
  ASSERT_TRUE(waitForPings(3));  // a broker that is down is no hang
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(waitForStatus("waiting for configuration"));
  tavrel.Stop();
}

TEST_F(SystemdTest, RunningWithTheGatewayThenUnreachableWhenItGoes) {
  GatewaySimProcess sim;
  ASSERT_TRUE(sim.Start()) << sim.Stderr();
  TavrelConfig cfg = config();
  cfg.conbeeUrl = sim.Host();
  cfg.conbeeApiKey = tavrel::testing::kHouseApiKey;
  TavrelProcess tavrel(cfg);
  ASSERT_TRUE(tavrel.Start());
  ASSERT_TRUE(notify_.WaitForLine("READY=1", kBound)) << tavrel.LogText();
  ASSERT_TRUE(waitForStatus("running: gateway connected")) << tavrel.LogText();
  ASSERT_TRUE(waitForPings(3));

  sim.Stop();
  ASSERT_TRUE(notify_.WaitFor([&](const auto&) {
    const auto s = notify_.Statuses();
    return !s.empty() && s.back().starts_with("gateway unreachable: ");
  }, kBound)) << notify_.Statuses().back();
  ASSERT_TRUE(waitForPings(3));  // reconnecting is progress too
  tavrel.Stop();
}

}  // namespace
