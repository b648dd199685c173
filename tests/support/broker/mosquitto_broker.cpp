// A real mosquitto broker for tests.
#include "mosquitto_broker.h"

#include <unistd.h>

#include <fstream>

namespace tavrel::testing {

MosquittoBroker::MosquittoBroker(BrokerConfig config) : config_(std::move(config)), port_(FreeLoopbackPort()) {}

MosquittoBroker::~MosquittoBroker() {
  proc_.Stop();
}

bool MosquittoBroker::Start(std::chrono::milliseconds bound) {
  if (proc_.Running()) return true;
  const auto conf = dir_.Path() / "mosquitto.conf";
  {
    std::ofstream out(conf, std::ios::trunc);
    out << "listener " << port_ << " 127.0.0.1\n";
    out << "allow_anonymous true\n";
    if (config_.persistence) {
      out << "persistence true\n";
      out << "persistence_location " << (dir_.Path() / "").string() << "\n";
    } else {
      out << "persistence false\n";
    }
    // Started as root, mosquitto would switch to the mosquitto user, which
    // cannot write into this directory.
    if (::geteuid() == 0) out << "user root\n";
    for (const auto& line : config_.extraLines) out << line << "\n";
  }
  ++starts_;
  const auto log = dir_.Path() / ("broker-" + std::to_string(starts_) + ".log");
  if (!proc_.Start({TAVREL_MOSQUITTO_BIN, "-c", conf.string()}, {}, log)) return false;
  // The port alone could be someone else's: the broker must also be alive.
  return WaitForPort(port_, bound) && proc_.Running();
}

void MosquittoBroker::Stop() {
  proc_.Stop(std::chrono::seconds(5));
}

bool MosquittoBroker::Running() {
  return proc_.Running();
}

std::string MosquittoBroker::Uri() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

std::string MosquittoBroker::Log() const {
  std::string all;
  for (int i = 1; i <= starts_; ++i) all += ReadFile(dir_.Path() / ("broker-" + std::to_string(i) + ".log"));
  return all;
}

}  // namespace tavrel::testing
