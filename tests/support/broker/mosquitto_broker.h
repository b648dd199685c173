// A real mosquitto broker for tests: Debian's /usr/sbin/mosquitto with a
// generated configuration in a temp dir, listening on 127.0.0.1 only, with
// anonymous access. It can be stopped and started again on the same port to
// test reconnection. Only the broker process this object started is ever
// signalled, by its PID.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace tavrel::testing {

struct BrokerConfig {
  // Keep subscriptions and queued messages of persistent sessions across a
  // Stop and Start (saved at a graceful stop).
  bool persistence = false;
  // Further mosquitto.conf lines, such as "acl_file ...".
  std::vector<std::string> extraLines;
};

class MosquittoBroker {
 public:
  // Picks a free loopback port; does not start the broker.
  explicit MosquittoBroker(BrokerConfig config = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker (again) on Port() and waits until it accepts
  // connections. False, with the reason in Log(), when it did not.
  bool Start(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // SIGTERM to the broker (it saves its state and closes every connection),
  // SIGKILL after a bound; waits for it to exit.
  void Stop();
  bool Running();
  // Sends sig to the running broker: SIGSTOP freezes it, SIGCONT resumes it.
  void Signal(int sig) { proc_.Signal(sig); }

  int Port() const { return port_; }
  // "tcp://127.0.0.1:PORT"
  std::string Uri() const;
  // A directory for files the configuration refers to (ACL files).
  const std::filesystem::path& Dir() const { return dir_.Path(); }
  // The broker's own output so far.
  std::string Log() const;

 private:
  BrokerConfig config_;
  TempDir dir_;
  int port_;
  ChildProcess proc_;
  int starts_ = 0;
};

}  // namespace tavrel::testing
