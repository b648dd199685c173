// Device addressing of the bridge and the checks on gateway ids.
#include "zigbee/addressing.h"

#include "utils/json_writer.h"
#include "utils/log.h"

namespace tavrel::zigbee {

namespace {

// The text with the first occurrence of c removed.
std::string WithoutFirst(std::string_view text, char c) {
  std::string out(text);
  // Only the first occurrence goes: "l5l" gives "5l", which IsGatewayId then refuses.
  if (const auto pos = out.find(c); pos != std::string::npos) out.erase(pos, 1);
  return out;
}

}  // namespace

std::string_view ResourceLetter(std::string_view resourceType) {
  if (resourceType == "lights") return "l";
  if (resourceType == "sensors") return "s";
  // The empty result lets DeviceAddress give the bare id for other types.
  return {};
}

std::string DeviceAddress(std::string_view resourceType, std::string_view id) {
  std::string out(ResourceLetter(resourceType));
  out.append(id);
  return out;
}

std::string ServiceAddress(std::string_view deviceAddress) {
  std::string out(deviceAddress);
  // Appended without any check, so an empty device address gives "_0".
  out.append("_0");
  return out;
}

std::string ServiceDescriptorAddress(const AdapterIdentity& identity, std::string_view serviceName,
                                     std::string_view serviceAddress) {
  std::string out = "/rt:dev/rn:";
  out.append(identity.ResourceName).append("/ad:").append(identity.InstanceId).append("/sv:");
  out.append(serviceName).append("/ad:").append(serviceAddress);
  return out;
}

std::string DeviceAddressOfService(std::string_view serviceAddress) {
  std::string out(serviceAddress);
  // The first "_0" anywhere, not just at the end: l3_0_0 gives l3_0; an address without it comes
  // back unchanged.
  if (const auto pos = out.find("_0"); pos != std::string::npos) out.erase(pos, 2);
  return out;
}

bool IsGatewayId(std::string_view id) {
  // Digits only, so signs, spaces, slashes and "?" cannot reach a REST path or a topic; "0123"
  // passes.
  if (id.empty() || id.size() > kMaxGatewayIdLength) return false;
  for (const char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void LogIncorrectAddress(std::string_view value) {
  std::string quoted;
  AppendJsonString(quoted, value);
  log::Error("Incorrect address ", quoted);
}

std::optional<GatewayResource> GatewayResourceOf(std::string_view deviceAddress) {
  GatewayResource r;
  // An "s" anywhere picks sensors: "ls3" gives sensors with id "l3", which fails the digit test
  // and is logged; "x7" is taken as a light, keeps "x7" and is refused likewise.
  if (deviceAddress.find('s') != std::string_view::npos) {
    r.ResourceType = "sensors";
    r.Id = WithoutFirst(deviceAddress, 's');
  } else {
    r.ResourceType = "lights";
    r.Id = WithoutFirst(deviceAddress, 'l');
  }
  if (!IsGatewayId(r.Id)) {
    LogIncorrectAddress(deviceAddress);
    return std::nullopt;
  }
  return r;
}

std::optional<std::string> LightIdOf(std::string_view deviceAddress) {
  // No letter check: "s5" keeps its "s" and is refused, while the bare "5" passes as light 5.
  std::string id = WithoutFirst(deviceAddress, 'l');
  if (!IsGatewayId(id)) {
    LogIncorrectAddress(deviceAddress);
    return std::nullopt;
  }
  return id;
}

jolk::Address AdapterEventAddress(const AdapterIdentity& identity) {
  jolk::Address a;
  a.MsgType = "evt";
  a.ResourceType = "ad";
  a.ResourceName = identity.ResourceName;
  // No service name or address is set, so the address stops at the adapter instance.
  a.ResourceAddress = identity.InstanceId;
  return a;
}

jolk::Address DeviceEventAddress(const AdapterIdentity& identity, std::string_view instanceId,
                                 std::string_view serviceName, std::string_view serviceAddress) {
  jolk::Address a;
  a.MsgType = "evt";
  a.ResourceType = "dev";
  a.ResourceName = identity.ResourceName;
  // The views are copied, so the address outlives the caller's buffers.
  a.ResourceAddress = std::string(instanceId);
  a.ServiceName = std::string(serviceName);
  a.ServiceAddress = std::string(serviceAddress);
  return a;
}

}  // namespace tavrel::zigbee
