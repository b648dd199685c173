// The real tavrel binary run as a child process by an end-to-end test; the
// test plays the hub's other components with a BusClient (bus_client.h).
//
// TavrelProcess prepares a work dir in its own TempDir (data/, defaults/ with
// the repository's app-manifest.json, data/config.json pointing at a broker
// on 127.0.0.1), starts the binary with -c <work dir> and captures its
// standard error, where the log goes unless a log file is asked for. Unless
// told otherwise it runs the process as a service manager would, with a
// notification socket of its own, so that a test learns from the readiness
// notification (WaitReady) when the adapter serves the bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "process.h"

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
  // True: NOTIFY_SOCKET names a socket of the fixture's own (see
  // Notifications); false: the process runs without a service manager.
  bool notify = true;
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
  std::filesystem::path ConfigPath() const { return dir_.LiveConfig(); }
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

  // Waits for the process's readiness notification (READY=1), which it
  // sends once its bus side runs: connected to the broker (or retrying in
  // the background), commands subscribed, the gateway side about to start.
  // False when it did not come within the bound or nobody listens.
  bool WaitReady(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // What the process told its service manager; null without a socket.
  NotifySocket* Notifications() { return notify_.get(); }

  pid_t Pid() const { return proc_.Pid(); }
  bool Running() { return proc_.Running(); }
  void Signal(int sig) { proc_.Signal(sig); }
  // Exit status (or 128+signal), empty when it did not end within the bound.
  std::optional<int> WaitExit(std::chrono::milliseconds bound) { return proc_.WaitExit(bound); }
  // SIGTERM, then SIGKILL after the bound.
  std::optional<int> Stop(std::chrono::milliseconds bound = std::chrono::seconds(5)) { return proc_.Stop(bound); }

 private:
  tavrel::testing::WorkDir dir_;
  bool logToFile_;
  std::vector<std::string> environment_;
  std::unique_ptr<NotifySocket> notify_;
  ChildProcess proc_;
};

}  // namespace tavrel::testing
