/*
 * Tests for the JSON writer: how strings are escaped and doubles are formatted, and how the
 * streaming JsonWriter lays out objects and records a failure. Each free function appends to a
 * caller's string, while JsonWriter holds its own output and a failure status that is read back
 * after the object is closed.
 */
#include "utils/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel {
namespace {

struct StringCase {
  std::string in;
  std::string out;
};

TEST(JsonWriterTest, EscapesStringsInTheSystemFormat) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << "input " << c.in;
  }
}

// Output is the shortest text that reads back as the same double, and whole numbers lose their
// ".0". Plain decimals run from 1e-6 up to 1e20. Outside that range an exponent appears, with no
// padded digits and a '+' only on positive exponents.
TEST(JsonWriterTest, WritesFloatsShortestWithExponentOnlyAtTheEdges) {
  const std::pair<double, const char*> cases[] = {
      {21.5, "21.5"},       {45.23, "45.23"},
      {-5.5, "-5.5"},       {2.0, "2"},
      {0.0, "0"},           {0.1, "0.1"},
      {1e-6, "0.000001"},   {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},      {123456789.125, "123456789.125"},
      {-1e-7, "-1e-7"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonDouble(out, v));
    EXPECT_EQ(out, text);
  }
}

// NaN and the infinities do not stop the calls. The writer records the failure, which Failure
// reports once the object is closed.
TEST(JsonWriterTest, RefusesNanAndInfinity) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginObject();
    w.Member("v", v);
    w.EndObject();
    EXPECT_TRUE(w.Failure().failed());
  }
}

// An empty optional list is written as null and an empty vector as []. The map comes out in key
// order, Raw text is inserted verbatim, and there is no whitespace anywhere.
TEST(JsonWriterTest, WritesCompactObjectsListsAndNulls) {
  JsonWriter w;
  w.BeginObject();
  w.Member("a", "x");
  w.Member("n", int64_t{-3});
  w.Key("tags");
  w.StringList(std::nullopt);
  w.Key("props");
  w.StringMap(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  w.Key("l");
  w.StringList(std::vector<std::string>{});
  w.Key("raw");
  w.Raw(R"({"k":[1,2]})");
  w.Member("t", true);
  w.EndObject();
  EXPECT_TRUE(w.Failure().ok());
  EXPECT_EQ(w.Output(), R"({"a":"x","n":-3,"tags":null,"props":{"a":"1","b":"2"},"l":[],"raw":{"k":[1,2]},"t":true})");
}

}  // namespace
}  // namespace tavrel
