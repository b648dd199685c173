// The discovery responder: the resource record's JSON, and one reply per
// request over a real broker.
#include <gtest/gtest.h>

#include "jolklib/discovery/responder.h"
#include "transport_support.h"

namespace tavrel::jolk::testing {
namespace {

using discovery::ServiceDiscoveryResponder;

// An adapter's resource as the wiring registers it.
discovery::Resource adapterResource() {
  discovery::Resource r;
  r.ResourceName = "conbee";
  r.ResourceType = "ad";
  r.InstanceId = "1";
  return r;
}

TEST(DiscoveryResource, WritesOptionalMapsWhenPresent) {
  discovery::Resource r = adapterResource();
  r.Configs = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  r.AdapterInfo.HwDependency = std::map<std::string, std::string>{};
  auto [json2, err2] = EncodeJson(r);
  ASSERT_TRUE(err2.ok());
  EXPECT_NE(json2.find(R"("hw_dependency":{})"), std::string::npos) << json2;
  EXPECT_NE(json2.find(R"("configs":{"a":"1","b":"2"})"), std::string::npos) << json2;
}

using DiscoveryTest = BrokerTest;

TEST_F(DiscoveryTest, EveryRequestGetsExactlyOneReplyDescribingTheAdapter) {
  auto adapter = Connected("adapter");
  // Like the command router's queue: no filter, so requests reach it too.
  auto ch1 = NewMessageCh(10);
  adapter->RegisterChannel("ch1", ch1);
  ServiceDiscoveryResponder responder(*adapter);
  responder.RegisterResource(adapterResource());
  responder.Start();

  auto hub = Connected("hub");
  ASSERT_TRUE(hub->Subscribe("pt:j1/mt:evt/rt:discovery").ok());
  auto replies = NewMessageCh(10);
  hub->RegisterChannel("replies", replies);

  JolkMessage request =
      NewMessage("cmd.discovery.request", "system", "string", std::string("all"), std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(hub->PublishToTopic("pt:j1/mt:cmd/rt:discovery", request).ok());
  RawClient raw(broker);
  ASSERT_TRUE(raw.ConnectStatus().ok());
  raw.Publish("pt:j1/mt:cmd/rt:discovery", "not json at all");

  std::vector<std::string> uids;
  for (int i = 0; i < 2; ++i) {
    auto m = replies->TryTakeFor(5s).value_or(nullptr);
    ASSERT_TRUE(m) << "reply " << i;
    EXPECT_EQ(m->Topic, "pt:j1/mt:evt/rt:discovery");
    EXPECT_EQ(m->Payload->Type, "evt.discovery.report");
    EXPECT_EQ(m->Payload->Service, "system");
    EXPECT_EQ(m->Payload->ValueType, "object");
    EXPECT_EQ(m->Payload->CorrelationID, "") << "the reply does not carry the request's uid";
    EXPECT_EQ(m->Payload->ValueObj, EncodeJson(adapterResource()).first);
    uids.push_back(m->Payload->UID);
  }
  EXPECT_NE(uids[0], uids[1]);

  // The responder's transport publishes in order: a marker sent after both
  // replies arrived comes next unless a request was answered twice.
  ASSERT_TRUE(adapter->PublishToTopic("pt:j1/mt:evt/rt:discovery", IntMessage("test.marker", "test", 0)).ok());
  auto m = replies->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "test.marker");

  // The unfiltered queue saw both requests as well.
  auto r1 = ch1->TryTakeFor(5s).value_or(nullptr);
  auto r2 = ch1->TryTakeFor(5s).value_or(nullptr);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->Payload->UID, request.UID);
  EXPECT_EQ(r2->Payload->Type, "");
}

}  // namespace
}  // namespace tavrel::jolk::testing
