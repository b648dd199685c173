// Topic addresses (building and parsing) and the topic pattern matcher,
// as tables of near-misses.
#include <gtest/gtest.h>

#include "jolklib/address.h"
#include "jolklib/utils/topic_pattern.h"

namespace tavrel::jolk {
namespace {

// A fills Address in its member order (prefix, pt, mt, rt, rn, ad, sv, service ad); every argument
// defaults to empty, so a call stops after the last field it needs.
Address A(std::string prefix = "", std::string pt = "", std::string mt = "", std::string rt = "", std::string rn = "",
          std::string ad = "", std::string sv = "", std::string sad = "") {
  return Address{prefix, pt, mt, rt, rn, ad, sv, sad};
}

// The resource type decides the shape: discovery writes pt, mt and rt only; ad, app and cloud add
// rn and ad (app drops sv); dev adds sv and a service ad. Empty values still write "ad:", bare "+"
// and "#" are written without a key while "++" keeps "mt:", and an unknown or capitalised type
// gives "" or just the prefix with its slash.
TEST(AddressTest, SerializeByResourceType) {
  struct Case {
    Address address;
    std::string topic;
  };
  const Case cases[] = {
      {A("", "", "evt", "discovery"), "pt:j1/mt:evt/rt:discovery"},
      {A("", "j1", "evt", "ad", "conbee", "1"), "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1"},
      {A("", "j1", "cmd", "app", "conbee", "1", "ignored", "ignored"), "pt:j1/mt:cmd/rt:app/rn:conbee/ad:1"},
      {A("", "j1", "evt", "cloud", "x", ""), "pt:j1/mt:evt/rt:cloud/rn:x/ad:"},
      {A("", "j1", "evt", "dev", "conbee", "1", "out_bin_switch", "l1_0"),
       "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:out_bin_switch/ad:l1_0"},
      {A("", "j1", "evt", "dev", "conbee", "1", "sensor_temp", ""),
       "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:"},
      {A("", "j1", "+", "ad", "conbee", "1"), "pt:j1/+/rt:ad/rn:conbee/ad:1"},
      {A("", "j1", "cmd", "dev", "conbee", "1", "#", "#"), "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/#/#"},
      {A("", "j1", "++", "ad", "conbee", "1"), "pt:j1/mt:++/rt:ad/rn:conbee/ad:1"},
      {A("site", "j1", "evt", "discovery"), "site/pt:j1/mt:evt/rt:discovery"},
      {A("", "j1", "evt", "thing"), ""},
      {A("site", "j1", "evt", "thing"), "site/"},
      {A("", "j1", "evt", "Dev", "conbee", "1"), ""},
  };
  for (const auto& c : cases) {
    // Serialize runs on a copy because it can change the address: an empty PayloadType becomes
    // "j1", as the discovery check below shows.
    Address a = c.address;
    EXPECT_EQ(a.Serialize(), c.topic);
  }
  Address discovery = A("", "", "evt", "discovery");
  discovery.Serialize();
  EXPECT_EQ(discovery.PayloadType, "j1");
}

TEST(AddressTest, ParsesTopics) {
  struct Case {
    std::string topic;
    Address want;
  };
  // Segments are key:value in any order (rn after ad still parses); unknown keys are skipped and a
  // repeated key keeps its last value. An "ad" before "sv" is the resource address and one after
  // it the service address, so "ad:1/ad:2/sv:s/ad:3/ad:4" gives 2 and 4; a leading segment without
  // a colon is the prefix, and "" parses to an empty address.
  const Case cases[] = {
      {"pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0",
       A("", "j1", "cmd", "dev", "conbee", "1", "out_lvl_switch", "l3_0")},
      {"pt:j1/mt:cmd/rt:ad/ad:1/rn:conbee", A("", "j1", "cmd", "ad", "conbee", "1")},
      {"site/pt:j1/mt:evt/rt:discovery", A("site", "j1", "evt", "discovery")},
      {"pt:j1/xx:y/mt:evt", A("", "j1", "evt")},
      {"pt:j1/mt:evt/mt:cmd", A("", "j1", "cmd")},
      {"pt:/mt:/:x/rt:", {}},
      {"ad:1/ad:2/sv:s/ad:3/ad:4", A("", "", "", "", "", "2", "s", "4")},
      {"/pt:j1", A("", "j1")},
      {"", {}},
      {"prefix", A("prefix")},
  };
  for (const auto& c : cases) {
    const auto [a, status] = NewAddressFromString(c.topic);
    EXPECT_TRUE(status.ok()) << c.topic;
    EXPECT_EQ(a.GlobalPrefix, c.want.GlobalPrefix) << c.topic;
    EXPECT_EQ(a.PayloadType, c.want.PayloadType) << c.topic;
    EXPECT_EQ(a.MsgType, c.want.MsgType) << c.topic;
    EXPECT_EQ(a.ResourceType, c.want.ResourceType) << c.topic;
    EXPECT_EQ(a.ResourceName, c.want.ResourceName) << c.topic;
    EXPECT_EQ(a.ResourceAddress, c.want.ResourceAddress) << c.topic;
    EXPECT_EQ(a.ServiceName, c.want.ServiceName) << c.topic;
    EXPECT_EQ(a.ServiceAddress, c.want.ServiceAddress) << c.topic;
  }
}

// Each fails with the same text and an empty address: a plain segment after pt, empty segments,
// bare wildcards, a second colon in a segment, "::" and two prefix segments.
TEST(AddressTest, RefusesMalformedTopics) {
  const char* cases[] = {
      "pt:j1/site/mt:evt",
      "pt:j1/mt:evt/",
      "pt:j1//mt:evt",
      "pt:j1/+/rt:ad",
      "pt:j1/mt:cmd/rt:dev/#",
      "pt:j1:x/mt:evt",
      "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:s/ad:l1:0",
      "::",
      "site/prefix/pt:j1",
  };
  for (const char* topic : cases) {
    const auto [a, status] = NewAddressFromString(topic);
    ASSERT_TRUE(status.failed()) << topic;
    EXPECT_EQ(status.error().text, "Incorrectly formatted address");
    EXPECT_EQ(a.PayloadType, "") << topic;
    EXPECT_EQ(a.GlobalPrefix, "") << topic;
  }
}

// Parsing then serializing returns each topic unchanged, with and without a prefix.
TEST(AddressTest, ParsedTopicSerializesBack) {
  for (const char* topic :
       {"pt:j1/mt:evt/rt:ad/rn:conbee/ad:1", "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_bin_switch/ad:l1_0",
        "site/pt:j1/mt:evt/rt:discovery"}) {
    auto [a, status] = NewAddressFromString(topic);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(a.Serialize(), topic);
  }
}

TEST(TopicPatternTest, Matches) {
  struct Case {
    std::string pattern;
    std::string topic;
    bool match;
  };
  const std::string dev = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_bin_switch/ad:l1_0";
  // "+" takes exactly one level, which may be empty; "#" takes the rest including no level at all,
  // so "a/#" matches "a" but not "ab". A trailing slash makes a different topic, matching is
  // case-sensitive, a "#" in the middle matches whatever follows, and "b#" is literal.
  const Case cases[] = {
      {"pt:j1/+/rt:dev/rn:conbee/ad:1/#", dev, true},
      {"pt:j1/+/rt:dev/rn:conbee/ad:1/#", "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1", true},
      {"pt:j1/+/rt:dev/rn:conbee/ad:1/#", "pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1", false},
      {"pt:j1/+/rt:dev/rn:conbee/ad:1/#", "pt:j1/mt:cmd/rt:dev/rn:conbee", false},
      {"a/+", "a", false},
      {"a/+", "a/", true},
      {"a/+", "a/b/c", false},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a//c", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"#", "", true},
      {"#", "a/b", true},
      {"#", "/", true},
      {"+", "", true},
      {"+", "/", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {dev, dev, true},
      {dev, dev + "/", false},
      {dev + "/", dev, false},
      {"a/b", "a/B", false},
      {"a/#/c", "a/x/y", true},
      {"a/b#", "a/b/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteIncludesTopic(c.pattern, c.topic), c.match)
        << "pattern '" << c.pattern << "' topic '" << c.topic << "'";
  }
}

}  // namespace
}  // namespace tavrel::jolk
