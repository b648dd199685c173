// Making and encoding outbound messages: exact bytes, creation stamps,
// UUIDs, and round trips through the decoder.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "jolklib/message.h"

namespace tavrel::jolk {
namespace {

using namespace std::chrono;

// A record encoded through the WriteJson overload below.
struct Resource {
  std::string ResourceName;
  std::vector<std::string> Addresses;
};

// Members come out in the order of these calls, which is why resource_name comes before addresses
// in the expected bytes.
void WriteJson(JsonWriter& w, const Resource& r) {
  w.BeginObject();
  w.Member("resource_name", r.ResourceName);
  w.Key("addresses");
  w.StringList(r.Addresses);
  w.EndObject();
}

// True when text has the shape: 'd' a decimal digit, 'h' a lower-case hex
// digit, 'v' one of 8, 9, a, b, anything else itself.
bool hasShape(std::string_view text, std::string_view shape) {
  // Lengths must match exactly, so the shape also fixes the text's length.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (shape[i]) {
      case 'd':
        if (!digit) return false;
        break;
      case 'h':
        if (!digit && !(c >= 'a' && c <= 'f')) return false;
        break;
      // 'v' matches the UUID variant digit, which must be one of 8, 9, a or b.
      case 'v':
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        // Any other shape character must appear literally, which pins the hyphens and the version
        // digit 4.
        if (c != shape[i]) return false;
    }
  }
  return true;
}

// A creation stamp: date and time, an optional fraction of one to three
// digits without trailing zero, then Z or an offset.
bool isCreationTime(std::string_view t) {
  // At least 20 characters: 19 for the date and time plus at least "Z".
  if (t.size() < 20 || !hasShape(t.substr(0, 19), "dddd-dd-ddTdd:dd:dd")) return false;
  t.remove_prefix(19);
  if (!t.empty() && t[0] == '.') {
    // n counts the '.' together with the digits that follow it.
    size_t n = 1;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    // One to three digits means n is between 2 and 4. A last digit of zero is rejected, so ".120"
    // fails and ".12" passes.
    if (n < 2 || n > 4 || t[n - 1] == '0') return false;
    t.remove_prefix(n);
  }
  // What remains must be exactly "Z" or a signed hh:mm offset.
  return t == "Z" || hasShape(t, "+dd:dd") || hasShape(t, "-dd:dd");
}

// Fixes the two members that change on every call, so bytes can be compared.
JolkMessage pinned(JolkMessage m) {
  // Pins CreationTime and UID to fixed, well-formed values, so whole encodings can be compared
  // byte for byte.
  m.CreationTime = "2020-05-01T10:20:30.12+02:00";
  m.UID = "0b8a5d39-3b6e-4c2f-9a57-1e0c9f5b2d11";
  return m;
}

std::string encode(const JolkMessage& m) {
  auto [bytes, status] = EncodeMessage(m);
  // Records a test failure on a refusal but still returns the bytes, so the caller's comparison
  // reports too.
  EXPECT_TRUE(status.ok()) << status.error().text;
  return bytes;
}

// std::nullopt props and tags encode as null, a null request gives an empty corid, and empty
// resp_to and src are left out. The member order is fixed: type, serv, val_t, val, tags, props,
// ver, corid, then ctime and uid.
TEST(EncodeTest, RecordReplyWithoutPropsTagsOrRequest) {
  const JolkMessage m =
      pinned(NewMessage("evt.discovery.report", "system", "object", ObjectValue::Of(Resource{"conbee", {"1"}}),
                        std::nullopt, std::nullopt, nullptr));
  EXPECT_EQ(encode(m), R"({"type":"evt.discovery.report","serv":"system","val_t":"object",)"
                       R"("val":{"resource_name":"conbee","addresses":["1"]},"tags":null,"props":null,)"
                       R"("ver":"1","corid":"","ctime":"2020-05-01T10:20:30.12+02:00",)"
                       R"("uid":"0b8a5d39-3b6e-4c2f-9a57-1e0c9f5b2d11"})");
}

TEST(EncodeTest, EveryMemberInOrderWithEscapes) {
  JolkMessage m =
      pinned(NewMessage("evt.sensor.report", "sensor_temp", "string", std::string("a<b>&\"\xe2\x80\xa8\xff"),
                        Props{{"unit", "C"}, {"alpha", "1"}}, Tags{"t1", "t2"}, nullptr));
  m.CorrelationID = "c";
  m.ResponseToTopic = "pt:j1/mt:rsp";
  m.Source = "tavrel";
  EXPECT_EQ(encode(m), R"({"type":"evt.sensor.report","serv":"sensor_temp","val_t":"string",)"
                       R"("val":"a\u003cb\u003e\u0026\"\u2028\ufffd","tags":["t1","t2"],)"
                       R"("props":{"alpha":"1","unit":"C"},"ver":"1","corid":"c","resp_to":"pt:j1/mt:rsp",)"
                       R"("src":"tavrel","ctime":"2020-05-01T10:20:30.12+02:00",)"
                       R"("uid":"0b8a5d39-3b6e-4c2f-9a57-1e0c9f5b2d11"})");
}

// Only the prefix up to the comma after val is compared. The encoder writes exponents without
// padding ("1e-7"), unlike FormatValue's "1e-05". Map keys are sorted bytewise, so "B" comes
// before "a", and keys are escaped like values.
TEST(EncodeTest, ValuesByKindWithMapsOrderedByKey) {
  const std::pair<DynValue, std::string> cases[] = {
      {std::monostate{}, "null"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {21.5, "21.5"},
      {2.0, "2"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {true, "true"},
      {std::vector<std::string>{"b", "a"}, R"(["b","a"])"},
      {std::vector<int64_t>{}, "[]"},
      {std::vector<double>{0.5, 3}, "[0.5,3]"},
      {std::vector<bool>{false, true}, "[false,true]"},
      {std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "0"}}, R"({"B":"0","a":"1","b":"2"})"},
      {std::map<std::string, int64_t>{{"z", 1}, {"a<", 2}}, R"({"a\u003c":2,"z":1})"},
      {std::map<std::string, double>{{"b", 1.25}, {"a", 100}}, R"({"a":100,"b":1.25})"},
      {std::map<std::string, bool>{{"y", true}, {"x", false}}, R"({"x":false,"y":true})"},
  };
  for (const auto& [value, json] : cases) {
    // {} passes empty optionals for props and tags.
    const std::string bytes = encode(pinned(NewMessage("t", "s", "v", value, {}, {}, nullptr)));
    const std::string expected = R"({"type":"t","serv":"s","val_t":"v","val":)" + json + ",";
    EXPECT_EQ(bytes.substr(0, expected.size()), expected);
  }
}

// A NaN or infinity anywhere, top-level or inside an array or map, fails the encoding and returns
// no bytes at all.
TEST(EncodeTest, RefusesNanAndInfinity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const DynValue cases[] = {nan, -inf, std::vector<double>{1, inf}, std::map<std::string, double>{{"a", nan}}};
  for (const auto& value : cases) {
    const auto [bytes, status] = EncodeMessage(NewMessage("t", "s", "float", value, {}, {}, nullptr));
    EXPECT_TRUE(status.failed()) << FormatValue(value);
    EXPECT_EQ(bytes, "");
  }
  // The per-thread writer is reset after a refusal.
  EXPECT_TRUE(EncodeMessage(NewMessage("t", "s", "float", 1.0, {}, {}, nullptr)).second.ok());
}

// A record whose own JSON embeds another encoded message must not disturb
// the encoding it is part of.
struct Envelope {
  JolkMessage inner;
};

// EncodeMessage is called again while the outer writer is in the middle of an object; its bytes go
// in as the string value of "inner".
void WriteJson(JsonWriter& w, const Envelope& e) {
  w.BeginObject();
  w.Member("inner", EncodeMessage(e.inner).first);
  w.EndObject();
}

TEST(EncodeTest, RecordsMayEncodeMessagesThemselves) {
  const JolkMessage inner = pinned(NewMessage("i", "s", "int", int64_t{1}, {}, {}, nullptr));
  const JolkMessage outer = pinned(NewMessage("o", "s", "object", ObjectValue::Of(Envelope{inner}), {}, {}, nullptr));
  std::string innerJson;
  // AppendJsonString gives the escaped string literal that the outer encoding must contain for
  // "inner".
  AppendJsonString(innerJson, encode(inner));
  EXPECT_EQ(encode(outer), R"({"type":"o","serv":"s","val_t":"object","val":{"inner":)" + innerJson +
                               R"(},"tags":null,"props":null,"ver":"1","corid":"",)"
                               R"("ctime":"2020-05-01T10:20:30.12+02:00",)"
                               R"("uid":"0b8a5d39-3b6e-4c2f-9a57-1e0c9f5b2d11"})");
}

// After a round trip through the decoder, each value keeps its kind (variant index) and its
// printed form. Props, resp_to, src, ctime and uid come back unchanged.
TEST(EncodeTest, RoundTripsThroughTheDecoder) {
  const std::pair<std::string, DynValue> cases[] = {
      {"string", std::string("x \"y\" \xc3\xa9")},
      {"int", int64_t{-17}},
      {"float", 0.1},
      {"bool", true},
      {"str_map", std::map<std::string, std::string>{{"k", "v"}, {"e", ""}}},
      {"int_map", std::map<std::string, int64_t>{{"k", 5}}},
      {"float_map", std::map<std::string, double>{{"k", -2.5}}},
      {"bool_map", std::map<std::string, bool>{{"k", true}, {"j", false}}},
      {"str_array", std::vector<std::string>{"a", "", "c"}},
      {"int_array", std::vector<int64_t>{3, 2, 1}},
      {"float_array", std::vector<double>{1e-9, 1e300}},
      {"bool_array", std::vector<bool>{true, false}},
  };
  for (const auto& [valueType, value] : cases) {
    JolkMessage out = NewMessage("evt.x.report", "serv", valueType, value, Props{{"p", "q"}}, Tags{"t"}, nullptr);
    out.ResponseToTopic = "r";
    out.Source = "s";
    const auto [in, status] = NewMessageFromBytes(encode(out));
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(in.Type, out.Type);
    EXPECT_EQ(in.Service, out.Service);
    EXPECT_EQ(in.ValueType, valueType);
    EXPECT_EQ(FormatValue(in.Value), FormatValue(value)) << valueType;
    EXPECT_EQ(in.Value.index(), value.index()) << valueType;
    // Both sides are optional maps; the encoded props come back present and equal.
    EXPECT_EQ(in.Properties, out.Properties);
    EXPECT_EQ(in.ResponseToTopic, "r");
    EXPECT_EQ(in.Source, "s");
    EXPECT_EQ(in.CreationTime, out.CreationTime);
    EXPECT_EQ(in.UID, out.UID);
  }
}

// NewMessage sets Version "1", a fresh UID and a valid stamp. It leaves absent props and tags
// unset. A reply takes the request's UID as its CorrelationID. Empty Props{} and Tags{} stay
// present but empty, unlike std::nullopt, which encodes as null.
TEST(NewMessageTest, FillsVersionStampUidAndCorrelation) {
  const JolkMessage request =
      NewMessage("cmd.app.get_manifest", "conbee", "string", std::string("manifest_state"), {}, {}, nullptr);
  EXPECT_EQ(request.Version, "1");
  EXPECT_EQ(request.CorrelationID, "");
  EXPECT_EQ(request.ResponseToTopic, "");
  EXPECT_EQ(request.Source, "");
  EXPECT_EQ(request.ValueObj, "");
  EXPECT_FALSE(request.Properties);
  EXPECT_FALSE(request.Tags);
  EXPECT_TRUE(isCreationTime(request.CreationTime)) << request.CreationTime;

  // {} gives a default-constructed value.
  const JolkMessage reply = NewMessage("evt.app.manifest_report", "conbee", "object", {}, Props{}, Tags{}, &request);
  EXPECT_EQ(reply.CorrelationID, request.UID);
  EXPECT_NE(reply.UID, request.UID);
  EXPECT_TRUE(reply.Properties && reply.Properties->empty());
  EXPECT_TRUE(reply.Tags && reply.Tags->empty());
}

// FormatCreationTime adds the offset to get local wall time and cuts the fraction to milliseconds
// without rounding. Trailing zeros are trimmed, and the fraction is left out when zero. A zero
// offset prints as "Z". Example: with an offset of -9:30, 08:20:30.005 becomes 22:50:30.005 of the
// day before.
TEST(NewMessageTest, CreationTimeFormat) {
  // 2020-05-01T08:20:30Z
  const system_clock::time_point base{seconds{1588321230}};
  struct Case {
    system_clock::duration fraction;
    seconds offset;
    std::string text;
  };
  const Case cases[] = {
      {milliseconds{123}, hours{2}, "2020-05-01T10:20:30.123+02:00"},
      {milliseconds{120}, hours{2}, "2020-05-01T10:20:30.12+02:00"},
      {milliseconds{100}, hours{0}, "2020-05-01T08:20:30.1Z"},
      {milliseconds{0}, hours{0}, "2020-05-01T08:20:30Z"},
      {microseconds{999999}, hours{0}, "2020-05-01T08:20:30.999Z"},  // cut, not rounded
      {microseconds{500}, hours{0}, "2020-05-01T08:20:30Z"},
      {milliseconds{5}, -(hours{9} + minutes{30}), "2020-04-30T22:50:30.005-09:30"},
      {milliseconds{0}, hours{14}, "2020-05-01T22:20:30+14:00"},
      {milliseconds{0}, minutes{-15 * 60 - 59}, "2020-04-30T16:21:30-15:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCreationTime(base + c.fraction, c.offset), c.text);
    EXPECT_TRUE(isCreationTime(c.text)) << c.text;
  }
  // Rejected forms: a trailing zero in the fraction, an empty fraction, no zone, four fraction
  // digits, and a space instead of 'T'.
  for (const char* bad : {"2020-05-01T10:20:30.120Z", "2020-05-01T10:20:30.Z", "2020-05-01T10:20:30",
                          "2020-05-01T10:20:30.1234Z", "2020-05-01 10:20:30Z"}) {
    EXPECT_FALSE(isCreationTime(bad)) << bad;
  }
  // 500 ms before the epoch rounds down to the second before it plus .5, not toward zero.
  EXPECT_EQ(FormatCreationTime(system_clock::time_point{milliseconds{-500}}, seconds{0}), "1969-12-31T23:59:59.5Z");
}

// Each of 2000 UIDs must have the version 4 shape, and the set size proves that all of them
// differ.
TEST(NewMessageTest, UidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string uid = NewUUID();
    ASSERT_TRUE(hasShape(uid, "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh")) << uid;
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace tavrel::jolk
