// The bridge's network service: inclusion and exclusion reports, the list of
// devices, opening the gateway's network and deleting devices. Reports are
// published on the adapter's event topic.
//
// Tasks: called by the command router's task and by the gateway event
// router's task. The service holds no state of its own beyond the two
// references and the adapter's identity, so calls from both tasks may overlap; the transport and the
// gateway client do their own locking.
#pragma once

#include <memory>
#include <string>

#include "conbee/client.h"
#include "jolklib/mqtt_transport.h"
#include "zigbee/adapter_identity.h"
#include "utils/error.h"

namespace tavrel::zigbee {

class NetworkService {
 public:
  // Both references must outlive the service.
  NetworkService(jolk::MqttTransport& mqt, conbee::Client& conbeeClient, AdapterIdentity identity);

  // The adapter the service speaks for; the routers address it by this too.
  const AdapterIdentity& Identity() const { return identity; }

  // Every failure below is logged here before it is returned.

  // Reads one device ("lights" or "sensors", else any other resource type)
  // and publishes its inclusion report.
  Status SendInclusionReport(const std::string& resourceType, const std::string& id);
  // Lists lights and sensors and reports each of them.
  Status SendAllInclusionReports();
  // Opens the network for new devices (120 seconds) or closes it.
  Status OpenNetwork(bool open);
  // Deletes the device with the device address (l3, s12) from the gateway.
  Status DeleteThing(const std::string& address);
  // Publishes the exclusion report of one device address.
  void SendExclusionReport(const std::string& address);
  // Lists lights and sensors and reports each of them as excluded.
  Status SendAllExclusionReports();
  // Publishes the list of all devices with their aliases.
  Status SendListOfDevices();
  // Reads the lists of lights and sensors; logs and returns the first failure.
  Status ReadDevices(conbee::LightMap& lights, conbee::SensorMap& sensors);

 private:
  void publishReport(const std::string& msgType, jolk::ObjectValue value);

  jolk::MqttTransport& mqt;
  conbee::Client& conbeeClient;
  const AdapterIdentity identity;
};

std::unique_ptr<NetworkService> NewNetworkService(jolk::MqttTransport& mqt, conbee::Client& conbeeClient,
                                                  AdapterIdentity identity);

}  // namespace tavrel::zigbee
