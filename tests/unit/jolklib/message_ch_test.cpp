// Receiver queues: bounded offers, FIFO order, the rendezvous at capacity 0,
// and a taker stopped by its task's stop token.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "jolklib/message_ch.h"
#include "process.h"

namespace tavrel::jolk {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Message> Msg(const std::string& topic) {
  // Only the topic matters to the queue tests; both other members are null.
  return std::make_shared<const Message>(Message{topic, nullptr, nullptr});
}

TEST(MessageCh, BufferedQueueKeepsOrderAndRefusesWhenFullForTheBound) {
  // Capacity 2: the third offer waits 20ms and fails; after one take there is room again, and the
  // order stays a, b, d.
  MessageCh ch(2);
  EXPECT_TRUE(ch.TryPutFor(Msg("a"), 0ms));
  EXPECT_TRUE(ch.TryPutFor(Msg("b"), 0ms));
  EXPECT_FALSE(ch.TryPutFor(Msg("c"), 20ms)) << "full";
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ((*ch.TryTakeFor(0ms))->Topic, "a");
  EXPECT_TRUE(ch.TryPutFor(Msg("d"), 0ms));
  EXPECT_EQ((*ch.TryTakeFor(0ms))->Topic, "b");
  EXPECT_EQ((*ch.TryTakeFor(0ms))->Topic, "d");
  // With the queue empty, a 0ms take returns an empty optional.
  EXPECT_FALSE(ch.TryTakeFor(10ms));
}

TEST(MessageCh, WaitingOfferCompletesWhenRoomIsMade) {
  MessageCh ch(1);
  ASSERT_TRUE(ch.TryPutFor(Msg("a"), 0ms));
  // This offer waits on another thread for up to 10s and completes once the take below frees the
  // single slot.
  auto offer = std::async(std::launch::async, [&] { return ch.TryPutFor(Msg("b"), 10s); });
  EXPECT_EQ((*ch.TryTakeFor(5s))->Topic, "a");
  EXPECT_TRUE(offer.get());
  EXPECT_EQ((*ch.TryTakeFor(5s))->Topic, "b");
}

TEST(MessageCh, RendezvousOfferCompletesOnlyWhenTaken) {
  // Capacity 0: a waiting offer is counted by Size, yet it succeeds only when taken; on timeout it
  // withdraws and Size drops back to 0.
  MessageCh ch(0);
  // Nobody takes: the offer fails and leaves nothing behind.
  EXPECT_FALSE(ch.TryPutFor(Msg("lost"), 20ms));
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_FALSE(ch.TryTakeFor(10ms));

  auto offer = std::async(std::launch::async, [&] { return ch.TryPutFor(Msg("x"), 10s); });
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return ch.Size() == 1; }, 5s));
  // The message can be seen in Size, but for 50ms the offer must still be waiting.
  EXPECT_EQ(offer.wait_for(50ms), std::future_status::timeout) << "completed before anyone took it";
  auto m = ch.TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, "x");
  EXPECT_TRUE(offer.get());
}

TEST(MessageCh, RendezvousServesWaitingOfferersInOrder) {
  MessageCh ch(0);
  auto first = std::async(std::launch::async, [&] { return ch.TryPutFor(Msg("1"), 10s); });
  // Each WaitUntil ensures the first offer is queued before the second starts, so the expected
  // order "1", "2" is fixed.
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return ch.Size() == 1; }, 5s));
  auto second = std::async(std::launch::async, [&] { return ch.TryPutFor(Msg("2"), 10s); });
  ASSERT_TRUE(tavrel::testing::WaitUntil([&] { return ch.Size() == 2; }, 5s));
  EXPECT_EQ((*ch.TryTakeFor(5s))->Topic, "1");
  EXPECT_TRUE(first.get());
  EXPECT_EQ((*ch.TryTakeFor(5s))->Topic, "2");
  EXPECT_TRUE(second.get());
}

TEST(MessageCh, TakeReturnsNullWhenItsTaskIsStopped) {
  MessageCh ch(0);
  std::promise<std::shared_ptr<const Message>> got;
  // The jthread passes its own stop token; request_stop must wake Take, whose empty result becomes
  // nullptr, and the jthread joins when it is destroyed.
  std::jthread taker([&](std::stop_token stop) { got.set_value(ch.Take(stop).value_or(nullptr)); });
  taker.request_stop();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), nullptr);
}

}  // namespace
}  // namespace tavrel::jolk
