// Device addressing of the bridge: how gateway resources (lights/3,
// sensors/12) become bus addresses (device address l3, service address l3_0,
// service descriptor address) and the way back, with the checks that keep
// text from the bus or the gateway out of REST paths and topics.
//
// Pure functions, callable from any task. The helpers that refuse an
// address log "Incorrect address " with the value quoted and escaped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "jolklib/address.h"
#include "zigbee/adapter_identity.h"

namespace tavrel::zigbee {

// The single channel of every device: the group of all services and reports.
inline constexpr std::string_view kChannelGroup = "ch_0";
// A gateway id is a decimal number; longer texts are refused.
inline constexpr std::size_t kMaxGatewayIdLength = 10;

// "l" for "lights", "s" for "sensors", empty for any other resource type.
std::string_view ResourceLetter(std::string_view resourceType);

// Resource letter followed by the gateway id: l3, s12. Other resource types
// have no letter, so their device address is the id itself.
std::string DeviceAddress(std::string_view resourceType, std::string_view id);

// The device address followed by "_0": l3_0.
std::string ServiceAddress(std::string_view deviceAddress);

// "/rt:dev/rn:" + resource name + "/ad:" + instance + "/sv:" + service name +
// "/ad:" + service address: /rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0.
std::string ServiceDescriptorAddress(const AdapterIdentity& identity, std::string_view serviceName,
                                     std::string_view serviceAddress);

// The service address with its first "_0" removed: l3_0 gives l3.
std::string DeviceAddressOfService(std::string_view serviceAddress);

// True for a non-empty text of at most kMaxGatewayIdLength decimal digits,
// the only ids that may go into a gateway path or a device topic.
bool IsGatewayId(std::string_view id);

// A gateway resource named by a device address.
struct GatewayResource {
  std::string ResourceType;  // "lights" or "sensors"
  std::string Id;            // decimal digits only

  // "lights/" + id or "sensors/" + id.
  std::string Path() const { return ResourceType + "/" + Id; }
};

// A device address naming a sensor contains "s" anywhere, anything else
// names a light; the id is the address with its first "s" (or "l") removed.
// So s12 gives sensors/12, l3 gives lights/3 and the bare 5 gives lights/5.
// An id that is not a gateway id is logged and refused.
std::optional<GatewayResource> GatewayResourceOf(std::string_view deviceAddress);

// For light commands: the device address is taken as a light without
// testing its letter and its first "l" removed (l5 gives 5). An id that is
// not a gateway id (l5/../config, l5?x) is logged and refused.
std::optional<std::string> LightIdOf(std::string_view deviceAddress);

// Logs "Incorrect address " followed by the value as a quoted, escaped JSON
// string, so that control characters never reach the log.
void LogIncorrectAddress(std::string_view value);

// The adapter's event address, pt:j1/mt:evt/rt:ad/rn:conbee/ad:1: every
// report and every answer without a reply topic goes there.
jolk::Address AdapterEventAddress(const AdapterIdentity& identity);

// A device service event address:
// pt:j1/mt:evt/rt:dev/rn:conbee/ad:INSTANCE/sv:SERVICE/ad:SERVICEADDRESS.
jolk::Address DeviceEventAddress(const AdapterIdentity& identity, std::string_view instanceId,
                                 std::string_view serviceName, std::string_view serviceAddress);

}  // namespace tavrel::zigbee
