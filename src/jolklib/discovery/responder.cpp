// The service discovery responder and the records of its reply.
#include "jolklib/discovery/responder.h"

#include <utility>

#include "jolklib/message.h"
#include "utils/log.h"

namespace tavrel::jolk::discovery {

// AppInfo has no members, so every resource carries "app_info": {}.
void WriteJson(JsonWriter& w, const AppInfo&) {
  w.BeginObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AdapterInfo& v) {
  w.BeginObject();
  w.Member("fw_version", v.FwVersion);
  w.Member("technology", v.Technology);
  w.Key("hw_dependency");
  w.StringMap(v.HwDependency);
  w.Member("network_management_type", v.NetworkManagementType);
  w.EndObject();
}

// Members are written in this fixed order, and the nested records go through the overloads above.
void WriteJson(JsonWriter& w, const Resource& v) {
  w.BeginObject();
  w.Member("resource_name", v.ResourceName);
  w.Member("resource_type", v.ResourceType);
  w.Member("resource_full_name", v.ResourceFullName);
  w.Member("description", v.Description);
  w.Member("author", v.Author);
  w.Member("version", v.Version);
  w.Member("package_name", v.PackageName);
  w.Member("state", v.State);
  w.Key("app_info");
  WriteJson(w, v.AppInfo);
  w.Key("adapter_info");
  WriteJson(w, v.AdapterInfo);
  w.Member("config_required", v.ConfigRequired);
  w.Key("configs");
  w.StringMap(v.Configs);
  w.Key("props");
  w.StringMap(v.Props);
  w.Member("doc_url", v.DocUrl);
  w.Member("is_instance_configurable", v.IsInstanceConfigurable);
  w.Member("instance_id", v.InstanceId);
  w.EndObject();
}

ServiceDiscoveryResponder::ServiceDiscoveryResponder(MqttTransport& mqt, std::string discoveryRequestTopic,
                                                     std::string responderTopic)
    : mqt(mqt),
      discoveryRequestTopic(std::move(discoveryRequestTopic)),
      responderTopic(std::move(responderTopic)),
      requestsCh(NewMessageCh(0)) {}

// Stop is requested before the join so that a task blocked in Take can return. If Start never ran,
// the jthread is empty and is not joined.
ServiceDiscoveryResponder::~ServiceDiscoveryResponder() {
  task.request_stop();
  if (task.joinable()) task.join();
}

// There is no lock: the task reads resource without synchronisation, so this call must come before
// Start.
void ServiceDiscoveryResponder::RegisterResource(Resource r) {
  resource = std::move(r);
}

// The subscription and the channel registration come before the task starts. A request that
// arrives earlier then waits on the unbuffered channel rather than being missed.
void ServiceDiscoveryResponder::Start() {
  // Logged by the transport, and renewed with every connection.
  (void)mqt.Subscribe(discoveryRequestTopic);
  mqt.RegisterChannelWithFilter("discovery-responder", requestsCh, JolkFilter{discoveryRequestTopic, "*", "*"});
  // The lambda captures this, so the responder must stay at one address; the destructor joins
  // before any member is destroyed.
  task = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void ServiceDiscoveryResponder::run(std::stop_token stop) {
  while (true) {
    // The request's content does not matter: every request gets one reply.
    if (!requestsCh->Take(stop)) return;
    log::Debug("New responder request");
    // The reply is built from resource on every request, so it always carries the record
    // registered before Start.
    JolkMessage reply = NewMessage("evt.discovery.report", "system", "object", ObjectValue::Of(resource), std::nullopt,
                                   std::nullopt, nullptr);
    (void)mqt.PublishToTopic(responderTopic, reply);  // logged by the transport
  }
}

}  // namespace tavrel::jolk::discovery
