// The one adapter over libsystemd's sd_notify: readiness, status lines and
// watchdog pings for the service manager. Started by systemd as a
// Type=notify service, the process finds NOTIFY_SOCKET (and, with
// WatchdogSec=, WATCHDOG_USEC) in its environment; without NOTIFY_SOCKET
// every operation does nothing.
//
// Any task may call the operations; each is one datagram, no lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavrel::systemd {

class Notifier {
 public:
  // Reads the environment once.
  Notifier();

  bool Enabled() const { return enabled_; }
  // The interval within which systemd wants a ping; empty without a watchdog.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }

  // READY=1 together with the first status line.
  void Ready(const std::string& status) const;
  // STATUS=text, shown by `systemctl status`; one line.
  void Status(const std::string& status) const;
  // WATCHDOG=1.
  void WatchdogPing() const;

 private:
  void send(const std::string& state) const;

  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace tavrel::systemd
