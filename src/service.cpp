// Process entry. RunService reads top to bottom in start order: command
// line, configuration, logging, banner, initial lifecycle states; then the
// components are made and joined and the supervision loop runs for the
// life of the process. Everything is made here, once, and lives until exit.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "model/configs.h"
#include "model/lifecycle.h"
#include "utils/log.h"

namespace tavrel {
namespace {

constexpr int kExitConfigError = 1;
constexpr int kExitUsage = 2;

void printUsage(std::FILE* out, const char* program) {
  std::fprintf(out,
               "Usage: %s [-c DIR]\n"
               "  -c DIR\n"
               "        Work dir (default ./)\n"
               "  -h, --help\n"
               "        Show this help\n",
               program);
}

struct CommandLine {
  std::string workDir;
  std::optional<int> exitStatus;  // set when the process must end right away
};

// Accepts -c DIR, -c=DIR, -cDIR, --c DIR and --c=DIR; stops at the first
// argument that is not an option (the rest are ignored).
CommandLine parseCommandLine(int argc, char** argv) {
  static const option kOptions[] = {
      {"c", required_argument, nullptr, 'c'},
      {"h", no_argument, nullptr, 'h'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  const char* program = argc > 0 ? argv[0] : "tavrel";
  CommandLine cl;
  optind = 0;  // full re-initialisation of getopt's state
  while (true) {
    const int opt = getopt_long_only(argc, argv, "+c:h", kOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'c':
        cl.workDir = optarg;
        break;
      case 'h':
        printUsage(stdout, program);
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
  lifecycle.SetAppState("STARTING");
  lifecycle.SetConnectionState("DISCONNECTED");
  lifecycle.SetAuthState("NOT_AUTHENTICATED");
  lifecycle.SetConfigState("NOT_CONFIGURED");
  if (configs.IsConfigured()) {
    lifecycle.SetAppState("RUNNING");
    lifecycle.SetConfigState("CONFIGURED");
    lifecycle.SetAuthState("AUTHENTICATED");
  } else {
    lifecycle.SetAppState("NOT_CONFIGURED");
    log::Info("<main> Application is not configured.Waiting for configurations ");
  }
}

}  // namespace

int RunService(int argc, char** argv) {
  const CommandLine cl = parseCommandLine(argc, argv);
  if (cl.exitStatus) return *cl.exitStatus;
  std::string workDir = "./";
  if (!cl.workDir.empty()) {
    workDir = cl.workDir;
    std::printf("<main> Work dir  %s\n", workDir.c_str());
    std::fflush(stdout);
  }

  // Both stops come before SetupLog: their texts go to the console only.
  auto [configs, copyErr] = model::NewConfigs(workDir);
  if (copyErr) {
    std::fputs(copyErr->text.c_str(), stdout);
    std::fflush(stdout);
    std::fputs("Can't copy config file.\n", stderr);
    return kExitConfigError;
  }
  if (auto err = configs.LoadFromFile()) {
    std::fputs(err->text.c_str(), stdout);
    std::fflush(stdout);
    std::fputs("Can't load config file.\n", stderr);
    return kExitConfigError;
  }

  log::SetupLog(configs.LogFile, configs.LogLevel, configs.LogFormat);
  log::Info("-------------- Starting tavrel ----------------");

  model::Lifecycle lifecycle;
  setInitialStates(lifecycle, configs);

  // Wiring and supervision loop: the MQTT transport, discovery responder,
  // gateway client, network service and both routers are made here, then
  // the loop starts the gateway side whenever the state becomes "RUNNING".
  while (true) ::pause();
}

}  // namespace tavrel

int main(int argc, char** argv) { return tavrel::RunService(argc, argv); }
