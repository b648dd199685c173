// The real process under a service manager of the test's own making: a
// notification socket and a watchdog interval, as systemd gives a
// Type=notify service with WatchdogSec=. Readiness, the status lines a
// person reads in `systemctl status` as the broker and the gateway come and
// go, and the watchdog pings. Each process is stopped by its PID.
#include <gtest/gtest.h>

#include <functional>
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
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  // The adapter with the fixture's notification socket and a watchdog
  // interval of 400 ms, so it pings at least every 200 ms.
  TavrelConfig config() const {
    TavrelConfig cfg;
    cfg.brokerPort = broker_.Port();
    cfg.environment = {"WATCHDOG_USEC=400000"};
    return cfg;
  }
  std::string broker() const { return "127.0.0.1:" + std::to_string(broker_.Port()); }

  // Starts the adapter and keeps its notification socket in notify_.
  void start(TavrelProcess& tavrel) {
    notify_ = tavrel.Notifications();
    ASSERT_NE(notify_, nullptr);
    ASSERT_FALSE(notify_->Path().empty());
    ASSERT_TRUE(tavrel.Start());
  }

  // Waits until the latest status line satisfies pred.
  ::testing::AssertionResult waitForStatus(const std::function<bool(const std::string&)>& pred,
                                           const std::string& what) {
    if (notify_->WaitForStatus(pred, kBound)) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no status " << what << "; statuses:";
    for (const auto& s : notify_->Statuses()) failure << "\n  " << s;
    return failure;
  }
  ::testing::AssertionResult waitForStatus(const std::string& status) {
    return waitForStatus([&](const std::string& s) { return s == status; }, "\"" + status + "\"");
  }
  ::testing::AssertionResult waitForStatusStartingWith(const std::string& prefix) {
    return waitForStatus([&](const std::string& s) { return s.starts_with(prefix); }, "\"" + prefix + "...\"");
  }
  ::testing::AssertionResult waitForPings(std::size_t more) {
    const std::size_t target = notify_->Count("WATCHDOG=1") + more;
    if (notify_->WaitForLine("WATCHDOG=1", kBound, target)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pings stopped at " << notify_->Count("WATCHDOG=1");
  }

  MosquittoBroker broker_;
  NotifySocket* notify_ = nullptr;
};

TEST_F(SystemdTest, ReadyAndPingingWhileWaitingForConfigurationAndTellsWhenTheBrokerGoes) {
  TavrelProcess tavrel(config());
  start(tavrel);
  ASSERT_TRUE(tavrel.WaitReady(kBound)) << tavrel.LogText();
  EXPECT_EQ(notify_->Count("READY=1"), 1u);
  ASSERT_TRUE(waitForStatus("waiting for configuration"));
  EXPECT_EQ(notify_->Statuses().front(), "starting: connecting to the broker at " + broker());
  ASSERT_TRUE(waitForPings(3));

  broker_.Stop();
  ASSERT_TRUE(waitForStatusStartingWith("broker unreachable: " + broker()));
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
  start(tavrel);
  ASSERT_TRUE(tavrel.WaitReady(kBound)) << tavrel.LogText();
  ASSERT_TRUE(waitForStatus("running: gateway connected")) << tavrel.LogText();
  ASSERT_TRUE(waitForPings(3));

  sim.Stop();
  ASSERT_TRUE(waitForStatusStartingWith("gateway unreachable: "));
  ASSERT_TRUE(waitForPings(3));  // reconnecting is progress too
  tavrel.Stop();
}

}  // namespace
