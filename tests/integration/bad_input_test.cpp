// Bad input against the live process, one table per way in: payloads and
// topics on the bus, device addresses that try to leave the gateway's path,
// wrong value kinds for every command, gateway events with wrong members.
// For each row the adapter must stay up, log what it refused where the row
// names a line, and send the gateway no request beyond the ones the row
// allows (none that the input could steer). A marker sent after each row,
// through the same task, shows the row was handled to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "reliability_rig.h"

namespace {

using namespace tavrel::testing;
using namespace tavrel::testing::rig;

// Most bus rows aim at light 1, while markers go to light 2, so a row's requests and a marker's
// are told apart by their path.
const std::string kL1 = DeviceTopic("cmd", "out_lvl_switch", "l1_0");
const std::string kSwitch1 = DeviceTopic("cmd", "out_bin_switch", "l1_0");
// The device-topic prefix, for building by hand addresses that DeviceTopic would not produce.
const std::string kDevPrefix = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/";

// One bus input: where it goes, what it carries and what it may cause.
struct BusRow {
  std::string name;
  std::string topic;
  std::string payload;
  // Requests the row may cause, as "METHOD path" with the path after the
  // key ("PUT lights/1/state"); anything else fails the row.
  std::vector<std::string> allowed;
  std::string expectLog;  // a line the row must add; empty: none checked
};

// The value text is pasted in as raw JSON, so a row can put any JSON there, or broken text.
std::string lvl(const std::string& valType, const std::string& val) {
  return Command("cmd.lvl.set", "out_lvl_switch", valType, val);
}
// A command to the adapter service itself, with the rig's reply topic.
std::string adapter(const std::string& type, const std::string& valType, const std::string& val) {
  return Command(type, "conbee", valType, val, kReplyTopic);
}

// depth 3 gives "[[[]]]"; used at 100000 and 200000, far deeper than any real message.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// allowed lists what a row may cause, not what it must: a row allowing put1 passes whether or not
// light 1 is set. Rows that keep a readable type, service and integer value beside their bad part
// are the ones allowed put1.
std::vector<BusRow> busRows() {
  const std::string mib(1024 * 1024, 'A');
  const std::string put1 = "PUT lights/1/state";
  std::vector<BusRow> rows = {
      // Payloads that are not a message.
      {"not JSON", kL1, "this is not json", {}, ""},
      {"empty payload", kL1, "", {}, ""},
      {"truncated", kL1, R"({"type":"cmd.lvl.set","serv":"out_lvl_sw)", {}, ""},
      {"truncated after value",
       kL1,
       R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":7)",
       {put1},
       ""},
      {"1 MiB of text", kL1, mib, {}, ""},
      {"1 MiB member",
       kL1,
       R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":9,"props":{"x":")" + mib + "\"}}",
       {put1},
       ""},
      {"1 MiB string value", kL1, lvl("string", "\"" + mib + "\""), {put1}, ""},
      {"deeply nested value",
       kL1,
       R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":)" + nested(100000) + "}",
       {put1},
       ""},
      {"deeply nested document", kL1, nested(200000), {}, ""},
      {"invalid UTF-8 in a member",
       kL1,
       "{\"type\":\"cmd.lvl.set\",\"serv\":\"out_lvl_switch\",\"val_t\":\"int\",\"val\":11,\"src\":\"\xff\xfe\xc3\"}",
       {put1},
       ""},
      {"invalid UTF-8 in the service",
       kL1,
       "{\"type\":\"cmd.lvl.set\",\"serv\":\"out_lvl\xff_switch\",\"val_t\":\"int\",\"val\":12}",
       {},
       ""},
      {"NUL bytes", kL1, std::string("{\"type\":\"cmd.lvl.set\"\0\0,\"serv\":\"out_lvl_switch\"}", 40), {}, ""},
      {"JSON array", kL1, "[1,2,3]", {}, ""},
      {"JSON string", kL1, "\"cmd.lvl.set\"", {}, ""},
      // Wrong value kinds: device commands take the zero value, on the
      // topic's own light only.
      {"level as text", kL1, lvl("int", "\"50\""), {put1}, ""},
      {"level as bool", kL1, lvl("int", "true"), {put1}, ""},
      {"level as fraction", kL1, lvl("int", "50.5"), {put1}, ""},
      {"level as null", kL1, lvl("int", "null"), {put1}, ""},
      {"level as object", kL1, lvl("object", R"({"path":"../config"})"), {put1}, ""},
      {"level beyond 64 bits", kL1, lvl("int", "99999999999999999999999"), {put1}, ""},
      {"on/off as text", kL1, Command("cmd.binary.set", "out_lvl_switch", "bool", "\"yes\""), {put1}, ""},
      {"switch as number", kSwitch1, Command("cmd.binary.set", "out_bin_switch", "bool", "1"), {put1}, ""},
      {"switch as list", kSwitch1, Command("cmd.binary.set", "out_bin_switch", "bool_array", "[true]"), {put1}, ""},
      // Adapter commands with values of the wrong kind.
      {"login as text",
       kAdapterCmd,
       adapter("cmd.auth.login", "string", "\"delight\""),
       {},
       "Incorrect login message "},
      {"login as list", kAdapterCmd, adapter("cmd.auth.login", "str_array", "[\"a\"]"), {}, "Incorrect login message "},
      // A map's non-text members read as their JSON text: a login attempt
      // with user "1", at the login path only, refused by the gateway.
      {"login with numbers",
       kAdapterCmd,
       adapter("cmd.auth.login", "str_map", R"({"username":1,"password":2})"),
       {"POST /api"},
       "Login error :"},
      {"configuration as text",
       kAdapterCmd,
       adapter("cmd.config.extended_set", "string", "\"x\""),
       {},
       "Can't parse configuration object"},
      {"configuration with numbers",
       kAdapterCmd,
       adapter("cmd.config.extended_set", "object", R"({"conbee_url":5,"password":6})"),
       {},
       "Can't parse configuration object"},
      {"configuration as list",
       kAdapterCmd,
       adapter("cmd.config.extended_set", "object", "[1,2]"),
       {},
       "Can't parse configuration object"},
      {"configuration with a path in the address",
       kAdapterCmd,
       adapter("cmd.config.extended_set", "object", R"({"conbee_url":"127.0.0.1:1/../x","password":"p"})"),
       {},
       "incorrect conbee_url.Operation skipped"},
      {"configuration with credentials in the address",
       kAdapterCmd,
       adapter("cmd.config.extended_set", "object", R"({"conbee_url":"u:p@127.0.0.1","password":"p"})"),
       {},
       "incorrect conbee_url.Operation skipped"},
      {"manifest as number", kAdapterCmd, adapter("cmd.app.get_manifest", "int", "5"), {}, "Incorrect request format "},
      {"level name as number", kAdapterCmd, adapter("cmd.log.set_level", "int", "5"), {}, ""},
      {"unknown level name", kAdapterCmd, adapter("cmd.log.set_level", "string", "\"loud\""), {}, ""},
      {"inclusion as text", kAdapterCmd, adapter("cmd.thing.inclusion", "string", "\"open\""), {"PUT config"}, ""},
      {"delete as text", kAdapterCmd, adapter("cmd.thing.delete", "string", "\"l1\""), {}, "Wrong msg format"},
      {"inclusion report as number", kAdapterCmd, adapter("cmd.thing.get_inclusion_report", "int", "5"), {}, ""},
      // Device addresses that try to leave the gateway's path.
      {"delete l5/../config",
       kAdapterCmd,
       adapter("cmd.thing.delete", "str_map", R"({"address":"l5/../config"})"),
       {},
       "Incorrect address"},
      {"delete l5?x",
       kAdapterCmd,
       adapter("cmd.thing.delete", "str_map", R"({"address":"l5?x"})"),
       {},
       "Incorrect address"},
      {"delete s1%2F",
       kAdapterCmd,
       adapter("cmd.thing.delete", "str_map", R"({"address":"s1%2F"})"),
       {},
       "Incorrect address"},
      {"delete s1/state",
       kAdapterCmd,
       adapter("cmd.thing.delete", "str_map", R"({"address":"s1/state"})"),
       {},
       "Incorrect address"},
      {"delete empty id",
       kAdapterCmd,
       adapter("cmd.thing.delete", "str_map", R"({"address":"l"})"),
       {},
       "Incorrect address"},
      {"report l5/../config",
       kAdapterCmd,
       adapter("cmd.thing.get_inclusion_report", "string", "\"l5/../config\""),
       {},
       ""},
      {"report s1%2F", kAdapterCmd, adapter("cmd.thing.get_inclusion_report", "string", "\"s1%2F\""), {}, ""},
      {"report l5?x", kAdapterCmd, adapter("cmd.thing.get_inclusion_report", "string", "\"l5?x\""), {}, ""},
      {"light l5?x", kDevPrefix + "sv:out_lvl_switch/ad:l5?x_0", lvl("int", "3"), {}, "Incorrect address "},
      {"light s1%2F", kDevPrefix + "sv:out_lvl_switch/ad:s1%2F_0", lvl("int", "3"), {}, "Incorrect address "},
      {"light l1%2F..%2Fconfig",
       kDevPrefix + "sv:out_lvl_switch/ad:l1%2F..%2Fconfig_0",
       lvl("int", "3"),
       {},
       "Incorrect address "},
      {"light with a space", kDevPrefix + "sv:out_lvl_switch/ad:l1 _0", lvl("int", "3"), {}, "Incorrect address "},
      {"light with a sign", kDevPrefix + "sv:out_lvl_switch/ad:l-1_0", lvl("int", "3"), {}, "Incorrect address "},
      {"light without id", kDevPrefix + "sv:out_lvl_switch/ad:l_0", lvl("int", "3"), {}, "Incorrect address "},
      {"light id beyond 64 bits",
       kDevPrefix + "sv:out_lvl_switch/ad:l99999999999999999999999_0",
       lvl("int", "3"),
       {},
       "Incorrect address "},
      {"sensor address for a light",
       kDevPrefix + "sv:out_lvl_switch/ad:s5_0",
       lvl("int", "3"),
       {},
       "Incorrect address "},
      // Topics that are not addresses: dropped by the transport.
      {"path in the topic",
       kDevPrefix + "sv:out_lvl_switch/ad:l5/../config",
       lvl("int", "3"),
       {},
       "<MqttAd> Error processing address :"},
      {"empty component",
       kDevPrefix + "sv:out_lvl_switch//ad:l1_0",
       lvl("int", "3"),
       {},
       "<MqttAd> Error processing address :"},
      {"trailing slash", kL1 + "/", lvl("int", "3"), {}, "<MqttAd> Error processing address :"},
      {"colon-less component",
       kDevPrefix + "out_lvl_switch/l1_0",
       lvl("int", "3"),
       {},
       "<MqttAd> Error processing address :"},
      {"two colons",
       kDevPrefix + "sv:out_lvl_switch/ad:l1:0",
       lvl("int", "3"),
       {},
       "<MqttAd> Error processing address :"},
      {"colon-less on the adapter topic",
       "pt:j1/conbee/rt:ad/rn:conbee/ad:1",
       adapter("cmd.network.get_all_nodes", "null", "null"),
       {},
       "<MqttAd> Error processing address :"},
  };
  return rows;
}

// "/api/KEY/lights/1/state" -> "PUT lights/1/state"
std::string describe(const GatewayRequest& r) {
  // "/api/KEY/lights/1/state" loses "/api/" and the key segment. A target of just "/api" does not
  // start with "/api/" and stays whole, which gives "POST /api", the form the login row allows.
  // Other targets are kept unchanged.
  std::string path = r.Target;
  if (path.starts_with("/api/")) {
    const auto slash = path.find('/', 5);
    path = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  }
  return r.Method + " " + path;
}

// A fresh rig per test. marker_ keeps counting across rows, so each marker's brightness is unique
// within a test.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.Start()); }

  // The marker: a level command to light 2, through the command router.
  void commandMarker() {
    // The brightness is the marker's count: 1, 2, 3 and so on. Seeing a PUT to light 2 with
    // exactly this bri shows that the row's input, published earlier and carried by the same task,
    // was handled to its end. On a timeout the log's tail is printed.
    ++marker_;
    ASSERT_TRUE(rig_.Publish(DeviceTopic("cmd", "out_lvl_switch", "l2_0"), lvl("int", std::to_string(marker_))).ok());
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& r : rig_.RequestsTo("PUT", "/lights/2/state")) {
            if (json::parse(r.Body, nullptr, false).value("bri", -1) == marker_) return true;
          }
          return false;
        },
        kBound))
        << "marker " << marker_ << " not carried out:\n"
        << rig_.Tail();
  }

  // Requests since the last clear, the markers left out.
  std::vector<std::string> requestsBesideMarkers() {
    // Every PUT to light 2's state is taken for a marker, whichever row sent it.
    std::vector<std::string> out;
    for (const auto& r : rig_.Requests()) {
      const std::string d = describe(r);
      if (d != "PUT lights/2/state") out.push_back(d);
    }
    return out;
  }

  Rig rig_;
  int marker_ = 0;
};

// For each row: clear the requests, note the log count, publish, wait for the marker, then check
// every request against the row's allowed list and check that the expected line appeared. The
// number of rows tried is recorded as a test property and printed.
TEST_F(BadInput, BusPayloadsAndTopics) {
  std::size_t tried = 0;
  for (const BusRow& row : busRows()) {
    SCOPED_TRACE(row.name);
    rig_.ClearRequests();
    // Counted before publishing, because the log keeps growing across rows, so only lines this row
    // adds are compared.
    const std::size_t logged = row.expectLog.empty() ? 0 : rig_.tavrel->CountInLog(row.expectLog);
    ASSERT_TRUE(rig_.Publish(row.topic, row.payload).ok());
    commandMarker();
    // A failed ASSERT inside commandMarker only returns from the helper; this stops the test.
    if (HasFatalFailure()) return;
    for (const std::string& r : requestsBesideMarkers()) {
      EXPECT_NE(std::find(row.allowed.begin(), row.allowed.end(), r), row.allowed.end()) << "request " << r;
    }
    if (!row.expectLog.empty()) {
      EXPECT_GT(rig_.tavrel->CountInLog(row.expectLog), logged) << "no line \"" << row.expectLog << "\"";
    }
    ASSERT_TRUE(rig_.tavrel->Running());
    ++tried;
  }
  RecordProperty("bad_bus_inputs", static_cast<int>(tried));
  std::printf("bad bus inputs tried: %zu\n", tried);
}

// Gateway events that decode but make no sense: each is logged or ignored,
// and only requests for devices the gateway has, by their decimal ids, may
// follow. A temperature event after each row shows the router went on.
TEST_F(BadInput, GatewayEventsWithWrongMembers) {
  struct EventRow {
    std::string name;
    std::string frame;
  };
  // Each frame decodes as JSON but carries a wrong type, an unknown name or an id shaped like a
  // path.
  const std::vector<EventRow> rows = {
      {"temperature as text", R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":"hot"}})"},
      {"temperature as null", R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":null}})"},
      {"temperature as object",
       R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":{"v":1}}})"},
      {"presence as number", R"({"t":"event","e":"changed","r":"sensors","id":"7","state":{"presence":1}})"},
      {"light on as text", R"({"t":"event","e":"changed","r":"lights","id":"1","state":{"on":"yes","bri":"full"}})"},
      {"unknown resource", R"({"t":"event","e":"changed","r":"doors","id":"1","state":{"open":true}})"},
      {"unknown device", R"({"t":"event","e":"changed","r":"sensors","id":"999","state":{"temperature":1}})"},
      {"unknown event type", R"({"t":"event","e":"exploded","r":"sensors","id":"5"})"},
      {"not an event", R"({"t":"other","e":"changed","r":"sensors","id":"5","state":{"temperature":3}})"},
      {"added with a path id", R"({"t":"event","e":"added","r":"sensors","id":"../config"})"},
      {"added with a sub-path id", R"({"t":"event","e":"added","r":"lights","id":"1/state"})"},
      {"added with a query id", R"({"t":"event","e":"added","r":"sensors","id":"5?x=1"})"},
      {"added with an escaped id", R"({"t":"event","e":"added","r":"sensors","id":"5%2F..%2Fconfig"})"},
      {"deleted with a path id", R"({"t":"event","e":"deleted","r":"lights","id":"../../config"})"},
      {"empty object", "{}"},
      {"huge state",
       R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"x":")" + std::string(512 * 1024, 'x') + "\"}}"},
  };
  const std::string tempTopic = DeviceTopic("evt", "sensor_temp", "s5_0");
  // Allows GET or PUT of lights or sensors by a decimal id, optionally with /state, or a plain GET
  // of lights, sensors or config. "PUT sensors/5/state" matches; "GET sensors/../config" does not.
  const std::regex allowedPath(R"((GET|PUT) (lights|sensors)/[0-9]+(/state)?|GET (lights|sensors|config))");
  int marker = 0;
  std::size_t tried = 0;
  for (const EventRow& row : rows) {
    SCOPED_TRACE(row.name);
    rig_.ClearRequests();
    ASSERT_TRUE(rig_.GatewayEvent(row.frame));
    ++marker;
    // The marker's temperature is sent in hundredths: marker 1 sends 90101, which the row's check
    // expects published as 901.01.
    ASSERT_TRUE(rig_.GatewayEvent(R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":)" +
                                  std::to_string((900 + marker) * 100 + 1) + "}}"));
    const std::string value = "\"val\":" + std::to_string(900 + marker) + ".01";
    ASSERT_TRUE(rig_.bus->WaitForMessage(tempTopic, {value}, kBound)) << "marker " << marker << "\n" << rig_.Tail();
    // Every request since the clear, whichever part of the adapter sent it, must match the allowed
    // paths.
    for (const auto& r : rig_.Requests()) {
      EXPECT_TRUE(std::regex_match(describe(r), allowedPath)) << "request " << describe(r);
    }
    ASSERT_TRUE(rig_.tavrel->Running());
    ++tried;
  }
  std::printf("bad gateway events tried: %zu\n", tried);
}

// Frames the event decoder refuses (a member of the wrong JSON type, text
// that is not JSON, a list) are logged and skipped: the connection stays
// open and the next event is published at once.
TEST_F(BadInput, UndecodableGatewayFramesAreSkipped) {
  // A numeric id, text cut off mid-string, a battery given as text, and a bare list.
  const std::vector<std::string> frames = {
      R"({"t":"event","e":"changed","r":"sensors","id":5,"state":{"temperature":1}})",
      "{\"t\":\"event\",\"e\":\"chan",
      R"({"t":"event","e":"changed","r":"sensors","id":"5","config":{"battery":"full"}})",
      "[]",
  };
  int marker = 0;
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    // Counted before each frame, so the check below sees exactly one new skip line for it.
    const std::size_t skipped = rig_.tavrel->CountInLog("<conb-client> Event skipped, it does not decode: ");
    ASSERT_TRUE(rig_.GatewayEvent(frame));
    ++marker;
    // Temperatures 80101, 80201 and so on, expected as 801.01, 802.01: distinct from the other
    // test's 900s.
    ASSERT_TRUE(rig_.GatewayEvent(R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":)" +
                                  std::to_string((800 + marker) * 100 + 1) + "}}"));
    ASSERT_TRUE(rig_.bus->WaitForMessage(DeviceTopic("evt", "sensor_temp", "s5_0"),
                                         {"\"val\":" + std::to_string(800 + marker) + ".01"}, kBound))
        << rig_.Tail();
    EXPECT_EQ(rig_.tavrel->CountInLog("<conb-client> Event skipped, it does not decode: "), skipped + 1);
  }
  // After every frame: no other error, one connection and one stream client, so the connection was
  // never dropped and reopened.
  EXPECT_EQ(rig_.tavrel->CountInLog("<conb-client> Other error"), 0u);
  EXPECT_EQ(rig_.tavrel->CountInLog("<conb-client> Connected "), 1u);
  EXPECT_EQ(rig_.sim.StreamClients(), 1);
  EXPECT_TRUE(rig_.tavrel->Running());
}

}  // namespace
