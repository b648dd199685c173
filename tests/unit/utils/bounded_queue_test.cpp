// The one blocking queue: order, the bound, a taker's wait counting as room,
// the rendezvous at capacity 0, close waking both sides, and time-outs.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "process.h"
#include "utils/bounded_queue.h"

namespace tavrel::utils {
namespace {

using namespace std::chrono_literals;
using Queue = BoundedQueue<std::string>;

// Items come out in the order they were put in, and Size drops back to 0.
TEST(BoundedQueue, TakesInPutOrder) {
  Queue q(3);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(q.Put(s));
  EXPECT_EQ(q.Size(), 3u);
  for (const char* s : {"a", "b", "c"}) EXPECT_EQ(q.Take(), s);
  EXPECT_EQ(q.Size(), 0u);
}

// PutCounted blocks while the queue is full and returns the depth after its insert, 1 here because
// "a" was taken first.
TEST(BoundedQueue, PutWaitsWhileFullAndGoesOnWhenRoomIsMade) {
  Queue q(1);
  ASSERT_TRUE(q.Put("a"));
  auto put = std::async(std::launch::async, [&] { return q.PutCounted("b"); });
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout) << "went past the bound";
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Take(), "a");
  EXPECT_EQ(put.get(), 1u);
  EXPECT_EQ(q.Take(), "b");
}

// On an empty queue TryTakeFor returns an empty result after its wait, and a 0 ms TryPutFor
// succeeds when there is room; on a full queue a timed put waits the whole 30 ms before failing.
TEST(BoundedQueue, TimedCallsGiveUpAfterTheBound) {
  Queue q(1);
  EXPECT_FALSE(q.TryTakeFor(20ms));
  ASSERT_TRUE(q.TryPutFor("a", 0ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.TryPutFor("b", 30ms)) << "full";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryTakeFor(0ms), "a");
}

TEST(BoundedQueue, TryPutNeverWaitsAndDropsWhenFull) {
  Queue q(1);
  EXPECT_TRUE(q.TryPut("a"));
  EXPECT_FALSE(q.TryPut("b"));
  EXPECT_EQ(q.Take(), "a");
}

// At capacity 0 there is never room, only a blocked taker; WaitUntil retries TryPut until the
// taker is waiting.
TEST(BoundedQueue, AtCapacityZeroTryPutNeedsAWaitingTaker) {
  Queue q(0);
  EXPECT_FALSE(q.TryPut("lost"));
  auto taken = std::async(std::launch::async, [&] { return q.TryTakeFor(10s); });
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return q.TryPut("x"); }, 5s));
  EXPECT_EQ(taken.get(), "x");
  EXPECT_FALSE(q.TryPut("again")) << "no taker waiting any more";
}

// A blocked Put at capacity 0 shows as Size 1 but returns only once its item is taken; a TryPutFor
// that times out takes its item back.
TEST(BoundedQueue, AtCapacityZeroPutCompletesOnlyWhenTaken) {
  Queue q(0);
  EXPECT_FALSE(q.TryPutFor("lost", 20ms));
  EXPECT_EQ(q.Size(), 0u) << "a timed-out item must not stay behind";
  auto put = std::async(std::launch::async, [&] { return q.Put("x"); });
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return q.Size() == 1; }, 5s));
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout) << "completed before anyone took it";
  EXPECT_EQ(q.Take(), "x");
  EXPECT_TRUE(put.get());
}

TEST(BoundedQueue, CloseWakesWaitingTakersAndPutters) {
  Queue empty(1);
  auto taker = std::async(std::launch::async, [&] { return empty.Take(); });
  Queue full(1);
  ASSERT_TRUE(full.Put("a"));
  auto putter = std::async(std::launch::async, [&] { return full.Put("b"); });
  Queue rendezvous(0);
  auto offer = std::async(std::launch::async, [&] { return rendezvous.Put("c"); });
  // Waiting until the offer is in place means Close meets an actually blocked putter.
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return rendezvous.Size() == 1; }, 5s));
  EXPECT_EQ(taker.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(putter.wait_for(0ms), std::future_status::timeout);

  // Close makes the blocked Take return empty and both blocked Puts return false.
  empty.Close();
  full.Close();
  rendezvous.Close();
  ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(taker.get());
  ASSERT_EQ(putter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(putter.get());
  ASSERT_EQ(offer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(offer.get());
  // Closed: items left are not handed out and nothing more is taken in.
  EXPECT_FALSE(full.TryTakeFor(0ms));
  EXPECT_FALSE(full.TryPut("d"));
  // A closed queue's PutCounted returns 0, which no real insert can return since depth is then at
  // least 1.
  EXPECT_EQ(full.PutCounted("e"), 0u);
}

// kUnbounded never blocks, and PutCounted reports a running depth from 1 to 1000.
TEST(BoundedQueue, UnboundedCountsDepth) {
  Queue q(Queue::kUnbounded);
  for (std::size_t i = 1; i <= 1000; ++i) ASSERT_EQ(q.PutCounted(std::to_string(i)), i);
  EXPECT_EQ(q.Take(), "1");
}

}  // namespace
}  // namespace tavrel::utils
