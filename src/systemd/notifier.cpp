// sd_notify behind the Notifier.
#include "systemd/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

#include "utils/log.h"

namespace tavrel::systemd {

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
}

void Notifier::Ready(const std::string& status) const {
  send("READY=1\nSTATUS=" + status);
}

void Notifier::Status(const std::string& status) const {
  send("STATUS=" + status);
}

void Notifier::WatchdogPing() const {
  send("WATCHDOG=1");
}

void Notifier::send(const std::string& state) const {
  if (!enabled_) return;
  // A failed notification changes nothing for the adapter itself; systemd
  // acts on the missing readiness or pings on its own.
  if (const int rc = sd_notify(0, state.c_str()); rc < 0) log::Warn("<systemd> sd_notify failed: ", rc);
}

}  // namespace tavrel::systemd
