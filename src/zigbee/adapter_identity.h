// Who the adapter is on the bus: its resource name and instance, the
// technology it reports, the source of its lifecycle events. The wiring
// makes one and hands it to the bridge's parts; the bus library knows no
// adapter name. A plain value, copied freely.
#pragma once

#include <string>

#include "jolklib/discovery/responder.h"

namespace tavrel::zigbee {

struct AdapterIdentity {
  // "rn:" of every topic the adapter uses, the service of its own messages
  // and the name of its discovery resource.
  std::string ResourceName;
  // "ad:" of the adapter's own topics and of the service descriptors.
  std::string InstanceId;
  // The communication technology in discovery replies and inclusion reports.
  std::string Technology;
  // The source named by the lifecycle events the adapter's commands publish.
  std::string EventSource;
};

// The ConBee adapter: resource "conbee", instance "1".
AdapterIdentity ConbeeAdapterIdentity();

// The discovery resource describing the adapter: type "ad", its name and
// instance, the technology and how its network is managed.
jolk::discovery::Resource DiscoveryResource(const AdapterIdentity& identity);

}  // namespace tavrel::zigbee
