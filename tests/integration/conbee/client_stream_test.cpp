// The gateway client's event stream against the gateway simulator: events
// in order, each opening announced, a slow receiver, counted and uncounted
// reconnection, unreadable frames, dial failures and the stream's port, a
// refused key, the link as reported, a gateway away for thousands of
// attempts, one reader per connection, a quiet stream kept and a gateway
// that stops answering dropped.
#include "conbee/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim_process.h"
#include "utils/bounded_queue.h"
#include "utils/log_capture.h"

namespace tavrel::conbee {
namespace {

using nlohmann::json;
using tavrel::testing::GatewaySimProcess;
using tavrel::testing::kHouseApiKey;
using tavrel::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr auto kBound = 5s;

using EventQueue = utils::BoundedQueue<ConbeeEvent>;

// Hands the stream's events to the test through a queue of 10; while it is
// full the stream waits, as behind a slow router. Counts each call on entry,
// so a test knows which receiver a delivery blocked in the queue went to.
struct QueueReceiver : EventReceiver {
  void Receive(ConbeeEvent& event) override {
    entered.fetch_add(1);
    (void)queue.Put(std::move(event));
  }
  EventQueue queue{10};
  std::atomic<int> entered{0};
};

ClientOptions StreamOptions() {
  ClientOptions o;
  o.requestTimeout = 3s;
  o.dialTimeout = 3s;
  o.reconnectWait = 100ms;
  o.otherErrorWait = 200ms;
  return o;
}

class ConbeeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}, StreamOptions()); }
  // The receiver lets a blocked delivery go before the client waits for it.
  ~ConbeeStreamTest() override {
    receiver.queue.Close();
    spare.queue.Close();
    client.reset();
  }

  void Start(std::vector<std::string> simArgs, ClientOptions options) {
    client.reset();
    ASSERT_TRUE(sim.Start(GatewaySimProcess::HouseFile(), std::move(simArgs))) << sim.Stderr();
    client = NewClient(sim.Host(), options);
    client->SetApiKeyAndHost(kHouseApiKey, sim.Host());
  }

  EventQueue* Open() {
    const Status err = client->OpenStream(receiver);
    EXPECT_TRUE(err.ok()) << err.error().text;
    EXPECT_TRUE(sim.WaitForStreamClients(1));
    return &receiver.queue;
  }

  void Post(const std::string& path, const std::string& body) {
    auto [status, answer] = sim.Request("POST", path, body);
    ASSERT_EQ(status, 200) << path << ": " << answer;
  }

  void AddFault(const json& fault) { Post("/sim/fault", fault.dump()); }

  // Pushes count "changed" events for sensor id, numbered by state.seq.
  void PushEvents(int count, const std::string& id = "7") {
    json burst = {{"count", count},
                  {"rate", 0},
                  {"template",
                   {{"t", "event"}, {"e", "changed"}, {"r", "sensors"}, {"id", id}, {"state", {{"presence", true}}}}}};
    Post("/sim/events", burst.dump());
  }

  // The next gateway event, passing over the markers of stream openings.
  static ConbeeEvent Take(EventQueue* queue) {
    while (true) {
      auto event = queue->TryTakeFor(kBound);
      EXPECT_TRUE(event) << "no event within the bound";
      if (!event || !event->StreamOpened) return event.value_or(ConbeeEvent{});
    }
  }

  // After a failure of the stream: the client is back and reading.
  void ExpectReconnected() {
    EXPECT_TRUE(logs.WaitFor("<conb-client> Connected ", kBound));
    EXPECT_TRUE(WaitUntil([&] { return client->IsWsConnectionActive(); }, kBound));
    EXPECT_TRUE(sim.WaitForStreamClients(1));
  }

  // Declared first so they outlive the client's event-loop task.
  log::LogCapture logs{log::Level::Trace};
  QueueReceiver receiver;
  QueueReceiver spare;
  GatewaySimProcess sim;
  std::unique_ptr<Client> client;
};

TEST_F(ConbeeStreamTest, EventsArriveInOrder) {
  EventQueue* queue = Open();
  const std::string ws = "127.0.0.1:" + std::to_string(sim.WsPort());
  EXPECT_TRUE(logs.Contains("<conb-client> Establishing WS connection to host : " + ws));
  EXPECT_TRUE(logs.Contains("<conb-client> Connecting to ws://" + ws));
  EXPECT_TRUE(logs.WaitFor("<conb-client> Starting event loop . Client is connected = true", kBound));

  PushEvents(30);
  for (int i = 0; i < 30; ++i) {
    ConbeeEvent e = Take(queue);
    EXPECT_EQ(e.EventType, "changed");
    EXPECT_EQ(e.Id, "7");
    EXPECT_DOUBLE_EQ(e.State["seq"].number, i);
    EXPECT_TRUE(e.State["presence"].boolean);
  }
  EXPECT_TRUE(logs.Contains("<conb-client> New event. sending to ch "));

  // The gateway's own events for what the adapter does through REST.
  ASSERT_TRUE(client->SendConbeeRequest("PUT", "lights/1/state", std::string(R"({"on":true,"bri":50})")).second.ok());
  ConbeeEvent changed = Take(queue);
  EXPECT_EQ(changed.ResourceType, "lights");
  EXPECT_EQ(changed.Id, "1");
  EXPECT_TRUE(changed.State["on"].boolean);
  EXPECT_DOUBLE_EQ(changed.State["bri"].number, 50);

  ASSERT_TRUE(client->SendConbeeRequest("DELETE", "lights/3", std::string(R"({"reset":true})")).second.ok());
  ConbeeEvent deleted = Take(queue);
  EXPECT_EQ(deleted.EventType, "deleted");
  EXPECT_EQ(deleted.Id, "3");

  Post("/sim/devices", R"({"sensors":{"20":{"type":"ZHAOpenClose","config":{"on":true,"battery":55},"ep":1,
                          "state":{"open":false},"uniqueid":"00:15:8d:00:09:00:00:01-01-0006"}}})");
  ConbeeEvent added = Take(queue);
  EXPECT_EQ(added.EventType, "added");
  EXPECT_EQ(added.Id, "20");
  EXPECT_EQ(added.Sensor.Type, "ZHAOpenClose");
  EXPECT_EQ(added.Sensor.Config.Battery, 55);
  EXPECT_EQ(client->ConnectionRetryCounter(), 0);
}

// What real gateways also send must pass without breaking the stream.
TEST_F(ConbeeStreamTest, GatewayShapesBeyondTheRecordKeepTheStream) {
  EventQueue* queue = Open();
  const char* events[] = {
      R"({"t":"event","e":"scene-called","r":"scenes","gid":"1","scid":"2"})",
      R"({"t":"event","e":"changed","r":"sensors","id":"7","uniqueid":"u","config":{"battery":87}})",
      R"({"t":"event","e":"changed","r":"lights","id":"3","attr":{"lastseen":"2024-05-01T08:00Z"}})",
      R"({"t":"event","e":"changed","r":"groups","id":"0xFFF0","state":{"all_on":false,"any_on":true}})",
      R"({"t":"event","e":"changed","r":"sensors","id":"7","name":"Hall motion"})",
  };
  for (const char* e : events) Post("/sim/event", e);
  for (size_t i = 0; i < std::size(events); ++i) Take(queue);
  EXPECT_FALSE(logs.Contains("Other error"));
  EXPECT_TRUE(client->IsWsConnectionActive());
  EXPECT_EQ(client->ConnectionRetryCounter(), 0);
}

// Normal closure, going away and a drop without close frame: counted.
TEST_F(ConbeeStreamTest, CloseAndDropLeadToCountedReconnection) {
  EventQueue* queue = Open();
  struct Case {
    const char* path;
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"/sim/close", R"({"code":1001,"reason":"restart"})", "<conb-client> CloseError : websocket: close 1001"},
      {"/sim/close", R"({"code":1000,"reason":""})", "<conb-client> CloseError : websocket: close 1000"},
      {"/sim/drop", "", "<conb-client> CloseError : websocket: close 1006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    logs.Clear();
    Post(c.path, c.body);
    EXPECT_TRUE(logs.WaitFor(c.logged, kBound));
    EXPECT_TRUE(
        logs.WaitFor("<conb-client> Reconnecting after 10 seconds... (attempt 1, the gateway away for ", kBound));
    ExpectReconnected();
    // Each outage counts from the start again.
    EXPECT_TRUE(logs.WaitFor("<conb-client> Event stream back after 1 reconnection attempts", kBound));
    EXPECT_EQ(client->ConnectionRetryCounter(), 0);
    EXPECT_FALSE(logs.Contains("Other error"));
    // Still the same queue, still in order.
    PushEvents(1, "after");
    EXPECT_EQ(Take(queue).Id, "after");
  }
}

// Any other close status takes the other path: a longer wait, no count.
TEST_F(ConbeeStreamTest, OtherErrorsReconnectUncounted) {
  EventQueue* queue = Open();
  for (const char* body : {R"({"code":4000,"reason":"custom"})", R"({"code":1011,"reason":"internal"})"}) {
    SCOPED_TRACE(body);
    logs.Clear();
    Post("/sim/close", body);
    EXPECT_TRUE(logs.WaitFor("<conb-client> Other error  ", kBound));
    ExpectReconnected();
    EXPECT_FALSE(logs.Contains("CloseError"));
    EXPECT_EQ(client->ConnectionRetryCounter(), 0);
    PushEvents(1, "after");
    EXPECT_EQ(Take(queue).Id, "after");
  }
}

// A message that does not decode is logged and skipped; the connection
// stays and the next event follows at once.
TEST_F(ConbeeStreamTest, UnreadableFramesAreSkipped) {
  EventQueue* queue = Open();
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/sim/event", "{\"t\":\"event\",\"e\":"},
      {"/sim/event", ""},
      {"/sim/event", "[1,2]"},
      {"/sim/event", R"({"t":"event","e":"changed","r":"sensors","id":7})"},
      {"/sim/event", R"({"t":"event","e":"changed","r":"sensors","id":"7","config":{"battery":"full"}})"},
      {"/sim/event", "{\"t\":\"" + std::string(5000, 'x')},
      {"/sim/binary", std::string("\x01\x02\xff", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    logs.Clear();
    Post(c.path, c.body);
    PushEvents(1, "after");
    EXPECT_EQ(Take(queue).Id, "after");
    EXPECT_EQ(logs.Count("<conb-client> Event skipped, it does not decode: "), 1u);
    EXPECT_FALSE(logs.Contains("Other error"));
  }
  // A long frame is shortened in its line.
  for (const auto& line : logs.Lines()) EXPECT_LT(line.size(), 1000u);
  EXPECT_EQ(logs.Count("<conb-client> Connected "), 0u);
  EXPECT_EQ(sim.StreamClients(), 1);
}

// Each opening of the stream, the first and every reconnection, queues a
// marker ahead of the events read on that connection.
TEST_F(ConbeeStreamTest, EachOpeningIsAnnouncedAheadOfItsEvents) {
  EventQueue* queue = Open();
  auto first = queue->TryTakeFor(kBound);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->StreamOpened);
  PushEvents(1, "before");
  EXPECT_EQ(Take(queue).Id, "before");
  Post("/sim/drop", "");
  ExpectReconnected();
  PushEvents(1, "after");
  auto marker = queue->TryTakeFor(kBound);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->StreamOpened);
  auto after = queue->TryTakeFor(kBound);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Id, "after");
  EXPECT_FALSE(after->StreamOpened);
}

// The link as the adapter reports it follows the stream.
TEST_F(ConbeeStreamTest, TheLinkFollowsTheStream) {
  // Shared with the listener, which the client may call until it is gone.
  struct Seen {
    std::mutex mu;
    std::vector<GatewayLink> links;
  };
  auto record = std::make_shared<Seen>();
  client->SetLinkListener([record](const GatewayLink& link) {
    std::lock_guard lk(record->mu);
    record->links.push_back(link);
  });
  Open();
  Post("/sim/drop", "");
  ExpectReconnected();
  // The client tells the listener only after it has logged the connection
  // and marked it active, so those may already show the reconnection.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(record->mu);
        return record->links.size() >= 3;
      },
      kBound));
  std::lock_guard lk(record->mu);
  const std::vector<GatewayLink>& seen = record->links;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].StreamOpen);
  EXPECT_FALSE(seen[1].StreamOpen);
  EXPECT_TRUE(seen[1].Failure.starts_with("event stream lost: websocket: close 1006")) << seen[1].Failure;
  EXPECT_FALSE(seen[1].KeyRefused);
  EXPECT_TRUE(seen[2].StreamOpen);
  EXPECT_EQ(seen[2].Failure, "");
}

// A gateway that no longer knows the key: said once, nothing dialled, the
// next attempt waits long, and a new key brings the stream back at once.
TEST_F(ConbeeStreamTest, ARefusedKeyWaitsForANewOne) {
  ClientOptions o = StreamOptions();
  o.keyRefusedWait = 60s;
  Start({}, o);
  EventQueue* queue = Open();
  const json refusal =
      json::array({{{"error", {{"type", 1}, {"address", "/"}, {"description", "unauthorized user"}}}}});
  AddFault({{"match", "/config"}, {"status", 403}, {"body", refusal.dump()}, {"times", 1000}});
  logs.Clear();
  Post("/sim/drop", "");
  ASSERT_TRUE(logs.WaitFor("<conb-client> Reconnecting after a login from the hub, or in 60 seconds...", kBound));
  EXPECT_TRUE(logs.Contains(
      "<conb-client> Failed to load config. Err:gateway refused the request: unauthorized user (type 1)"));
  EXPECT_EQ(logs.Count("The gateway no longer accepts the API key"), 1u);
  EXPECT_FALSE(logs.Contains("Establishing WS connection"));
  EXPECT_TRUE(client->Link().KeyRefused);
  EXPECT_FALSE(client->Link().StreamOpen);

  // Other requests meet the same refusal, as errors saying so.
  auto [response, err] = client->SendConbeeRequest("GET", "config", std::nullopt);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().text, "gateway refused the request: unauthorized user (type 1)");
  ASSERT_TRUE(response && response->Refusal);
  EXPECT_EQ(response->Refusal->Type, kUnauthorizedUser);
  EXPECT_EQ(logs.Count("The gateway no longer accepts the API key"), 1u);

  Post("/sim/faults/clear", "");
  ASSERT_TRUE(client->Login("delight", "delight").ok());
  ExpectReconnected();
  EXPECT_FALSE(client->Link().KeyRefused);
  PushEvents(1, "after");
  EXPECT_EQ(Take(queue).Id, "after");
}

// A receiver that stops taking stops the reader; nothing is lost.
TEST_F(ConbeeStreamTest, ASlowReceiverHoldsTheReaderBack) {
  EventQueue* queue = Open();
  ASSERT_TRUE(queue->TryTakeFor(kBound)->StreamOpened);
  PushEvents(11);
  ASSERT_TRUE(WaitUntil([&] { return queue->Size() == 10; }, kBound));
  // The eleventh was read and waits in the loop task for room.
  EXPECT_TRUE(WaitUntil([&] { return logs.Count("New event. sending to ch ") == 11; }, kBound));
  EXPECT_EQ(queue->Size(), 10u);
  for (int i = 0; i < 11; ++i) EXPECT_DOUBLE_EQ(Take(queue).State["seq"].number, i);
  EXPECT_EQ(queue->Size(), 0u);
}

// Without a receiver the loop task holds the next event and reads no
// further; the next receiver gets it, and nothing is lost.
TEST_F(ConbeeStreamTest, ADetachedReceiverMissesNothing) {
  EventQueue* queue = Open();
  ASSERT_TRUE(queue->TryTakeFor(kBound)->StreamOpened);
  client->DetachReceiver(receiver);
  PushEvents(3);
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("New event. sending to ch ") == 1; }, kBound));
  ASSERT_TRUE(client->OpenStream(spare).ok());
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(Take(&spare.queue).State["seq"].number, i);
  EXPECT_EQ(queue->Size(), 0u);
  EXPECT_EQ(logs.Count("<conb-client> Starting event loop"), 1u);
}

// Attaching a receiver never waits for a delivery in progress: the main
// task restarts the router while the stream task may be busy in it.
TEST_F(ConbeeStreamTest, AttachingDoesNotWaitForADelivery) {
  EventQueue* queue = Open();
  PushEvents(11);
  // The marker and nine events fill the queue; the tenth is being delivered
  // to this receiver. Its log line comes before the receiver is chosen, so
  // only the receiver's own count says the delivery has reached it.
  ASSERT_TRUE(WaitUntil([&] { return receiver.entered.load() == 11; }, kBound));
  auto attach = std::async(std::launch::async, [&] { return client->OpenStream(spare).ok(); });
  EXPECT_EQ(attach.wait_for(kBound), std::future_status::ready) << "waited for the delivery";
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(Take(queue).State["seq"].number, i);
  EXPECT_TRUE(attach.get());
  EXPECT_DOUBLE_EQ(Take(&spare.queue).State["seq"].number, 10);
}

// The destructor must end a loop task waiting for a receiver.
TEST_F(ConbeeStreamTest, DestroyingTheClientEndsAWaitingLoop) {
  ASSERT_TRUE(Open()->TryTakeFor(kBound)->StreamOpened);
  client->DetachReceiver(receiver);
  PushEvents(2);
  ASSERT_TRUE(WaitUntil([&] { return logs.Count("New event. sending to ch ") == 1; }, kBound));
  client.reset();
  EXPECT_TRUE(logs.Contains("<conb-client> Event loop was is stopped"));
}

TEST_F(ConbeeStreamTest, OpenStreamNeverStartsASecondReader) {
  Open();
  EXPECT_TRUE(client->OpenStream(receiver).ok());
  ASSERT_TRUE(logs.WaitFor("<conb-client> Starting event loop", kBound));
  EXPECT_EQ(logs.Count("<conb-client> Starting event loop"), 1u);

  // Between reconnection attempts the client is not connected, but its
  // loop task is alive: no new connection.
  ClientOptions slow = StreamOptions();
  slow.reconnectWait = 60s;
  Start({}, slow);
  logs.Clear();
  Open();
  Post("/sim/close", R"({"code":1001,"reason":"restart"})");
  ASSERT_TRUE(logs.WaitFor("Reconnecting after 10 seconds...", kBound));
  ASSERT_TRUE(sim.WaitForStreamClients(0));
  EXPECT_TRUE(client->OpenStream(receiver).ok());
  EXPECT_EQ(sim.StreamClients(), 0);
  EXPECT_EQ(logs.Count("<conb-client> Starting event loop"), 1u);
  // The destructor interrupts the 60-second wait.
  client.reset();
  EXPECT_TRUE(logs.Contains("<conb-client> Event loop was is stopped"));
}

TEST_F(ConbeeStreamTest, DialFailures) {
  // The configuration names a port where nothing listens.
  const int closed = tavrel::testing::FreeLoopbackPort();
  AddFault({{"match", "/config"}, {"status", 200}, {"body", json{{"websocketport", closed}}.dump()}});
  const Status err = client->OpenStream(receiver);
  EXPECT_TRUE(err.failed());
  EXPECT_TRUE(logs.Contains("<conb-client> Dial error"));
  EXPECT_FALSE(client->EventLoopAlive());
  EXPECT_FALSE(client->IsWsConnectionActive());

  // An unreadable configuration: the port read last time is tried again.
  logs.Clear();
  AddFault({{"match", "/config"}, {"status", 503}, {"body", "busy"}});
  (void)client->OpenStream(receiver);  // the log lines tell what it tried
  EXPECT_TRUE(logs.Contains("<conb-client> Failed to load config. Err:"));
  EXPECT_TRUE(logs.Contains("<conb-client> Establishing WS connection to host : 127.0.0.1:" + std::to_string(closed)));

  // The next call, with the gateway back to normal, connects.
  EXPECT_NE(Open(), nullptr);

  // With no port ever read, 443.
  Start({}, StreamOptions());
  logs.Clear();
  AddFault({{"match", "/config"}, {"status", 403}, {"body", "[]"}});
  (void)client->OpenStream(receiver);  // the log lines tell what it tried
  EXPECT_TRUE(logs.Contains("<conb-client> Establishing WS connection to host : 127.0.0.1:443"));
}

// Newer gateways serve the stream on the REST port and say so.
TEST_F(ConbeeStreamTest, StreamOnTheRestPort) {
  Start({"--ws-on-rest-port"}, StreamOptions());
  EventQueue* queue = Open();
  EXPECT_TRUE(logs.Contains("<conb-client> Connecting to ws://127.0.0.1:" + std::to_string(sim.RestPort())));
  PushEvents(2);
  EXPECT_DOUBLE_EQ(Take(queue).State["seq"].number, 0);
  EXPECT_DOUBLE_EQ(Take(queue).State["seq"].number, 1);
}

// The client pings a quiet stream, so a gateway that answers keeps its
// connection however long nothing happens.
TEST_F(ConbeeStreamTest, QuietStreamStaysOpen) {
  ClientOptions o = StreamOptions();
  // Long enough that a stall of a loaded machine is no silence.
  o.streamIdleTimeout = 1s;
  Start({}, o);
  EventQueue* queue = Open();
  std::this_thread::sleep_for(4s);  // four idle periods
  EXPECT_FALSE(logs.Contains("CloseError"));
  EXPECT_FALSE(logs.Contains("Other error"));
  EXPECT_EQ(client->ConnectionRetryCounter(), 0);
  PushEvents(1, "still");
  EXPECT_EQ(Take(queue).Id, "still");
}

// A gateway that stops answering with its connection open (its process
// frozen: the kernel still takes the pings, nothing answers them) is
// dropped after the idle time as a counted drop, and the client is back
// once the gateway answers again.
TEST_F(ConbeeStreamTest, SilentGatewayIsDroppedAfterTheIdleTime) {
  ClientOptions o = StreamOptions();
  // Long enough that a stall of a loaded machine is no silence, and well
  // within the bound the drop is waited for.
  o.streamIdleTimeout = 1s;
  Start({}, o);
  EventQueue* queue = Open();
  PushEvents(1, "before");
  EXPECT_EQ(Take(queue).Id, "before");
  logs.Clear();
  {
    tavrel::testing::FrozenProcess frozen(sim);
    EXPECT_TRUE(logs.WaitFor(
        "<conb-client> CloseError : websocket: close 1006 (abnormal closure): The socket was closed due to a timeout",
        kBound));
    EXPECT_TRUE(logs.WaitFor("<conb-client> Reconnecting after 10 seconds...", kBound));
  }
  ExpectReconnected();
  EXPECT_TRUE(logs.WaitFor("<conb-client> Event stream back after 1 reconnection attempts", kBound));
  EXPECT_FALSE(logs.Contains("Other error"));
  PushEvents(1, "after");
  EXPECT_EQ(Take(queue).Id, "after");
}

// A gateway away for good (a power cut over a holiday) never ends the
// stream: well past the 2000 attempts at which it once gave up, with the
// same pauses and lines, it is back as soon as the gateway is, and says how
// long the gateway was away.
TEST_F(ConbeeStreamTest, TheStreamNeverGivesUp) {
  ClientOptions o = StreamOptions();
  o.reconnectWait = 1ms;
  Start({}, o);
  EventQueue* queue = Open();
  const int restPort = sim.RestPort();
  const int wsPort = sim.WsPort();
  sim.Stop();
  constexpr int kAttempts = 2100;
  // Bounds only: a loaded machine or a sanitizer build is slower.
  ASSERT_TRUE(WaitUntil([&] { return client->ConnectionRetryCounter() > kAttempts; }, 120s));
  EXPECT_TRUE(logs.Contains("<conb-client> Reconnecting after 10 seconds... (attempt 2001, the gateway away for "));
  EXPECT_TRUE(client->EventLoopAlive());
  EXPECT_FALSE(logs.Contains("<conb-client> Event loop was is stopped"));
  EXPECT_GE(logs.Count("<conb-client> Dial error"), static_cast<size_t>(kAttempts));

  // The gateway comes back where it was.
  ASSERT_TRUE(sim.Start(GatewaySimProcess::HouseFile(),
                        {"--port", std::to_string(restPort), "--ws-port", std::to_string(wsPort)}))
      << sim.Stderr();
  ExpectReconnected();
  const std::string back = "<conb-client> Event stream back after ";
  ASSERT_TRUE(logs.WaitFor(back, kBound));
  int attempts = 0;
  for (const auto& line : logs.Lines()) {
    if (const auto at = line.find(back); at != std::string::npos) attempts = std::stoi(line.substr(at + back.size()));
  }
  EXPECT_GT(attempts, kAttempts);
  EXPECT_EQ(client->ConnectionRetryCounter(), 0);
  PushEvents(1, "after");
  EXPECT_EQ(Take(queue).Id, "after");
  EXPECT_FALSE(logs.Contains("<conb-client> Event loop was is stopped"));
}

}  // namespace
}  // namespace tavrel::conbee
