// The test's notification socket.
#include "notify_socket.h"

#include <poll.h>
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
  // sun_path must hold the path and its terminating NUL; a longer temp path leaves fd_ at -1 and
  // path_ empty.
  if (path.size() >= sizeof addr.sun_path) return;
  // Non-blocking, so the recv loop in drainLocked() ends when the queue is empty instead of
  // blocking while it holds mu_.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  // path_ is set only after a successful bind, so an empty Path() reliably marks a failure.
  path_ = path;
  reader_ = std::thread([this] { readLoop(); });
}

NotifySocket::~NotifySocket() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
  // The descriptor is closed only after the reader has been joined, so the reader never polls a
  // closed descriptor.
  if (fd_ >= 0) ::close(fd_);
}

// Wakes at least every 50 ms to see whether the socket is being closed.
void NotifySocket::readLoop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an error simply goes round again to check stopping_; the reader notices
    // stopping_ within 50 ms.
    if (::poll(&p, 1, 50) <= 0) continue;
    std::lock_guard lk(mu_);
    drainLocked();
  }
}

void NotifySocket::drainLocked() {
  if (fd_ < 0) return;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // On a non-blocking socket, recv returns -1 once the queue is empty, and that ends the drain.
    if (n <= 0) return;
    std::istringstream in(std::string(buf, static_cast<std::size_t>(n)));
    // Empty lines are dropped, so the datagram "READY=1\nSTATUS=x\n" gives two entries.
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines_.push_back(line);
    }
    arrived_.notify_all();
  }
}

std::vector<std::string> NotifySocket::Lines() {
  std::lock_guard lk(mu_);
  drainLocked();
  // The lines are returned as a copy, so the caller reads them outside the lock.
  return lines_;
}

std::size_t NotifySocket::Count(const std::string& line) {
  std::lock_guard lk(mu_);
  drainLocked();
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

namespace {

const std::string kStatus = "STATUS=";

std::vector<std::string> statusesIn(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(kStatus)) out.push_back(l.substr(kStatus.size()));
  }
  return out;
}

}  // namespace

std::vector<std::string> NotifySocket::Statuses() {
  std::lock_guard lk(mu_);
  drainLocked();
  return statusesIn(lines_);
}

bool NotifySocket::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  drainLocked();
  // The predicate is checked first and again after each wake-up, always under mu_; lines that
  // arrive while waiting are drained by the reader thread, which notifies arrived_.
  return arrived_.wait_for(lk, bound, [&] { return pred(lines_); });
}

bool NotifySocket::WaitForStatus(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds bound) {
  return WaitFor(
      [&](const std::vector<std::string>& lines) {
        const auto latest =
            std::find_if(lines.rbegin(), lines.rend(), [](const auto& l) { return l.starts_with(kStatus); });
        return latest != lines.rend() && pred(latest->substr(kStatus.size()));
      },
      bound);
}

bool NotifySocket::WaitForLine(const std::string& line, std::chrono::milliseconds bound, std::size_t times) {
  return WaitFor(
      [&](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
      },
      bound);
}

}  // namespace tavrel::testing
