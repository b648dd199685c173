// The service discovery responder: answers every discovery request on the bus
// with the adapter's `Resource` record, in a task of its own.
//
// Made and started once by the wiring, after the transport's Start; the task
// runs until the responder is destroyed (in the system: never). The resource
// record is written only before Start and read by the task afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "jolklib/message_ch.h"
#include "jolklib/mqtt_transport.h"
#include "utils/json_writer.h"

namespace tavrel::jolk::discovery {

inline constexpr const char* kDiscoveryRequestTopic = "pt:j1/mt:cmd/rt:discovery";
inline constexpr const char* kResponderTopic = "pt:j1/mt:evt/rt:discovery";

// Written as an empty object.
struct AppInfo {};

struct AdapterInfo {
  std::string FwVersion;
  std::string Technology;
  std::optional<std::map<std::string, std::string>> HwDependency;
  std::string NetworkManagementType;
};

struct Resource {
  std::string ResourceName;
  std::string ResourceType;
  std::string ResourceFullName;
  std::string Description;
  std::string Author;
  std::string Version;
  std::string PackageName;
  std::string State;
  discovery::AppInfo AppInfo;
  discovery::AdapterInfo AdapterInfo;
  bool ConfigRequired = false;
  std::optional<std::map<std::string, std::string>> Configs;
  std::optional<std::map<std::string, std::string>> Props;
  std::string DocUrl;
  bool IsInstanceConfigurable = false;
  std::string InstanceId;
};

void WriteJson(JsonWriter& w, const AppInfo& v);
void WriteJson(JsonWriter& w, const AdapterInfo& v);
void WriteJson(JsonWriter& w, const Resource& v);

class ServiceDiscoveryResponder {
 public:
  // mqt must outlive the responder.
  explicit ServiceDiscoveryResponder(MqttTransport& mqt, std::string discoveryRequestTopic = kDiscoveryRequestTopic,
                                     std::string responderTopic = kResponderTopic);
  // Ends the task (the system never does; tests do).
  ~ServiceDiscoveryResponder();
  ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
  ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

  // Before Start.
  void RegisterResource(Resource resource);

  // Subscribes the request topic (its outcome is the transport's to log),
  // registers "discovery-responder" with a filter on that topic, and starts
  // the task. Call once.
  void Start();

 private:
  void run(std::stop_token stop);

  MqttTransport& mqt;
  Resource resource;
  const std::string discoveryRequestTopic;
  const std::string responderTopic;
  // No buffer: the transport's delivery of a request completes only when the
  // task has taken it.
  std::shared_ptr<MessageCh> requestsCh;
  // Stopping the jthread is the stop signal.
  std::jthread task;
};

}  // namespace tavrel::jolk::discovery
