// The simulated gateway's data store and its REST API: lights, sensors,
// configuration and API keys, answered the way the ConBee gateway answers.
// No networking here: a request goes in, a response and the events it caused
// come out. Called only from the simulator's single io_context thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sim {

// One REST answer plus the event stream frames (JSON texts) it caused.
struct ApiResponse {
  unsigned status = 200;
  std::string body;
  std::vector<std::string> events;
};

struct GatewayOptions {
  std::string user = "delight";
  std::string password = "delight";
  int websocketPort = 0;  // what GET config reports as "websocketport"
};

class GatewayState {
 public:
  // devices: {"lights":{id:record},"sensors":{id:record},"config":{overrides}},
  // already checked by CheckDevicesDocument.
  GatewayState(const nlohmann::json& devices, const GatewayOptions& options);

  // Empty when the document has the devices file layout, else what is wrong.
  static std::string CheckDevicesDocument(const nlohmann::json& doc);

  // A request to /api or below. authorization is the raw Authorization header.
  ApiResponse Handle(std::string_view method, std::string_view target, std::string_view body,
                     std::string_view authorization);

  // Adds or replaces lights and sensors (and merges "config"), returning one
  // "added" event per device. The document must pass CheckDevicesDocument.
  std::vector<std::string> AddDevices(const nlohmann::json& doc);

  // Forgets every API key (only == nullptr) or only the keys listed, as when
  // keys are deleted in the gateway's app or the gateway is reset; later
  // requests with them get type 1 "unauthorized user". Returns how many went.
  size_t ForgetKeys(const std::vector<std::string>* only);

  // A change made at the device itself: change is
  // {"r":"lights"|"sensors","id":..,"state":{..},"config":{..}}, members
  // merged into the stored ones, or a list of such changes (all checked
  // before any applies). Events: one "changed" for the state members whose
  // value changed (a sensor's "lastupdated" stamped with them), one for the
  // config members, top-level as the gateway sends them. Answers 200
  // {"events":N}, 404 for an unknown device, 400 for a malformed change.
  ApiResponse ChangeDevice(const nlohmann::json& change);

  // A plausible reading for a random sensor, as the stream frames the gateway
  // would push for it (a state change, sometimes a battery change as well).
  std::vector<std::string> RandomReading(std::mt19937& rng);

 private:
  ApiResponse login(std::string_view body, std::string_view authorization);
  ApiResponse route(std::string_view method, const std::vector<std::string>& parts, std::string_view body);
  ApiResponse putLightState(const std::string& id, std::string_view body);
  std::optional<ApiResponse> checkChange(const nlohmann::json& change) const;
  void applyChange(const nlohmann::json& change, std::vector<std::string>& events);
  ApiResponse putSensorConfig(const std::string& id, std::string_view body);
  ApiResponse putConfig(std::string_view body);
  ApiResponse deleteResource(const std::string& kind, const std::string& id);
  nlohmann::json configView();
  std::string newKey();

  nlohmann::json lights_ = nlohmann::json::object();
  nlohmann::json sensors_ = nlohmann::json::object();
  nlohmann::json config_;
  std::string expectedBasic_;  // base64 of user:password
  bool refreshClock_ = true;   // "UTC"/"localtime" follow the clock unless pinned by the devices file
  std::mt19937 keyRng_;
};

// CLOCK_MONOTONIC in nanoseconds: the clock the load tools compare against.
long long MonotonicNs();

}  // namespace tavrel::sim
