// gateway_sim: a stand-in for the ConBee gateway in tests and the demo. It
// serves the gateway's REST API and WebSocket event stream on loopback ports
// from a JSON devices file, plus a /sim control API on the REST port. One
// io_context on one thread; runs until SIGTERM or SIGINT, then exits 0.
//
//   gateway_sim --port P --ws-port W --devices FILE [--user U] [--password PW]
//               [--emit-interval-ms N] [--ws-on-rest-port] [--verbose]
//
// Once listening it prints "LISTENING rest=<P> ws=<W>" on stdout.
#include "event_hub.h"
#include "gateway_state.h"
#include "http_session.h"
#include "sim_server.h"

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: gateway_sim --port P --ws-port W --devices FILE [--user U] [--password PW]\n"
    "                   [--emit-interval-ms N] [--ws-on-rest-port] [--verbose]\n"
    "P and W are loopback ports, 0 picks a free one.\n";

// The ports start at -1 to mark them as not given, so Parse can require them; 0 is a valid value
// that picks a free port.
struct CommandLine {
  int port = -1;
  int wsPort = -1;
  std::string devices;
  std::string user = "delight";
  std::string password = "delight";
  int emitIntervalMs = 0;
  bool wsOnRestPort = false;
  bool verbose = false;
};

// The whole text must be a decimal number in lo..hi. For example, "12x" and "" fail. Out-of-range
// longs clamp to a value above hi and fail as well. out is written only on success.
bool ParseInt(const char* text, int lo, int hi, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// Empty on success, else what is wrong with the command line.
std::string Parse(int argc, char** argv, CommandLine& cl) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // value() consumes the next argument by advancing i, so the loop does not read it again as an
    // option. It returns nullptr when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--ws-on-rest-port") {
      cl.wsOnRestPort = true;
    } else if (arg == "--verbose") {
      cl.verbose = true;
    } else if (arg == "--port" || arg == "--ws-port" || arg == "--emit-interval-ms") {
      const char* v = value();
      int& target = arg == "--port" ? cl.port : arg == "--ws-port" ? cl.wsPort : cl.emitIntervalMs;
      // Ports are limited to 0..65535; the emit interval goes up to 3600000 ms, one hour.
      const int hi = arg == "--emit-interval-ms" ? 3600000 : 65535;
      if (v == nullptr || !ParseInt(v, 0, hi, target)) return "bad or missing value for " + arg;
    } else if (arg == "--devices" || arg == "--user" || arg == "--password") {
      const char* v = value();
      if (v == nullptr) return "missing value for " + arg;
      (arg == "--devices" ? cl.devices : arg == "--user" ? cl.user : cl.password) = v;
    } else {
      return "unknown option " + arg;
    }
  }
  // A repeated option simply overwrites the earlier value, so the last one counts.
  if (cl.port < 0 || cl.wsPort < 0 || cl.devices.empty()) return "--port, --ws-port and --devices are required";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel::sim;
  CommandLine cl;
  // Help is recognised only as the sole argument. Elsewhere on the command line, "--help" is an
  // unknown option and the program exits 2.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (auto why = Parse(argc, argv, cl); !why.empty()) {
    std::fprintf(stderr, "gateway_sim: %s\n%s", why.c_str(), kUsage);
    return 2;
  }

  std::ifstream in(cl.devices);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves in failed, so this check catches it after the read
  // attempt.
  if (!in) {
    std::fprintf(stderr, "gateway_sim: cannot read %s\n", cl.devices.c_str());
    return 2;
  }
  // Parsing is done without exceptions: invalid JSON yields a discarded value instead of throwing.
  const nlohmann::json devices = nlohmann::json::parse(text.str(), nullptr, false);
  if (devices.is_discarded()) {
    std::fprintf(stderr, "gateway_sim: %s is not JSON\n", cl.devices.c_str());
    return 2;
  }
  if (auto why = GatewayState::CheckDevicesDocument(devices); !why.empty()) {
    std::fprintf(stderr, "gateway_sim: %s: %s\n", cl.devices.c_str(), why.c_str());
    return 2;
  }

  // A concurrency hint of 1 matches the single thread that runs everything.
  boost::asio::io_context ioc(1);
  auto [restAcceptor, restError] = OpenLoopbackAcceptor(ioc, cl.port);
  auto [wsAcceptor, wsError] = OpenLoopbackAcceptor(ioc, cl.wsPort);
  // Both ports are opened before either is reported. The error shown is the REST port's when that
  // one failed, else the stream port's.
  if (!restAcceptor || !wsAcceptor) {
    std::fprintf(stderr, "gateway_sim: %s\n", (restAcceptor ? wsError : restError).c_str());
    return 1;
  }
  // The ports are read back from the acceptors, so a requested 0 turns into the port actually
  // bound.
  const int restPort = restAcceptor->local_endpoint().port();
  const int wsPort = wsAcceptor->local_endpoint().port();

  EventHub hub(ioc);
  // With --ws-on-rest-port the gateway config reports the REST port as its websocket port, since
  // the stream is served there too.
  GatewayState gateway(devices, GatewayOptions{cl.user, cl.password, cl.wsOnRestPort ? restPort : wsPort});
  SimServer server(ioc, gateway, hub, SimOptions{cl.emitIntervalMs, cl.verbose});
  std::make_shared<Listener>(std::move(*restAcceptor), server, hub,
                             cl.wsOnRestPort ? PortRole::RestAndStream : PortRole::Rest)
      ->Run();
  // The separate stream port is opened and served in every mode, also when the stream is shared
  // with the REST port.
  std::make_shared<Listener>(std::move(*wsAcceptor), server, hub, PortRole::StreamOnly)->Run();
  server.Start();

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Stopping the io_context makes run() return, so main exits 0 without closing sessions one by
  // one.
  signals.async_wait([&ioc](boost::system::error_code, int) { ioc.stop(); });
  // Writing to a socket the peer has closed then yields an error on that write instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  // endl flushes the line, so a parent process reading stdout sees it at once. Connections that
  // arrive before run() starts wait in the listen backlog.
  std::cout << "LISTENING rest=" << restPort << " ws=" << wsPort << std::endl;
  ioc.run();
  return 0;
}
