// The simulator's request dispatcher: the gateway API under /api (with the
// faults tests arm, and the log of what was received) and the control API
// under /sim that tests and the demo use to steer the gateway. Runs on the one
// io_context thread, so its state needs no lock.
#pragma once

#include "event_hub.h"
#include "gateway_state.h"
#include "http_session.h"

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <random>
#include <string>

namespace tavrel::sim {

struct SimOptions {
  int emitIntervalMs = 0;  // > 0: push a random sensor reading this often
  bool verbose = false;    // one stderr line per request
};

class SimServer : public RequestHandler {
 public:
  SimServer(boost::asio::io_context& ioc, GatewayState& gateway, EventHub& hub, const SimOptions& options);

  void HandleRequest(const HttpRequest& req, Responder respond) override;
  // Starts the periodic readings when an interval was given.
  void Start();

 private:
  struct Fault {
    std::string match;
    unsigned status = 500;  // 0: the normal answer, after the delay
    std::string body;
    int delayMs = 0;
    int times = 1;
    bool hang = false;
  };

  void handleApi(const HttpRequest& req, Responder& respond);
  void handleControl(const HttpRequest& req, Responder& respond);
  HttpReply answerApi(const HttpRequest& req);
  void record(const HttpRequest& req);
  HttpReply addFault(const std::string& body);
  void emitReading();

  boost::asio::io_context& ioc_;
  GatewayState& gateway_;
  EventHub& hub_;
  SimOptions options_;
  std::deque<Fault> faults_;
  std::deque<nlohmann::json> requests_;
  boost::asio::steady_timer emitTimer_;
  std::mt19937 rng_;
};

}  // namespace tavrel::sim
