// Thin wrapper of a Boost.Beast WebSocket client connection, blocking from
// the caller's view and bounded in time. Beast stays inside ws_adapter.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "utils/error.h"
#include "utils/progress.h"

namespace tavrel::conbee {

struct WsReadResult {
  enum class Kind {
    Message,  // payload holds one whole message
    Closed,   // the stream ended; closeCode as RFC 6455 numbers it
    Failed,   // any other failure (protocol error, interrupt, ...)
  };
  Kind kind = Kind::Failed;
  bool binary = false;  // Message: a binary frame rather than text
  // Closed: the peer's close status, or 1006 when the connection ended
  // without a close frame (end of stream, reset, no traffic within the idle
  // time-out despite pings).
  int closeCode = 0;
  std::string errorText;  // Closed and Failed: what happened
};

struct WsOptions {
  // Bounds resolving, connecting and the opening handshake together; also
  // bounds the closing handshake.
  std::chrono::milliseconds connectTimeout{45000};
  // With no traffic for half of it a ping is sent; with none for all of it
  // the connection counts as dropped (closeCode 1006). Traffic is a whole
  // message or a control frame: one message must arrive within it.
  std::chrono::milliseconds idleTimeout{60000};
  // When set, beaten by every control frame (the pongs of an idle stream)
  // on the task that reads, for the service watchdog. Outlives the connection.
  Progress* progress = nullptr;
};

// One client connection. Connect and Read are called by one task at a time
// (the gateway client's event-loop task, or the task opening the stream
// before that task starts); Interrupt may be called from any task while the
// object lives.
class WsConnection {
 public:
  explicit WsConnection(WsOptions options);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Opens ws://host:port/ (host is a name or an address, IPv6 without brackets).
  Status Connect(const std::string& host, int port);
  // Blocks until the next whole message arrives or the stream ends.
  WsReadResult Read(std::string& payload);
  // Makes a running or any later Connect or Read return at once with a failure.
  void Interrupt();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::conbee
