// The gateway event router against the gateway simulator's event stream and
// a real broker: the state mapping table row by row (exact bytes), battery
// reports, skipped members, groups and unknown resource types, "added" and
// "deleted" events, refused ids, and Start without a gateway. Plus the
// value conversions on their own.
#include "zigbee/conbee_to_jolk.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "bridge_rig.h"
#include "topics.h"
#include "utils/log_capture.h"

namespace tavrel::zigbee {
namespace {

using nlohmann::json;
using testing::BridgeRig;
using testing::BusMessage;
using testing::kAdapterTopic;
using testing::MaskVolatile;
using namespace std::chrono_literals;

TEST(EventValues, ButtonEventTextIsShortestFloatDecimal) {
  struct Case {
    double in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {1002, "1002"},
      {2.5, "2.5"},
      {0.1, "0.1"},            // the float nearest 0.1 reads back from "0.1"
      {16777217, "16777216"},  // beyond float precision
      {1e10, "10000000000"},   // never an exponent
      {-3, "-3"},
      {-0.0, "-0"},
      {0, "0"},
      {123.456, "123.456"},
      {-0.015625, "-0.015625"},
      {1e-7, "0.0000001"},
      {1.401298464324817e-45, "0.000000000000000000000000000000000000000000001"},  // the smallest float
      {3.4028234663852886e38, "340282350000000000000000000000000000000"},
      {1e39, std::nullopt},  // no float holds it
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ButtonEventText(c.in), c.out) << c.in;
}

TEST(EventValues, LevelTruncatesTowardZeroWithinRange) {
  EXPECT_EQ(TruncatedLevel(127.9), 127);
  EXPECT_EQ(TruncatedLevel(-127.9), -127);
  EXPECT_EQ(TruncatedLevel(0), 0);
  EXPECT_EQ(TruncatedLevel(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TruncatedLevel(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(TruncatedLevel(1e300), std::nullopt);
  EXPECT_EQ(TruncatedLevel(-1e300), std::nullopt);
  EXPECT_EQ(TruncatedLevel(std::nan("")), std::nullopt);
  EXPECT_EQ(TruncatedLevel(-std::numeric_limits<double>::infinity()), std::nullopt);
}

// The sentinel event: its battery report on this topic closes every drive.
constexpr const char* kSentinelTopic = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:battery/ad:s999_0";

// The topic of a device service's events.
std::string EventTopic(const std::string& service, const std::string& address) {
  return tavrel::testing::DeviceTopic("evt", service, address);
}

// A masked event message with the given value and props JSON.
std::string EventJson(const std::string& type, const std::string& service, const std::string& valueType,
                      const std::string& value, const std::string& props = "null") {
  return R"({"type":")" + type + R"(","serv":")" + service + R"(","val_t":")" + valueType + R"(","val":)" + value +
         R"(,"tags":null,"props":)" + props + R"(,"ver":"1","corid":"","ctime":"*","uid":"*"})";
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp ends the test at once, so a rig that failed to start never reaches the
    // service or router constructors.
    ASSERT_TRUE(rig.Start());
    // The service and router both run on the rig's transport and client; the router also takes the
    // service, so the service must exist first.
    service = NewNetworkService(*rig.transport, *rig.client, ConbeeAdapterIdentity());
    // The "1" is the instance address and becomes "ad:1" in every published topic, as
    // kSentinelTopic and the golden table's prefix show.
    router = NewConbeeToJolkRouter(*rig.transport, "1", *rig.client, *service);
    ASSERT_TRUE(router->Start().ok());
    // Waiting for one stream client means the router's reader is attached before any test posts an
    // event; an event posted earlier would reach nobody.
    ASSERT_TRUE(rig.WaitForStreamClients(1));
    // The client's read of the stream's port, then the router's read of the
    // devices for its picture of the house.
    ASSERT_TRUE(tavrel::testing::WaitUntil(
        [&] {
          // Any recorded GET whose path is "sensors" counts, wherever it sits in the request list.
          for (const auto& r : rig.Requests()) {
            if (r.Method == "GET" && r.Path() == "sensors") return true;
          }
          return false;
        },
        tavrel::zigbee::testing::kBound));
    // Clearing here leaves only the gateway requests caused by the test's own events, which the
    // added, deleted and refused-id tests count exactly.
    rig.ClearRequests();
  }

  // Sends the event and then the sentinel; returns what the router published
  // for the event (everything before the sentinel's report), masked.
  std::vector<BusMessage> Drive(const json& event) {
    // Both the probe and the log capture are cleared, so the returned messages and any later log
    // checks cover this drive alone; logs from earlier drives in the same test are gone.
    rig.probe->Clear();
    logs.Clear();
    // Each post is checked to return 1; on failure the drive still goes on and reports what
    // arrived.
    EXPECT_EQ(rig.PostEvent(event.dump()), 1);
    // The sentinel is sensor 999 with a battery level and no state, so it publishes only its
    // battery report on kSentinelTopic. Events are handled in stream order, so once that report
    // appears, everything for the first event has already been published.
    EXPECT_EQ(
        rig.PostEvent(R"({"t":"event","e":"changed","r":"sensors","id":"999","sensor":{"config":{"battery":1}}})"), 1);
    // The wait uses EXPECT rather than ASSERT because gtest's fatal assertions only work in
    // functions returning void, and Drive returns a vector.
    const bool sentinel = rig.probe->WaitFor([](const std::vector<BusMessage>& m) {
      for (const auto& x : m) {
        if (x.Topic == kSentinelTopic) return true;
      }
      return false;
    });
    EXPECT_TRUE(sentinel) << "the sentinel event was not reported";
    // Messages are copied up to the first sentinel report and no further; ctime and uid are masked
    // so payloads can be compared byte for byte with EventJson.
    std::vector<BusMessage> out;
    for (const auto& m : rig.probe->Messages()) {
      if (m.Topic == kSentinelTopic) break;
      out.push_back({m.Topic, MaskVolatile(m.Payload)});
    }
    return out;
  }

  // The event's keys come out sorted when dumped, because nlohmann::json keeps object keys ordered
  // by default.
  static json Changed(const std::string& r, const std::string& id, const json& state) {
    return {{"t", "event"}, {"e", "changed"}, {"r", r}, {"id", id}, {"state", state}};
  }

  // Capturing at Debug level keeps the router's "can't parse" and "state " lines, which the
  // mapping table counts.
  log::LogCapture logs{log::Level::Debug};
  BridgeRig rig;
  std::unique_ptr<NetworkService> service;
  // Members are destroyed in reverse declaration order: router, then service, then rig, then the
  // log capture.
  std::unique_ptr<ConbeeToJolkRouter> router;  // destroyed first: it uses the rig's parts
};

// One mapping row: the resource type also picks the id in the loop below, 3 for lights and 7
// otherwise.
struct MappingCase {
  std::string name;
  std::string resourceType;
  json state;
  std::vector<BusMessage> expected;  // in order
  std::string debugLine;             // a failure text, empty for none
};

// Each row drives one "changed" event and checks three things: the exact published topics and
// payloads in order, the count of "can't parse" lines, and the count of "] state " lines.
TEST_F(RouterTest, StateMappingTable) {
  // Unit "C" selects the sensor_temp service; any other unit selects sensor_humid. In both cases
  // the value is a float and the unit goes into props.
  const auto temp = [](const std::string& v, const std::string& unit) {
    return EventJson("evt.sensor.report", unit == "C" ? "sensor_temp" : "sensor_humid", "float", v,
                     R"({"unit":")" + unit + R"("})");
  };
  // Service addresses are the resource letter, the id and "_0": sensor 7 gives s7_0 and light 3
  // gives l3_0.
  const std::string s7 = "s7_0";
  const std::string l3 = "l3_0";
  // Worked values from the rows: temperature 2150 gives 21.5 and -550 gives -5.5. Temperature
  // 2150.5 gives 21.505, so the reading is divided by 100 with no rounding. Humidity 4523 gives
  // 45.23. Button event 1002 becomes the string "1002". Bri 127.9 truncates to 127. The first
  // row's lastupdated publishes nothing, yet it still counts as one of the row's two sensor "state
  // " lines.
  const std::vector<MappingCase> cases = {
      {"temperature",
       "sensors",
       {{"temperature", 2150}, {"lastupdated", "2024-05-01T08:15:02"}},
       {{EventTopic("sensor_temp", s7), temp("21.5", "C")}},
       ""},
      {"negative temperature",
       "sensors",
       {{"temperature", -550}},
       {{EventTopic("sensor_temp", s7), temp("-5.5", "C")}},
       ""},
      {"fractional temperature",
       "sensors",
       {{"temperature", 2150.5}},
       {{EventTopic("sensor_temp", s7), temp("21.505", "C")}},
       ""},
      {"humidity", "sensors", {{"humidity", 4523}}, {{EventTopic("sensor_humid", s7), temp("45.23", "%")}}, ""},
      {"presence",
       "sensors",
       {{"presence", true}},
       {{EventTopic("sensor_presence", s7), EventJson("evt.presence.report", "sensor_presence", "bool", "true")}},
       ""},
      {"open",
       "sensors",
       {{"open", false}},
       {{EventTopic("sensor_contact", s7), EventJson("evt.open.report", "sensor_contact", "bool", "false")}},
       ""},
      {"buttonevent",
       "sensors",
       {{"buttonevent", 1002}},
       {{EventTopic("scene_ctrl", s7), EventJson("evt.scene.report", "scene_ctrl", "string", R"("1002")")}},
       ""},
      {"fractional buttonevent",
       "sensors",
       {{"buttonevent", 2.5}},
       {{EventTopic("scene_ctrl", s7), EventJson("evt.scene.report", "scene_ctrl", "string", R"("2.5")")}},
       ""},
      {"on",
       "lights",
       {{"on", true}},
       {{EventTopic("out_lvl_switch", l3), EventJson("evt.binary.report", "out_lvl_switch", "bool", "true")}},
       ""},
      {"bri",
       "lights",
       {{"bri", 254}},
       {{EventTopic("out_lvl_switch", l3), EventJson("evt.lvl.report", "out_lvl_switch", "int", "254")}},
       ""},
      {"bri truncated",
       "lights",
       {{"bri", 127.9}},
       {{EventTopic("out_lvl_switch", l3), EventJson("evt.lvl.report", "out_lvl_switch", "int", "127")}},
       ""},
      {"bri zero is a level, no on/off",
       "lights",
       {{"bri", 0}},
       {{EventTopic("out_lvl_switch", l3), EventJson("evt.lvl.report", "out_lvl_switch", "int", "0")}},
       ""},
      // Wrong JSON types: the row's failure text, nothing published.
      {"temperature as text", "sensors", {{"temperature", "2150"}}, {}, "can't parse the temp reading"},
      {"humidity as bool", "sensors", {{"humidity", true}}, {}, "can't parse the humidity reading"},
      {"presence as number", "sensors", {{"presence", 1}}, {}, "can't parse the presence value"},
      {"open as text", "sensors", {{"open", "true"}}, {}, "can't parse the open value"},
      {"buttonevent as text", "sensors", {{"buttonevent", "1002"}}, {}, "can't parse the buttonevent value"},
      {"buttonevent beyond float", "sensors", {{"buttonevent", 1e39}}, {}, "can't parse the buttonevent value"},
      {"on as number", "lights", {{"on", 1}}, {}, "can't parse the on value"},
      {"bri as text", "lights", {{"bri", "5"}}, {}, "can't parse the bri value"},
      {"bri beyond int64", "lights", {{"bri", 1e300}}, {}, "can't parse the bri value"},
      {"bri null", "lights", {{"bri", nullptr}}, {}, "can't parse the bri value"},
      // Keys without a row, colour members of a light without colour
      // control, and rows of the other resource type.
      {"unmapped sensor keys", "sensors", {{"flag", true}, {"status", 0}, {"on", true}, {"bri", 5}}, {}, ""},
      {"unmapped light keys",
       "lights",
       {{"ct", 366},
        {"xy", {0.4, 0.4}},
        {"hue", 1},
        {"sat", 2},
        {"alert", "none"},
        {"effect", "none"},
        {"colorloopspeed", 15},
        {"transitiontime", 4},
        {"temperature", 2150},
        {"presence", true}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    // The row name tags every failure inside this iteration.
    SCOPED_TRACE(c.name);
    // Lights get id 3 and every other row gets id 7, matching the l3_0 and s7_0 topics in the
    // expected lists.
    const auto got = Drive(Changed(c.resourceType, c.resourceType == "lights" ? "3" : "7", c.state));
    // The size check is an ASSERT so the index loop below never reads past the shorter list.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Topic, c.expected[i].Topic);
      EXPECT_EQ(got[i].Payload, c.expected[i].Payload);
    }
    // A row with failure text must log exactly one "can't parse" line. Rows without one, including
    // the unmapped-key rows, must log none.
    EXPECT_EQ(logs.Count("can't parse"), c.debugLine.empty() ? 0u : 1u);
    if (!c.debugLine.empty()) {
      EXPECT_TRUE(logs.Contains(c.debugLine)) << c.debugLine;
    }
    // Sensors log one "state " line per member; lights none.
    EXPECT_EQ(logs.Count("] state "), c.resourceType == "sensors" ? c.state.size() : 0u);
  }
}

// A bad type skips only its own member: humidity is still published, and each of the two bad
// members logs its own line.
TEST_F(RouterTest, WrongTypeSkipsOnlyThatMember) {
  const auto got = Drive(Changed("sensors", "7", {{"temperature", "warm"}, {"humidity", 4523}, {"presence", "yes"}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Topic, EventTopic("sensor_humid", "s7_0"));
  EXPECT_TRUE(logs.Contains("can't parse the temp reading"));
  EXPECT_TRUE(logs.Contains("can't parse the presence value"));
}

TEST_F(RouterTest, LightWithTwoMembersPublishesBoth) {
  auto got = Drive(Changed("lights", "3", {{"on", true}, {"bri", 254}}));
  ASSERT_EQ(got.size(), 2u);
  // Sorting the payloads makes the check independent of the order the two members are published
  // in; ordering is pinned by the golden table instead.
  std::vector<std::string> payloads{got[0].Payload, got[1].Payload};
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{EventJson("evt.binary.report", "out_lvl_switch", "bool", "true"),
                                                EventJson("evt.lvl.report", "out_lvl_switch", "int", "254")}));
  // Both reports go to the one out_lvl_switch topic of light 3.
  for (const auto& m : got) EXPECT_EQ(m.Topic, EventTopic("out_lvl_switch", "l3_0"));
}

// A battery level under "sensor.config" is published first. With an empty state it is the only
// message. lastupdated and unmapped keys add nothing, and a temperature adds a second message
// after it.
TEST_F(RouterTest, BatteryReportComesFirstAndAlone) {
  const std::string battery = EventJson("evt.lvl.report", "battery", "int", "87");
  // The empty object state isolates the battery path from the state mapping.
  json event = Changed("sensors", "7", json::object());
  event["sensor"] = {{"config", {{"battery", 87}}}};
  auto got = Drive(event);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Topic, EventTopic("battery", "s7_0"));
  EXPECT_EQ(got[0].Payload, battery);

  event["state"] = {{"lastupdated", "x"}, {"flag", true}};
  got = Drive(event);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload, battery);

  event["state"] = {{"temperature", 2150}};
  got = Drive(event);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload, battery);
  EXPECT_EQ(got[1].Topic, EventTopic("sensor_temp", "s7_0"));

  // A battery level is a sensor's, whatever the event's resource type.
  event = Changed("lights", "4", {{"on", false}});
  // A light event's battery level goes to s4_0 while its state goes to l4_0; the same id is used
  // with both prefixes.
  event["sensor"] = {{"config", {{"battery", 5}}}};
  got = Drive(event);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Topic, EventTopic("battery", "s4_0"));
  EXPECT_EQ(got[1].Topic, EventTopic("out_lvl_switch", "l4_0"));
}

// Real gateways send battery levels as a top-level "config" of a "changed"
// event; one without a battery level publishes nothing.
TEST_F(RouterTest, BatteryFromATopLevelConfig) {
  // Only the battery level is published from this config; reachable adds nothing.
  json event = {{"t", "event"},
                {"e", "changed"},
                {"r", "sensors"},
                {"id", "5"},
                {"config", {{"battery", 77}, {"reachable", true}}}};
  auto got = Drive(event);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Topic, EventTopic("battery", "s5_0"));
  EXPECT_EQ(got[0].Payload, EventJson("evt.lvl.report", "battery", "int", "77"));

  // A config without a battery level publishes nothing. A temperature inside config is not treated
  // as a state reading.
  event["config"] = {{"reachable", false}, {"temperature", 3}};
  EXPECT_TRUE(Drive(event).empty());
}

// Starting again while the loop task runs starts no second reader: the
// events of one light keep their order.
TEST_F(RouterTest, StartingAgainKeepsOneReader) {
  // With SetUp's call, Start has now run three times; each call must still report ok.
  ASSERT_TRUE(router->Start().ok());
  ASSERT_TRUE(router->Start().ok());
  rig.probe->Clear();
  // Sixty bri events for one light give a long run in which two competing readers could reorder
  // messages.
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(rig.PostEvent(Changed("lights", "1", {{"bri", i}}).dump()), 1);
  }
  // The wait ends once at least kEvents messages have arrived. Bri i publishes one level report
  // with val i, including bri 0, as the mapping table shows.
  ASSERT_TRUE(rig.probe->WaitForCount(kEvents));
  const auto messages = rig.probe->Messages();
  for (int i = 0; i < kEvents; ++i) {
    // Message i must carry value i; any swap between events shows up as a mismatch here.
    EXPECT_EQ(json::parse(messages[i].Payload)["val"], i) << "event " << i;
  }
}

TEST_F(RouterTest, GroupsAndUnknownResourceTypesPublishNothing) {
  // Groups publish nothing and log neither an unknown-type line nor any "state " line.
  EXPECT_TRUE(Drive(Changed("groups", "1", {{"any_on", true}, {"all_on", false}})).empty());
  EXPECT_FALSE(logs.Contains("Unknown Resouce type"));
  EXPECT_FALSE(logs.Contains("] state "));

  // An unknown resource type logs its line once per state member: three members give three lines.
  EXPECT_TRUE(Drive(Changed("scenes", "1", {{"a", 1}, {"b", 2}, {"c", 3}})).empty());
  EXPECT_EQ(logs.Count("Unknown Resouce type :scenes"), 3u);
}

TEST_F(RouterTest, OtherEventTypesAreOnlyLogged) {
  // An event that is not changed, added or deleted publishes nothing and sends no gateway request;
  // it is only logged with its message type.
  EXPECT_TRUE(Drive({{"t", "event"}, {"e", "scene-called"}, {"r", "scenes"}, {"gid", "1"}, {"scid", "2"}}).empty());
  EXPECT_TRUE(logs.Contains("MsgType :event"));
  EXPECT_TRUE(rig.Requests().empty());
}

TEST_F(RouterTest, AddedEventSendsInclusionReport) {
  // For an added light the router publishes an inclusion report on the adapter topic. The address
  // is "l" plus the id. product_hash is the manufacturer id and the product id joined by an
  // underscore, as the golden payload shows.
  auto got = Drive({{"t", "event"}, {"e", "added"}, {"r", "lights"}, {"id", "2"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Topic, kAdapterTopic);
  const json report = json::parse(got[0].Payload);
  EXPECT_EQ(report["type"], "evt.thing.inclusion_report");
  EXPECT_EQ(report["val"]["address"], "l2");
  EXPECT_EQ(report["val"]["product_hash"], "Philips_LCT015");
  EXPECT_TRUE(logs.Contains("<conb-to-jolk> New thing added"));

  // A device the gateway announces itself.
  rig.ClearRequests();
  rig.probe->Clear();
  // Adding a device to the simulator makes the simulator send its own "added" event, so no event
  // is posted by hand here.
  auto [status, body] = rig.sim.Request(
      "POST", "/sim/devices",
      R"({"sensors":{"30":{"type":"ZHAOpenClose","manufacturername":"LUMI","modelid":"m","name":"Back door"}}})");
  ASSERT_EQ(status, 200) << body;
  // Only the first message is read; the probe was cleared just before, so it belongs to the new
  // sensor.
  ASSERT_TRUE(rig.probe->WaitForCount(1));
  const json added = json::parse(rig.probe->Messages()[0].Payload);
  EXPECT_EQ(added["val"]["address"], "s30");
  // The report lists two services, with sensor_contact second.
  ASSERT_EQ(added["val"]["services"].size(), 2u);
  EXPECT_EQ(added["val"]["services"][1]["name"], "sensor_contact");
  // The whole inclusion causes exactly one gateway request.
  EXPECT_EQ(rig.Requests().size(), 1u);

  // Other resource types pass unchanged and need no gateway request.
  rig.ClearRequests();
  // For a group the address is the bare id "4" and the services list is empty, with no gateway
  // request.
  got = Drive({{"t", "event"}, {"e", "added"}, {"r", "groups"}, {"id", "4"}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0].Payload)["val"]["address"], "4");
  EXPECT_EQ(json::parse(got[0].Payload)["val"]["services"], json::array());
  EXPECT_TRUE(rig.Requests().empty());
}

TEST_F(RouterTest, DeletedEventDeletesAndReportsExclusion) {
  struct Case {
    std::string r, id, path, address;
  };
  // Each case gives the resource type and id sent, the gateway path expected in the DELETE, and
  // the address expected in the exclusion report.
  for (const auto& c : {Case{"sensors", "7", "sensors/7", "s7"}, Case{"lights", "1", "lights/1", "l1"}}) {
    SCOPED_TRACE(c.address);
    // The fault answers the DELETE in place of the simulator's state, which
    // would otherwise send a "deleted" event of its own.
    rig.AddFault(R"({"match":")" + c.path + R"(","status":200,"body":"[{\"success\":\"deleted\"}]"})");
    rig.ClearRequests();
    const auto got = Drive({{"t", "event"}, {"e", "deleted"}, {"r", c.r}, {"id", c.id}});
    const auto requests = rig.Requests();
    // Exactly one request: the router's DELETE of that resource, and nothing else.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "DELETE");
    EXPECT_EQ(requests[0].Path(), c.path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Topic, kAdapterTopic);
    // The exclusion report carries only the address, on the adapter topic.
    EXPECT_EQ(got[0].Payload,
              R"({"type":"evt.thing.exclusion_report","serv":"conbee","val_t":"object","val":{"address":")" +
                  c.address + R"("},"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})");
  }
  // Nothing else has a device address: nothing is removed on its account.
  rig.ClearRequests();
  // Log checks after a drive see only that drive's lines, because Drive clears the capture, so
  // this check covers only the group's delete.
  EXPECT_TRUE(Drive({{"t", "event"}, {"e", "deleted"}, {"r", "groups"}, {"id", "1"}}).empty());
  EXPECT_TRUE(rig.Requests().empty());
  EXPECT_TRUE(logs.Contains("Deleted resource ignored"));
}

TEST_F(RouterTest, IdsThatAreNoGatewayIdsAreRefused) {
  // Every id is tried in five events: a sensor state, a light state, a battery level on a group
  // event, a delete and an add. None of them may publish anything or cause a gateway request.
  for (const std::string bad : {"7/#", "+", "1/../config", "5?x", "", "0xFFF0"}) {
    SCOPED_TRACE(bad);
    rig.ClearRequests();
    // The battery case uses a group event because a battery level is published whatever the
    // resource type, so only the id can stop it.
    json battery = Changed("groups", bad, json::object());
    battery["sensor"] = {{"config", {{"battery", 50}}}};
    for (const json& event : {Changed("sensors", bad, {{"presence", true}}), Changed("lights", bad, {{"on", true}}),
                              battery, json{{"t", "event"}, {"e", "deleted"}, {"r", "sensors"}, {"id", bad}},
                              json{{"t", "event"}, {"e", "added"}, {"r", "lights"}, {"id", bad}}}) {
      // The dumped event names which of the five kinds failed.
      EXPECT_TRUE(Drive(event).empty()) << event.dump();
    }
    EXPECT_TRUE(rig.Requests().empty());
  }
  // Drive clears the log capture each time, so this checks only the last drive: the added light
  // with id "0xFFF0".
  EXPECT_TRUE(logs.Contains("Incorrect address "));
}

TEST(RouterStart, WithoutGatewayStartsNothing) {
  // A plain test without the fixture, since its rig must lose its gateway before Start runs.
  log::LogCapture logs(log::Level::Debug);
  BridgeRig rig;
  ASSERT_TRUE(rig.Start());
  NetworkService service(*rig.transport, *rig.client, ConbeeAdapterIdentity());
  // The router is built directly rather than through the factory used by the fixture.
  ConbeeToJolkRouter router(*rig.transport, "1", *rig.client, service);
  // The simulator is stopped after construction, so only Start meets the missing gateway.
  rig.sim.Stop();
  // Start must fail, log the stream error, and never reach its "Waiting for new event" line.
  const Status err = router.Start();
  EXPECT_TRUE(err.failed());
  EXPECT_TRUE(logs.Contains("Cant get conbee event stream . Err :"));
  EXPECT_FALSE(logs.Contains("<conb-to-jolk> Waiting for new event"));
}

TEST(RouterStart, InstanceAddressNamesTheTopic) {
  BridgeRig rig;
  ASSERT_TRUE(rig.Start());
  NetworkService service(*rig.transport, *rig.client, ConbeeAdapterIdentity());
  // Instance "7" names the "ad:7" topic segment, while the service address stays s5_0 from the
  // sensor id.
  ConbeeToJolkRouter router(*rig.transport, "7", *rig.client, service);
  ASSERT_TRUE(router.Start().ok());
  ASSERT_TRUE(rig.WaitForStreamClients(1));
  // The post's return value is not checked here; the wait for one message covers delivery.
  rig.PostEvent(R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":2150}})");
  ASSERT_TRUE(rig.probe->WaitForCount(1));
  EXPECT_EQ(rig.probe->Messages()[0].Topic, "pt:j1/mt:evt/rt:dev/rn:conbee/ad:7/sv:sensor_temp/ad:s5_0");
}

// Every byte the router publishes for a fixed table of gateway frames, as the
// gateway writes them: topic and payload, "ctime" and "uid" masked and checked
// for their form apart. Guards the event path's bytes against changes made for
// its speed.
TEST_F(RouterTest, PublishedBytesOfGatewayFrames) {
  // Frames are raw text as a gateway writes them rather than dumped json, so their key order and
  // extra fields such as uniqueid reach the router unchanged.
  struct Case {
    std::string frame;
    std::vector<tavrel::testing::BusMessage> expected;
  };
  const std::string dev = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:";
  // The row holding bri and on expects the level report before the binary report, and this table
  // fixes that order. Sensor values are published as JSON numbers, as with 21.5, while the button
  // event is a string.
  const std::vector<Case> cases = {
      {R"golden({"e":"changed","id":"7","r":"sensors","state":{"lastupdated":"2024-05-01T08:15:02.114","temperature":2150},"t":"event","uniqueid":"00:15:8d:00:01:02:03:04-01-0402"})golden",
       {{dev + "sensor_temp/ad:s7_0",
         R"golden({"type":"evt.sensor.report","serv":"sensor_temp","val_t":"float","val":21.5,"tags":null,"props":{"unit":"C"},"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"changed","id":"7","r":"sensors","state":{"humidity":4523,"lastupdated":"2024-05-01T08:15:02"},"t":"event","uniqueid":"00:15:8d:00:01:02:03:04-01-0405"})golden",
       {{dev + "sensor_humid/ad:s7_0",
         R"golden({"type":"evt.sensor.report","serv":"sensor_humid","val_t":"float","val":45.23,"tags":null,"props":{"unit":"%"},"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"changed","id":"7","r":"sensors","state":{"presence":true},"t":"event"})golden",
       {{dev + "sensor_presence/ad:s7_0",
         R"golden({"type":"evt.presence.report","serv":"sensor_presence","val_t":"bool","val":true,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"changed","id":"7","r":"sensors","state":{"open":false},"t":"event"})golden",
       {{dev + "sensor_contact/ad:s7_0",
         R"golden({"type":"evt.open.report","serv":"sensor_contact","val_t":"bool","val":false,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"changed","id":"7","r":"sensors","state":{"buttonevent":1002,"lastupdated":"2024-05-01T08:15:02"},"t":"event"})golden",
       {{dev + "scene_ctrl/ad:s7_0",
         R"golden({"type":"evt.scene.report","serv":"scene_ctrl","val_t":"string","val":"1002","tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"changed","id":"3","r":"lights","state":{"on":true},"t":"event"})golden",
       {{dev + "out_lvl_switch/ad:l3_0",
         R"golden({"type":"evt.binary.report","serv":"out_lvl_switch","val_t":"bool","val":true,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"changed","id":"3","r":"lights","state":{"bri":254,"on":false},"t":"event"})golden",
       {{dev + "out_lvl_switch/ad:l3_0",
         R"golden({"type":"evt.lvl.report","serv":"out_lvl_switch","val_t":"int","val":254,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"},
        {dev + "out_lvl_switch/ad:l3_0",
         R"golden({"type":"evt.binary.report","serv":"out_lvl_switch","val_t":"bool","val":false,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"config":{"battery":87,"on":true,"reachable":true},"e":"changed","id":"7","r":"sensors","t":"event"})golden",
       {{dev + "battery/ad:s7_0",
         R"golden({"type":"evt.lvl.report","serv":"battery","val_t":"int","val":87,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"changed","id":"7","r":"sensors","sensor":{"config":{"battery":55}},"state":{"temperature":-550},"t":"event"})golden",
       {{dev + "battery/ad:s7_0",
         R"golden({"type":"evt.lvl.report","serv":"battery","val_t":"int","val":55,"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"},
        {dev + "sensor_temp/ad:s7_0",
         R"golden({"type":"evt.sensor.report","serv":"sensor_temp","val_t":"float","val":-5.5,"tags":null,"props":{"unit":"C"},"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"added","id":"2","r":"lights","t":"event"})golden",
       {{std::string(kAdapterTopic),
         R"golden({"type":"evt.thing.inclusion_report","serv":"conbee","val_t":"object","val":{"integr_id":"","address":"l2","type":"","product_hash":"Philips_LCT015","alias":"LCT015","comm_tech":"conbee","product_id":"LCT015","product_name":"LCT015","manufacturer_id":"Philips","device_id":"00:17:88:01:03:4d:5e:6f-0b","hw_ver":"1","sw_ver":"1.50.2_r30933","power_source":"ac","wakeup_interval":"-1","security":"","tags":null,"groups":["ch_0"],"prop_set":null,"tech_specific_props":null,"services":[{"name":"out_lvl_switch","alias":"Light control","address":"/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l2_0","enabled":true,"groups":["ch_0"],"props":{"max_lvl":255,"min_lvl":0},"tags":null,"prop_set_ref":"","interfaces":[{"intf_t":"in","msg_t":"cmd.binary.set","val_t":"bool","ver":"1"},{"intf_t":"in","msg_t":"cmd.lvl.set","val_t":"int","ver":"1"},{"intf_t":"in","msg_t":"cmd.lvl.start","val_t":"string","ver":"1"},{"intf_t":"in","msg_t":"cmd.lvl.stop","val_t":"null","ver":"1"},{"intf_t":"out","msg_t":"evt.lvl.report","val_t":"int","ver":"1"},{"intf_t":"out","msg_t":"evt.binary.report","val_t":"bool","ver":"1"}]},{"name":"color_ctrl","alias":"Colour","address":"/rt:dev/rn:conbee/ad:1/sv:color_ctrl/ad:l2_0","enabled":true,"groups":["ch_0"],"props":{"sup_components":["red","green","blue","temp"]},"tags":null,"prop_set_ref":"","interfaces":[{"intf_t":"in","msg_t":"cmd.color.set","val_t":"int_map","ver":"1"},{"intf_t":"in","msg_t":"cmd.color.get_report","val_t":"null","ver":"1"},{"intf_t":"out","msg_t":"evt.color.report","val_t":"int_map","ver":"1"}]}]},"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"added","id":"5","r":"sensors","t":"event"})golden", {{std::string(kAdapterTopic), R"golden({"type":"evt.thing.inclusion_report","serv":"conbee","val_t":"object","val":{"integr_id":"","address":"s5","type":"","product_hash":"LUMI_lumi.weather","alias":"lumi.weather","comm_tech":"conbee","product_id":"lumi.weather","product_name":"lumi.weather","manufacturer_id":"LUMI","device_id":"00:15:8d:00:03:21:44:5f-01-0402","hw_ver":"1","sw_ver":"20191205","power_source":"battery","wakeup_interval":"-1","security":"","tags":null,"groups":["ch_0"],"prop_set":null,"tech_specific_props":null,"services":[{"name":"battery","alias":"battery","address":"/rt:dev/rn:conbee/ad:1/sv:battery/ad:s5_0","enabled":true,"groups":["ch_0"],"props":{},"tags":null,"prop_set_ref":"","interfaces":[{"intf_t":"in","msg_t":"cmd.lvl.get_report","val_t":"null","ver":"1"},{"intf_t":"out","msg_t":"evt.lvl.report","val_t":"int","ver":"1"},{"intf_t":"out","msg_t":"evt.alarm.report","val_t":"str_map","ver":"1"}]},{"name":"sensor_temp","alias":"Temperature sensor","address":"/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s5_0","enabled":true,"groups":["ch_0"],"props":{"sup_units":["C"]},"tags":null,"prop_set_ref":"","interfaces":[{"intf_t":"in","msg_t":"cmd.sensor.get_report","val_t":"string","ver":"1"},{"intf_t":"out","msg_t":"evt.sensor.report","val_t":"float","ver":"1"}]}]},"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"deleted","id":"7","r":"sensors","t":"event"})golden",
       {{std::string(kAdapterTopic),
         R"golden({"type":"evt.thing.exclusion_report","serv":"conbee","val_t":"object","val":{"address":"s7"},"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
      {R"golden({"e":"deleted","id":"1","r":"lights","t":"event"})golden",
       {{std::string(kAdapterTopic),
         R"golden({"type":"evt.thing.exclusion_report","serv":"conbee","val_t":"object","val":{"address":"l1"},"tags":null,"props":null,"ver":"1","corid":"","ctime":"*","uid":"*"})golden"}}},
  };
  // uid must be a lowercase UUID with version digit 4 and variant 8 to b, and must be the
  // payload's last field, closing with "}" at the end of the text.
  const std::regex uid(R"re("uid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}$)re");
  // ctime must be an ISO date-time with up to three fraction digits and either Z or a numeric
  // offset.
  const std::regex ctime(R"re("ctime":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?(Z|[+-]\d\d:\d\d)")re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // Deleted frames get a fault answering the DELETE, as in the delete test. The id is the single
    // character after "id":" (six characters long), which holds for both deleted rows, "7" and
    // "1".
    if (c.frame.find(R"("e":"deleted")") != std::string::npos) {
      const std::string id = c.frame.substr(c.frame.find(R"("id":")") + 6, 1);
      // The path's resource is lights if "lights" appears anywhere in the frame, otherwise
      // sensors.
      const std::string path = (c.frame.find("lights") != std::string::npos ? "lights/" : "sensors/") + id;
      rig.AddFault(R"({"match":")" + path + R"(","status":200,"body":"[{\"success\":\"deleted\"}]"})");
    }
    rig.probe->Clear();
    ASSERT_EQ(rig.PostEvent(c.frame), 1);
    // This repeats Drive's sentinel, but with ASSERT, which this void test body allows.
    ASSERT_EQ(
        rig.PostEvent(R"({"t":"event","e":"changed","r":"sensors","id":"999","sensor":{"config":{"battery":1}}})"), 1);
    ASSERT_TRUE(rig.probe->WaitFor([](const std::vector<tavrel::testing::BusMessage>& m) {
      for (const auto& x : m) {
        if (x.Topic == kSentinelTopic) return true;
      }
      return false;
    }));
    std::vector<tavrel::testing::BusMessage> got;
    for (const auto& m : rig.probe->Messages()) {
      if (m.Topic == kSentinelTopic) break;
      // Both forms are checked on the raw payload before masking replaces those values with "*".
      EXPECT_TRUE(std::regex_search(m.Payload, uid)) << m.Payload;
      EXPECT_TRUE(std::regex_search(m.Payload, ctime)) << m.Payload;
      got.push_back({m.Topic, MaskVolatile(m.Payload)});
    }
    // The size check is an ASSERT so the index loop never reads past the shorter list.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Topic, c.expected[i].Topic);
      EXPECT_EQ(got[i].Payload, c.expected[i].Payload);
    }
  }
}

}  // namespace
}  // namespace tavrel::zigbee
