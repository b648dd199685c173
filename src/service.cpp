// Process entry. RunService reads top to bottom in start order: command
// line, configuration, logging, banner, initial lifecycle states; then the
// components are made and joined and the supervision loop runs for the
// life of the process. Everything is made here, once, and lives until exit.
// Under systemd the watchdog task reports readiness, status lines and
// watchdog pings; without systemd it does nothing.
#include <getopt.h>
#include <pthread.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "conbee/client.h"
#include "jolklib/broker_failure.h"
#include "jolklib/discovery/responder.h"
#include "jolklib/mosquitto_client.h"
#include "jolklib/mqtt_transport.h"
#include "model/configs.h"
#include "model/lifecycle.h"
#include "systemd/notifier.h"
#include "systemd/status_line.h"
#include "systemd/watchdog.h"
#include "utils/log.h"
#include "utils/progress.h"
#include "zigbee/adapter_identity.h"
#include "zigbee/conbee_to_jolk.h"
#include "zigbee/jolk_to_conbee.h"
#include "zigbee/link_status.h"
#include "zigbee/net_service.h"
#include "zigbee/picture_store.h"

namespace tavrel {
namespace {

constexpr int kExitConfigError = 1;
constexpr int kExitUsage = 2;

// How often the supervision loop shows its progress while it waits.
constexpr std::chrono::seconds kSupervisionTick{1};
// A watched task that has not shown progress for this long is hung. Longer
// than the longest bounded wait of any of them while watched: the gateway
// dial (45 s), the pause before a new dial (30 s), the pings of an idle
// gateway stream (30 s), a turn of the broker connection's loop (1 s).
constexpr std::chrono::minutes kStallBound{2};

// The build's project version, the one the Debian package carries.
constexpr const char* kVersion = TAVREL_VERSION;

void printUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s [-c DIR]\n"
               "  -c DIR\n"
               "        Work dir (default ./)\n"
               "  -h, --help\n"
               "        Show this help\n"
               "  -v, --version\n"
               "        Show the version (tavrel %s)\n",
               program, kVersion);
}

struct CommandLine {
  std::string workDir;
  std::optional<int> exitStatus;  // set when the process must end right away
};

// Accepts -c DIR, -c=DIR, -cDIR, --c DIR and --c=DIR; stops at the first
// argument that is not an option (the rest are ignored).
CommandLine parseCommandLine(int argc, char** argv) {
  static const option kOptions[] = {
      {"c", required_argument, nullptr, 'c'}, {"h", no_argument, nullptr, 'h'},
      {"help", no_argument, nullptr, 'h'},    {"v", no_argument, nullptr, 'v'},
      {"version", no_argument, nullptr, 'v'}, {nullptr, 0, nullptr, 0},
  };
  const char* program = argc > 0 ? argv[0] : "tavrel";
  CommandLine cl;
  optind = 0;  // full re-initialisation of getopt's state
  while (true) {
    const int opt = getopt_long_only(argc, argv, "+c:hv", kOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'c':
        cl.workDir = optarg;
        break;
      case 'h':
        printUsage(stdout, program);
        cl.exitStatus = 0;
        return cl;
      case 'v':
        std::printf("tavrel %s\n", kVersion);
        cl.exitStatus = 0;
        return cl;
      default:  // getopt has printed its error
        printUsage(stderr, program);
        cl.exitStatus = kExitUsage;
        return cl;
    }
  }
  return cl;
}

// The states before any component runs: "RUNNING" when a gateway address
// and key are stored (whether they work is found out later), else
// "NOT_CONFIGURED".
void setInitialStates(model::Lifecycle& lifecycle, const model::Configs& configs) {
  lifecycle.SetAppState(model::states::App::Starting);
  lifecycle.SetConnectionState(model::states::Connection::Disconnected);
  lifecycle.SetAuthState(model::states::Auth::NotAuthenticated);
  lifecycle.SetConfigState(model::states::Config::NotConfigured);
  if (configs.IsConfigured()) {
    lifecycle.SetAppState(model::states::App::Running);
    lifecycle.SetConfigState(model::states::Config::Configured);
    lifecycle.SetAuthState(model::states::Auth::Authenticated);
  } else {
    lifecycle.SetAppState(model::states::App::NotConfigured);
    log::Info("<main> Application is not configured.Waiting for configurations ");
  }
}

// SIGTERM and SIGINT end the process with status 0, after one log line and
// the last write of the picture of the house. The configuration file is
// replaced atomically by each save, so an end at any moment leaves it whole.
// The signals are blocked here, before any other task is made (the mask is
// inherited); waitForStopSignals then takes them on a task of its own.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void waitForStopSignals(sigset_t set, zigbee::PictureStore& pictureStore) {
  std::thread([set, &pictureStore] {
    int sig = 0;
    sigwait(&set, &sig);
    log::Info("<main> Stopping on signal ", sig);
    pictureStore.Flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

// Blocks until the application state is state, beating progress every
// tick so the watchdog sees the loop alive while it waits. Subscribed
// before the first comparison, so no change is missed.
void waitForState(model::Lifecycle& lifecycle, model::State state, Progress& progress) {
  const auto changes = lifecycle.Subscribe("main", 5);
  log::Info("<sysEvt> Waiting for state = ", model::Name(state),
            " , current state = ", model::Name(lifecycle.AppState()));
  while (lifecycle.AppState() != state) {
    progress.Beat();
    (void)changes->TryTakeFor(kSupervisionTick);  // a change, or the next tick
  }
  lifecycle.Unsubscribe("main");
  progress.Beat();
}

// Starts the gateway side whenever the application becomes "RUNNING";
// marks the application not configured when that fails, and waits for the
// next configuration. Runs in the main task for the life of the process;
// readiness is reported once it runs.
[[noreturn]] void supervise(model::Lifecycle& lifecycle, const model::Configs& configs, conbee::Client& client,
                            zigbee::ConbeeToJolkRouter& eventRouter, Progress& progress, systemd::Watchdog& watchdog) {
  watchdog.Start();
  while (true) {
    waitForState(lifecycle, model::states::App::Running, progress);
    client.SetApiKeyAndHost(configs.ConbeeApiKey, configs.ConbeeUrl);
    if (eventRouter.Start().failed()) {
      lifecycle.PublishEvent("CONF_ERROR", "main");
      log::Info("<main> The app either is not configured or can't connect to remote API.");
      continue;
    }
    log::Info("<main> The app is successfully configured and is working.");
    waitForState(lifecycle, model::states::App::NotConfigured, progress);
  }
}

// The broker as the status line names it: host and port only.
std::string brokerText(const std::string& serverUri) {
  const auto [broker, err] = jolk::ParseServerUri(serverUri);
  if (err.failed()) return "invalid address";
  const bool v6 = broker.host.find(':') != std::string::npos;
  return (v6 ? "[" + broker.host + "]" : broker.host) + ":" + std::to_string(broker.port);
}

}  // namespace

int RunService(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv);
  if (cl.exitStatus) return *cl.exitStatus;
  // A handful of tasks, none of them allocating hard: one allocator arena
  // keeps what bursts (a whole house's inclusion reports) free for reuse
  // instead of spreading it over an arena per task.
  mallopt(M_ARENA_MAX, 1);
  std::string workDir = "./";
  if (!cl.workDir.empty()) {
    workDir = cl.workDir;
    std::printf("<main> Work dir  %s\n", workDir.c_str());
    std::fflush(stdout);
  }

  // Both stops come before SetupLog: their texts go to the console only.
  auto [configs, copyErr] = model::NewConfigs(workDir);
  if (copyErr.failed()) {
    std::fputs(copyErr.error().text.c_str(), stdout);
    std::fflush(stdout);
    std::fputs("Can't copy config file.\n", stderr);
    return kExitConfigError;
  }
  if (const Status err = configs.LoadFromFile(); err.failed()) {
    std::fputs(err.error().text.c_str(), stdout);
    std::fflush(stdout);
    std::fputs("Can't load config file.\n", stderr);
    return kExitConfigError;
  }

  log::SetupLog(configs.LogFile, configs.LogLevel, configs.LogFormat);
  log::Info("-------------- Starting tavrel ----------------");

  const sigset_t stopSignals = blockStopSignals();
  // Kept for the gateway configured now; a new gateway starts a new file.
  zigbee::PictureStore pictureStore(zigbee::PicturePathBeside(configs.Path()), configs.ConbeeUrl);
  waitForStopSignals(stopSignals, pictureStore);
  model::Lifecycle lifecycle;
  setInitialStates(lifecycle, configs);

  // Every component is made once, in start order, and lives until the
  // process ends; the later ones hold references to the earlier ones.
  // Connecting to the broker may take minutes of retries: systemd is told.
  systemd::Notifier notifier;
  const std::string broker = brokerText(configs.MqttServerURI);
  notifier.Status("starting: connecting to the broker at " + broker);
  jolk::MqttTransportOptions brokerOptions;
  brokerOptions.tlsCaFile = configs.MqttServerCaFile;
  brokerOptions.tlsCertFile = configs.MqttClientCertFile;
  brokerOptions.tlsKeyFile = configs.MqttClientKeyFile;
  auto transport = jolk::NewMqttTransport(configs.MqttServerURI, configs.MqttClientIdPrefix, configs.MqttUsername,
                                          configs.MqttPassword, true, 1, 1, brokerOptions);
  // Until the watchdog keeps the status line (once the start is over, which
  // takes minutes of retries without a broker), a failed attempt says why
  // here.
  std::atomic<bool> started{false};
  transport->SetConnectionFailureHandler(
      [&lifecycle, &notifier, &broker, &started](std::optional<jolk::BrokerFailure> failure) {
        zigbee::ReportBrokerFailure(lifecycle, failure);
        if (failure && !started) {
          notifier.Status("starting: " +
                          systemd::StatusLine(lifecycle.GetAllStates(),
                                              {false, broker, std::string(jolk::BrokerFailureText(*failure)), false}));
        }
      });
  if (const Status err = transport->Start(); err.failed()) {
    log::Error("<main> Failed to connect ot broker. Error:", err.error().text);
  } else {
    log::Info("<main> Connected to broker");
  }
  started = true;

  const zigbee::AdapterIdentity identity = zigbee::ConbeeAdapterIdentity();
  jolk::discovery::ServiceDiscoveryResponder responder(*transport);
  responder.RegisterResource(zigbee::DiscoveryResource(identity));
  responder.Start();

  auto client = conbee::NewClient(configs.ConbeeUrl);
  client->SetLinkListener(zigbee::GatewayLinkReporter(lifecycle));
  zigbee::NetworkService netService(*transport, *client, identity);
  auto commandRouter = zigbee::NewJolkToConbeeRouter(*transport, *client, netService, lifecycle, configs,
                                                     zigbee::ExitProcess, {}, &pictureStore);
  auto eventRouter =
      zigbee::NewConbeeToJolkRouter(*transport, configs.InstanceAddress, *client, netService, &pictureStore);
  commandRouter->Start();

  // The watched tasks: this one's supervision loop, the broker connection's
  // network thread while connected, the gateway stream's task while it runs.
  Progress supervision;
  systemd::Watchdog watchdog(
      notifier,
      {{"supervision loop", &supervision, kStallBound, {}},
       {"broker connection thread", &transport->NetworkProgress(), kStallBound, [&] { return transport->Connected(); }},
       {"gateway stream task", &client->StreamProgress(), kStallBound, [&] { return client->EventLoopAlive(); }}},
      [&] {
        const auto failure = transport->LastConnectionFailure();
        return systemd::StatusLine(
            lifecycle.GetAllStates(),
            {transport->Connected(), broker, failure ? std::string(jolk::BrokerFailureText(*failure)) : std::string(),
             client->IsWsConnectionActive()});
      });
  supervise(lifecycle, configs, *client, *eventRouter, supervision, watchdog);
}

}  // namespace tavrel

int main(int argc, char** argv) {
  return tavrel::RunService(argc, argv);
}
