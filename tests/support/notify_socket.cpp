// The test's notification socket.
#include "notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tavrel::testing {

NotifySocket::NotifySocket() {
  const std::string path = (dir_.Path() / "notify").string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  path_ = path;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

void NotifySocket::drain() {
  if (fd_ < 0) return;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
    std::istringstream in(std::string(buf, static_cast<std::size_t>(n)));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines_.push_back(line);
    }
  }
}

std::vector<std::string> NotifySocket::Lines() {
  drain();
  return lines_;
}

std::size_t NotifySocket::Count(const std::string& line) {
  drain();
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::vector<std::string> NotifySocket::Statuses() {
  drain();
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.starts_with("STATUS=")) out.push_back(l.substr(7));
  }
  return out;
}

bool NotifySocket::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds bound) {
  return WaitUntil([&] { return pred(Lines()); }, bound);
}

bool NotifySocket::WaitForLine(const std::string& line, std::chrono::milliseconds bound, std::size_t times) {
  return WaitUntil([&] { return Count(line) >= times; }, bound);
}

}  // namespace tavrel::testing
