// The watchdog against a notification socket of the test's own, in the
// environment systemd gives a Type=notify service with WatchdogSec=:
// readiness with the first status, pings only while every watched task
// beats, status lines on change, and nothing at all without systemd.
#include "systemd/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "notify_socket.h"
#include "systemd/notifier.h"
#include "utils/progress.h"

namespace {

using namespace std::chrono_literals;
using tavrel::Progress;
using tavrel::systemd::Notifier;
using tavrel::systemd::Watchdog;
using tavrel::systemd::WatchedTask;

constexpr auto kBound = 10s;    // waits for what must come
constexpr auto kStall = 500ms;  // a watched task without a beat this long is hung
constexpr auto kQuiet = 600ms;  // several ping periods (WATCHDOG_USEC below: one per 100 ms)

// A task that beats its Progress every 10 ms until the test makes it hang.
class BeatingTask {
 public:
  BeatingTask() : thread_([this] { run(); }) {}
  ~BeatingTask() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Hang(bool hung) {
    std::lock_guard lk(mu_);
    hung_ = hung;
  }
  const Progress& progress() const { return progress_; }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (!hung_) progress_.Beat();
      cv_.wait_for(lk, 10ms, [this] { return stopping_; });
    }
  }
  Progress progress_;
  std::mutex mu_;  // guards hung_ and stopping_
  std::condition_variable cv_;
  bool hung_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(socket_.Path().empty());
    ::setenv("NOTIFY_SOCKET", socket_.Path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::unsetenv("WATCHDOG_PID");
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
  bool waitForStatus(const std::string& status) {
    return socket_.WaitForStatus([&](const std::string& s) { return s == status; }, kBound);
  }

  tavrel::testing::NotifySocket socket_;
};

TEST_F(WatchdogTest, PingsStopWhileAWatchedTaskHangsAndResumeWhenItMovesAgain) {
  BeatingTask broker;
  BeatingTask stream;
  const Notifier notifier;
  ASSERT_TRUE(notifier.WatchdogInterval());
  // Counts the watchdog's rounds: each asks whether the stream task is
  // watched (always) before it decides on its ping.
  std::atomic<int> rounds{0};
  Watchdog watchdog(notifier,
                    {{"broker connection thread", &broker.progress(), kStall, {}},
                     {"gateway stream task", &stream.progress(), kStall,
                      [&rounds] {
                        ++rounds;
                        return true;
                      }}},
                    [] { return std::string("running: gateway connected"); });
  watchdog.Start();
  ASSERT_TRUE(socket_.WaitForLine("READY=1", kBound));
  ASSERT_FALSE(socket_.Statuses().empty());
  EXPECT_EQ(socket_.Statuses().front(), "running: gateway connected");
  ASSERT_TRUE(socket_.WaitForLine("WATCHDOG=1", kBound, 3));

  stream.Hang(true);
  ASSERT_TRUE(waitForStatus("hung: gateway stream task makes no progress"));
  EXPECT_EQ(watchdog.Stalled(), "gateway stream task");
  const std::size_t pings = socket_.Count("WATCHDOG=1");
  // A fence: two whole rounds of the loop have decided on their ping once a
  // third begins, and a ping is on the socket when sd_notify returns.
  const int round = rounds;
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return rounds >= round + 3; }, kBound));
  EXPECT_EQ(socket_.Count("WATCHDOG=1"), pings);

  stream.Hang(false);
  ASSERT_TRUE(socket_.WaitForLine("WATCHDOG=1", kBound, pings + 2));
  EXPECT_EQ(socket_.Statuses().back(), "running: gateway connected");
  EXPECT_EQ(watchdog.Stalled(), std::nullopt);
  EXPECT_EQ(socket_.Count("READY=1"), 1u);
}

TEST_F(WatchdogTest, ATaskNotWatchedNowDoesNotStopThePings) {
  const Progress idle;  // never beaten again: stale after kStall
  std::atomic<bool> watched{false};
  const Notifier notifier;
  Watchdog watchdog(notifier, {{"gateway stream task", &idle, kStall, [&] { return watched.load(); }}},
                    [] { return std::string("waiting for configuration"); });
  watchdog.Start();
  ASSERT_TRUE(socket_.WaitForLine("READY=1", kBound));
  std::this_thread::sleep_for(kStall + 100ms);
  const std::size_t before = socket_.Count("WATCHDOG=1");
  ASSERT_TRUE(socket_.WaitForLine("WATCHDOG=1", kBound, before + 3));

  watched = true;
  ASSERT_TRUE(waitForStatus("hung: gateway stream task makes no progress"));
}

TEST_F(WatchdogTest, StatusIsSentWhenItChangesOnly) {
  std::mutex mu;
  std::string status = "waiting for configuration";
  const Notifier notifier;
  Watchdog watchdog(notifier, {}, [&] {
    std::lock_guard lk(mu);
    return status;
  });
  watchdog.Start();
  ASSERT_TRUE(socket_.WaitForLine("WATCHDOG=1", kBound, 3));
  {
    std::lock_guard lk(mu);
    status = "running: gateway connected";
  }
  ASSERT_TRUE(waitForStatus("running: gateway connected"));
  const std::size_t pings = socket_.Count("WATCHDOG=1");
  ASSERT_TRUE(socket_.WaitForLine("WATCHDOG=1", kBound, pings + 3));
  EXPECT_EQ(socket_.Statuses(), (std::vector<std::string>{"waiting for configuration", "running: gateway connected"}));
}

TEST_F(WatchdogTest, WithoutNotifySocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  const Notifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_FALSE(notifier.WatchdogInterval());
  const Progress stale;
  Watchdog watchdog(notifier, {{"supervision loop", &stale, 1ms, {}}}, [] { return std::string("starting"); });
  watchdog.Start();
  notifier.Ready("starting");
  notifier.Status("starting");
  notifier.WatchdogPing();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(socket_.Lines().empty());
}

}  // namespace
