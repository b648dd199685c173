// The ConBee adapter's identity and its discovery resource. Pure.
#include "zigbee/adapter_identity.h"

namespace tavrel::zigbee {

AdapterIdentity ConbeeAdapterIdentity() {
  // The resource name and the technology are both "conbee"; the event source differs from them.
  return AdapterIdentity{"conbee", "1", "conbee", "jolk-conbee"};
}

jolk::discovery::Resource DiscoveryResource(const AdapterIdentity& identity) {
  // Only the name, instance and technology come from identity; the other fields are the same for
  // every identity.
  jolk::discovery::Resource r;
  r.ResourceName = identity.ResourceName;
  r.ResourceType = "ad";
  r.Author = "tavrel maintainers <tavrel@kelvaro.invalid>";
  r.Version = "1";
  r.AdapterInfo.FwVersion = "all";
  r.AdapterInfo.Technology = identity.Technology;
  r.AdapterInfo.NetworkManagementType = "inclusion_exclusion";
  r.InstanceId = identity.InstanceId;
  return r;
}

}  // namespace tavrel::zigbee
