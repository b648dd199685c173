// The lifecycle's states and system event bus, with real waiting threads.
// Every wait is bounded; a waiter left blocked by a failure is released by
// setting the state it waits for.
#include "model/lifecycle.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "utils/json_writer.h"
#include "utils/log_capture.h"

namespace tavrel::model {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Upper limit on every wait for a thread or a log line, so a missed wake-up fails the test instead
// of hanging it.
constexpr milliseconds kBound = seconds(5);

// Empties the channel without blocking: Take is only called while Size reports an item, so an
// empty channel gives an empty vector.
std::vector<SystemEvent> drain(SystemEventChannel& ch) {
  std::vector<SystemEvent> out;
  while (ch.Size() > 0) out.push_back(*ch.Take());
  return out;
}

// Flattens events to "Type:Name:State:Info " with a trailing space each, so a whole sequence
// compares as one string; a state event for CONFIGURED reads "STATE::CONFIGURED:sys " because its
// Name is empty. Params are left out.
std::string describe(const std::vector<SystemEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.Type + ":" + e.Name + ":" + std::string(Name(e.State)) + ":" + e.Info + " ";
  return out;
}

// log_ is declared before lc_, so it is built first and destroyed last and is alive for everything
// the lifecycle logs.
class LifecycleTest : public ::testing::Test {
 protected:
  log::LogCapture log_;
  Lifecycle lc_;
};

TEST_F(LifecycleTest, StartsWithTheInitialStates) {
  // The six fields are app, connection, config, auth, last error text and last error code;
  // connection and auth start as "NA" and both error fields start empty.
  EXPECT_EQ(lc_.GetAllStates(), (AppStates{"STARTING", "NA", "NOT_CONFIGURED", "NA", "", ""}));
  EXPECT_EQ(NewAppLifecycle()->AppState(), states::App::Starting);
}

// Setting RUNNING also forces config to CONFIGURED and auth to AUTHENTICATED, leaves connection
// alone, and leaving RUNNING afterwards does not undo either.
TEST_F(LifecycleTest, RunningAloneImpliesConfiguredAndAuthenticated) {
  lc_.SetConnectionState(states::Connection::Disconnected);
  lc_.SetAuthState(states::Auth::NotAuthenticated);
  lc_.SetAppState(states::App::NotConfigured);
  EXPECT_EQ(lc_.GetAllStates(),
            (AppStates{"NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED", "", ""}));
  lc_.SetAppState(states::App::Running);
  EXPECT_EQ(lc_.GetAllStates(), (AppStates{"RUNNING", "DISCONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""}));
  lc_.SetAppState(states::App::NotConfigured);  // implies nothing back
  EXPECT_EQ(lc_.GetAllStates(), (AppStates{"NOT_CONFIGURED", "DISCONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""}));
  EXPECT_TRUE(log_.Contains("<sysEvt> New system state = RUNNING"));
}

// Each SetAppState reaches every subscriber as a STATE event with empty Name and Info "sys", even
// when the state is the same as before.
TEST_F(LifecycleTest, StateChangesAreBroadcastEvenWhenUnchanged) {
  auto a = lc_.Subscribe("a", 5);
  auto b = lc_.Subscribe("b", 5);
  // Params given here travel with the event; the next call passes none, so its event carries an
  // empty map.
  lc_.SetAppState(states::App::InProgress, {{"k", "v"}});
  lc_.SetAppState(states::App::InProgress);
  for (auto* ch : {a.get(), b.get()}) {
    const auto events = drain(*ch);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Type, "STATE");
    EXPECT_EQ(events[0].Name, "");
    EXPECT_EQ(events[0].State, states::App::InProgress);
    EXPECT_EQ(events[0].Info, "sys");
    EXPECT_EQ(events[0].Params, (EventParams{{"k", "v"}}));
    EXPECT_TRUE(events[1].Params.empty());
  }
}

// A published name is forwarded first as an EVENT stamped with the state at publish time, and some
// names then change state: CONFIGURED gives CONFIGURED then RUNNING (which implies auth),
// CONF_ERROR gives NOT_CONFIGURED, CONFIGURING gives IN_PROGRESS, and an unknown name changes
// nothing.
TEST_F(LifecycleTest, PublishedEventsDriveTheApplicationState) {
  struct Case {
    const char* name;
    State from;
    std::string wantEvents;
    AppStates wantStates;
  };
  const Case cases[] = {
      {"CONFIGURED",
       states::App::NotConfigured,
       "EVENT:CONFIGURED:NOT_CONFIGURED: STATE::CONFIGURED:sys STATE::RUNNING:sys ",
       {"RUNNING", "DISCONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""}},
      {"CONF_ERROR",
       states::App::NotConfigured,
       "EVENT:CONF_ERROR:NOT_CONFIGURED: STATE::NOT_CONFIGURED:sys ",
       {"NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED", "", ""}},
      {"CONFIGURING",
       states::App::NotConfigured,
       "EVENT:CONFIGURING:NOT_CONFIGURED: STATE::IN_PROGRESS:sys ",
       {"IN_PROGRESS", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED", "", ""}},
      {"SOMETHING",
       states::App::Starting,
       "EVENT:SOMETHING:STARTING: ",
       {"STARTING", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh lifecycle per case, subscribed only after the starting states are set, so the
    // drained events are only those caused by the publish.
    Lifecycle lc;
    lc.SetConnectionState(states::Connection::Disconnected);
    lc.SetAuthState(states::Auth::NotAuthenticated);
    lc.SetAppState(c.from);
    auto ch = lc.Subscribe("sub", 5);
    // Cleared each round so the check after the loop sees only what the last case (SOMETHING)
    // logged.
    log_.Clear();
    lc.PublishEvent(c.name, "test");
    EXPECT_EQ(describe(drain(*ch)), c.wantEvents);
    EXPECT_EQ(lc.GetAllStates(), c.wantStates);
  }
  // CONF_ERROR while already NOT_CONFIGURED still logs the state line.
  EXPECT_FALSE(log_.Contains("New system state"));  // the last case changed nothing
  // The log line appears even though CONF_ERROR sets the state it is already in.
  Lifecycle lc;
  lc.SetAppState(states::App::NotConfigured);
  log_.Clear();
  lc.PublishEvent("CONF_ERROR", "main");
  EXPECT_TRUE(log_.Contains("<sysEvt> New system state = NOT_CONFIGURED"));
}

// Publish replaces Type with "EVENT" and State with the current app state (still Starting here),
// keeps the caller's Name and Info, and uses the params argument instead of the event's own.
TEST_F(LifecycleTest, PublishKeepsNameAndInfoAndStampsTypeAndState) {
  auto ch = lc_.Subscribe("s", 5);
  lc_.Publish(SystemEvent{"ignored", "X", states::App::Running, "from-caller", {}}, "src", {{"p", "1"}});
  const auto events = drain(*ch);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "EVENT");
  EXPECT_EQ(events[0].Name, "X");
  EXPECT_EQ(events[0].State, states::App::Starting);
  EXPECT_EQ(events[0].Info, "from-caller");
  EXPECT_EQ(events[0].Params, (EventParams{{"p", "1"}}));
}

// The slow queue holds 5, so the five InProgress changes fill it and the sixth change and the
// event are each dropped with a warning instead of blocking the publisher.
TEST_F(LifecycleTest, AFullQueueDropsWithAWarning) {
  auto ch = lc_.Subscribe("slow", 5);
  auto other = lc_.Subscribe("fast", 10);
  for (int i = 0; i < 5; ++i) lc_.SetAppState(states::App::InProgress);
  EXPECT_FALSE(log_.Contains("busy"));
  lc_.SetAppState(states::App::Configured);
  lc_.PublishEvent("E", "test");
  EXPECT_TRUE(log_.Contains("<sysEvt> State listener slow is busy , event dropped"));
  EXPECT_TRUE(log_.Contains("<sysEvt> Event listener slow is busy , event dropped"));
  EXPECT_FALSE(log_.Contains("listener fast"));
  EXPECT_EQ(ch->Size(), 5u);
  // Five InProgress, one Configured and one EVENT: 7, all within the fast queue's 10.
  EXPECT_EQ(other->Size(), 7u);
  EXPECT_EQ(lc_.AppState(), states::App::Configured);  // the state is set all the same
}

// A second Subscribe under the same name takes over delivery, so each queue holds only the change
// made while it was registered; unsubscribing an unknown name is harmless.
TEST_F(LifecycleTest, SubscribeReplacesAndUnsubscribeLeavesTheQueue) {
  auto first = lc_.Subscribe("x", 5);
  lc_.SetAppState(states::App::NotConfigured);
  auto second = lc_.Subscribe("x", 5);
  lc_.SetAppState(states::App::InProgress);
  EXPECT_EQ(first->Size(), 1u);
  EXPECT_EQ(second->Size(), 1u);
  lc_.Unsubscribe("x");
  lc_.Unsubscribe("never-registered");
  lc_.SetAppState(states::App::Configured);
  // After Unsubscribe the Configured change is not delivered, but the queue keeps what it already
  // held.
  EXPECT_EQ(second->Size(), 1u);
  EXPECT_EQ(second->Take()->State, states::App::InProgress);  // still readable after unsubscribing
}

// When already in the wanted state, WaitForState logs and returns without registering its own
// queue, so the queue the test registered as "main" keeps receiving.
TEST_F(LifecycleTest, WaitReturnsAtOnceWithoutRegisteringWhenInState) {
  lc_.SetAppState(states::App::Running);
  auto mine = lc_.Subscribe("main", 5);
  drain(*mine);
  lc_.WaitForState("main", states::App::Running);
  EXPECT_TRUE(log_.Contains("<sysEvt> Waiting for state = RUNNING , current state = RUNNING"));
  lc_.SetAppState(states::App::InProgress);  // still reaches the queue registered before: nothing replaced it
  EXPECT_EQ(mine->Size(), 1u);
}

// The waiter wakes only for the wanted state, not for events or other states, and drops its
// registration once it matches.
TEST_F(LifecycleTest, WaitIgnoresOtherEventsAndUnregistersAfterTheMatch) {
  lc_.SetAppState(states::App::NotConfigured);
  auto done = std::async(std::launch::async, [this] { lc_.WaitForState("main", states::App::Running); });
  // Waiting for this log line keeps the publish and changes below from racing the waiter's start.
  ASSERT_TRUE(log_.WaitFor("<sysEvt> Waiting for state = RUNNING , current state = NOT_CONFIGURED", kBound));
  lc_.PublishEvent("SOMETHING", "test");
  lc_.SetAppState(states::App::InProgress);
  lc_.SetAppState(states::App::Configured);
  // 50 ms gives a waiter that wrongly woke on the event, IN_PROGRESS or CONFIGURED time to finish.
  EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout);
  lc_.SetAppState(states::App::Running);
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);

  // Registration removed: six more changes drop nothing for "main".
  for (int i = 0; i < 6; ++i) lc_.SetAppState(states::App::InProgress);
  // No drop warning for "main" shows nothing is still delivering to the waiter's queue.
  EXPECT_FALSE(log_.Contains("listener main"));
}

// A change made at the moment the waiter compares and subscribes must not
// be lost. Repeated so the two threads meet in every order.
TEST_F(LifecycleTest, NoLostWakeUpWhenTheStateChangesWhileSubscribing) {
  // The latch releases both threads together, and 300 rounds let either one run first.
  for (int i = 0; i < 300; ++i) {
    Lifecycle lc;
    lc.SetAppState(states::App::NotConfigured);
    std::latch start(2);
    auto waiter = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      lc.WaitForState("main", states::App::Running);
    });
    auto setter = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      lc.SetAppState(states::App::Running);
    });
    setter.get();
    // A future from std::async blocks in its destructor, so a stuck waiter is released before
    // failing or the test would hang.
    if (waiter.wait_for(kBound) != std::future_status::ready) {
      lc.SetAppState(states::App::Running);  // release it, then fail
      waiter.get();
      FAIL() << "waiter missed the change in round " << i;
    }
  }
}

// The supervision loop's pattern: wait for RUNNING, then for NOT_CONFIGURED,
// while another task drives the states.
TEST_F(LifecycleTest, WaiterFollowsStatesDrivenByAnotherTask) {
  lc_.SetAppState(states::App::NotConfigured);
  std::promise<void> sawRunning;
  auto loop = std::async(std::launch::async, [&] {
    lc_.WaitForState("main", states::App::Running);
    sawRunning.set_value();
    lc_.WaitForState("main", states::App::NotConfigured);
  });
  std::thread driver([&] {
    // Publishing only after the waiter has logged means CONFIGURED, which leads to RUNNING,
    // arrives while it waits; the WaitFor result is ignored, so a timeout still publishes.
    log_.WaitFor("current state = NOT_CONFIGURED", kBound);
    lc_.PublishEvent("CONFIGURED", "jolk-conbee");
  });
  ASSERT_EQ(sawRunning.get_future().wait_for(kBound), std::future_status::ready);
  driver.join();
  // The second wait has to have started so that CONF_ERROR exercises the blocking path, not the
  // immediate return.
  ASSERT_TRUE(log_.WaitFor("Waiting for state = NOT_CONFIGURED , current state = RUNNING", kBound));
  lc_.PublishEvent("CONF_ERROR", "main");
  ASSERT_EQ(loop.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(lc_.AppState(), states::App::NotConfigured);
}

// With capacity 0, TryPut succeeds only while a taker is blocked in TryTakeFor; the loop retries
// every 1 ms until the taker is in place, at most kBound.
TEST(SystemEventChannelTest, UnbufferedOfferNeedsAWaitingTaker) {
  SystemEventChannel ch(0);
  EXPECT_FALSE(ch.TryPut(SystemEvent{"STATE", "", states::App::Starting, "sys", {}}));
  auto taken = std::async(std::launch::async, [&] { return ch.TryTakeFor(kBound); });
  bool offered = false;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!offered && std::chrono::steady_clock::now() < deadline) {
    offered = ch.TryPut(SystemEvent{"STATE", "", states::App::InProgress, "sys", {}});
    if (!offered) std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(offered);
  const auto got = taken.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, states::App::InProgress);
  EXPECT_FALSE(ch.TryPut(SystemEvent{"STATE", "", states::App::Configured, "sys", {}}));  // no taker again
}

// Keys come out in member order and empty error fields are still written.
TEST(AppStatesTest, WritesAllSixMembersInOrder) {
  const AppStates s{"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED", "", ""};
  EXPECT_EQ(EncodeJson(s).first,
            R"({"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED","auth":"AUTHENTICATED",)"
            R"("last_error_text":"","last_error_code":""})");
}

}  // namespace
}  // namespace tavrel::model
