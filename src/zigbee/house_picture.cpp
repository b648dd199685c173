// Building, following and comparing the picture of the house.
#include "zigbee/house_picture.h"

#include "zigbee/conbee_to_jolk.h"

namespace tavrel::zigbee {

namespace {

conbee::JsonValue boolValue(bool b) {
  conbee::JsonValue v;
  v.kind = conbee::JsonValue::Kind::Bool;
  v.boolean = b;
  return v;
}

conbee::JsonValue numberValue(double n) {
  conbee::JsonValue v;
  v.kind = conbee::JsonValue::Kind::Number;
  v.number = n;
  return v;
}

DevicePicture lightPicture(const conbee::Light& light) {
  DevicePicture d;
  d.Type = light.Type;
  d.State["on"] = boolValue(light.State.On);
  d.State["bri"] = numberValue(light.State.Bri);
  return d;
}

DevicePicture sensorPicture(const conbee::Sensor& sensor) {
  DevicePicture d;
  d.Type = sensor.Type;
  for (const auto& [key, value] : sensor.State.Readings) {
    if (IsReportedState("sensors", key)) d.State[key] = value;
  }
  d.Battery = sensor.Config.Battery;
  return d;
}

}  // namespace

HousePicture PictureFromGateway(const conbee::LightMap& lights, const conbee::SensorMap& sensors) {
  HousePicture picture;
  for (const auto& [id, light] : lights) picture[{"lights", id}] = lightPicture(light);
  for (const auto& [id, sensor] : sensors) picture[{"sensors", id}] = sensorPicture(sensor);
  return picture;
}

void ApplyEvent(HousePicture& picture, const conbee::ConbeeEvent& event) {
  const DeviceKey key{event.ResourceType, event.Id};
  if (event.EventType == "added") {
    if (event.ResourceType == "lights") picture[key] = lightPicture(event.Light);
    if (event.ResourceType == "sensors") picture[key] = sensorPicture(event.Sensor);
  } else if (event.EventType == "deleted") {
    picture.erase(key);
  } else if (event.EventType == "changed") {
    const auto it = picture.find(key);
    if (it == picture.end()) return;
    for (const auto& [member, value] : event.State) {
      if (IsReportedState(event.ResourceType, member)) it->second.State[member] = value;
    }
    if (event.Sensor.Config.Battery) it->second.Battery = event.Sensor.Config.Battery;
    if (event.Config.Battery) it->second.Battery = event.Config.Battery;
  }
}

PictureChanges ComparePictures(const HousePicture& kept, const HousePicture& now) {
  PictureChanges changes;
  for (const auto& [key, device] : now) {
    const auto before = kept.find(key);
    if (before == kept.end()) {
      changes.Appeared.push_back(key);
      continue;
    }
    conbee::ConbeeEvent change;
    for (const auto& [member, value] : device.State) {
      const auto old = before->second.State.find(member);
      if (old == before->second.State.end() || !(old->second == value)) change.State[member] = value;
    }
    if (device.Battery && device.Battery != before->second.Battery) change.Config.Battery = device.Battery;
    if (change.State.empty() && !change.Config.Battery) continue;
    change.MsgType = "event";
    change.EventType = "changed";
    change.ResourceType = key.first;
    change.Id = key.second;
    changes.Changed.push_back(std::move(change));
  }
  for (const auto& [key, device] : kept) {
    if (!now.contains(key)) changes.Vanished.push_back(key);
  }
  return changes;
}

}  // namespace tavrel::zigbee
