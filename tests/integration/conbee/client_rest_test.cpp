// The gateway client's REST side against the gateway simulator: login,
// request layout, time-out, decoding, address checks and secrets in logs.
#include "conbee/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "gateway_sim_process.h"
#include "utils/log_capture.h"

namespace tavrel::conbee {
namespace {

using nlohmann::json;
using tavrel::testing::GatewaySimProcess;
using tavrel::testing::kHouseApiKey;

ClientOptions ShortOptions() {
  ClientOptions o;
  o.requestTimeout = std::chrono::milliseconds(3000);
  o.dialTimeout = std::chrono::milliseconds(3000);
  return o;
}

class ConbeeRestTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSim({}); }

  void StartSim(std::vector<std::string> args) {
    ASSERT_TRUE(sim.Start(GatewaySimProcess::HouseFile(), std::move(args))) << sim.Stderr();
    client = NewClient(sim.Host(), ShortOptions());
  }

  // The REST requests the simulator received so far.
  json Requests() {
    auto [status, body] = sim.Request("GET", "/sim/requests");
    EXPECT_EQ(status, 200) << body;
    return json::parse(body, nullptr, false);
  }

  void AddFault(const json& fault) {
    auto [status, body] = sim.Request("POST", "/sim/fault", fault.dump());
    ASSERT_EQ(status, 200) << body;
  }

  GatewaySimProcess sim;
  std::unique_ptr<Client> client;
};

TEST_F(ConbeeRestTest, LoginWithEmptyUserUsesDelightAndStoresTheKey) {
  const Status err = client->Login("", "delight");
  ASSERT_TRUE(err.ok()) << err.error().text;
  const std::string key = client->ApiKey();
  ASSERT_FALSE(key.empty());

  const json requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& login = requests[0];
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["target"], "/api");
  EXPECT_EQ(login["body"], R"({"devicetype":"tavrel","login":"delight"})");
  EXPECT_EQ(login["headers"]["authorization"], "Basic ZGVsaWdodDpkZWxpZ2h0");
  EXPECT_EQ(login["headers"]["content-type"], "application/json");
  EXPECT_EQ(login["headers"]["accept"], "application/json");

  // The stored key is the one the gateway handed out: it works.
  auto [config, configErr] = client->GetConbeeConfigs();
  ASSERT_TRUE(configErr.ok()) << configErr.error().text;
  EXPECT_EQ(config->Websocketport, sim.WsPort());
}

TEST_F(ConbeeRestTest, RefusedLoginReturnsTheGatewaysReasonAndKeepsTheKey) {
  client->SetApiKeyAndHost("OLDKEY0001", sim.Host());
  const Status err = client->Login("delight", "wrong");
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.error().text.find("link button not pressed"), std::string::npos) << err.error().text;
  EXPECT_EQ(client->ApiKey(), "OLDKEY0001");
}

// The gateway's answer decides; the HTTP status is not examined.
TEST_F(ConbeeRestTest, LoginAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* keyAfter;     // "OLDKEY0001" when the key must stay
    const char* errContains;  // nullptr when the login must succeed
  };
  const Case cases[] = {
      {500, R"([{"success":{"username":"NEWKEY1234"}}])", "NEWKEY1234", nullptr},
      {200, R"([{"success":{"username":"NEWKEY5678","devicetype":"x"}},{"error":{"description":"later"}}])",
       "NEWKEY5678", nullptr},
      {200, "[]", "OLDKEY0001", "no API key"},
      {200, "null", "OLDKEY0001", "no API key"},
      {200, R"([{"error":{"type":901,"address":"/","description":"bridge busy"}}])", "OLDKEY0001", "bridge busy"},
      {200, R"([{"success":{}}])", "OLDKEY0001", "empty API key"},
      {200, R"([{"success":{"username":"../../config"}}])", "OLDKEY0001", "unusable"},
      {200, "<html>busy</html>", "OLDKEY0001", "json"},
      {200, R"([{"success":{"username":5}}])", "OLDKEY0001", "json"},
      {200, R"({"success":{"username":"NEWKEY9999"}})", "OLDKEY0001", "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    client->SetApiKeyAndHost("OLDKEY0001", sim.Host());
    AddFault({{"match", "/api"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    log::LogCapture logs;
    const Status err = client->Login("delight", "delight");
    if (c.errContains == nullptr) {
      EXPECT_TRUE(err.ok()) << err.error().text;
    } else {
      ASSERT_TRUE(err.failed());
      EXPECT_NE(err.error().text.find(c.errContains), std::string::npos) << err.error().text;
    }
    EXPECT_EQ(client->ApiKey(), c.keyAfter);
    const bool wrongFormat = c.errContains != nullptr && std::string(c.errContains) == "json";
    EXPECT_EQ(logs.Contains("Login response is in wrong format"), wrongFormat);
  }
}

TEST_F(ConbeeRestTest, RequestLayout) {
  client->SetApiKeyAndHost(kHouseApiKey, sim.Host());
  auto [put, putErr] = client->SendConbeeRequest("PUT", "lights/1/state", std::string(R"({"on":true,"bri":50})"));
  ASSERT_TRUE(putErr.ok()) << putErr.error().text;
  EXPECT_EQ(put->StatusCode, 200);
  EXPECT_EQ(put->StatusLine, "200 OK");
  auto [get, getErr] = client->SendConbeeRequest("GET", "config", std::nullopt);
  ASSERT_TRUE(getErr.ok()) << getErr.error().text;
  auto [del, delErr] = client->SendConbeeRequest("DELETE", "sensors/10", std::string(R"({"reset":true})"));
  ASSERT_TRUE(delErr.ok()) << delErr.error().text;
  EXPECT_EQ(del->StatusCode, 200);
  client->SetApiKeyAndHost("", sim.Host());
  // The gateway's error list comes back as an error, with the response.
  auto [noKey, noKeyErr] = client->SendConbeeRequest("GET", "lights", std::nullopt);
  ASSERT_TRUE(noKeyErr.failed());
  EXPECT_EQ(noKeyErr.error().text, "gateway refused the request: unauthorized user (type 1)");
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->StatusCode, 403);
  EXPECT_NE(noKey->Body.find("unauthorized user"), std::string::npos);

  const json r = Requests();
  ASSERT_EQ(r.size(), 4u);
  const std::string hostHeader = "127.0.0.1:" + std::to_string(sim.RestPort());
  EXPECT_EQ(r[0]["method"], "PUT");
  EXPECT_EQ(r[0]["target"], std::string("/api/") + kHouseApiKey + "/lights/1/state");
  EXPECT_EQ(r[0]["body"], "{\"on\":true,\"bri\":50}\n");
  EXPECT_EQ(r[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(r[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(r[0]["headers"]["host"], hostHeader);
  EXPECT_EQ(r[1]["method"], "GET");
  EXPECT_EQ(r[1]["target"], std::string("/api/") + kHouseApiKey + "/config");
  EXPECT_EQ(r[1]["body"], "");
  EXPECT_FALSE(r[1]["headers"].contains("content-type"));
  EXPECT_EQ(r[1]["headers"]["accept"], "application/json");
  EXPECT_EQ(r[2]["method"], "DELETE");
  EXPECT_EQ(r[2]["body"], "{\"reset\":true}\n");
  EXPECT_EQ(r[3]["target"], "/api//lights");
}

TEST_F(ConbeeRestTest, ReadsRecordsAndMaps) {
  client->SetApiKeyAndHost(kHouseApiKey, sim.Host());
  LightMap lights;
  auto [r1, e1] = client->SendConbeeRequest("GET", "lights", std::nullopt, DecodeInto(lights));
  ASSERT_TRUE(e1.ok()) << e1.error().text;
  ASSERT_EQ(lights.size(), 3u);
  EXPECT_TRUE(lights["2"].Hascolor);
  EXPECT_EQ(lights["2"].State.Xy.size(), 2u);

  SensorMap sensors;
  auto [r2, e2] = client->SendConbeeRequest("GET", "sensors", std::nullopt, DecodeInto(sensors));
  ASSERT_TRUE(e2.ok()) << e2.error().text;
  EXPECT_EQ(sensors["7"].Type, "ZHAPresence");
  EXPECT_EQ(sensors["7"].Config.Battery, 87);
  EXPECT_EQ(sensors["10"].Type, "ZHAFire");

  Sensor one;
  auto [r3, e3] = client->SendConbeeRequest("GET", "sensors/9", std::nullopt, DecodeInto(one));
  ASSERT_TRUE(e3.ok()) << e3.error().text;
  EXPECT_EQ(one.Type, "ZHASwitch");
}

// The caller judges the status itself, so a body that does not decode must
// not hide the response.
TEST_F(ConbeeRestTest, DecodingFailureStillReturnsTheResponse) {
  client->SetApiKeyAndHost(kHouseApiKey, sim.Host());
  Light light;
  auto [response, err] = client->SendConbeeRequest("GET", "lights/99", std::nullopt, DecodeInto(light));
  ASSERT_TRUE(err.failed());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 404);
  EXPECT_NE(response->Body.find("not available"), std::string::npos);
}

TEST_F(ConbeeRestTest, GatewayConfigAnswers) {
  client->SetApiKeyAndHost(kHouseApiKey, sim.Host());
  struct Case {
    int status;
    const char* body;
    int port;  // -1: the read must fail
  };
  const Case cases[] = {
      {500, R"({"websocketport":1234})", 1234},
      {200, R"({"name":"gw"})", 0},
      {200, R"({"websocketport":"8088"})", -1},
      {403, R"([{"error":{"type":1,"address":"/","description":"unauthorized user"}}])", -1},
      {200, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    AddFault({{"match", "/config"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    log::LogCapture logs;
    auto [config, err] = client->GetConbeeConfigs();
    if (c.port < 0) {
      EXPECT_TRUE(err.failed());
      EXPECT_FALSE(config);
      EXPECT_TRUE(logs.Contains("Can't get device descriptor . Err :"));
    } else {
      ASSERT_TRUE(err.ok()) << err.error().text;
      EXPECT_EQ(config->Websocketport, c.port);
    }
  }
}

TEST_F(ConbeeRestTest, GatewayThatDoesNotAnswerTimesOut) {
  ClientOptions o = ShortOptions();
  o.requestTimeout = std::chrono::milliseconds(1000);
  Client quick(sim.Host(), o);
  quick.SetApiKeyAndHost(kHouseApiKey, sim.Host());
  AddFault({{"match", "/lights"}, {"status", 200}, {"body", "{}"}, {"hang", true}, {"times", 1}});
  auto [response, err] = quick.SendConbeeRequest("GET", "lights", std::nullopt);
  ASSERT_TRUE(err.failed());
  EXPECT_FALSE(response);
  // The next request gets its answer on a fresh connection.
  auto [again, againErr] = quick.SendConbeeRequest("GET", "lights", std::nullopt);
  ASSERT_TRUE(againErr.ok()) << againErr.error().text;
  EXPECT_EQ(again->StatusCode, 200);
}

TEST_F(ConbeeRestTest, UnreachableGatewayIsAnErrorWithoutResponse) {
  const int port = sim.RestPort();
  sim.Stop();
  client->SetApiKeyAndHost(kHouseApiKey, "127.0.0.1:" + std::to_string(port));
  log::LogCapture logs;
  auto [response, err] = client->SendConbeeRequest("GET", "config", std::nullopt);
  EXPECT_TRUE(err.failed());
  EXPECT_FALSE(response);
  EXPECT_TRUE(client->Login("delight", "delight").failed());
  EXPECT_TRUE(logs.Contains("Error :"));
}

// Requests run in parallel from several tasks (command router, event router).
TEST_F(ConbeeRestTest, ConcurrentRequestsAllComplete) {
  client->SetApiKeyAndHost(kHouseApiKey, sim.Host());
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::string(R"({"on":)") + ((i + t) % 2 ? "true" : "false") + "}";
        auto [response, err] = client->SendConbeeRequest("PUT", "lights/" + std::to_string(t % 3 + 1) + "/state", body);
        if (err.ok() && response->StatusCode == 200) ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(Requests().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ValidateHost, AcceptsHostsWithOptionalPort) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:80", "gateway.local", "conbee-2.lan:8080", "[::1]", "[::1]:8080",
                           "[fe80::1:2]:65535", "GW"}) {
    const Status err = ValidateHost(host);
    EXPECT_TRUE(err.ok()) << host << ": " << err.error().text;
  }
}

// Each address carries the simulator's port, so had it slipped through, the
// request would have reached the simulator.
TEST_F(ConbeeRestTest, RefusedAddressesSendNothing) {
  const std::string p = std::to_string(sim.RestPort());
  const std::string hosts[] = {
      "",
      "http://127.0.0.1:" + p,
      "127.0.0.1:" + p + "/api",
      "127.0.0.1:" + p + "?x=1",
      "127.0.0.1:" + p + "#frag",
      "user:secret@127.0.0.1:" + p,
      " 127.0.0.1:" + p,
      "127.0.0.1:" + p + " ",
      "127.0.0.1:" + p + "\n",
      "127.0.0.1 :" + p,
      "127.0.0.1:",
      "127.0.0.1:0",
      "127.0.0.1:99999",
      "127.0.0.1:+" + p,
      "127.0.0.1:" + p + ":1",
      "127.0.0.1%3A" + p,
      "::1",
      "[::1",
      "[127.0.0.1]:" + p,
      "[::1]x",
      "127.0.0.1\\@evil:" + p,
  };
  struct : EventReceiver {
    void Receive(ConbeeEvent&) override {}
  } ignored;
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(ValidateHost(host).failed());
    client->SetApiKeyAndHost(kHouseApiKey, host);
    auto [response, err] = client->SendConbeeRequest("GET", "config", std::nullopt);
    EXPECT_TRUE(err.failed());
    EXPECT_FALSE(response);
    EXPECT_TRUE(client->Login("delight", "delight").failed());
    EXPECT_TRUE(client->OpenStream(ignored).failed());
    // The error never quotes the address (it may hold credentials).
    if (err.failed() && !host.empty()) {
      EXPECT_EQ(err.error().text.find(host), std::string::npos) << err.error().text;
    }
  }
  // Paths and keys are path segments: refused when they could steer the URL.
  client->SetApiKeyAndHost(kHouseApiKey, sim.Host());
  for (const char* path : {"lights/../config", "lights?x=1", "lights#x", "lights 1", "lights/1%2f", "lights\\1"}) {
    auto [response, err] = client->SendConbeeRequest("GET", path, std::nullopt);
    EXPECT_TRUE(err.failed()) << path;
  }
  for (const char* key : {"a/b", "..", "k?x", "k#", "k ey", "k%2f"}) {
    client->SetApiKeyAndHost(key, sim.Host());
    auto [response, err] = client->SendConbeeRequest("GET", "config", std::nullopt);
    EXPECT_TRUE(err.failed()) << key;
  }
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(ConbeeRestTest, NoSecretInAnyLogLine) {
  const std::string password = "s3cret-PW";
  StartSim({"--password", password});
  log::LogCapture logs(log::Level::Trace);
  ASSERT_TRUE(client->Login("", password).ok());
  const std::string key = client->ApiKey();
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(client->GetConbeeConfigs().second.ok());
  ASSERT_TRUE(client->SendConbeeRequest("PUT", "lights/1/state", std::string(R"({"on":false})")).second.ok());
  // A failing request: the library's error text is logged by the caller.
  AddFault({{"match", "/config"}, {"status", 200}, {"body", "{}"}, {"hang", true}, {"times", 1}});
  ClientOptions o = ShortOptions();
  o.requestTimeout = std::chrono::milliseconds(500);
  Client quick(sim.Host(), o);
  quick.SetApiKeyAndHost(key, sim.Host());
  EXPECT_TRUE(quick.GetConbeeConfigs().second.failed());
  // The config answer lists every key in its whitelist; a wrong-format
  // login answer may echo a key too.
  AddFault({{"match", "/api"}, {"status", 200}, {"body", R"([{"success":{"username":{"k":")" + key + R"("}}}])"}});
  EXPECT_TRUE(client->Login("", password).failed());
  AddFault({{"match", "/api"}, {"status", 200}, {"body", R"([{"success":{"user\u006eame":")" + key + R"("}}])"}});
  EXPECT_TRUE(client->Login("", password).ok());

  const std::string basic = "ZGVsaWdodDpzM2NyZXQtUFc=";  // delight:s3cret-PW
  const auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(basic), std::string::npos) << line;
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(kHouseApiKey), std::string::npos) << line;
  }
  EXPECT_TRUE(logs.Contains("Credentials ********"));
  EXPECT_TRUE(logs.Contains("Api key:********"));
  EXPECT_TRUE(logs.Contains(R"(Response :[{"success":{"username":"********"}}])"));
  EXPECT_TRUE(logs.Contains("Sending to http://" + sim.Host() + "/api/********/config"));
  EXPECT_TRUE(logs.Contains("Status :200 OK"));
  EXPECT_TRUE(logs.Contains(R"(Request {"on":false})"));
}

}  // namespace
}  // namespace tavrel::conbee
