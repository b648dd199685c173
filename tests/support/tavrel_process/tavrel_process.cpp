// The real tavrel binary as a test's child process, and the tests' bus client.
#include "tavrel_process.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "jolklib/mosquitto_client.h"

namespace tavrel::testing {

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::size_t countOf(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TavrelProcess::TavrelProcess(const TavrelConfig& config)
    : logToFile_(config.logToFile), environment_(config.environment) {
  fs::create_directory(WorkDir() / "data");
  fs::create_directory(WorkDir() / "defaults");
  fs::copy_file(fs::path(TAVREL_DEFAULTS_DIR) / "app-manifest.json", WorkDir() / "defaults" / "app-manifest.json");
  const int brokerPort = config.brokerPort != 0 ? config.brokerPort : FreeLoopbackPort();
  std::string json = "{\"instance_address\":\"1\",\"mqtt_server_uri\":\"tcp://127.0.0.1:" +
                     std::to_string(brokerPort) +
                     "\",\"mqtt_server_username\":\"\",\"mqtt_server_password\":\"\","
                     "\"mqtt_client_id_prefix\":\"tavrel-e2e\",\"conbee_url\":" +
                     jsonString(config.conbeeUrl) + ",\"conbee_api_key\":" + jsonString(config.conbeeApiKey) +
                     ",\"log_file\":" + jsonString(logToFile_ ? (WorkDir() / "tavrel.log").string() : "") +
                     ",\"log_level\":" + jsonString(config.logLevel) +
                     ",\"log_format\":\"text\",\"configured_at\":\"\",\"configured_by\":\"\"";
  if (!config.extraMembers.empty()) json += "," + config.extraMembers;
  json += "}";
  writeFile(ConfigPath(), json);
}

TavrelProcess::~TavrelProcess() = default;

bool TavrelProcess::Start() {
  return proc_.Start({TAVREL_BIN, "-c", WorkDir().string()}, WorkDir() / "stdout.txt", WorkDir() / "stderr.txt", {},
                     environment_);
}

std::string TavrelProcess::ConfigText() const { return ReadFile(ConfigPath()); }

fs::path TavrelProcess::LogPath() const { return WorkDir() / (logToFile_ ? "tavrel.log" : "stderr.txt"); }

std::string TavrelProcess::LogText() const { return ReadFile(LogPath()); }

std::size_t TavrelProcess::CountInLog(const std::string& text) const { return countOf(LogText(), text); }

bool TavrelProcess::WaitForLog(const std::string& text, std::chrono::milliseconds bound, std::size_t times) const {
  return WaitUntil([&] { return CountInLog(text) >= times; }, bound);
}

BusClient::BusClient(int brokerPort) {
  static std::atomic<int> counter{0};
  jolk::MosquittoSettings s;
  s.broker = jolk::BrokerEndpoint{"127.0.0.1", brokerPort};
  s.clientId = "tavrel-e2e-bus-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  s.reconnectDelayMaxSeconds = 2;  // back quickly after a broker restart
  jolk::MosquittoHandlers h;
  h.onConnect = [this] { onConnect(); };
  h.onMessage = [this](const std::string& topic, const std::string& payload) { onMessage(topic, payload); };
  client_ = std::make_unique<jolk::MosquittoClient>(std::move(s), std::move(h));
}

BusClient::~BusClient() = default;

Status BusClient::Start(std::chrono::milliseconds bound) {
  if (Status err = client_->ConnectOnce(bound); err.failed()) return err;
  client_->RunInBackground();
  const jolk::AckOutcome outcome = client_->Subscribe("#", 1, bound);
  if (!outcome.arrived) return Fail("no answer to the bus client's subscription");
  if (outcome.error.failed()) return outcome.error;
  std::lock_guard lk(mu_);
  started_ = true;
  return std::nullopt;
}

// Network thread: a clean session loses its subscription with the
// connection, so every reconnection after Start subscribes again.
void BusClient::onConnect() {
  {
    std::lock_guard lk(mu_);
    if (!started_) return;
  }
  client_->SubscribeAsync({{"#", 1}}, [](const Status&) {});
}

Status BusClient::Publish(const std::string& topic, const std::string& payload) {
  return client_->Publish(topic, payload, 1, false);
}

bool BusClient::Connected() const { return client_->Connected(); }

void BusClient::onMessage(const std::string& topic, const std::string& payload) {
  std::lock_guard lk(mu_);
  messages_.push_back({topic, payload});
  arrived_.notify_all();
}

std::vector<BusMessage> BusClient::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::vector<BusMessage> BusClient::OnTopic(const std::string& topic) const {
  std::lock_guard lk(mu_);
  std::vector<BusMessage> out;
  for (const auto& m : messages_) {
    if (m.Topic == topic) out.push_back(m);
  }
  return out;
}

void BusClient::Clear() {
  std::lock_guard lk(mu_);
  messages_.clear();
}

bool BusClient::WaitFor(const Predicate& pred, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return arrived_.wait_for(lk, bound, [&] { return pred(messages_); });
}

std::optional<BusMessage> BusClient::WaitForMessage(const std::string& topic, const std::vector<std::string>& contains,
                                                    std::chrono::milliseconds bound) const {
  std::optional<BusMessage> found;
  WaitFor(
      [&](const std::vector<BusMessage>& msgs) {
        for (const auto& m : msgs) {
          if (m.Topic != topic) continue;
          bool all = true;
          for (const auto& c : contains) all = all && m.Payload.find(c) != std::string::npos;
          if (all) {
            found = m;
            return true;
          }
        }
        return false;
      },
      bound);
  return found;
}

}  // namespace tavrel::testing
