// Decoding inbound payloads: the value-type table, the envelope members,
// the typed accessors, GetObjectValue, and payloads that are not what they
// should be.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "jolklib/message.h"

namespace tavrel::jolk {
namespace {

using StrMap = std::map<std::string, std::string>;

// Same kind and same content; an outbound record never compares equal.
bool sameValue(const DynValue& a, const DynValue& b) {
  // Variants holding different alternatives never match, so an int64 0 and a double 0.0 count as
  // different values even though both print as "0".
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Because an ObjectValue never matches, no test can check an object value through this
        // helper; object payloads are checked through ValueObj instead.
        if constexpr (std::is_same_v<T, ObjectValue>) {
          return false;
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          // monostate carries no content, so any two empty values match.
          return true;
        } else {
          // The index check above guarantees that b holds the same alternative T, so std::get
          // cannot throw here.
          return x == std::get<T>(b);
        }
      },
      a);
}

std::string describe(const DynValue& v) {
  // Prints the variant index next to FormatValue's text, because different kinds can print alike
  // (int 2 and double 2.0 both give "2") and the kind alone tells them apart.
  return "kind " + std::to_string(v.index()) + " value " + FormatValue(v);
}

JolkMessage decode(std::string_view payload) {
  // Throws away the Status and keeps only the message, which is returned whether or not the
  // payload parsed.
  return NewMessageFromBytes(payload).first;
}

// One table row: the val_t text, the raw JSON placed under "val", and the exact kind and content
// the decoder must produce.
struct ValueCase {
  std::string valueType;
  std::string val;  // JSON text of "val"; empty: the member is missing
  DynValue expected;
};

TEST(DecodeTest, ReadsValueAsTheValueTypeSays) {
  // The rows show that the decoder never rejects a val that does not fit its val_t. A wrong JSON
  // kind, a fraction, an exponent or an int64 overflow gives the zero of the declared kind.
  // Elements of maps and arrays are zeroed one at a time. str_map and str_array keep non-string
  // members as their raw JSON text. A repeated key keeps the last value. An empty or unknown val_t
  // gives an empty value.
  const ValueCase cases[] = {
      {"string", R"("on\u003c\n")", std::string("on<\n")},
      {"bin", R"("AAEC\/w==")", std::string("AAEC/w==")},
      {"string", "5", std::string()},
      {"string", "", std::string()},
      {"int", "42", int64_t{42}},
      {"int", "-42", int64_t{-42}},
      {"int", "-0", int64_t{0}},
      {"int", "9223372036854775807", int64_t{9223372036854775807}},
      {"int", "-9223372036854775808", INT64_MIN},
      {"int", "9223372036854775808", int64_t{0}},
      {"int", "1.5", int64_t{0}},
      {"int", "1e3", int64_t{0}},
      {"int", R"("3")", int64_t{0}},
      {"int", "true", int64_t{0}},
      {"int", "", int64_t{0}},
      {"float", "21.5", 21.5},
      {"float", "2", 2.0},
      {"float", "-1e-7", -1e-7},
      {"float", R"("2")", 0.0},
      {"float", "1e400", 0.0},
      {"float", "", 0.0},
      {"bool", "true", true},
      {"bool", "false", false},
      {"bool", R"("true")", false},
      {"bool", "1", false},
      {"bool", "", false},
      {"str_map", R"({"a":"x","b":5,"c":{"d": [1, 2]} ,"e":null,"f":true,"k\u0041":"y\"z"})",
       StrMap{{"a", "x"}, {"b", "5"}, {"c", R"({"d": [1, 2]})"}, {"e", "null"}, {"f", "true"}, {"kA", "y\"z"}}},
      {"str_map", R"({"a":"1","a":"2"})", StrMap{{"a", "2"}}},
      {"str_map", R"(["a"])", StrMap{}},
      {"str_map", "", StrMap{}},
      {"bool_map", R"({"a":"x","b":true,"c":false,"d":1})",
       std::map<std::string, bool>{{"a", false}, {"b", true}, {"c", false}, {"d", false}}},
      {"int_map", R"({"a":1,"b":1.5,"c":"2","d":-7})",
       std::map<std::string, int64_t>{{"a", 1}, {"b", 0}, {"c", 0}, {"d", -7}}},
      {"int_map", "", std::map<std::string, int64_t>{}},
      {"float_map", R"({"a":1.5,"b":"x","c":3})", std::map<std::string, double>{{"a", 1.5}, {"b", 0}, {"c", 3}}},
      {"float_map", "7", std::map<std::string, double>{}},
      {"str_array", R"(["a", 1, true, null, [1, "x"], {"k":"v"}])",
       std::vector<std::string>{"a", "1", "true", "null", R"([1, "x"])", R"({"k":"v"})"}},
      {"str_array", R"({"a":"b"})", std::vector<std::string>{}},
      {"str_array", "", std::vector<std::string>{}},
      {"int_array", R"([1,-2,1.5,"3",9223372036854775808])", std::vector<int64_t>{1, -2, 0, 0, 0}},
      {"float_array", R"([1,"x",2.5])", std::vector<double>{1, 0, 2.5}},
      {"bool_array", R"([true,"true",false,1])", std::vector<bool>{true, false, false, false}},
      {"bool_array", "", std::vector<bool>{}},
      {"null", R"("x")", std::monostate{}},
      {"", "5", std::monostate{}},
      {"no_such_type", "5", std::monostate{}},
  };
  // An empty val leaves the member out entirely, so "val missing" is tested apart from "val
  // present but mistyped".
  for (const auto& c : cases) {
    // val_t comes before val here; the test with the members in the opposite order covers that
    // order.
    std::string payload = R"({"type":"cmd.x.set","val_t":")" + c.valueType + "\"";
    if (!c.val.empty()) payload += ",\"val\":" + c.val;
    payload += "}";
    const auto [m, status] = NewMessageFromBytes(payload);
    EXPECT_TRUE(sameValue(m.Value, c.expected))
        << payload << "\n got " << describe(m.Value) << "\n want " << describe(c.expected);
    // ValueObj is filled only for val_t "object", so it stays empty for every typed kind in the
    // table.
    EXPECT_EQ(m.ValueObj, "") << payload;
    // ValueType is kept verbatim, including "" and unknown names such as "no_such_type".
    EXPECT_EQ(m.ValueType, c.valueType);
  }
}

// For val_t "object" the text of val is kept as raw bytes. Whitespace after the value is dropped
// ("12 " gives "12"), but inner whitespace stays ("[1, 2 ]"). A JSON string keeps its escapes
// undecoded and loses only its quotes.
TEST(DecodeTest, ObjectValueKeepsTheRawTextOfVal) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"username": "u", "nested": {"a": [1, 2]}} )", R"({"username": "u", "nested": {"a": [1, 2]}})"},
      {R"([1, 2 ])", R"([1, 2 ])"},
      {R"("a\"b\u0041")", R"(a\"b\u0041)"},
      {"12 ", "12"},
      {"null", "null"},
      {"", ""},
  };
  // When val is absent, ValueObj stays "".
  for (const auto& [val, raw] : cases) {
    std::string payload = R"({"val_t":"object")";
    if (!val.empty()) payload += ", \"val\": " + val;
    payload += "}";
    const JolkMessage m = decode(payload);
    EXPECT_EQ(m.ValueObj, raw) << payload;
    // Value stays in alternative 0, the empty state, so only ValueObj carries an object.
    EXPECT_EQ(m.Value.index(), 0u) << payload;
  }
}

// Only members of the outermost object fill the envelope. The "type" and "serv" inside "extra"
// must not overwrite the top-level ones.
TEST(DecodeTest, ReadsEnvelopeMembersAtTopLevelOnly) {
  const JolkMessage m = decode(R"({
    "type": "cmd.lvl.set", "serv": "out_lvl_switch", "val_t": "int", "val": 50,
    "tags": ["a"], "props": {"unit": "%", "n": 1}, "ver": "1",
    "corid": "c-1", "resp_to": "pt:j1/mt:rsp/rt:app/rn:ui/ad:1", "src": "ui",
    "ctime": "2020-05-01T10:20:30.12+02:00", "uid": "u\u002d1",
    "extra": {"type": "nested", "serv": "nested"}
  })");
  EXPECT_EQ(m.Type, "cmd.lvl.set");
  EXPECT_EQ(m.Service, "out_lvl_switch");
  EXPECT_EQ(m.ValueType, "int");
  EXPECT_TRUE(sameValue(m.Value, int64_t{50}));
  EXPECT_EQ(m.CorrelationID, "c-1");
  EXPECT_EQ(m.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:ui/ad:1");
  EXPECT_EQ(m.Source, "ui");
  EXPECT_EQ(m.CreationTime, "2020-05-01T10:20:30.12+02:00");
  EXPECT_EQ(m.UID, "u-1");
  ASSERT_TRUE(m.Properties);
  // Non-string props values are kept as their JSON text ("n": 1 gives "1"), the same rule str_map
  // follows.
  EXPECT_EQ(*m.Properties, (StrMap{{"unit", "%"}, {"n", "1"}}));
  // Neither "ver" nor "tags" is read.
  EXPECT_EQ(m.Version, "");
  EXPECT_FALSE(m.Tags);
}

// The first occurrence of a key decides, even when its value has the wrong type:
// {"type":5,"type":"b"} leaves Type empty and does not fall back to "b". Keys must match exactly
// in case and spacing, though escapes in key names are decoded first. A value with a broken escape
// empties only its own field.
TEST(DecodeTest, FirstOccurrenceCountsAndOtherTypesLeaveFieldsEmpty) {
  struct Case {
    std::string payload;
    std::string type;
    std::string serv;
  };
  const Case cases[] = {
      {R"({"type":"a","type":"b"})", "a", ""},
      {R"({"type":5,"type":"b","serv":"s"})", "", "s"},
      {R"({"type":null,"serv":["s"]})", "", ""},
      {R"({"x":{"type":"a"},"serv":"s"})", "", "s"},
      {R"({"Type":"a","type ":"b"})", "", ""},
      {R"({"t\u0079pe":"a"})", "a", ""},
      {R"({"type":"bad \ud800 escape","serv":"s"})", "", "s"},
  };
  for (const auto& c : cases) {
    const JolkMessage m = decode(c.payload);
    EXPECT_EQ(m.Type, c.type) << c.payload;
    EXPECT_EQ(m.Service, c.serv) << c.payload;
  }
}

// val is decoded by val_t's rule even when val_t comes later. Of two val members, the first one
// counts ("x", not "second"), unlike duplicate keys inside a str_map value.
TEST(DecodeTest, ValueBeforeValueTypeIsStillRead) {
  JolkMessage m = decode(R"({"val":{"a":"x"},"val":{"a":"second"},"type":"t","val_t":"str_map"})");
  EXPECT_TRUE(sameValue(m.Value, StrMap{{"a", "x"}})) << describe(m.Value);
  EXPECT_EQ(m.Type, "t");

  // The same order holds for objects: the raw text is captured before val_t is seen.
  m = decode(R"({"val":{"k": 1},"val_t":"object"})");
  EXPECT_EQ(m.ValueObj, R"({"k": 1})");
}

// After decoding, Properties is always present, even for input that is not JSON; only NewMessage
// with std::nullopt leaves it absent.
TEST(DecodeTest, PropertiesArePresentEvenWhenMissingOrMistyped) {
  for (const char* payload :
       {R"({"type":"t"})", R"({"props":null})", R"({"props":["a"]})", R"({"props":"x"})", "not json"}) {
    const JolkMessage m = decode(payload);
    ASSERT_TRUE(m.Properties) << payload;
    EXPECT_TRUE(m.Properties->empty()) << payload;
  }
}

// A payload that cannot be decoded still gives back a message, never an exception. The table
// records how much of each survives. A truncated object keeps nothing, even after a complete
// member. A missing comma still keeps the first member. Embedded NUL and raw control characters
// stay in the string. An invalid UTF-8 byte becomes U+FFFD (EF BF BD).
TEST(DecodeTest, UnreadablePayloadsStillGiveAMessage) {
  // 1 << 20 = 1,048,576 'x' bytes, a 1 MiB string value that must come through whole, as checked
  // after the loop.
  std::string huge = R"({"type":"big","val_t":"string","val":")" + std::string(1 << 20, 'x') + "\"}";
  // 100,000 opening brackets with no object at all, so Type stays empty.
  std::string deepTop(100000, '[');
  // Deep nesting only inside val: Type "deep" must still be read, so nesting inside val does not
  // stop the envelope from being decoded.
  std::string deepVal = R"({"type":"deep","val_t":"str_array","val":)" + std::string(100000, '[') + "}";
  std::string deepObj = R"({"type":"deep","val_t":"object","val":)" + std::string(100000, '{') + "}";
  struct Case {
    std::string name;
    std::string payload;
    std::string type;  // expected Type afterwards
  };
  // The "nul bytes" literal passes its length, 14, so that the embedded \0 is kept; the expected
  // Type is the three bytes a, \0, b, which shows strings are not cut at NUL.
  const Case cases[] = {
      {"empty", "", ""},
      {"not json", "hello world", ""},
      {"array", R"([{"type":"a"}])", ""},
      {"string", R"("type")", ""},
      {"truncated", R"({"type":"cmd.binary.set","serv":"out_bin_sw)", ""},
      {"truncated after member", R"({"type":"a",)", ""},
      {"missing comma", R"({"type":"a" "serv":"b"})", "a"},
      {"nul bytes", std::string("{\"type\":\"a\0b\"}", 14), std::string("a\0b", 3)},
      {"raw control characters in strings", "{\"type\":\"a\tb\n\",\n\"serv\":\"s\"}", "a\tb\n"},
      {"invalid utf-8",
       "{\"type\":\"a\xff"
       "b\",\"serv\":\"s\"}",
       "a\xEF\xBF\xBD"
       "b"},
      {"1 MiB", huge, "big"},
      {"deep nesting", deepTop, ""},
      {"deep value", deepVal, "deep"},
      {"deep object value", deepObj, "deep"},
      {"out of range", R"({"type":"n","val_t":"int","val":123456789012345678901234567890})", "n"},
  };
  for (const auto& c : cases) {
    const auto [m, status] = NewMessageFromBytes(c.payload);
    EXPECT_EQ(m.Type, c.type) << c.name;
    EXPECT_TRUE(m.Properties) << c.name;
  }
  // The full 1 MiB value is decoded, not just its start.
  EXPECT_EQ(std::get<std::string>(decode(huge).Value).size(), size_t{1} << 20);
  // The status tells apart the failures that the message alone hides: text that is not JSON and
  // invalid UTF-8 fail, while a well-formed object is ok.
  EXPECT_TRUE(NewMessageFromBytes("hello").second.failed());
  EXPECT_TRUE(NewMessageFromBytes("{\"type\":\"a\xff\"}").second.failed());
  EXPECT_TRUE(NewMessageFromBytes(R"({"type":"a"})").second.ok());
}

// A byte outside ASCII outside a string is never JSON, and simdjson's
// kernels split tokens at some of them differently (the arm64 one takes
// 0xBD, the last byte of U+FFFD, for a bracket). Every machine reads such a
// payload as the x86 kernels do: the byte belongs to the token it stands in.
TEST(DecodeTest, BytesOutsideAsciiOutsideStringsReadAlikeEverywhere) {
  using List = std::vector<std::string>;
  // Payload, the Value expected after decoding, and whether the status must be ok.
  struct Case {
    std::string payload;
    DynValue value;
    bool ok;
  };
  // A valid UTF-8 sequence inside a bare token stays part of that token, and the status is ok. A
  // lone invalid byte becomes U+FFFD inside the token, and the status fails. A stray sequence
  // after a string ends the array at "x". One after a number zeroes the int but keeps the status
  // ok. Trailing bytes after the object empty the value and fail.
  const Case cases[] = {
      {"{\"val_t\":\"str_array\",\"val\":[\"x\",t\xC3\xBCue,\"y\"],\"serv\":\"s\"}", List{"x", "t\xC3\xBCue", "y"},
       true},
      {"{\"val_t\":\"str_array\",\"val\":[\"x\",t\xACue,\"y\"],\"serv\":\"s\"}", List{"x", "t\xEF\xBF\xBDue", "y"},
       false},
      {"{\"val_t\":\"str_array\",\"val\":[\"x\"\xC2\xBD,\"y\"],\"serv\":\"s\"}", List{"x"}, false},
      {"{\"val_t\":\"int\",\"val\":12\xC2\xBD,\"serv\":\"s\"}", int64_t{0}, true},
      {"{\"val_t\":\"string\",\"val\":\"\xC3\xA9\xEF\xBF\xBD\",\"serv\":\"s\"}", std::string("\xC3\xA9\xEF\xBF\xBD"),
       true},
      {"{\"val_t\":\"string\",\"val\":\"x\",\"serv\":\"s\"} \xC3\xA9", DynValue{}, false},
  };
  // Both the decoded value and the status are compared for every case.
  for (const auto& c : cases) {
    const auto [m, status] = NewMessageFromBytes(c.payload);
    EXPECT_TRUE(sameValue(m.Value, c.value)) << c.payload << ": " << describe(m.Value);
    EXPECT_EQ(status.ok(), c.ok) << c.payload;
  }
}

// Mutations of real payloads (flipped, dropped and inserted bytes, cuts):
// whatever a damaged payload decodes to encodes to bytes that decode to the
// very same message again, so a repaired message is stable on the bus. A
// fixed seed keeps the run repeatable.
TEST(DecodeTest, MutatedPayloadsDecodeToMessagesThatReencodeStably) {
  // Three seeds: an object value with a full envelope, a mixed array under str_array with nested
  // props, and a float_map with an escaped NUL key and a surrogate pair.
  const std::string seeds[] = {
      R"({"type":"cmd.config.extended_set","serv":"conbee","val_t":"object","val":{"username":"u","password":"p","conbee_url":"h:80"},"props":{"a":"b"},"corid":"","ctime":"2020-05-01T10:20:30Z","uid":"x","resp_to":"pt:j1/mt:rsp"})",
      R"({"val":[1,2.5,"x",true,null,{"a":[]}],"val_t":"str_array","type":"t","props":{"x":{"y":[1]}}})",
      R"({"serv":"s","val_t":"float_map","val":{"a":1e5,"b":-0.5,"c\u0000":"\ud83d\ude00"}})",
  };
  // Insert bytes are JSON punctuation, the first letters of the literals, digits and two non-ASCII
  // bytes, so mutations often stay close to valid JSON. "sizeof inserts - 1" leaves out the
  // closing NUL.
  const char inserts[] = "{}[]\",:\\ 0-e.tfn\xff\xc3";
  std::mt19937 rng(20240501);
  int checked = 0;
  // The seeds rotate with i % 3, so each one is mutated 2000 times.
  for (int i = 0; i < 6000; ++i) {
    std::string p = seeds[i % 3];
    // Each payload gets between one and four edits.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The loop stops once a cut has emptied p, because rng() % p.size() would then divide by zero.
    for (int k = 0; k < edits && !p.empty(); ++k) {
      const size_t at = rng() % p.size();
      // The four edits: overwrite a byte with a random one, delete a byte, insert a byte from the
      // list, or cut the payload at that position.
      switch (rng() % 4) {
        case 0:
          p[at] = static_cast<char>(rng());
          break;
        case 1:
          p.erase(at, 1);
          break;
        case 2:
          p.insert(at, 1, inserts[rng() % (sizeof inserts - 1)]);
          break;
        default:
          p.resize(at);
          break;
      }
    }
    const auto [m, status] = NewMessageFromBytes(p);
    // The first re-encoding of whatever the damaged payload decoded to.
    const auto [once, encodeStatus] = EncodeMessage(m);
    if (encodeStatus.failed()) continue;  // a NaN or infinite float: nothing to send
    const auto [again, decodeStatus] = NewMessageFromBytes(once);
    // The encoder's own output must always decode without error.
    ASSERT_TRUE(decodeStatus.ok()) << "own encoding refused: " << once;
    // Bytes are compared rather than messages, so any member that changes on the second pass shows
    // up.
    ASSERT_EQ(EncodeMessage(again).first, once) << "from " << p;
    ++checked;
  }
  // Skipping refused encodings must not hide the test: at least 5000 of the 6000 mutations have to
  // reach the check.
  EXPECT_GT(checked, 5000) << "too few mutations got as far as the check";
}

// Four threads each decode 500 payloads with their own Type and object member n. If decoder state
// were shared between threads, a wrong Type or n would appear.
TEST(DecodeTest, ThreadsDecodeIndependently) {
  auto work = [](int id, bool* ok) {
    for (int i = 0; i < 500; ++i) {
      const std::string type = "t" + std::to_string(id) + "_" + std::to_string(i);
      const JolkMessage m =
          decode(R"({"type":")" + type + R"(","val_t":"object","val":{"n":)" + std::to_string(i) + "}}");
      int64_t n = -1;
      // GetObjectValue here takes a list of name and pointer pairs. n starts at -1, so a member
      // that was never filled fails the comparison.
      if (m.Type != type || m.GetObjectValue({{"n", &n}}).failed() || n != i) *ok = false;
    }
  };
  bool ok[4] = {true, true, true, true};
  std::vector<std::thread> threads;
  // Each thread writes only its own flag, so no locking is needed; join makes the writes visible.
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t, &ok[t]);
  for (auto& t : threads) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

// An accessor succeeds only when Value holds exactly its alternative. A zero decoded from a
// mistyped val still counts, but a double never passes as an int. Failures read "wrong value type.
// expected X, got Y", with Y printed by FormatValue.
TEST(AccessorTest, SucceedOnlyForExactlyTheirKind) {
  // 1.5 under val_t int decodes to int64 0, so GetIntValue succeeds and returns 0.
  const JolkMessage i = decode(R"({"val_t":"int","val":1.5})");
  EXPECT_EQ(i.GetIntValue().first, 0);
  EXPECT_TRUE(i.GetIntValue().second.ok());

  const JolkMessage f = decode(R"({"val_t":"float","val":2})");
  const auto [fv, fErr] = f.GetIntValue();
  EXPECT_EQ(fv, 0);
  ASSERT_TRUE(fErr.failed());
  // The double 2.0 prints as "2", so the text alone looks like a valid int.
  EXPECT_EQ(fErr.error().text, "wrong value type. expected int64, got 2");

  const JolkMessage o = decode(R"({"val_t":"object","val":{"a":"x"}})");
  const auto [ov, oErr] = o.GetStrMapValue();
  EXPECT_TRUE(ov.empty());
  ASSERT_TRUE(oErr.failed());
  // An object message has an empty Value, which prints as "<nil>".
  EXPECT_EQ(oErr.error().text, "wrong value type. expected map[string]string, got <nil>");

  const JolkMessage im = decode(R"({"val_t":"int_map","val":{"b":2,"a":1}})");
  ASSERT_TRUE(im.GetStrMapValue().second.failed());
  // The map prints with its keys sorted (a before b), whatever their order in the payload.
  EXPECT_EQ(im.GetStrMapValue().second.error().text, "wrong value type. expected map[string]string, got map[a:1 b:2]");

  const JolkMessage s = decode(R"({"val_t":"string","val":"true"})");
  EXPECT_EQ(s.GetStringValue().first, "true");
  ASSERT_TRUE(s.GetBoolValue().second.failed());
  // The string "true" prints without quotes, just as the bool true would.
  EXPECT_EQ(s.GetBoolValue().second.error().text, "wrong value type. expected bool, got true");

  const JolkMessage b = decode(R"({"val_t":"bool","val":true})");
  EXPECT_TRUE(b.GetBoolValue().first);
  EXPECT_TRUE(b.GetBoolValue().second.ok());
  ASSERT_TRUE(b.GetStringValue().second.failed());
  EXPECT_EQ(b.GetStringValue().second.error().text, "wrong value type. expected string, got true");

  const JolkMessage sm = decode(R"({"val_t":"str_map","val":{"address":"l3"}})");
  EXPECT_EQ(sm.GetStrMapValue().first, (StrMap{{"address", "l3"}}));
  EXPECT_TRUE(sm.GetStrMapValue().second.ok());
}

// FormatValue prints doubles in shortest form: 1e20 in full, but 1e21 and 1e-05 with a signed
// exponent of at least two digits, 0.0001 plain and -0 with its sign. Lists are space-separated
// inside brackets. Maps print as map[k:v] with sorted keys.
TEST(AccessorTest, ErrorTextsPrintValuesInTheirDefaultForm) {
  const std::pair<DynValue, std::string> cases[] = {
      {std::monostate{}, "<nil>"},
      {std::string("two words"), "two words"},
      {int64_t{-5}, "-5"},
      {2.0, "2"},
      {21.5, "21.5"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-0.0, "-0"},
      {false, "false"},
      {std::vector<std::string>{"a", "b"}, "[a b]"},
      {std::vector<int64_t>{}, "[]"},
      {std::vector<double>{1.5, 2}, "[1.5 2]"},
      {std::vector<bool>{true, false}, "[true false]"},
      {StrMap{{"b", "y"}, {"a", "x"}}, "map[a:x b:y]"},
      {std::map<std::string, double>{{"t", 21.5}}, "map[t:21.5]"},
      {std::map<std::string, bool>{}, "map[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatValue(value), text);
}

// A record of the kind the configuration command reads.
struct LoginRecord {
  std::string Username;
  std::string Password;
  std::string ConbeeUrl;
  // Port and Secure have fixed starting values, so a member that is missing or null shows up as an
  // unchanged field.
  int64_t Port = 0;
  bool Secure = false;
};

// Ties lower-case member names to pointers into r; the list is only valid while r is alive.
std::vector<ObjectField> ObjectFields(LoginRecord& r) {
  return {{"username", &r.Username},
          {"password", &r.Password},
          {"conbee_url", &r.ConbeeUrl},
          {"port", &r.Port},
          {"secure", &r.Secure}};
}

// Puts val under a payload with val_t "object", so the text lands in ValueObj.
JolkMessage objectMessage(const std::string& val) {
  return decode(R"({"type":"cmd.config.extended_set","val_t":"object","val":)" + val + "}");
}

// Member names match regardless of case ("USERNAME", "Password"). Unknown members are skipped,
// even nested objects. String escapes are decoded before they are stored.
TEST(GetObjectValueTest, FillsFieldsMatchedWithoutRegardToCase) {
  LoginRecord r;
  r.Secure = true;
  const Status st = objectMessage(
                        R"({"USERNAME":"admin","Password":"p\"w","conbee_url":"10.0.0.2:80",
                            "port":8080,"secure":null,"unknown":{"x":1}})")
                        .GetObjectValue(r);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(r.Username, "admin");
  EXPECT_EQ(r.Password, "p\"w");
  EXPECT_EQ(r.ConbeeUrl, "10.0.0.2:80");
  EXPECT_EQ(r.Port, 8080);
  EXPECT_TRUE(r.Secure);  // null leaves the field as it was
}

// Fields with no member keep what they had; here that is an empty Username. Of two "password"
// members the last wins, the opposite of the envelope's first-wins rule.
TEST(GetObjectValueTest, MissingMembersReadAsEmptyAndDuplicatesKeepTheLast) {
  LoginRecord r;
  EXPECT_TRUE(objectMessage(R"({"password":"a","password":"b"})").GetObjectValue(r).ok());
  EXPECT_EQ(r.Password, "b");
  EXPECT_EQ(r.Username, "");
}

// Each text fails on its own: not an object, trailing content, truncation, a string field given a
// number, an int field given 1.5, a bool field given a string, and invalid UTF-8.
TEST(GetObjectValueTest, FailsWhenTheValueCannotBeRead) {
  // Texts as decoding leaves them in ValueObj.
  const std::string cases[] = {
      "a string",
      "[1,2]",
      "12",
      R"({"username":"u"} trailing)",
      R"({"username":"u",)",
      R"({"username":5})",
      R"({"port":1.5})",
      R"({"secure":"true"})",
      "{\"username\":\"\xff\"}",
  };
  for (const auto& text : cases) {
    // The message is built by hand, so ValueObj holds exactly each text with nothing trimmed.
    JolkMessage m;
    m.ValueType = "object";
    m.ValueObj = text;
    LoginRecord r;
    EXPECT_TRUE(m.GetObjectValue(r).failed()) << text;
  }
  LoginRecord r;
  // val_t must be "object" even when the JSON would fit. A missing val fails. A JSON string that
  // holds an object is not parsed as that object.
  EXPECT_TRUE(decode(R"({"val_t":"str_map","val":{"username":"u"}})").GetObjectValue(r).failed());
  EXPECT_TRUE(decode(R"({"val_t":"object"})").GetObjectValue(r).failed());
  EXPECT_TRUE(decode(R"({"val_t":"object","val":"{\"username\":\"u\"}"})").GetObjectValue(r).failed());
  // A mistyped member fails the read but does not hide the others.
  EXPECT_TRUE(objectMessage(R"({"username":5,"password":"p"})").GetObjectValue(r).failed());
  // Password is filled although the read as a whole failed.
  EXPECT_EQ(r.Password, "p");
}

TEST(GetObjectValueTest, ErrorsNeverShowMemberValues) {
  LoginRecord r;
  // The password member has the wrong kind (an array), so the read fails on it, and the error text
  // must not quote its content.
  const Status st = objectMessage(R"({"password":["secret-value"]})").GetObjectValue(r);
  ASSERT_TRUE(st.failed());
  EXPECT_EQ(st.error().text.find("secret-value"), std::string::npos) << st.error().text;
}

}  // namespace
}  // namespace tavrel::jolk
