// Child processes and loopback ports for tests.
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tavrel::testing {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    // When getsockname fails the port stays -1, the same as a failed bind.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Any failure closes the socket and leaves port unchanged; the backlog is 4 connections.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool WaitForPort(int port, std::chrono::milliseconds bound) {
  return WaitUntil(
      [port] {
        // Each attempt uses a fresh socket, which is closed whether or not the connect succeeded.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      bound);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (cond()) return true;
    // After the deadline, cond is checked once more: with a bound of 0 it is checked twice without
    // any sleep.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // When the file cannot be opened, nothing is copied and the result is an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

WorkDir::WorkDir() {
  // These calls throw on failure, so a WorkDir that is constructed without an exception has both
  // directories.
  std::filesystem::create_directory(Path() / "data");
  std::filesystem::create_directory(Defaults());
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    // Names combine the process id and a random number; create_directory returns false for a name
    // that already exists, so up to 100 names are tried before aborting.
    auto p = base / ("tavrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form swallows removal failures, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

ChildProcess::~ChildProcess() {
  // Only a child that has not yet been reaped is killed, and waiting reaps it.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(5));
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::filesystem::path& outFile,
                         const std::filesystem::path& errFile, const std::filesystem::path& workDir,
                         const std::vector<std::string>& environment) {
  std::vector<char*> args;
  // execve takes non-const pointers; the strings belong to the caller's argv and stay valid until
  // the exec.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Made before the fork: the child only calls async-signal-safe functions.
  // The additions first: the C library's getenv takes the first of a name.
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  // The test's own environment follows the additions, so an added NAME= entry comes before an
  // inherited one of the same name.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  const std::string out = outFile.empty() ? "/dev/null" : outFile.string();
  const std::string err = errFile.empty() ? "/dev/null" : errFile.string();
  const std::string dir = workDir.string();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // If an open fails, the child keeps the descriptor it inherited for that stream.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (o >= 0) ::dup2(o, 1);
    if (e >= 0) ::dup2(e, 2);
    // Nothing else of the test's: its own broker and simulator connections
    // would otherwise stay open in the child, counted among its files and
    // kept alive after the test closed them.
    ::close_range(3, ~0u, 0);
    // Exit code 126 marks a failed chdir and 127 a failed exec; both show up only later, as the
    // status that Running() or WaitExit() reports.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  pid_ = pid;
  // The status is cleared so that a reused object reports the new child rather than the old one.
  status_.reset();
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  // Any result other than pid_, an error included, counts as still running.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child killed by SIGKILL (signal 9) reports 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  // Once the child has been reaped it is never signalled again, so a reused process id cannot be
  // hit.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  // The result is ignored because Running() stores the status when it reaps the child.
  WaitUntil([this] { return !Running(); }, bound);
  return status_;
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  Signal(SIGTERM);
  // If the child has already exited, Signal() does nothing and the stored status is returned;
  // after SIGKILL the wait is a fixed 5 s, and nothing is returned if even that fails.
  if (auto st = WaitExit(bound)) return st;
  Signal(SIGKILL);
  return WaitExit(std::chrono::seconds(5));
}

}  // namespace tavrel::testing
