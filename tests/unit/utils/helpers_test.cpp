// The base library's helpers: case folding, UTF-8 sequence lengths (a
// table of near misses), the pieces every time stamp is made of, and
// host[:port] splitting.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "utils/host_port.h"
#include "utils/text.h"
#include "utils/time_format.h"

namespace tavrel::utils {
namespace {

using namespace std::chrono;

TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("Config", "cONFIG"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("config", "configs"));
  EXPECT_FALSE(EqualsIgnoreCase("@", "`"));                // 0x40 and 0x60 are not letters
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not folded
}

TEST(Utf8SequenceLength, TableOfValidAndNearMissSequences) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\x7F", 1},
      {"\xC2\xA9", 2},          // ©
      {"\xC1\xBF", 0},          // overlong two-byte form
      {"\xC2", 0},              // cut short
      {"\xC2\x41", 0},          // no continuation byte
      {"\x80", 0},              // stray continuation byte
      {"\xE2\x82\xAC", 3},      // €
      {"\xE0\x9F\xBF", 0},      // overlong three-byte form
      {"\xE0\xA0\x80", 3},      // U+0800, the first three-byte code point
      {"\xED\x9F\xBF", 3},      // U+D7FF, just below the surrogates
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xE2\x82", 0},          // cut short
      {"\xF0\x9F\x98\x80", 4},  // an emoji
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last code point
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // never a lead byte
      {"\xF0\x9F\x98", 0},      // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length) << ::testing::PrintToString(c.text);
  }
  EXPECT_EQ(Utf8SequenceLength("ab\xC2\xA9", 2), 2u) << "from an offset";
}

TEST(TimeFormat, DateTimeAtAnOffsetAndBefore1970) {
  const sys_days day = 2020y / May / 1;
  const auto t = day + 10h + 20min + 30s + 123ms;
  EXPECT_EQ(FormatDateTime(ToDateTime(t, 0s)), "2020-05-01T10:20:30");
  EXPECT_EQ(FormatDateTime(ToDateTime(t, 2h), ' '), "2020-05-01 12:20:30");
  EXPECT_EQ(FormatDateTime(ToDateTime(t, -11h), 'T', '-'), "2020-04-30T23-20-30");
  EXPECT_EQ(ToDateTime(t, 0s).millis, 123);
  // Cut toward the past: 1 ms before the epoch is still 1969.
  const auto before = ToDateTime(system_clock::time_point(-1ms), 0s);
  EXPECT_EQ(FormatDateTime(before), "1969-12-31T23:59:59");
  EXPECT_EQ(before.millis, 999);
}

TEST(TimeFormat, TrimmedMillisAndOffsets) {
  EXPECT_EQ(FormatTrimmedMillis(0), "");
  EXPECT_EQ(FormatTrimmedMillis(100), ".1");
  EXPECT_EQ(FormatTrimmedMillis(120), ".12");
  EXPECT_EQ(FormatTrimmedMillis(7), ".007");
  EXPECT_EQ(FormatUtcOffset(0s), "Z");
  EXPECT_EQ(FormatUtcOffset(2h), "+02:00");
  EXPECT_EQ(FormatUtcOffset(-(5h + 30min)), "-05:30");
  EXPECT_EQ(FormatUtcOffset(30s), "Z") << "whole minutes only";
}

TEST(TimeFormat, ElapsedInWholeUnits) {
  EXPECT_EQ(FormatElapsed(-5s), "0ms");
  EXPECT_EQ(FormatElapsed(999ms + 999us), "999ms");
  EXPECT_EQ(FormatElapsed(1s), "1s");
  EXPECT_EQ(FormatElapsed(59s + 999ms), "59s");
  EXPECT_EQ(FormatElapsed(12min + 5s), "12m05s");
  EXPECT_EQ(FormatElapsed(5h + 33min + 20s), "5h33m20s");
  EXPECT_EQ(FormatElapsed(24h * 9 + 1s), "216h00m01s");
}

TEST(HostPort, SplitsAtThePortColon) {
  struct Case {
    std::string_view text;
    HostPortFault fault;
    std::string_view host;
    bool hasPort;
    std::string_view port;
  };
  const Case cases[] = {
      {"gw", HostPortFault::None, "gw", false, ""},
      {"gw:80", HostPortFault::None, "gw", true, "80"},
      {"gw:", HostPortFault::None, "gw", true, ""},
      {":80", HostPortFault::None, "", true, "80"},
      {"gw:1:2", HostPortFault::None, "gw", true, "1:2"},
      {"[::1]", HostPortFault::None, "::1", false, ""},
      {"[::1]:8080", HostPortFault::None, "::1", true, "8080"},
      {"[::1]:", HostPortFault::None, "::1", true, ""},
      {"[::1", HostPortFault::UnclosedBracket, "", false, ""},
      {"[::1]x", HostPortFault::TextAfterBracket, "::1", false, ""},
  };
  for (const auto& c : cases) {
    const auto [hp, fault] = SplitHostPort(c.text);
    EXPECT_EQ(fault, c.fault) << c.text;
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.hasPort, c.hasPort) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

TEST(HostPort, PortDigits) {
  EXPECT_EQ(ParsePortDigits("1"), 1u);
  EXPECT_EQ(ParsePortDigits("65535"), 65535u);
  EXPECT_EQ(ParsePortDigits("99999"), 99999u) << "the range is the caller's";
  for (std::string_view bad : {"", "123456", "-1", "+1", "8 0", "80a", "0x10"}) {
    EXPECT_FALSE(ParsePortDigits(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::utils
