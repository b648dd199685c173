// Decoders of the gateway records: what real gateways send decodes, a listed
// member of the wrong type fails, everything else is tolerated.
#include "conbee/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavrel::conbee {
namespace {

// Keys are matched without regard to case ("ETag" fills Etag, "HasColor" fills Hascolor, "BRI"
// fills State.Bri), and members the record does not list (manufacturername, pointsymbol,
// capabilities, a null lastannounced) are skipped without failing the decode.
TEST(LightDecode, FullRecordWithUnlistedMembersAndMixedCaseKeys) {
  Light light;
  const Status err = DecodeJson(R"({
    "ETag":"e1","HasColor":true,"manufacturername":"Philips","modelid":"LCT015","name":"Lamp",
    "pointsymbol":{"1":"none"},"swversion":"1.50","type":"Extended color light","uniqueid":"00:17-0b",
    "ctmin":153,"ctmax":500,"lastannounced":null,"capabilities":{"color":{"xy":{}}},
    "state":{"alert":"none","BRI":200,"colormode":"xy","ct":366,"effect":"none","hue":8402,"on":true,
             "reachable":true,"sat":140,"xy":[0.4575,0.4099],"mode":"normal"}})",
                                light);
  // ASSERT stops the test here so that the checks below never read a half-filled record; the
  // streamed text is the decoder's own message.
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(light.Etag, "e1");
  EXPECT_TRUE(light.Hascolor);
  EXPECT_EQ(light.Type, "Extended color light");
  EXPECT_EQ(light.Uniqueid, "00:17-0b");
  EXPECT_EQ(light.State.Bri, 200);
  EXPECT_EQ(light.State.Hue, 8402);
  EXPECT_TRUE(light.State.On);
  // The size is asserted before Xy[1] is read, so a short array ends the test instead of indexing
  // past the end.
  ASSERT_EQ(light.State.Xy.size(), 2u);
  EXPECT_DOUBLE_EQ(light.State.Xy[1], 0.4099);
  EXPECT_EQ(light.Ctmin, 153);
  EXPECT_EQ(light.Ctmax, 500);

  // A light that does not tell its colour temperature range.
  Light plain;
  // A null "ctmin" and an absent "ctmax" both leave their optionals empty, so null counts as
  // absent and not as a wrong type.
  ASSERT_TRUE(DecodeJson(R"({"type":"Dimmable light","ctmin":null})", plain).ok());
  EXPECT_FALSE(plain.Ctmin);
  EXPECT_FALSE(plain.Ctmax);
}

TEST(SensorDecode, OptionalBatteryAndReachable) {
  struct Case {
    const char* json;
    std::optional<int32_t> battery;
    std::optional<bool> reachable;
  };
  // Battery and reachable inside "config" are optional: absent and null both give nullopt, 0 is
  // kept as a present value distinct from empty, "Battery" matches case-insensitively, and a null
  // "config" leaves every optional empty.
  const Case cases[] = {
      {R"({"config":{"on":true,"battery":87,"reachable":false}})", 87, false},
      {R"({"config":{"on":true}})", std::nullopt, std::nullopt},
      {R"({"config":{"on":true,"battery":null,"reachable":null}})", std::nullopt, std::nullopt},
      {R"({"config":{"Battery":0}})", 0, std::nullopt},
      {R"({"config":null})", std::nullopt, std::nullopt},
  };
  // Each case decodes into a fresh Sensor, so a value left over from one case cannot make the next
  // one pass.
  for (const auto& c : cases) {
    Sensor s;
    const Status err = DecodeJson(c.json, s);
    ASSERT_TRUE(err.ok()) << c.json << ": " << err.error().text;
    EXPECT_EQ(s.Config.Battery, c.battery) << c.json;
    EXPECT_EQ(s.Config.Reachable, c.reachable) << c.json;
  }
}

TEST(ConfigDecode, WebsocketPortAbsentIsZeroAndWhitelistIsNotKept) {
  Config config;
  // The whitelist and swupdate objects are accepted without error; a missing "websocketport" reads
  // as plain 0, not as an empty optional like Ctmin.
  ASSERT_TRUE(DecodeJson(R"({"name":"gw","whitelist":{"KEY123":{"name":"x"}},"UTC":"2024-05-01T08:00:00",
                              "swupdate":{"notify":false,"text":"","updatestate":0,"url":""}})",
                         config)
                  .ok());
  EXPECT_EQ(config.Websocketport, 0);
  EXPECT_EQ(config.Name, "gw");
  EXPECT_EQ(config.UTC, "2024-05-01T08:00:00");
  Config withPort;
  // "websocketport_wss" is a separate key: only the 8088 of "websocketport" lands in
  // Websocketport.
  ASSERT_TRUE(DecodeJson(R"({"websocketport":8088,"websocketport_wss":8089})", withPort).ok());
  EXPECT_EQ(withPort.Websocketport, 8088);
}

// Each text must fail: a listed member of the wrong type, an integer that is
// not a 32-bit integer, a root that is not an object, broken JSON.
TEST(RecordDecode, RefusedInputs) {
  // Strings or fractions where an integer is expected, 2147483648 and -2147483649 just outside
  // int32, a string for a bool, an array for the whitelist object, a bool for a nested integer,
  // non-object roots, truncated text, a second value or a stray bracket after the object, empty
  // text and HTML.
  const char* configs[] = {
      R"({"websocketport":"8088"})",
      R"({"websocketport":8088.5})",
      R"({"websocketport":2147483648})",
      R"({"panid":-2147483649})",
      R"({"dhcp":"true"})",
      R"({"whitelist":[]})",
      R"({"swupdate":{"updatestate":true}})",
      R"([{"websocketport":8088}])",
      R"("config")",
      R"({"websocketport":8088)",
      R"({"websocketport":8088} {})",
      R"({"websocketport":8088}])",
      "",
      "<html>Bad gateway</html>",
  };
  for (const char* json : configs) {
    Config c;
    EXPECT_TRUE(DecodeJson(json, c).failed()) << json;
  }
  // A string battery, an integer 1 for the bool "reachable" (no conversion), a string "ep" and an
  // array "state" each fail the sensor.
  const char* sensors[] = {
      R"({"config":{"battery":"87"}})",
      R"({"config":{"reachable":1}})",
      R"({"ep":"1"})",
      R"({"state":[]})",
  };
  for (const char* json : sensors) {
    Sensor s;
    EXPECT_TRUE(DecodeJson(json, s).failed()) << json;
  }
  // One bad element in "xy" fails the whole light, as do an integer for "on" and a fraction 500.5
  // for the integer "ctmax".
  const char* lights[] = {
      R"({"state":{"xy":[0.1,"a"]}})",
      R"({"state":{"on":1}})",
      R"({"pointsymbol":"x"})",
      R"({"ctmin":"153"})",
      R"({"ctmax":500.5})",
  };
  for (const char* json : lights) {
    Light l;
    EXPECT_TRUE(DecodeJson(json, l).failed()) << json;
  }
}

// The exact int32 ends 2147483647 and -2147483648 are accepted; one step beyond either is refused
// in RefusedInputs.
TEST(RecordDecode, Int32Bounds) {
  Config c;
  ASSERT_TRUE(DecodeJson(R"({"panid":2147483647,"proxyport":-2147483648})", c).ok());
  EXPECT_EQ(c.Panid, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(c.Proxyport, std::numeric_limits<int32_t>::min());
}

// Maps are keyed by the id strings; the second light's name of 3 fails the whole map, and "{}"
// gives an empty map rather than an error.
TEST(MapDecode, IdsToRecordsAndOneBadRecordFailsAll) {
  SensorMap sensors;
  ASSERT_TRUE(
      DecodeJson(R"({"7":{"type":"ZHAPresence","config":{"battery":87}},"12":{"type":"ZHAFire"}})", sensors).ok());
  ASSERT_EQ(sensors.size(), 2u);
  // The size is asserted first, so these operator[] lookups read existing entries instead of
  // inserting default records.
  EXPECT_EQ(sensors["7"].Config.Battery, 87);
  EXPECT_EQ(sensors["12"].Type, "ZHAFire");

  LightMap lights;
  EXPECT_TRUE(DecodeJson(R"({"1":{"name":"a"},"2":{"name":3}})", lights).failed());
  LightMap none;
  ASSERT_TRUE(DecodeJson("{}", none).ok());
  EXPECT_TRUE(none.empty());
}

// State keeps every JSON kind: numbers as doubles, bools, strings, arrays and objects as their raw
// text, null as Kind::Null; "-1.5e2" reads as -150.
TEST(EventDecode, ChangedEventStateKeepsEveryJsonKind) {
  ConbeeEvent ev;
  const Status err = DecodeJson(R"({"t":"event","e":"changed","r":"sensors","id":"7","uniqueid":"00:17-02-0406",
      "state":{"temperature":2150,"presence":true,"lastupdated":"2024-05-01T08:20:44","list":[1,{"a":2}],
               "obj":{"x":[]},"none":null,"neg":-1.5e2}})",
                                ev);
  ASSERT_TRUE(err.ok()) << err.error().text;
  EXPECT_EQ(ev.MsgType, "event");
  EXPECT_EQ(ev.EventType, "changed");
  EXPECT_EQ(ev.ResourceType, "sensors");
  EXPECT_EQ(ev.Id, "7");
  // Seven members in, seven kept, and the count is asserted before operator[] is used below.
  ASSERT_EQ(ev.State.size(), 7u);
  EXPECT_TRUE(ev.State["temperature"].IsNumber());
  EXPECT_DOUBLE_EQ(ev.State["temperature"].number, 2150);
  EXPECT_TRUE(ev.State["presence"].IsBool());
  EXPECT_TRUE(ev.State["presence"].boolean);
  EXPECT_TRUE(ev.State["lastupdated"].IsString());
  EXPECT_EQ(ev.State["lastupdated"].text, "2024-05-01T08:20:44");
  EXPECT_EQ(ev.State["list"].kind, JsonValue::Kind::Array);
  // The raw text equals the input slice byte for byte.
  EXPECT_EQ(ev.State["list"].text, R"([1,{"a":2}])");
  EXPECT_EQ(ev.State["obj"].kind, JsonValue::Kind::Object);
  EXPECT_EQ(ev.State["none"].kind, JsonValue::Kind::Null);
  EXPECT_DOUBLE_EQ(ev.State["neg"].number, -150);
}

// Shapes real gateways send that the adapter does not use: none may fail.
TEST(EventDecode, GatewayShapesBeyondTheRecordDecode) {
  // Scene calls, top-level "config" and "attr", group states, a bare name change, deletions,
  // additions with a nested sensor, and a whole document of null all decode without error.
  const char* events[] = {
      R"({"t":"event","e":"scene-called","r":"scenes","gid":"1","scid":"2"})",
      R"({"t":"event","e":"changed","r":"sensors","id":"7","uniqueid":"u","config":{"battery":87,"on":true}})",
      R"({"t":"event","e":"changed","r":"lights","id":"3","attr":{"lastseen":"2024-05-01T08:00Z","modelid":"SP 120"}})",
      R"({"t":"event","e":"changed","r":"groups","id":"0xFFF0","state":{"all_on":false,"any_on":true}})",
      R"({"t":"event","e":"changed","r":"sensors","id":"7","name":"Hall motion"})",
      R"({"t":"event","e":"deleted","r":"lights","id":"4"})",
      R"({"t":"event","e":"added","r":"sensors","id":"12","sensor":{"type":"ZHAFire","config":{"battery":95},"state":{"fire":false}}})",
      "null",
  };
  for (const char* json : events) {
    ConbeeEvent ev;
    const Status err = DecodeJson(json, ev);
    EXPECT_TRUE(err.ok()) << json << ": " << err.error().text;
  }
  ConbeeEvent added;
  // events[6] is the "added" event: its nested "sensor" fills added.Sensor, and that sensor's
  // state members go into the Readings map.
  ASSERT_TRUE(DecodeJson(events[6], added).ok());
  EXPECT_EQ(added.Sensor.Type, "ZHAFire");
  EXPECT_EQ(added.Sensor.Config.Battery, 95);
  EXPECT_EQ(added.Sensor.State.Readings["fire"].kind, JsonValue::Kind::Bool);
  ConbeeEvent group;
  ASSERT_TRUE(DecodeJson(events[3], group).ok());
  // The id stays text even when it looks like a hex number.
  EXPECT_EQ(group.Id, "0xFFF0");
  // Real gateways send battery levels as a top-level "config".
  ConbeeEvent battery;
  ASSERT_TRUE(DecodeJson(events[1], battery).ok());
  EXPECT_EQ(battery.Config.Battery, 87);
  // The top-level "config" fills ev.Config only; Sensor.Config.Battery stays empty.
  EXPECT_FALSE(battery.Sensor.Config.Battery);
}

// In these cases a refusal comes back only for an array made solely of error entries with an
// integer type; the first entry gives Type and Description, and a missing description becomes "".
// A leading space is accepted, while a mixed success and error list, an empty list, a bare object,
// a string type, trailing or truncated text and an empty body give nullopt.
TEST(RefusalDecode, OnlyAListOfErrorsIsARefusal) {
  struct Case {
    const char* body;
    std::optional<int32_t> type;
    const char* description;
  };
  const Case cases[] = {
      {R"([{"error":{"type":1,"address":"/lights","description":"unauthorized user"}}])", 1, "unauthorized user"},
      {R"( [{"error":{"type":3,"description":"resource, /lights/9, not available"}},
            {"error":{"type":7,"description":"invalid value"}}])",
       3, "resource, /lights/9, not available"},
      {R"([{"error":{"type":901}}])", 901, ""},
      // A partly successful answer is no refusal; neither is anything else.
      {R"([{"success":{"/lights/1/state/on":true}},{"error":{"type":6,"description":"x"}}])", std::nullopt, ""},
      {R"([{"success":{"username":"KEY"}}])", std::nullopt, ""},
      {"[]", std::nullopt, ""},
      {R"({"error":{"type":1}})", std::nullopt, ""},
      {R"([{"error":{"type":"1"}}])", std::nullopt, ""},
      {R"([{"error":{"type":1}}] x)", std::nullopt, ""},
      {"[{\"error\":", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const std::optional<GatewayRefusal> refusal = DecodeGatewayRefusal(c.body);
    // Presence is asserted first so that *c.type below is read only when both sides hold a value.
    ASSERT_EQ(refusal.has_value(), c.type.has_value()) << c.body;
    if (!refusal) continue;
    EXPECT_EQ(refusal->Type, *c.type) << c.body;
    EXPECT_EQ(refusal->Description, c.description) << c.body;
  }
}

TEST(EventDecode, RefusedEvents) {
  // Refused: a numeric "id", an array "state", a bad battery in a nested sensor or in the
  // top-level config, an array "light", 1e999 beyond double range, an array root, empty or blank
  // text, a truncated document and bytes that are not JSON.
  const char* events[] = {
      R"({"t":"event","e":"changed","r":"sensors","id":7})",
      R"({"t":"event","state":[1,2]})",
      R"({"t":"event","e":"added","sensor":{"config":{"battery":"full"}}})",
      R"({"t":"event","e":"added","light":[]})",
      R"({"t":"event","e":"changed","r":"sensors","id":"5","config":{"battery":"full"}})",
      R"({"t":"event","state":{"temperature":1e999}})",
      "[]",
      "",
      "   ",
      "{\"t\":\"ev",
      "\x01\x02\x03",
  };
  for (const char* json : events) {
    ConbeeEvent ev;
    EXPECT_TRUE(DecodeJson(json, ev).failed()) << json;
  }
}

// The event-loop task reuses one parser; a failure must not spoil the next.
TEST(EventDecode, ReusedParserRecoversAfterFailure) {
  // One simdjson on-demand parser serves both calls; the truncated document must leave it able to
  // decode the next one.
  simdjson::ondemand::parser parser;
  ConbeeEvent bad;
  EXPECT_TRUE(DecodeJson(parser, "{\"id\":", bad).failed());
  ConbeeEvent good;
  ASSERT_TRUE(DecodeJson(parser, R"({"id":"9","state":{"open":true}})", good).ok());
  EXPECT_EQ(good.Id, "9");
  EXPECT_TRUE(good.State["open"].boolean);
}

// The login answer as logged: every "username" value hidden, the rest kept
// to the byte; text that is not one whole JSON list or object is hidden all.
TEST(LoginAnswerMask, HidesEveryUsernameValue) {
  // Values of members named "username" are replaced by the quoted mask at any depth and whatever
  // their kind (string, object, number); key case and JSON escapes do not hide a key, and spacing
  // around the colon is kept. Text that is not one JSON object or array becomes just the mask.
  const struct {
    const char* body;
    const char* logged;
  } cases[] = {
      {R"([{"success":{"username":"K1"}}])", R"([{"success":{"username":"********"}}])"},
      {R"([{"success":{"UserName" : "K1" , "user\u006eame":{"k":"K2"}}},{"x":[{"username":5}]}])",
       R"([{"success":{"UserName" : "********" , "user\u006eame":"********"}},{"x":[{"username":"********"}]}])"},
      {R"([{"error":{"type":101,"description":"link button not pressed"}}])",
       R"([{"error":{"type":101,"description":"link button not pressed"}}])"},
      {"<html>busy</html>", "********"},
      {R"([{"success":{"username":"K1"}}] trailing)", "********"},
      {R"("username")", "********"},
  };
  for (const auto& c : cases) {
    // The masked text must equal the expected one to the byte.
    EXPECT_EQ(MaskMemberValues(c.body, "username", "********"), c.logged) << c.body;
  }
}

}  // namespace
}  // namespace tavrel::conbee
