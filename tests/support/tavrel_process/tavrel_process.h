// The real tavrel binary run as a child process by an end-to-end test, and a
// small bus client that plays the hub's other components.
//
// TavrelProcess prepares a work dir in its own TempDir (data/, defaults/ with
// the repository's app-manifest.json, data/config.json pointing at a broker
// on 127.0.0.1), starts the binary with -c <work dir> and captures its
// standard error, where the log goes unless a log file is asked for.
//
// BusClient connects to a broker on 127.0.0.1, subscribes "#" and records
// every message; it resubscribes after each reconnection, so it survives a
// broker restart. Its delivery thread only appends to the record under its
// lock; everything else runs on the test's thread. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "utils/error.h"

namespace tavrel::jolk {
class MosquittoClient;
}

namespace tavrel::testing {

struct TavrelConfig {
  int brokerPort = 0;  // 0: a free loopback port where no broker listens
  std::string conbeeUrl;
  std::string conbeeApiKey;
  std::string logLevel = "debug";
  // True: "log_file" is a file in the temp dir (see LogPath); false: "" and
  // the log goes to standard error.
  bool logToFile = false;
  // Further members for data/config.json, written as given: "\"a\":1,\"b\":2".
  std::string extraMembers;
  // Added to the process's environment: "NAME=VALUE".
  std::vector<std::string> environment;
};

class TavrelProcess {
 public:
  // Writes the work dir; does not start the process.
  explicit TavrelProcess(const TavrelConfig& config = {});
  ~TavrelProcess();  // kills the process if it still runs
  TavrelProcess(const TavrelProcess&) = delete;
  TavrelProcess& operator=(const TavrelProcess&) = delete;

  // Starts the binary; false when fork or exec failed.
  bool Start();

  const std::filesystem::path& WorkDir() const { return dir_.Path(); }
  std::filesystem::path ConfigPath() const { return WorkDir() / "data" / "config.json"; }
  // data/config.json as it is now (the adapter rewrites it on configuration).
  std::string ConfigText() const;
  // Where the log goes: the log file, or the captured standard error.
  std::filesystem::path LogPath() const;
  std::string LogText() const;
  // How often text occurs in the log so far.
  std::size_t CountInLog(const std::string& text) const;
  // Waits until text occurs at least `times` times in the log.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(10),
                  std::size_t times = 1) const;

  pid_t Pid() const { return proc_.Pid(); }
  bool Running() { return proc_.Running(); }
  void Signal(int sig) { proc_.Signal(sig); }
  // Exit status (or 128+signal), empty when it did not end within the bound.
  std::optional<int> WaitExit(std::chrono::milliseconds bound) { return proc_.WaitExit(bound); }
  // SIGTERM, then SIGKILL after the bound.
  std::optional<int> Stop(std::chrono::milliseconds bound = std::chrono::seconds(5)) { return proc_.Stop(bound); }

 private:
  TempDir dir_;
  bool logToFile_;
  std::vector<std::string> environment_;
  ChildProcess proc_;
};

// One message as the broker delivered it.
struct BusMessage {
  std::string Topic;
  std::string Payload;
};

class BusClient {
 public:
  using Predicate = std::function<bool(const std::vector<BusMessage>&)>;

  explicit BusClient(int brokerPort);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // Connects and subscribes "#", within the bound.
  Status Start(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Publishes a raw payload with QoS 1.
  Status Publish(const std::string& topic, const std::string& payload);
  bool Connected() const;

  std::vector<BusMessage> Messages() const;
  // Messages on one topic, in arrival order.
  std::vector<BusMessage> OnTopic(const std::string& topic) const;
  void Clear();
  // Waits until pred holds for the messages recorded so far.
  bool WaitFor(const Predicate& pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The first message on topic whose payload contains every text in
  // `contains` (for example "\"type\":\"evt.sensor.report\""), waiting for it.
  std::optional<BusMessage> WaitForMessage(const std::string& topic, const std::vector<std::string>& contains,
                                           std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  void onMessage(const std::string& topic, const std::string& payload);
  void onConnect();

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<BusMessage> messages_;  // guarded by mu_
  bool started_ = false;              // guarded by mu_: resubscribe on later connections
  std::unique_ptr<jolk::MosquittoClient> client_;
};

}  // namespace tavrel::testing
