// The real tavrel binary as a test's child process.
#include "tavrel_process.h"

#include <sys/types.h>

#include <fstream>

namespace tavrel::testing {

namespace fs = std::filesystem;

namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped: a"b becomes "a\"b"; every other character, control
    // characters included, is copied as it is.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::size_t countOf(const std::string& haystack, const std::string& needle) {
  // An empty needle counts 0 instead of matching at every position.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TavrelProcess::TavrelProcess(const TavrelConfig& config)
    : logToFile_(config.logToFile), environment_(config.environment) {
  if (config.notify) {
    notify_ = std::make_unique<NotifySocket>();
    // NOTIFY_SOCKET is added after the caller's environment entries.
    environment_.push_back(notify_->Environment());
  }
  fs::copy_file(fs::path(TAVREL_DEFAULTS_DIR) / "app-manifest.json", dir_.Defaults() / "app-manifest.json");
  // With no broker port given, a free port is chosen; nothing listens on it unless the test starts
  // something there.
  const int brokerPort = config.brokerPort != 0 ? config.brokerPort : FreeLoopbackPort();
  std::string json = "{\"instance_address\":\"1\",\"mqtt_server_uri\":\"tcp://127.0.0.1:" + std::to_string(brokerPort) +
                     "\",\"mqtt_server_username\":\"\",\"mqtt_server_password\":\"\","
                     "\"mqtt_client_id_prefix\":\"tavrel-e2e\",\"conbee_url\":" +
                     jsonString(config.conbeeUrl) + ",\"conbee_api_key\":" + jsonString(config.conbeeApiKey) +
                     ",\"log_file\":" + jsonString(logToFile_ ? (WorkDir() / "tavrel.log").string() : "") +
                     ",\"log_level\":" + jsonString(config.logLevel) +
                     ",\"log_format\":\"text\",\"configured_at\":\"\",\"configured_by\":\"\"";
  // extraMembers is inserted as raw text, such as "\"x\":1", without a leading comma, and must be
  // valid JSON members.
  if (!config.extraMembers.empty()) json += "," + config.extraMembers;
  json += "}";
  WriteFile(ConfigPath(), json);
}

TavrelProcess::~TavrelProcess() = default;

bool TavrelProcess::Start() {
  // The working directory stays the test's own; the adapter finds its files through -c.
  return proc_.Start({TAVREL_BIN, "-c", WorkDir().string()}, WorkDir() / "stdout.txt", WorkDir() / "stderr.txt", {},
                     environment_);
}

std::string TavrelProcess::ConfigText() const {
  return ReadFile(ConfigPath());
}

fs::path TavrelProcess::LogPath() const {
  return WorkDir() / (logToFile_ ? "tavrel.log" : "stderr.txt");
}

std::string TavrelProcess::LogText() const {
  return ReadFile(LogPath());
}

std::size_t TavrelProcess::CountInLog(const std::string& text) const {
  return countOf(LogText(), text);
}

bool TavrelProcess::WaitReady(std::chrono::milliseconds bound) {
  // Without a notify socket, this returns false at once instead of waiting.
  return notify_ && notify_->WaitForLine("READY=1", bound);
}

bool TavrelProcess::WaitForLog(const std::string& text, std::chrono::milliseconds bound, std::size_t times) const {
  // Each 10 ms poll reads the whole log file again and counts from the start.
  return WaitUntil([&] { return CountInLog(text) >= times; }, bound);
}

}  // namespace tavrel::testing
