// The gateway simulator itself, over real loopback sockets: its gateway API
// answers (the shapes the adapter decodes), its event stream, the /sim control
// operations the other suites rely on, its options, and a clean exit on SIGTERM.
#include "gateway_sim_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace tavrel::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// A WebSocket client whose own thread reads every frame into a queue, so a
// test waits for frames with a bound and never blocks on the socket.
class StreamClient {
 public:
  // One WebSocket message as the reader thread got it: the payload copied into a string, and
  // whether it arrived as a binary rather than a text message (from got_binary).
  struct Frame {
    std::string data;
    bool binary = false;
  };

  // Only a connected client has a reader thread. Closing the socket is posted to the io_context so
  // it runs on that thread, not beside a pending read. The close makes the outstanding async_read
  // fail, which ends the read chain, so run() runs out of work and join returns. A client whose
  // Connect failed never started the thread and skips all this.
  ~StreamClient() {
    if (reader_.joinable()) {
      boost::asio::post(ioc_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
      reader_.join();
    }
  }

  // Connect and handshake run on the calling thread: ioc_.run() returns only when both handlers
  // have finished or the timer has cut them short. That is why the handler can take open and the
  // lambda's captures by reference. Returns false on a refused connection, a failed handshake or a
  // timeout; only on success is the reader thread started.
  bool Connect(int port) {
    bool open = false;
    // A single 5 s timer covers the connect and the handshake together, so a simulator that
    // accepts but never answers the upgrade still ends the wait.
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        [this, &open, port](beast::error_code ec) {
          // A failed connect queues no handshake, so run() returns with open still false.
          if (ec) return;
          ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                              [&open](beast::error_code hec) { open = !hec; });
        });
    ioc_.run();
    if (!open) return false;
    // The connect timer must not stay armed on the long-lived stream, or it would cut the reader
    // off 5 s later. The websocket's own suggested client timeouts take over from here.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The first run() stopped when it ran out of work. Without restart() the next run() would
    // return at once and no frame would ever be read.
    ioc_.restart();
    // The first read is queued before the thread starts, so the io_context has work and run() does
    // not return as soon as the thread begins.
    read();
    reader_ = std::thread([this] { ioc_.run(); });
    return true;
  }

  // Frames come out in arrival order. std::nullopt means none arrived within the bound. Frames
  // read before the stream ended are still handed out after it ended.
  std::optional<Frame> Next(std::chrono::milliseconds bound = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, bound, [this] { return !frames_.empty(); })) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  // The next frame as JSON (discarded when it is not JSON or none came).
  json NextJson(std::chrono::milliseconds bound = 5s) {
    auto f = Next(bound);
    // With exceptions turned off, text that is not JSON parses to a discarded value. A missing
    // frame gives the same discarded value, so callers see one kind of failure for both.
    return f ? json::parse(f->data, nullptr, false) : json(json::value_t::discarded);
  }

  // Waits for the stream to end; then the read error and the close frame seen.
  bool WaitEnded(std::chrono::milliseconds bound = 5s) {
    // True once the read chain has ended. After that, EndError and CloseReason hold what it ended
    // with; before that they hold default values.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return ended_; });
  }
  beast::error_code EndError() {
    std::lock_guard lock(mu_);
    return endError_;
  }
  websocket::close_reason CloseReason() {
    std::lock_guard lock(mu_);
    return closeReason_;
  }

 private:
  // Each completed read queues the next one, so frames are read one at a time and in order. The
  // first error stops the chain for good. The handler runs on the reader thread and holds mu_
  // while it updates the shared queue and end state.
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        endError_ = ec;
        // reason() is the close frame the peer sent. After a plain drop no close frame arrived, so
        // it keeps its default code.
        closeReason_ = ws_.reason();
      } else {
        // The buffer is cleared after each copy. Otherwise the next message would be appended to
        // this one in frames_.
        frames_.push_back({beast::buffers_to_string(buffer_.data()), ws_.got_binary()});
        buffer_.clear();
        // Re-arming while holding mu_ does not deadlock: async_read only queues the operation and
        // never calls its handler from inside the call.
        read();
      }
      // One notification wakes both kinds of waiter: Next, which waits for a frame, and WaitEnded,
      // which waits for the end.
      cv_.notify_all();
    });
  }

  boost::asio::io_context ioc_;
  // ws_ is built on ioc_, so ioc_ must be declared first. Members are constructed in declaration
  // order and destroyed in reverse, so the io_context outlives the stream.
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buffer_;
  std::thread reader_;
  std::mutex mu_;  // guards everything below, shared by the reader thread and the test
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  bool ended_ = false;
  beast::error_code endError_;
  websocket::close_reason closeReason_;
};

// Parses without throwing: text that is not JSON becomes a discarded value instead of ending the
// test with an exception.
json Json(const std::string& text) {
  return json::parse(text, nullptr, false);
}

// A gateway API path under the house key kHouseApiKey. rest starts with "/", e.g. Api("/lights/1")
// targets /api/<key>/lights/1.
std::string Api(const std::string& rest) {
  return std::string("/api/") + kHouseApiKey + rest;
}

// Each test gets its own simulator process, started before the test and stopped with the fixture.
// DevicesFile is virtual and is called from SetUp rather than the constructor, so a derived
// fixture's override is the one used.
class GatewaySimTest : public ::testing::Test {
 protected:
  // A failed start ends the test here. The simulator's stderr is printed to show why.
  void SetUp() override { ASSERT_TRUE(sim_.Start(DevicesFile())) << sim_.Stderr(); }
  virtual std::string DevicesFile() const { return GatewaySimProcess::HouseFile(); }

  // A stream client counted by the simulator, so events published next reach it.
  std::unique_ptr<StreamClient> Stream(int port = 0) {
    // The count is read before connecting, and the wait is for it to rise by one. The handshake
    // finishing at the client does not mean the simulator has registered the client yet. An event
    // published before registration would miss this client. The count works only when no other
    // client connects at the same time.
    auto client = std::make_unique<StreamClient>();
    const int before = sim_.StreamClients();
    EXPECT_TRUE(client->Connect(port == 0 ? sim_.WsPort() : port));
    EXPECT_TRUE(sim_.WaitForStreamClients(before + 1));
    return client;
  }

  GatewaySimProcess sim_;
};

// A login with the right Basic credentials returns a new key of at least 10 characters, and that
// key works at once. Wrong credentials give an empty key. A request with no Authorization header
// gets 403 and an error list.
TEST_F(GatewaySimTest, LoginChecksBasicCredentialsAndIssuesWorkingKeys) {
  const std::string key = sim_.Login();
  ASSERT_GE(key.size(), 10u);
  // Two logins in a row must return different keys.
  EXPECT_NE(key, sim_.Login()) << "each login makes a new key";
  EXPECT_EQ(sim_.Request("GET", "/api/" + key + "/config").first, 200);

  const std::string refused = R"([{"error":{"address":"/","description":"link button not pressed","type":101}}])";
  EXPECT_EQ(sim_.Login("delight", "wrong"), "");
  auto [status, body] = sim_.Request("POST", "/api", R"({"devicetype":"tavrel","login":"delight"})");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(Json(body), Json(refused)) << "no Authorization header at all";
}

// An unknown key gets 403 with an error of type 1 at address "/". So does the path an empty key
// produces.
TEST_F(GatewaySimTest, UnknownKeyAndUnknownDeviceGetTheGatewaysErrorLists) {
  auto [status, body] = sim_.Request("GET", "/api/NOSUCHKEY1/lights");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(Json(body), Json(R"([{"error":{"type":1,"address":"/","description":"unauthorized user"}}])"));
  EXPECT_EQ(sim_.Request("GET", "/api//config").first, 403) << "the path an empty key makes";

  // Both collections share one code path. For "lights" the expected address is "/lights/99", and
  // the description embeds that same address.
  for (const std::string kind : {"lights", "sensors"}) {
    std::tie(status, body) = sim_.Request("GET", Api("/" + kind + "/99"));
    EXPECT_EQ(status, 404);
    const std::string address = "/" + kind + "/99";
    EXPECT_EQ(
        Json(body),
        (json::array(
            {{{"error",
               {{"type", 3}, {"address", address}, {"description", "resource, " + address + ", not available"}}}}})));
  }
}

// The adapter decodes the whole configuration and fails on any listed member
// of the wrong JSON type, so the simulator must get every one of them right.
TEST_F(GatewaySimTest, ConfigHasEveryMemberWithTheGatewaysTypes) {
  // The full configuration is checked member by member against the JSON type each must have.
  auto [status, body] = sim_.Request("GET", Api("/config"));
  ASSERT_EQ(status, 200);
  const json config = Json(body);
  const std::vector<std::pair<const char*, json::value_t>> members = {
      {"apiversion", json::value_t::string},
      {"bridgeid", json::value_t::string},
      {"devicename", json::value_t::string},
      {"dhcp", json::value_t::boolean},
      {"fwversion", json::value_t::string},
      {"gateway", json::value_t::string},
      {"ipaddress", json::value_t::string},
      {"linkbutton", json::value_t::boolean},
      {"localtime", json::value_t::string},
      {"mac", json::value_t::string},
      {"modelid", json::value_t::string},
      {"name", json::value_t::string},
      {"netmask", json::value_t::string},
      {"networkopenduration", json::value_t::number_integer},
      {"ntp", json::value_t::string},
      {"panid", json::value_t::number_integer},
      {"portalservices", json::value_t::boolean},
      {"proxyaddress", json::value_t::string},
      {"proxyport", json::value_t::number_integer},
      {"rfconnected", json::value_t::boolean},
      {"swupdate", json::value_t::object},
      {"swversion", json::value_t::string},
      {"timeformat", json::value_t::string},
      {"timezone", json::value_t::string},
      {"UTC", json::value_t::string},
      {"uuid", json::value_t::string},
      {"websocketnotifyall", json::value_t::boolean},
      {"websocketport", json::value_t::number_integer},
      {"whitelist", json::value_t::object},
      {"zigbeechannel", json::value_t::number_integer},
  };
  // A missing member stops the test (ASSERT). A member of the wrong type is reported and the loop
  // goes on to the rest.
  for (const auto& [name, type] : members) {
    ASSERT_TRUE(config.contains(name)) << name;
    // nlohmann reads non-negative integers as unsigned; both are JSON integers.
    const auto actual =
        config[name].type() == json::value_t::number_unsigned ? json::value_t::number_integer : config[name].type();
    EXPECT_EQ(actual, type) << name;
  }
  // websocketport must be the port the simulator really streams on, since it is read from this
  // configuration to find the stream.
  EXPECT_EQ(config["websocketport"], sim_.WsPort());
  EXPECT_EQ(config["name"], "Tavrel test house") << "the devices file's config overrides apply";

  // A configuration write answers with the gateway's success list and is then visible on the next
  // read. A permitjoin that is not a number is refused with 400.
  std::tie(status, body) = sim_.Request("PUT", Api("/config"), R"({"permitjoin":120})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json(body), Json(R"([{"success":{"/config/permitjoin":120}}])"));
  EXPECT_EQ(Json(sim_.Request("GET", Api("/config")).second)["permitjoin"], 120);
  EXPECT_EQ(sim_.Request("PUT", Api("/config"), R"({"permitjoin":"open"})").first, 400);
}

// The default house holds three lights and sensors of exactly six types. Each sensor's own GET
// must equal its entry in the collection, so both routes serve the same record.
TEST_F(GatewaySimTest, HouseHasTheDevicesTheBridgeMaps) {
  const json lights = Json(sim_.Request("GET", Api("/lights")).second);
  ASSERT_TRUE(lights.is_object());
  EXPECT_EQ(lights.size(), 3u);
  const json sensors = Json(sim_.Request("GET", Api("/sensors")).second);
  ASSERT_TRUE(sensors.is_object());
  std::set<std::string> types;
  for (const auto& [id, sensor] : sensors.items()) {
    types.insert(sensor["type"].get<std::string>());
    EXPECT_TRUE(sensor["config"]["battery"].is_number_integer()) << id;
    EXPECT_EQ(Json(sim_.Request("GET", Api("/sensors/" + id)).second), sensor) << id;
  }
  EXPECT_EQ(types, (std::set<std::string>{"ZHATemperature", "ZHAHumidity", "ZHAPresence", "ZHAOpenClose", "ZHASwitch",
                                          "ZHAFire"}));
}

// A brightness of 255 is answered, pushed and stored as 254. The answer lists bri before on, and
// the pushed event carries the light's uniqueid beside the changed members.
TEST_F(GatewaySimTest, LightStateChangePushesOnlyChangedMembers) {
  auto stream = Stream();
  auto [status, body] = sim_.Request("PUT", Api("/lights/1/state"), R"({"on":true,"bri":255})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json(body), Json(R"([{"success":{"/lights/1/state/bri":254}},{"success":{"/lights/1/state/on":true}}])"));
  EXPECT_EQ(stream->NextJson(), Json(R"({"t":"event","e":"changed","r":"lights","id":"1",
      "uniqueid":"00:0b:57:ff:fe:1a:2b:3c-01","state":{"on":true,"bri":254}})"));
  const json light = Json(sim_.Request("GET", Api("/lights/1")).second);
  EXPECT_EQ(light["state"]["on"], true);
  EXPECT_EQ(light["state"]["bri"], 254);

  // Nothing changes, so nothing is pushed: the next frame is the marker.
  EXPECT_EQ(sim_.Request("PUT", Api("/lights/1/state"), R"({"on":true})").first, 200);
  // The marker is sent as raw text. Frames keep their order, so any event pushed by the PUT above
  // would have arrived before it.
  EXPECT_EQ(sim_.Request("POST", "/sim/event", "marker").first, 200);
  EXPECT_EQ(stream->Next()->data, "marker");

  // A plain on/off plug has no brightness; the "on" part still applies.
  std::tie(status, body) = sim_.Request("PUT", Api("/lights/3/state"), R"({"on":true,"bri":50})");
  // Status 200 even though the first answer entry is an error of type 6 for bri. Only the "on"
  // part is applied and pushed.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json(body)[0]["error"]["type"], 6);
  EXPECT_EQ(stream->NextJson()["state"], Json(R"({"on":true})"));

  // A wrongly typed member and text that is not JSON are refused with 400. An unknown light gets
  // 404.
  EXPECT_EQ(sim_.Request("PUT", Api("/lights/2/state"), R"({"on":1})").first, 400);
  EXPECT_EQ(sim_.Request("PUT", Api("/lights/2/state"), "{nope").first, 400);
  EXPECT_EQ(sim_.Request("PUT", Api("/lights/99/state"), R"({"on":true})").first, 404);
}

// A delete answers with a success string, pushes a "deleted" event and removes the sensor. A
// second delete and a read then get 404.
TEST_F(GatewaySimTest, DeleteRemovesTheDeviceAndPushesDeleted) {
  auto stream = Stream();
  auto [status, body] = sim_.Request("DELETE", Api("/sensors/7"), R"({"reset":true})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Json(body), Json(R"([{"success":"/sensors/7 deleted"}])"));
  const json event = stream->NextJson();
  EXPECT_EQ(event["e"], "deleted");
  EXPECT_EQ(event["r"], "sensors");
  EXPECT_EQ(event["id"], "7");
  EXPECT_EQ(sim_.Request("GET", Api("/sensors/7")).first, 404);
  EXPECT_EQ(sim_.Request("DELETE", Api("/sensors/7")).first, 404);
}

// Three requests go over one TCP connection. If the simulator closed the connection after the
// first answer, the next write or read would fail and ec would report it.
TEST_F(GatewaySimTest, KeepsConnectionsAlive) {
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // The stream's timer bounds each asynchronous step.
  beast::error_code ec;
  // The stream timer bounds the connect. It is set again before each request below.
  stream.expires_after(5s);
  stream.async_connect(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sim_.RestPort())),
      [&](beast::error_code e) { ec = e; });
  ioc.run();
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    http::request<http::empty_body> req(http::verb::get, Api("/config"), 11);
    req.set(http::field::host, "127.0.0.1");
    http::response<http::string_body> res;
    stream.expires_after(5s);
    // The read is queued from inside the write's handler, so one run() covers both steps. ec ends
    // up holding the read's result whenever the write succeeded.
    http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
      ec = e;
      if (!e) http::async_read(stream, buffer, res, [&](beast::error_code r, std::size_t) { ec = r; });
    });
    // The previous run() ran out of work and left the io_context stopped. restart() lets it run
    // again.
    ioc.restart();
    ioc.run();
    ASSERT_FALSE(ec) << "request " << i << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 200u) << "request " << i;
    EXPECT_TRUE(res.keep_alive()) << "request " << i;
  }
}

// With two clients connected, each one gets every frame: JSON and non-JSON text byte for byte, and
// the /sim/binary payload as a binary message.
TEST_F(GatewaySimTest, RawTextAndBinaryFramesPassUnchanged) {
  auto first = Stream();
  auto second = Stream();
  EXPECT_EQ(sim_.StreamClients(), 2);
  EXPECT_EQ(sim_.Request("POST", "/sim/event", R"({"t":"event","e":"changed","id":7})").first, 200);
  EXPECT_EQ(sim_.Request("POST", "/sim/event", "{not json").first, 200);
  EXPECT_EQ(sim_.Request("POST", "/sim/binary", "\x01\x02 bytes").first, 200);
  for (auto* s : {first.get(), second.get()}) {
    EXPECT_EQ(s->Next()->data, R"({"t":"event","e":"changed","id":7})");
    EXPECT_EQ(s->Next()->data, "{not json");
    auto binary = s->Next();
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->binary);
    EXPECT_EQ(binary->data, "\x01\x02 bytes");
  }
}

// Each burst of 300 numbers its events from 0 in "seq" and stamps "ts_ns". Stamps never go
// backwards within a burst, whether the rate is 0 or 2000. The second burst starts again at seq 0,
// and lastTs restarts with it. A negative count is refused with 400.
TEST_F(GatewaySimTest, EventBurstNumbersAndStampsEveryEvent) {
  auto stream = Stream();
  for (double rate : {0.0, 2000.0}) {
    const json request = {
        {"count", 300},
        {"rate", rate},
        {"template",
         {{"t", "event"}, {"e", "changed"}, {"r", "sensors"}, {"id", "5"}, {"state", {{"temperature", 2150}}}}}};
    auto [status, body] = sim_.Request("POST", "/sim/events", request.dump());
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(Json(body)["sent"], 300);
    long long lastTs = 0;
    for (int seq = 0; seq < 300; ++seq) {
      const json event = stream->NextJson();
      ASSERT_TRUE(event.is_object()) << "rate " << rate << " seq " << seq;
      EXPECT_EQ(event["id"], "5");
      EXPECT_EQ(event["state"]["temperature"], 2150);
      ASSERT_EQ(event["state"]["seq"], seq);
      const long long ts = event["state"]["ts_ns"].get<long long>();
      EXPECT_GE(ts, lastTs);
      lastTs = ts;
    }
  }
  EXPECT_EQ(sim_.Request("POST", "/sim/events", R"({"count":-1})").first, 400);
}

// Load runs send bursts in a row as one numbered series, carry the number in
// a member the adapter maps, and match receipts with the listed send times.
TEST_F(GatewaySimTest, LoadBurstsContinueTheirSeriesAndListSendTimes) {
  auto stream = Stream();
  const json request = {{"count", 3},
                        {"rate", 0},
                        {"template", {{"r", "sensors"}, {"id", "5"}}},
                        {"seq_member", "temperature"},
                        {"seq_scale", 100},
                        {"send_times", true},
                        {"seq_from", 41}};
  auto [status, body] = sim_.Request("POST", "/sim/events", request.dump());
  ASSERT_EQ(status, 200) << body;
  const json answer = Json(body);
  ASSERT_EQ(answer["ts_ns"].size(), 3u) << body;
  for (int i = 0; i < 3; ++i) {
    const json event = stream->NextJson();
    ASSERT_TRUE(event.is_object()) << i;
    EXPECT_EQ(event["state"]["seq"], 41 + i);
    EXPECT_EQ(event["state"]["temperature"], (41 + i) * 100);
    EXPECT_EQ(event["state"]["ts_ns"], answer["ts_ns"][i]);
  }
  // seq_from must be a non-negative integer. A negative number, a string and a fraction are each
  // refused with 400.
  for (const char* seqFrom : {"-1", "\"41\"", "1.5"}) {
    const std::string bad = R"({"count":1,"rate":0,"seq_from":)" + std::string(seqFrom) + "}";
    EXPECT_EQ(sim_.Request("POST", "/sim/events", bad).first, 400) << bad;
  }
}

// A close with status 1001 reaches the client as a close frame carrying that code and reason. The
// read then ends with websocket::error::closed, and the simulator's client count drops to 0.
TEST_F(GatewaySimTest, CloseSendsTheStatusAndDropSendsNone) {
  auto stream = Stream();
  EXPECT_EQ(sim_.Request("POST", "/sim/close", R"({"code":1001,"reason":"restarting"})").first, 200);
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->EndError(), websocket::error::closed);
  EXPECT_EQ(stream->CloseReason().code, 1001);
  EXPECT_EQ(stream->CloseReason().reason, "restarting");
  EXPECT_TRUE(sim_.WaitForStreamClients(0));

  // Read from steady_clock before connecting. The check below holds only if the simulator stamps
  // last_open_ns on that same monotonic clock.
  const long long beforeOpen =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The old client had already ended and been uncounted, so the new one is counted from 0.
  stream = Stream();
  // When the stream opened, on the clock the load tool measures with.
  const json clients = Json(sim_.Request("GET", "/sim/stream-clients").second);
  EXPECT_GE(clients["last_open_ns"].get<long long>(), beforeOpen);
  EXPECT_EQ(sim_.Request("POST", "/sim/drop").first, 200);
  ASSERT_TRUE(stream->WaitEnded());
  // A drop sends no close frame, so the read ends with some error other than closed.
  EXPECT_NE(stream->EndError(), websocket::error::closed) << "no close frame on a dropped socket";
  EXPECT_EQ(sim_.StreamClients(), 0);

  // Code 1006 is reserved for a connection lost without a close frame. The simulator refuses to
  // send it.
  EXPECT_EQ(sim_.Request("POST", "/sim/close", R"({"code":1006})").first, 400) << "1006 never goes on the wire";
}

// A fault catches requests whose target contains its match, and here it answers exactly twice with
// the given status and body. "/lights" catches /api/<key>/lights/1 but not /config, and the third
// matching request gets the normal answer again.
TEST_F(GatewaySimTest, FaultsAnswerMatchingRequestsTheirNumberOfTimes) {
  const json fault = {{"match", "/lights"}, {"status", 503}, {"body", "[{\"error\":{\"type\":901}}]"}, {"times", 2}};
  ASSERT_EQ(sim_.Request("POST", "/sim/fault", fault.dump()).first, 200);
  EXPECT_EQ(sim_.Request("GET", Api("/config")).first, 200) << "target does not match";
  for (int i = 0; i < 2; ++i) {
    auto [status, body] = sim_.Request("GET", Api("/lights/1"));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body, "[{\"error\":{\"type\":901}}]");
  }
  EXPECT_EQ(sim_.Request("GET", Api("/lights/1")).first, 200) << "used up";

  // Status 0 keeps the normal answer and only delays it.
  ASSERT_EQ(sim_.Request("POST", "/sim/fault", R"({"match":"config","status":0,"delay_ms":50})").first, 200);
  EXPECT_EQ(Json(sim_.Request("GET", Api("/config")).second)["websocketport"], sim_.WsPort());

  // A hung request gets no answer; the client's own bound ends it.
  ASSERT_EQ(sim_.Request("POST", "/sim/fault", R"({"match":"sensors","hang":true})").first, 200);
  sim_.SetRequestBound(300ms);
  EXPECT_EQ(sim_.Request("GET", Api("/sensors")).first, 0);
  sim_.SetRequestBound(10s);
  // The fault is used up, so the same request now gets the normal 200.
  EXPECT_EQ(sim_.Request("GET", Api("/sensors")).first, 200);

  // A fault that is cleared before any matching request never applies. A fault without a match is
  // refused with 400.
  ASSERT_EQ(sim_.Request("POST", "/sim/fault", R"({"match":"sensors"})").first, 200);
  ASSERT_EQ(sim_.Request("POST", "/sim/faults/clear").first, 200);
  EXPECT_EQ(sim_.Request("GET", Api("/sensors")).first, 200) << "cleared before use";
  EXPECT_EQ(sim_.Request("POST", "/sim/fault", R"({"status":500})").first, 400) << "match is required";
}

// Only gateway API requests are logged, not /sim control requests. Header names are stored in
// lower case, and a Content-Type of application/json is present in the log. DELETE empties the
// log.
TEST_F(GatewaySimTest, RequestLogHoldsGatewayRequestsOnly) {
  ASSERT_EQ(sim_.Request("PUT", Api("/lights/2/state"), R"({"on":false})", {"Authorization: Basic abc"}).first, 200);
  // This /sim request is made only to show that the log leaves it out.
  sim_.Request("GET", "/sim/stream-clients");
  auto [status, body] = sim_.Request("GET", "/sim/requests");
  ASSERT_EQ(status, 200);
  const json log = Json(body);
  ASSERT_EQ(log.size(), 1u) << body;
  EXPECT_EQ(log[0]["method"], "PUT");
  EXPECT_EQ(log[0]["target"], Api("/lights/2/state"));
  EXPECT_EQ(log[0]["body"], R"({"on":false})");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Basic abc");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_GT(log[0]["t_ns"].get<long long>(), 0);
  EXPECT_EQ(sim_.Request("DELETE", "/sim/requests").first, 200);
  EXPECT_EQ(Json(sim_.Request("GET", "/sim/requests").second), json::array());
}

// Adding a device pushes an "added" event that carries the whole record and its uniqueid, and the
// device is then served. A "lights" member given as an array is refused.
TEST_F(GatewaySimTest, AddedDevicesArePushedAndServed) {
  auto stream = Stream();
  const json sensor = Json(R"({"config":{"battery":64,"on":true,"reachable":true},"ep":1,"etag":"e",
      "manufacturername":"LUMI","modelid":"lumi.sensor_wleak.aq1","name":"Cellar water","state":{"water":false},
      "swversion":"1","type":"ZHAWater","uniqueid":"00:15:8d:00:09:88:77:66-01-0500"})");
  auto [status, body] = sim_.Request("POST", "/sim/devices", json{{"sensors", {{"21", sensor}}}}.dump());
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(stream->NextJson(), (json{{"t", "event"},
                                      {"e", "added"},
                                      {"r", "sensors"},
                                      {"id", "21"},
                                      {"uniqueid", sensor["uniqueid"]},
                                      {"sensor", sensor}}));
  EXPECT_EQ(Json(sim_.Request("GET", Api("/sensors/21")).second), sensor);
  EXPECT_EQ(sim_.Request("POST", "/sim/devices", R"({"lights":[]})").first, 400);
}

// ForgetKeys returns how many of the listed keys existed: here 1, since "NOSUCHKEY1" does not
// count. Called with no keys, it forgets all of them, including the house key. After that every
// route answers 403 until a new login.
TEST_F(GatewaySimTest, ForgottenKeysAreUnauthorisedUntilANewLogin) {
  const std::string unauthorised = R"([{"error":{"type":1,"address":"/","description":"unauthorized user"}}])";
  const std::string key = sim_.Login();
  ASSERT_FALSE(key.empty());

  EXPECT_EQ(sim_.ForgetKeys({key, "NOSUCHKEY1"}), 1) << "only listed keys that exist";
  auto [status, body] = sim_.Request("GET", "/api/" + key + "/lights");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(Json(body), Json(unauthorised));
  EXPECT_EQ(sim_.Request("GET", Api("/lights")).first, 200) << "a key not listed stays";

  EXPECT_GE(sim_.ForgetKeys(), 1);
  for (const auto& [method, path, request] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/config", ""}, {"GET", "/sensors/5", ""}, {"PUT", "/lights/1/state", R"({"on":true})"}}) {
    std::tie(status, body) = sim_.Request(method, Api(path), request);
    EXPECT_EQ(status, 403) << method << " " << path;
    EXPECT_EQ(Json(body), Json(unauthorised)) << method << " " << path;
  }
  EXPECT_EQ(sim_.ForgetKeys(), 0) << "nothing left to forget";

  // A new login works even after the house key was forgotten, and the forgotten key stays refused.
  const std::string fresh = sim_.Login();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(sim_.Request("GET", "/api/" + fresh + "/config").first, 200);
  EXPECT_EQ(sim_.Request("GET", Api("/config")).first, 403) << "a forgotten key does not come back";

  // Refused bodies: keys given as a string, keys given as numbers, a JSON array instead of an
  // object, and text that is not JSON.
  for (const char* bad : {R"({"keys":"A1B2C3D4E5"})", R"({"keys":[1]})", "[]", "{nope"}) {
    EXPECT_EQ(sim_.Request("POST", "/sim/forget-keys", bad).first, 400) << bad;
  }
}

// SetState returns the number of events it pushed. Only members whose value changed are pushed, so
// turning on light 1 pushes "on" but not the unchanged "bri".
TEST_F(GatewaySimTest, DeviceChangePushesOnlyTheChangedMembers) {
  auto stream = Stream();
  // Light 1 is off at brightness 127: only "on" changes.
  EXPECT_EQ(sim_.SetState({{"r", "lights"}, {"id", "1"}, {"state", {{"on", true}, {"bri", 127}}}}), 1);
  EXPECT_EQ(stream->NextJson(), Json(R"({"t":"event","e":"changed","r":"lights","id":"1",
      "uniqueid":"00:0b:57:ff:fe:1a:2b:3c-01","state":{"on":true}})"));

  // A reading and a battery level: two events, the config one at the top
  // level holding only the member that changed ("offset" stays 0).
  const json change = {
      {"r", "sensors"}, {"id", "5"}, {"state", {{"temperature", 2310}}}, {"config", {{"battery", 80}, {"offset", 0}}}};
  // One state change and one config change make two events, the reading first. Setting "offset" to
  // its current value 0 adds nothing to the config event.
  EXPECT_EQ(sim_.SetState(change), 2);
  const json reading = stream->NextJson();
  EXPECT_EQ(reading["e"], "changed");
  EXPECT_EQ(reading["r"], "sensors");
  EXPECT_EQ(reading["id"], "5");
  EXPECT_EQ(reading["uniqueid"], "00:15:8d:00:03:21:44:5f-01-0402");
  EXPECT_EQ(reading["state"]["temperature"], 2310);
  // The reading's state holds exactly two members: the temperature and a fresh lastupdated stamp,
  // which differs from the stamp in the devices file.
  ASSERT_TRUE(reading["state"]["lastupdated"].is_string()) << reading.dump();
  EXPECT_NE(reading["state"]["lastupdated"], "2024-05-01T08:15:02.114") << "a new reading is stamped";
  EXPECT_EQ(reading["state"].size(), 2u) << reading.dump();
  EXPECT_EQ(stream->NextJson(), Json(R"({"t":"event","e":"changed","r":"sensors","id":"5",
      "uniqueid":"00:15:8d:00:03:21:44:5f-01-0402","config":{"battery":80}})"));

  // The same values again change nothing, so nothing is pushed.
  EXPECT_EQ(sim_.SetState(change), 0);
  EXPECT_EQ(sim_.Request("POST", "/sim/event", "marker").first, 200);
  EXPECT_EQ(stream->Next()->data, "marker");

  const json sensor = Json(sim_.Request("GET", Api("/sensors/5")).second);
  EXPECT_EQ(sensor["state"]["temperature"], 2310);
  EXPECT_EQ(sensor["state"]["lastupdated"], reading["state"]["lastupdated"]);
  EXPECT_EQ(sensor["config"]["battery"], 80);
  EXPECT_EQ(sensor["config"]["offset"], 0);
}

// With no stream client, SetState still counts the change and stores it: the REST reads show the
// new values at once.
TEST_F(GatewaySimTest, DeviceChangeWithoutStreamClientsIsStoredForLater) {
  EXPECT_EQ(sim_.SetState({{"r", "lights"}, {"id", "2"}, {"state", {{"on", false}, {"bri", 30}}}}), 1);
  EXPECT_EQ(sim_.SetState({{"r", "sensors"}, {"id", "7"}, {"config", {{"battery", 12}}}}), 1);
  const json light = Json(sim_.Request("GET", Api("/lights")).second)["2"];
  EXPECT_EQ(light["state"]["on"], false);
  EXPECT_EQ(light["state"]["bri"], 30);
  EXPECT_EQ(Json(sim_.Request("GET", Api("/sensors")).second)["7"]["config"]["battery"], 12);

  // A client connecting afterwards gets no replay of what it missed.
  auto stream = Stream();
  EXPECT_EQ(sim_.Request("POST", "/sim/event", "marker").first, 200);
  EXPECT_EQ(stream->Next()->data, "marker");

  // Refusals: an unknown sensor gets 404. An unknown collection, a numeric id, a change with
  // neither state nor config, a state that is not an object, a config that is not an object and
  // text that is not JSON all get 400.
  const std::vector<std::pair<std::string, int>> refused = {
      {R"({"r":"sensors","id":"99","state":{"temperature":1}})", 404},
      {R"({"r":"groups","id":"1","state":{"on":true}})", 400},
      {R"({"r":"lights","id":2,"state":{"on":true}})", 400},
      {R"({"r":"lights","id":"2"})", 400},
      {R"({"r":"lights","id":"2","state":[true]})", 400},
      {R"({"r":"sensors","id":"7","config":5})", 400},
      {"{nope", 400},
  };
  for (const auto& [request, status] : refused) {
    EXPECT_EQ(sim_.Request("POST", "/sim/state", request).first, status) << request;
  }
}

class WholeHouseSimTest : public GatewaySimTest {
 protected:
  std::string DevicesFile() const override { return GatewaySimProcess::WholeHouseFile(); }

  // The frames pushed before a marker frame, as JSON; the marker bounds the
  // wait, so "no event" is seen without waiting for a time-out.
  std::vector<json> FramesUntilMarker(StreamClient& stream) {
    EXPECT_EQ(sim_.Request("POST", "/sim/event", "marker").first, 200);
    std::vector<json> frames;
    for (auto frame = stream.Next(); frame && frame->data != "marker"; frame = stream.Next()) {
      frames.push_back(Json(frame->data));
    }
    return frames;
  }

  // A "changed" event without its "t", "e" and "uniqueid" (checked here), and
  // without a sensor reading's "lastupdated" stamp (checked to be there).
  static json Changed(json event) {
    EXPECT_EQ(event["t"], "event") << event.dump();
    EXPECT_EQ(event["e"], "changed") << event.dump();
    EXPECT_TRUE(event["uniqueid"].is_string()) << event.dump();
    event.erase("t");
    event.erase("e");
    event.erase("uniqueid");
    if (event["r"] == "sensors" && event.contains("state")) {
      EXPECT_TRUE(event["state"]["lastupdated"].is_string()) << event.dump();
      event["state"].erase("lastupdated");
    }
    return event;
  }
};

// The devices file covers every kind of the device catalogue with the
// members the adapter maps, so that tests and the demo meet each kind.
TEST_F(WholeHouseSimTest, HouseHasEveryKind) {
  // Not const: a missing member reads as null instead of failing.
  json lights = Json(sim_.Request("GET", Api("/lights")).second);
  json sensors = Json(sim_.Request("GET", Api("/sensors")).second);
  ASSERT_TRUE(lights.is_object() && sensors.is_object());
  std::map<std::string, json> byType;
  // emplace keeps the first record of each type. A second device of the same type is neither
  // stored nor checked against the table.
  for (json* coll : {&lights, &sensors}) {
    for (auto& [id, record] : coll->items()) {
      for (const char* member : {"etag", "manufacturername", "modelid", "name", "swversion", "type", "uniqueid"}) {
        EXPECT_TRUE(record[member].is_string()) << id << " " << member;
      }
      // Reachability sits in state for lights and in config for sensors, so either place passes.
      EXPECT_EQ(record["state"]["reachable"].is_boolean() || record["config"]["reachable"].is_boolean(), true) << id;
      byType.emplace(record["type"].get<std::string>(), record);
    }
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"ZHATemperature", {"temperature"}},
      {"ZHAHumidity", {"humidity"}},
      {"ZHAPresence", {"presence"}},
      {"ZHAOpenClose", {"open"}},
      {"ZHASwitch", {"buttonevent"}},
      {"ZHAFire", {"fire", "test", "tampered", "lowbattery"}},
      {"ZHAWater", {"water"}},
      {"ZHACarbonMonoxide", {"carbonmonoxide"}},
      {"ZHAAlarm", {"alarm"}},
      {"ZHAVibration", {"vibration"}},
      {"ZHALightLevel", {"lightlevel", "lux"}},
      {"ZHAPressure", {"pressure"}},
      {"ZHAPower", {"power", "voltage", "current"}},
      {"ZHAConsumption", {"consumption", "power"}},
      {"ZHAAirQuality", {"airqualityppb"}},
      {"ZHAThermostat", {"temperature"}},
      {"Dimmable light", {"on", "bri"}},
      {"Color temperature light", {"ct", "colormode"}},
      {"Extended color light", {"xy", "hue", "sat", "ct", "colormode"}},
      {"Color light", {"xy", "hue", "sat", "colormode"}},
      {"Window covering device", {"lift", "open", "on", "bri"}},
      {"On/Off plug-in unit", {"on"}},
  };
  for (const auto& [type, members] : kinds) {
    ASSERT_TRUE(byType.contains(type)) << type;
    for (const auto& member : members) EXPECT_TRUE(byType[type]["state"].contains(member)) << type << " " << member;
  }
  // Every type must be in the table and every table kind must be in the house. This equality turns
  // up any extra type.
  EXPECT_EQ(byType.size(), kinds.size()) << "a kind the table above does not know";
  EXPECT_TRUE(byType["Color temperature light"]["ctmin"].is_number_integer());
  EXPECT_TRUE(byType["Color temperature light"]["ctmax"].is_number_integer());
  EXPECT_TRUE(byType["ZHAThermostat"]["config"]["heatsetpoint"].is_number_integer());
  EXPECT_TRUE(byType["ZHAThermostat"]["config"]["mode"].is_string());
  // Exactly one sensor, the carbon monoxide detector, starts with lowbattery set.
  EXPECT_EQ(byType["ZHACarbonMonoxide"]["state"]["lowbattery"], true) << "one sensor reports a low battery";
}

// Each row runs on the state the rows before it left: the answer, then the
// "changed" events pushed for it (only members whose value changed).
TEST_F(WholeHouseSimTest, ColourBlindAndThermostatRequestsAreAnsweredAndPushed) {
  // One PUT, with the status and answer expected for it. events lists the pushes in the shortened
  // form Changed produces, one string per event, and is empty when nothing may be pushed.
  struct Row {
    std::string path, body;
    int status;
    std::string answer;
    std::vector<std::string> events;
  };
  // Colour writes set colormode as well: ct gives "ct", xy gives "xy", hue and sat give "hs". For
  // the window covering (light 5), bri follows lift at lift × 254 / 100, rounded: 40 gives 101.6,
  // so 102; 100 gives 254; 0 gives 0. A stop pushes nothing. A partly refused PUT still answers
  // 200 and applies its allowed members. Writing a thermostat setpoint to its current value is
  // answered as a success but not pushed.
  const std::vector<Row> rows = {
      {"/lights/3/state",
       R"({"ct":300})",
       200,
       R"([{"success":{"/lights/3/state/ct":300}}])",
       {R"({"r":"lights","id":"3","state":{"colormode":"ct","ct":300}})"}},
      {"/lights/3/state",
       R"({"xy":[0.64,0.33]})",
       200,
       R"([{"success":{"/lights/3/state/xy":[0.64,0.33]}}])",
       {R"({"r":"lights","id":"3","state":{"colormode":"xy","xy":[0.64,0.33]}})"}},
      {"/lights/3/state",
       R"({"hue":0,"sat":254})",
       200,
       R"([{"success":{"/lights/3/state/hue":0}},{"success":{"/lights/3/state/sat":254}}])",
       {R"({"r":"lights","id":"3","state":{"colormode":"hs","hue":0,"sat":254}})"}},
      {"/lights/2/state",
       R"({"ct":250})",
       200,
       R"([{"success":{"/lights/2/state/ct":250}}])",
       {R"({"r":"lights","id":"2","state":{"ct":250}})"}},
      {"/lights/2/state",
       R"({"ct":200})",
       400,
       R"([{"error":{"type":7,"address":"/lights/2/state/ct","description":"invalid value, 200, for parameter, ct"}}])",
       {}},
      {"/lights/2/state",
       R"({"xy":[0.3,0.3]})",
       400,
       R"([{"error":{"type":6,"address":"/lights/2/state/xy","description":"parameter, xy, not available"}}])",
       {}},
      {"/lights/4/state",
       R"({"ct":300,"on":true})",
       200,
       R"([{"error":{"type":6,"address":"/lights/4/state/ct","description":"parameter, ct, not available"}},
           {"success":{"/lights/4/state/on":true}}])",
       {R"({"r":"lights","id":"4","state":{"on":true}})"}},
      {"/lights/5/state",
       R"({"lift":40})",
       200,
       R"([{"success":{"/lights/5/state/lift":40}}])",
       {R"({"r":"lights","id":"5","state":{"bri":102,"lift":40,"on":true}})"}},
      {"/lights/5/state",
       R"({"open":false})",
       200,
       R"([{"success":{"/lights/5/state/open":false}}])",
       {R"({"r":"lights","id":"5","state":{"bri":254,"lift":100,"open":false}})"}},
      {"/lights/5/state", R"({"stop":true})", 200, R"([{"success":{"/lights/5/state/stop":true}}])", {}},
      {"/lights/5/state",
       R"({"open":true})",
       200,
       R"([{"success":{"/lights/5/state/open":true}}])",
       {R"({"r":"lights","id":"5","state":{"bri":0,"lift":0,"on":false,"open":true}})"}},
      {"/lights/5/state",
       R"({"lift":101})",
       400,
       R"([{"error":{"type":7,"address":"/lights/5/state/lift","description":"invalid value, 101, for parameter, lift"}}])",
       {}},
      {"/lights/1/state",
       R"({"stop":true})",
       400,
       R"([{"error":{"type":6,"address":"/lights/1/state/stop","description":"parameter, stop, not available"}}])",
       {}},
      {"/sensors/25/config",
       R"({"heatsetpoint":2150})",
       200,
       R"([{"success":{"/sensors/25/config/heatsetpoint":2150}}])",
       {R"({"r":"sensors","id":"25","config":{"heatsetpoint":2150}})"}},
      {"/sensors/25/config",
       R"({"heatsetpoint":2150,"mode":"heat"})",
       200,
       R"([{"success":{"/sensors/25/config/heatsetpoint":2150}},{"success":{"/sensors/25/config/mode":"heat"}}])",
       {R"({"r":"sensors","id":"25","config":{"mode":"heat"}})"}},
      {"/sensors/25/config",
       R"({"heatsetpoint":3300})",
       400,
       R"([{"error":{"type":7,"address":"/sensors/25/config/heatsetpoint",
           "description":"invalid value, 3300, for parameter, heatsetpoint"}}])",
       {}},
      {"/sensors/25/config",
       R"({"mode":"cool"})",
       400,
       R"([{"error":{"type":7,"address":"/sensors/25/config/mode","description":"invalid value, \"cool\", for parameter, mode"}}])",
       {}},
      {"/sensors/25/config",
       R"({"battery":50})",
       400,
       R"([{"error":{"type":6,"address":"/sensors/25/config/battery","description":"parameter, battery, not available"}}])",
       {}},
      {"/sensors/10/config",
       R"({"offset":-50})",
       200,
       R"([{"success":{"/sensors/10/config/offset":-50}}])",
       {R"({"r":"sensors","id":"10","config":{"offset":-50}})"}},
      {"/sensors/10/config",
       R"({"heatsetpoint":2000})",
       400,
       R"([{"error":{"type":6,"address":"/sensors/10/config/heatsetpoint",
           "description":"parameter, heatsetpoint, not available"}}])",
       {}},
  };
  auto stream = Stream();
  // The rows share one simulator, so each row sees the state the rows before it left. The marker
  // separates one row's pushes from the next row's.
  for (const auto& row : rows) {
    const std::string what = row.path + " " + row.body;
    auto [status, body] = sim_.Request("PUT", Api(row.path), row.body);
    EXPECT_EQ(status, row.status) << what;
    EXPECT_EQ(Json(body), Json(row.answer)) << what;
    std::vector<json> events;
    for (auto& frame : FramesUntilMarker(*stream)) events.push_back(Changed(std::move(frame)));
    std::vector<json> expected;
    for (const auto& e : row.events) expected.push_back(Json(e));
    EXPECT_EQ(events, expected) << what;
  }
  const json thermostat = Json(sim_.Request("GET", Api("/sensors/25")).second);
  EXPECT_EQ(thermostat["config"]["heatsetpoint"], 2150);
  EXPECT_EQ(thermostat["config"]["mode"], "heat");
  // An unknown sensor gets 404, a body that is not JSON gets 400, and a GET on a config path gets
  // 405.
  EXPECT_EQ(sim_.Request("PUT", Api("/sensors/99/config"), R"({"mode":"off"})").first, 404);
  EXPECT_EQ(sim_.Request("PUT", Api("/sensors/25/config"), "{nope").first, 400);
  EXPECT_EQ(sim_.Request("GET", Api("/sensors/25/config")).first, 405);
}

// A change made at the device pushes the members that changed, a
// configuration change as a top-level "config", whatever the kind.
TEST_F(WholeHouseSimTest, DeviceChangeWorksForEveryKind) {
  // Each row's events exclude members that already held the given value. For example, sensor 17's
  // fire is already false and sensor 23's power is already 6, so neither appears.
  struct Row {
    json change;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows = {
      {{{"r", "sensors"}, {"id", "17"}, {"state", {{"fire", false}, {"test", true}, {"tampered", true}}}},
       {R"({"r":"sensors","id":"17","state":{"tampered":true,"test":true}})"}},
      {{{"r", "sensors"}, {"id", "18"}, {"state", {{"water", true}, {"lowbattery", true}}}},
       {R"({"r":"sensors","id":"18","state":{"lowbattery":true,"water":true}})"}},
      {{{"r", "sensors"}, {"id", "14"}, {"state", {{"lightlevel", 20001}, {"lux", 100}}}},
       {R"({"r":"sensors","id":"14","state":{"lightlevel":20001,"lux":100}})"}},
      {{{"r", "sensors"}, {"id", "23"}, {"state", {{"consumption", 8300}, {"power", 6}}}},
       {R"({"r":"sensors","id":"23","state":{"consumption":8300}})"}},
      {{{"r", "sensors"}, {"id", "25"}, {"state", {{"temperature", 2100}}}, {"config", {{"heatsetpoint", 1800}}}},
       {R"({"r":"sensors","id":"25","state":{"temperature":2100}})",
        R"({"r":"sensors","id":"25","config":{"heatsetpoint":1800}})"}},
      {{{"r", "lights"}, {"id", "5"}, {"state", {{"lift", 70}, {"open", true}}}},
       {R"({"r":"lights","id":"5","state":{"lift":70}})"}},
      {{{"r", "lights"}, {"id", "2"}, {"state", {{"ct", 454}, {"colormode", "ct"}}}},
       {R"({"r":"lights","id":"2","state":{"ct":454}})"}},
  };
  auto stream = Stream();
  for (const auto& row : rows) {
    EXPECT_EQ(sim_.SetState(row.change), static_cast<int>(row.events.size())) << row.change.dump();
    std::vector<json> events;
    for (auto& frame : FramesUntilMarker(*stream)) events.push_back(Changed(std::move(frame)));
    std::vector<json> expected;
    for (const auto& e : row.events) expected.push_back(Json(e));
    EXPECT_EQ(events, expected) << row.change.dump();
  }
  EXPECT_EQ(Json(sim_.Request("GET", Api("/sensors/25")).second)["config"]["heatsetpoint"], 1800);

  // A list applies whole, or not at all when one of its changes is refused.
  json list = json::array({{{"r", "lights"}, {"id", "1"}, {"state", {{"on", true}}}},
                           {{"r", "sensors"}, {"id", "99"}, {"state", {{"water", false}}}}});
  EXPECT_EQ(sim_.Request("POST", "/sim/state", list.dump()).first, 404);
  EXPECT_TRUE(FramesUntilMarker(*stream).empty());
  list[1]["id"] = "18";
  // With the second id fixed, both changes apply and push in list order, and SetState returns 2.
  EXPECT_EQ(sim_.SetState(list), 2);
  std::vector<json> events;
  for (auto& frame : FramesUntilMarker(*stream)) events.push_back(Changed(std::move(frame)));
  EXPECT_EQ(events, (std::vector<json>{Json(R"({"r":"lights","id":"1","state":{"on":true}})"),
                                       Json(R"({"r":"sensors","id":"18","state":{"water":false}})")}));
}

// With --ws-on-rest-port, the configuration advertises the REST port as the websocket port, and
// the stream really is served there.
TEST(GatewaySimOptionsTest, StreamOnTheRestPort) {
  GatewaySimProcess sim;
  ASSERT_TRUE(sim.Start(GatewaySimProcess::HouseFile(), {"--ws-on-rest-port"})) << sim.Stderr();
  EXPECT_EQ(Json(sim.Request("GET", Api("/config")).second)["websocketport"], sim.RestPort());
  StreamClient stream;
  ASSERT_TRUE(stream.Connect(sim.RestPort()));
  ASSERT_TRUE(sim.WaitForStreamClients(1));
  EXPECT_EQ(sim.Request("PUT", Api("/lights/1/state"), R"({"on":true})").first, 200);
  EXPECT_EQ(stream.NextJson()["state"], Json(R"({"on":true})"));
}

// A 5 ms emit interval produces a steady flow of generated events, and 40 of them are checked from
// each devices file. The client connects without waiting to be counted, so early events may be
// missed; the check only reads the next 40.
TEST(GatewaySimOptionsTest, EmitsPlausibleReadingsAtTheInterval) {
  for (const auto& file : {GatewaySimProcess::HouseFile(), GatewaySimProcess::WholeHouseFile()}) {
    SCOPED_TRACE(file);
    GatewaySimProcess sim;
    ASSERT_TRUE(sim.Start(file, {"--emit-interval-ms", "5"})) << sim.Stderr();
    StreamClient stream;
    ASSERT_TRUE(stream.Connect(sim.WsPort()));
    const json sensors = Json(sim.Request("GET", Api("/sensors")).second);
    // Readings and the members that come with one (a light level's lux).
    const std::set<std::string> readings = {"temperature", "humidity",    "presence",       "open",  "buttonevent",
                                            "fire",        "water",       "carbonmonoxide", "alarm", "vibration",
                                            "lightlevel",  "lux",         "pressure",       "power", "voltage",
                                            "current",     "consumption", "airqualityppb"};
    for (int i = 0; i < 40; ++i) {
      const json event = stream.NextJson();
      ASSERT_TRUE(event.is_object()) << i;
      EXPECT_EQ(event["e"], "changed");
      EXPECT_EQ(event["r"], "sensors");
      const std::string id = event["id"].get<std::string>();
      ASSERT_TRUE(sensors.contains(id));
      // A reading event holds lastupdated plus at least one member. Each member must be in the
      // readings set and must be one the sensor already has in its state.
      if (event.contains("state")) {
        EXPECT_TRUE(event["state"]["lastupdated"].is_string()) << event.dump();
        EXPECT_GE(event["state"].size(), 2u) << event.dump();
        for (const auto& [member, value] : event["state"].items()) {
          if (member == "lastupdated") continue;
          EXPECT_TRUE(readings.contains(member)) << event.dump();
          EXPECT_TRUE(sensors[id]["state"].contains(member)) << "a member the sensor has: " << event.dump();
        }
      } else {
        // An event without a state carries a battery level: either a whole "sensor" record with
        // its config, or a top-level config holding only the battery.
        const json& config = event.contains("sensor") ? event["sensor"]["config"] : event["config"];
        EXPECT_TRUE(config["battery"].is_number_integer()) << event.dump();
        if (!event.contains("sensor")) {
          EXPECT_EQ(config.size(), 1u) << "only the battery changed: " << event.dump();
        }
      }
    }
  }
}

// With --user and --password given, the default credentials no longer log in, and the given ones
// do.
TEST(GatewaySimOptionsTest, CustomCredentials) {
  GatewaySimProcess sim;
  ASSERT_TRUE(sim.Start(GatewaySimProcess::HouseFile(), {"--user", "owner", "--password", "s3cret"}));
  EXPECT_EQ(sim.Login(), "");
  EXPECT_FALSE(sim.Login("owner", "s3cret").empty());
}

// Each bad file is refused at start, and Stop reports the simulator's exit status 2. The cases are
// text that is not JSON, a lights member given as an array, and an unknown top-level member. A
// file that does not exist also fails to start.
TEST(GatewaySimOptionsTest, RejectsBadDevicesFiles) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not-json.json", "{\"lights\":"},
      {"lights-list.json", R"({"lights":[]})"},
      {"unknown-member.json", R"({"groups":{}})"},
  };
  for (const auto& [name, text] : cases) {
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before Start reads it.
    std::ofstream(dir.Path() / name) << text;
    GatewaySimProcess sim;
    EXPECT_FALSE(sim.Start((dir.Path() / name).string())) << name;
    EXPECT_EQ(sim.Stop(), 2) << name;
  }
  GatewaySimProcess sim;
  EXPECT_FALSE(sim.Start((dir.Path() / "missing.json").string()));
}

// A hung request and an open stream must not keep the simulator from exiting.
TEST(GatewaySimOptionsTest, ExitsZeroOnSigtermWithOpenConnections) {
  GatewaySimProcess sim;
  ASSERT_TRUE(sim.Start());
  StreamClient stream;
  ASSERT_TRUE(stream.Connect(sim.WsPort()));
  ASSERT_EQ(sim.Request("POST", "/sim/fault", R"({"match":"lights","hang":true})").first, 200);
  std::thread hung([&sim] { sim.Request("GET", Api("/lights")); });
  // Stop is sent only once the request log shows the hung request, so that request is inside the
  // simulator when the signal comes.
  ASSERT_TRUE(WaitUntil([&] { return Json(sim.Request("GET", "/sim/requests").second).size() == 1; }, 5s));
  EXPECT_EQ(sim.Stop(), 0);
  // The join returns once the hung request ends, because the exiting simulator closes its
  // connection or the request's own bound runs out.
  hung.join();
}

}  // namespace
}  // namespace tavrel::testing
