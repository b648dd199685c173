// Secrets never reach a log line: a whole session of the real process at
// trace level (configure with a gateway login, a second login, a device
// command, a level change, the manifest with live state, gateway events),
// after which every line of the log file, of the files it rotated into and
// of the process's own output, and every message the adapter published, is
// scanned for the gateway password, its Basic credentials, every API key the
// adapter held and the broker password. The configuration file stays 0600
// after every save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "reliability_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace tavrel::testing;
using namespace tavrel::testing::rig;

constexpr const char* kGatewayUser = "hubadmin";
constexpr const char* kGatewayPassword = "Gw-pass-7Qx93Lm";
constexpr const char* kBrokerUser = "tavrel-svc";
constexpr const char* kBrokerPassword = "Mq-pass-Z8rT41vK";

// The rotating writer starts a new file past this size.
constexpr std::size_t kRotateAt = 5 * 1024 * 1024;

std::string base64(const std::string& in) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
    out += "=";
  }
  return out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SecretsTest : public ::testing::Test {
 protected:
  SecretsTest() : rig_(options()) {}

  RigOptions options() {
    // The broker demands the adapter's password, so the session only works
    // when the adapter really sends it; the test's own client is anonymous.
    const fs::path passwords = dir_.Path() / "passwd";
    const std::string cmd =
        "mosquitto_passwd -b -c " + passwords.string() + " " + kBrokerUser + " " + kBrokerPassword + " >/dev/null 2>&1";
    passwordFileMade_ = std::system(cmd.c_str()) == 0;
    RigOptions o;
    o.configured = false;
    o.logLevel = "trace";
    o.logToFile = true;
    o.extraMembers = std::string("\"mqtt_server_username\":\"") + kBrokerUser + "\",\"mqtt_server_password\":\"" +
                     kBrokerPassword + "\"";
    o.simArgs = {"--user", kGatewayUser, "--password", kGatewayPassword};
    o.broker.extraLines = {"password_file " + passwords.string()};
    // Fill the log file to just below the rotation size, so the session's
    // lines land both in a rotated file and in the new one.
    o.prepare = [](const TavrelProcess& p) {
      std::ofstream(p.LogPath(), std::ios::binary) << std::string(kRotateAt - 4 * 1024, '.') << '\n';
    };
    return o;
  }

  // Sends an adapter command and waits for its answer on the reply topic.
  std::optional<json> ask(const std::string& type, const std::string& valType, const std::string& val,
                          const std::string& answerType) {
    static int n = 0;
    const std::string uid = "secrets-" + std::to_string(++n);
    EXPECT_TRUE(rig_.Publish(kAdapterCmd, Command(type, "conbee", valType, val, kReplyTopic, uid)).ok());
    auto m = rig_.bus->WaitForMessage(kReplyTopic, {"\"corid\":\"" + uid + "\"", answerType}, kBound);
    if (!m) return std::nullopt;
    return json::parse(m->Payload, nullptr, false);
  }

  // Records the stored key and checks the file's mode after a save.
  void afterSave(const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(modeOf(rig_.tavrel->ConfigPath()), 0600u);
    for (const auto& entry : fs::directory_iterator(rig_.tavrel->ConfigPath().parent_path())) {
      EXPECT_EQ(modeOf(entry.path()) & 077, 0u) << entry.path();
    }
    const json cfg = json::parse(rig_.tavrel->ConfigText(), nullptr, false);
    ASSERT_TRUE(cfg.is_object()) << rig_.tavrel->ConfigText();
    const std::string key = cfg.value("conbee_api_key", "");
    if (!key.empty()) keys_.insert(key);
  }

  TempDir dir_;
  bool passwordFileMade_ = false;
  Rig rig_;
  std::set<std::string> keys_;
};

TEST_F(SecretsTest, TraceSessionLogsNoSecretAndKeepsTheConfigurationPrivate) {
  ASSERT_TRUE(passwordFileMade_) << "mosquitto_passwd failed";
  ASSERT_TRUE(rig_.Start());
  const fs::path logDir = rig_.tavrel->LogPath().parent_path();

  // Configure: the gateway address with a login.
  const json set = {{"username", kGatewayUser}, {"password", kGatewayPassword}, {"conbee_url", rig_.sim.Host()}};
  auto report = ask("cmd.config.extended_set", "object", set.dump(), "evt.app.config_report");
  ASSERT_TRUE(report) << rig_.Tail();
  ASSERT_EQ((*report)["val"].value("op_status", ""), "ok") << report->dump();
  afterSave("extended_set");
  ASSERT_TRUE(rig_.sim.WaitForStreamClients(1, kBound)) << rig_.Tail();

  // A second login, through the other command: a second key.
  const json login = {{"username", kGatewayUser}, {"password", kGatewayPassword}};
  ASSERT_TRUE(ask("cmd.auth.login", "str_map", login.dump(), "evt.system.login_report")) << rig_.Tail();
  afterSave("login");
  // A refused login: its error text must not echo the password either.
  const json wrong = {{"username", kGatewayUser}, {"password", std::string(kGatewayPassword) + "-wrong"}};
  ASSERT_TRUE(ask("cmd.auth.login", "str_map", wrong.dump(), "evt.system.login_report")) << rig_.Tail();
  afterSave("refused login");

  // A device command, which the gateway sees with the key in its path.
  rig_.ClearRequests();
  ASSERT_TRUE(
      rig_.Publish(DeviceTopic("cmd", "out_lvl_switch", "l1_0"), Command("cmd.lvl.set", "out_lvl_switch", "int", "40"))
          .ok());
  ASSERT_TRUE(rig_.WaitForRequests("PUT", "/lights/1/state", 1)) << rig_.Tail();
  for (const auto& r : rig_.RequestsTo("PUT", "/lights/1/state")) {
    keys_.insert(r.Target.substr(5, r.Target.find('/', 5) - 5));
  }

  // Gateway events, published on the bus.
  ASSERT_TRUE(rig_.GatewayEvent(R"({"t":"event","e":"changed","r":"sensors","id":"5","state":{"temperature":2150}})"));
  ASSERT_TRUE(rig_.bus->WaitForMessage(DeviceTopic("evt", "sensor_temp", "s5_0"), {"evt.sensor.report"}, kBound))
      << rig_.Tail();

  // The manifest with live state carries the configuration record.
  auto manifest = ask("cmd.app.get_manifest", "string", "\"manifest_state\"", "evt.app.manifest_report");
  ASSERT_TRUE(manifest) << rig_.Tail();

  // A level change saves the configuration once more.
  ASSERT_TRUE(rig_.Publish(kAdapterCmd, Command("cmd.log.set_level", "conbee", "string", "\"trace\"")).ok());
  ASSERT_TRUE(rig_.tavrel->WaitForLog("Log level updated to = trace", kBound)) << rig_.Tail();
  afterSave("set_level");

  rig_.tavrel->Signal(SIGTERM);
  ASSERT_EQ(rig_.tavrel->WaitExit(kBound), 0);
  afterSave("after exit");

  // What must never be written.
  ASSERT_GE(keys_.size(), 2u) << "two logins make two keys";
  const std::string basic = base64(std::string(kGatewayUser) + ":" + kGatewayPassword);
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"gateway password", kGatewayPassword},
      {"Basic credentials", basic},
      {"broker password", kBrokerPassword},
  };
  for (const auto& k : keys_) secrets.push_back({"API key", k});

  // Every file the log went to: the log file and its rotated files, plus
  // the process's standard output and error.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logDir)) {
    const std::string name = entry.path().filename().string();
    if ((name.starts_with("tavrel") && name.ends_with(".log")) || name == "stdout.txt" || name == "stderr.txt") {
      files.push_back(entry.path());
    }
  }
  std::size_t rotated = 0;
  std::size_t lines = 0;
  for (const auto& file : files) {
    if (file.filename().string().starts_with("tavrel-")) ++rotated;
    std::istringstream in(ReadFile(file));
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      ++lines;
      for (const auto& [what, secret] : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos)
            << what << " in " << file.filename() << " line " << number << ": " << line.substr(0, 300);
      }
    }
  }
  EXPECT_EQ(rotated, 1u) << "the session's log was to rotate once";
  EXPECT_GT(lines, 50u) << "a trace session writes more lines";

  // What the adapter published (the test's own commands left out).
  std::size_t published = 0;
  for (const auto& m : rig_.bus->Messages()) {
    if (m.Topic.find("/mt:cmd/") != std::string::npos) continue;
    ++published;
    for (const auto& [what, secret] : secrets) {
      EXPECT_EQ(m.Payload.find(secret), std::string::npos) << what << " published on " << m.Topic;
    }
  }
  EXPECT_GT(published, 3u);
}

}  // namespace
