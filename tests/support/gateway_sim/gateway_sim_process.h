// The gateway simulator (tools/gateway_sim) run as a child process by a test:
// started on free loopback ports, reached over plain HTTP with a bounded
// request, stopped by its own process id. One object per simulator; used from
// the test's thread only.
#pragma once

#include "process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::testing {

// The API key that tests/data/house.json and whole_house.json already list
// in their whitelist, for tests that want a working key without logging in.
inline constexpr const char* kHouseApiKey = "A1B2C3D4E5";

// One request the simulator received on its gateway API, as its request log
// (GET /sim/requests) holds it.
struct GatewayRequest {
  std::string Method;
  std::string Target;  // "/api/KEY/lights/1/state", "/api"
  std::string Body;

  // Below the API key: "lights/1/state", "config"; the whole target where
  // there is no key ("/api").
  std::string Path() const;
};

class GatewaySimProcess {
 public:
  // requestBound bounds each Request() as a whole; startBound the wait for
  // the simulator's LISTENING line.
  explicit GatewaySimProcess(std::chrono::milliseconds requestBound = std::chrono::seconds(10),
                             std::chrono::milliseconds startBound = std::chrono::seconds(10));
  ~GatewaySimProcess();
  GatewaySimProcess(const GatewaySimProcess&) = delete;
  GatewaySimProcess& operator=(const GatewaySimProcess&) = delete;

  // tests/data/house.json.
  static std::string HouseFile();
  // tests/data/whole_house.json: at least one device of every kind the
  // adapter knows (alarms, meters, colour lights, a blind, a thermostat);
  // its whitelist holds kHouseApiKey as well.
  static std::string WholeHouseFile();

  // Starts the simulator with --port 0 --ws-port 0 --devices devicesFile and
  // extraArgs after them (a later option overrides an earlier one). False
  // when it did not report its ports within the bound (see Stderr()).
  bool Start(const std::string& devicesFile = HouseFile(), std::vector<std::string> extraArgs = {});

  int RestPort() const { return restPort_; }
  int WsPort() const { return wsPort_; }
  // "127.0.0.1:<rest port>", the form of the adapter's gateway address.
  std::string Host() const { return "127.0.0.1:" + std::to_string(restPort_); }

  // One HTTP/1.1 request to the REST port (path starts with '/'); a body is
  // sent as application/json. headers are extra "Name: value" lines. Returns
  // the status and body, or 0 and the transport error's text.
  std::pair<int, std::string> Request(const std::string& method, const std::string& path, const std::string& body = "",
                                      const std::vector<std::string>& headers = {});
  void SetRequestBound(std::chrono::milliseconds bound) { requestBound_ = bound; }
  // POST /api with Basic credentials; the new key, empty when refused.
  std::string Login(const std::string& user = "delight", const std::string& password = "delight");
  // GET /sim/stream-clients; -1 when it cannot be read.
  int StreamClients();
  // Polls StreamClients() until it equals n, within the bound.
  bool WaitForStreamClients(int n, std::chrono::milliseconds bound = std::chrono::seconds(5));
  // POST /sim/forget-keys: the gateway forgets every API key (keys empty) or
  // only those listed. How many it forgot; -1 when the call failed.
  int ForgetKeys(const std::vector<std::string>& keys = {});
  // POST /sim/state with change = {"r":"lights"|"sensors","id":"5",
  // "state":{..},"config":{..}} (or a list of them): the device changes by
  // itself. How many "changed" events the change caused, pushed to the
  // stream clients connected now if there are any, else only stored; -1
  // when the call failed (unknown device, malformed change).
  int SetState(const nlohmann::json& change);
  // The gateway API requests received so far, in order (GET /sim/requests);
  // a failure of the test when the log cannot be read.
  std::vector<GatewayRequest> Requests();
  // DELETE /sim/requests: the log starts again, empty.
  void ClearRequests();

  bool Running() { return child_.Running(); }
  // Sends sig to the simulator process only: SIGSTOP freezes it with its
  // connections open, SIGCONT resumes it.
  void Signal(int sig) { child_.Signal(sig); }
  // SIGTERM, then SIGKILL after the bound; the exit status.
  std::optional<int> Stop(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // What the simulator wrote on standard error so far (usage errors, --verbose lines).
  std::string Stderr() const;

 private:
  std::pair<int, std::string> perform(const std::string& method, const std::string& path, const std::string& body,
                                      const std::vector<std::string>& headers, const std::string* userPassword);

  std::chrono::milliseconds requestBound_;
  std::chrono::milliseconds startBound_;
  std::unique_ptr<TempDir> dir_;
  ChildProcess child_;
  int restPort_ = 0;
  int wsPort_ = 0;
};

}  // namespace tavrel::testing
