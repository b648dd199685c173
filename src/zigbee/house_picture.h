// The adapter's picture of the house: the last known state of every light
// and sensor, as the hub was told it. Read from the gateway when the event
// stream opens and kept up to date by every event, so that after an outage
// the adapter can report what changed while it could not hear the gateway.
//
// Plain values and pure functions; the gateway event router's task owns the
// one picture and is the only one to touch it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conbee/records.h"

namespace tavrel::zigbee {

// A device by its gateway resource type ("lights", "sensors") and id.
using DeviceKey = std::pair<std::string, std::string>;

struct DevicePicture {
  std::string Type;             // the gateway's type ("ZHAFire", "Extended color light"): the device's kind
  conbee::StateMembers State;   // only the members that are reported as states
  conbee::StateMembers Config;  // only the configuration members reported as states (a thermostat's setpoint)
  std::optional<int32_t> Battery;
  bool operator==(const DevicePicture&) const = default;
};

using HousePicture = std::map<DeviceKey, DevicePicture>;

// The member of a picture's map, or null.
inline const conbee::JsonValue* FindMember(const conbee::StateMembers& members, const char* key) {
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// Whether a light offers "color_ctrl", by its type and the colour members
// its record held.
bool OffersColour(const DevicePicture& device);

// The picture as the gateway's lists of lights and sensors show it.
HousePicture PictureFromGateway(const conbee::LightMap& lights, const conbee::SensorMap& sensors);

// Follows one event: "changed" updates a known device, "added" enters the
// device, "deleted" removes it.
void ApplyEvent(HousePicture& picture, const conbee::ConbeeEvent& event);

// What differs between the picture kept and the gateway's now.
struct PictureChanges {
  // One "changed" event per device with the state members and the battery
  // level that differ, ready for the event mapping.
  std::vector<conbee::ConbeeEvent> Changed;
  std::vector<DeviceKey> Appeared;
  std::vector<DeviceKey> Vanished;
};

PictureChanges ComparePictures(const HousePicture& kept, const HousePicture& now);

}  // namespace tavrel::zigbee
