// Child processes and loopback ports for tests. A test ends only processes
// it started, by their id, and every wait here is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {

// A free TCP port on 127.0.0.1 (bound to port 0 and released again).
int FreeLoopbackPort();

// A TCP socket listening on 127.0.0.1 at a free port, which it writes to
// port; -1 when it cannot listen. For the scripted peers of tests.
int ListenOnLoopback(int& port);

// True once something accepts TCP connections on 127.0.0.1:port, within the bound.
bool WaitForPort(int port, std::chrono::milliseconds bound);

// Polls cond every 10 ms until it holds or the bound passes; returns its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces a whole file with text, byte for byte.
void WriteFile(const std::filesystem::path& path, const std::string& text);

// A fresh directory under the system's temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The adapter's work dir in a fresh temp dir: data/ and defaults/, empty,
// as a start with -c <Path()> expects them.
class WorkDir {
 public:
  WorkDir();
  const std::filesystem::path& Path() const { return dir_.Path(); }
  // data/config.json, the configuration the adapter keeps up to date.
  std::filesystem::path LiveConfig() const { return Path() / "data" / "config.json"; }
  std::filesystem::path Defaults() const { return Path() / "defaults"; }

 private:
  TempDir dir_;
};

// One child process with its standard output and error captured in files.
// It inherits none of the test's other open files. The destructor kills it
// (SIGKILL) if it still runs.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program path. Output goes to outFile and errFile
  // (/dev/null when empty). environment ("NAME=VALUE") is added to the
  // test's own. Returns false when the fork or exec failed.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& outFile = {},
             const std::filesystem::path& errFile = {}, const std::filesystem::path& workDir = {},
             const std::vector<std::string>& environment = {});
  pid_t Pid() const { return pid_; }
  bool Running();
  // Sends the signal to this child only.
  void Signal(int sig);
  // Waits for the child to exit; its exit status (or 128+signal) when it did
  // within the bound, empty otherwise.
  std::optional<int> WaitExit(std::chrono::milliseconds bound);
  // SIGTERM, then SIGKILL after the bound; returns the exit status.
  std::optional<int> Stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Freezes a process the test started (SIGSTOP) for the guard's life and
// resumes it (SIGCONT) however the scope is left: a failed assertion must
// not leave the teardown waiting on a frozen process. Process: anything
// with Signal(int), such as the broker and the gateway simulator.
template <typename Process>
class FrozenProcess {
 public:
  explicit FrozenProcess(Process& process) : process_(process) { process_.Signal(SIGSTOP); }
  ~FrozenProcess() { Resume(); }
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;
  // Resumes it early; resuming twice is harmless.
  void Resume() { process_.Signal(SIGCONT); }

 private:
  Process& process_;
};

}  // namespace tavrel::testing
