// Building, following and comparing the picture of the house.
#include "zigbee/house_picture.h"

#include "zigbee/device_kinds.h"

namespace tavrel::zigbee {

namespace {

// Small builders for the picture's JSON values, used where a typed light record field becomes a
// state member.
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

conbee::JsonValue textValue(const std::string& s) {
  conbee::JsonValue v;
  v.kind = conbee::JsonValue::Kind::String;
  v.text = s;
  return v;
}

// Lists are kept in one spelling, whichever spacing the gateway used.
conbee::JsonValue pictureValue(const conbee::JsonValue& v) {
  // Only arrays are reshaped; other values are kept as they are.
  if (v.kind != conbee::JsonValue::Kind::Array) return v;
  // A list that NumberList can read is rebuilt by NumberListValue. Equal lists then compare equal
  // in ComparePictures however they arrived. Arrays it cannot read are kept unchanged.
  if (auto numbers = conbee::NumberList(v)) return conbee::NumberListValue(*numbers);
  return v;
}

// Copies the members that are reported states into the picture's map.
void keepReported(conbee::StateMembers& into, std::string_view resourceType, MemberSource source,
                  const conbee::StateMembers& members) {
  // Matching members overwrite the kept value. Members missing from the input are never removed
  // from the picture.
  for (const auto& [key, value] : members) {
    if (IsReportedState(resourceType, source, key)) into[key] = pictureValue(value);
  }
}

// "on" and "bri" are always present. The colour members appear only when the record holds them,
// which is what OffersColour later reads through contains. Readings are merged last, so a reported
// reading with the same key replaces the typed value.
DevicePicture lightPicture(const conbee::Light& light) {
  DevicePicture d;
  d.Type = light.Type;
  const conbee::LightState& s = light.State;
  d.State["on"] = boolValue(s.On);
  d.State["bri"] = numberValue(s.Bri);
  if (s.Ct) d.State["ct"] = numberValue(*s.Ct);
  if (s.Hue) d.State["hue"] = numberValue(*s.Hue);
  if (s.Sat) d.State["sat"] = numberValue(*s.Sat);
  if (!s.Xy.empty()) d.State["xy"] = conbee::NumberListValue(s.Xy);
  if (!s.Colormode.empty()) d.State["colormode"] = textValue(s.Colormode);
  keepReported(d.State, "lights", MemberSource::State, s.Readings);
  return d;
}

// A sensor's state and config go into separate maps. Battery is copied as the record holds it,
// including when empty.
DevicePicture sensorPicture(const conbee::Sensor& sensor) {
  DevicePicture d;
  d.Type = sensor.Type;
  keepReported(d.State, "sensors", MemberSource::State, sensor.State.Readings);
  keepReported(d.Config, "sensors", MemberSource::Config, sensor.Config.Readings);
  d.Battery = sensor.Config.Battery;
  return d;
}

// The members of a colour mode's colour: what a report in that mode is made of.
std::vector<const char*> colourMembers(const conbee::JsonValue* mode) {
  // A missing, non-string or unknown colour mode yields no members, so no colour is added to the
  // report.
  if (mode == nullptr || !mode->IsString()) return {};
  if (mode->text == "ct") return {"ct"};
  if (mode->text == "xy") return {"xy"};
  if (mode->text == "hs") return {"hue", "sat"};
  return {};
}

// The members of now that differ from kept.
conbee::StateMembers changedMembers(const conbee::StateMembers& kept, const conbee::StateMembers& now) {
  // Only additions and changed values are returned. A member present in kept but gone from now
  // produces nothing.
  conbee::StateMembers changed;
  for (const auto& [key, value] : now) {
    const auto old = kept.find(key);
    if (old == kept.end() || !(old->second == value)) changed[key] = value;
  }
  return changed;
}

}  // namespace

// Presence of "ct", "xy" or "hue" in the picture stands in for the record's optional fields, so a
// light's abilities are judged the same way as at building time.
bool OffersColour(const DevicePicture& device) {
  return ColourAbilitiesOf(device.Type, device.State.contains("ct"), device.State.contains("xy"),
                           device.State.contains("hue"))
      .Any();
}

// Devices are keyed by resource type and id, so a light and a sensor sharing an id stay separate.
HousePicture PictureFromGateway(const conbee::LightMap& lights, const conbee::SensorMap& sensors) {
  HousePicture picture;
  for (const auto& [id, light] : lights) picture[{"lights", id}] = lightPicture(light);
  for (const auto& [id, sensor] : sensors) picture[{"sensors", id}] = sensorPicture(sensor);
  return picture;
}

// "added" replaces any earlier picture of the key. An added resource that is neither a light nor a
// sensor stores nothing, and an unknown event type changes nothing.
void ApplyEvent(HousePicture& picture, const conbee::ConbeeEvent& event) {
  const DeviceKey key{event.ResourceType, event.Id};
  if (event.EventType == "added") {
    if (event.ResourceType == "lights") picture[key] = lightPicture(event.Light);
    if (event.ResourceType == "sensors") picture[key] = sensorPicture(event.Sensor);
  } else if (event.EventType == "deleted") {
    picture.erase(key);
  } else if (event.EventType == "changed") {
    const auto it = picture.find(key);
    // A change for a device the picture does not hold is dropped. The picture must be built, or
    // the device added, before its changes are applied.
    if (it == picture.end()) return;
    DevicePicture& device = it->second;
    // What a light can do comes from its record: colour members in the
    // events of a light without colour control are not its states.
    if (event.ResourceType == "lights" && !OffersColour(device)) {
      for (const auto& [member, value] : event.State) {
        const auto rows = MemberRows("lights", MemberSource::State, member);
        // A member counts as colour when its first row applies to colour lights. For a light
        // without colour control such members are skipped, so "ct" or "hue" cannot turn it into a
        // colour light.
        if (!rows.empty() && rows.front().Applies == AppliesTo::ColourLight) continue;
        if (IsReportedState("lights", MemberSource::State, member)) device.State[member] = pictureValue(value);
      }
    } else {
      keepReported(device.State, event.ResourceType, MemberSource::State, event.State);
    }
    keepReported(device.Config, event.ResourceType, MemberSource::Config, event.Config.Readings);
    if (event.Sensor.Config.Battery) device.Battery = event.Sensor.Config.Battery;
    // Checked after the sensor record's battery, so a battery in the event's own config wins when
    // both are set.
    if (event.Config.Battery) device.Battery = event.Config.Battery;
  }
}

// Three results come back: keys only in now appear, keys only in kept vanish, and keys in both
// produce one "changed" event per device when something differs.
PictureChanges ComparePictures(const HousePicture& kept, const HousePicture& now) {
  PictureChanges changes;
  for (const auto& [key, device] : now) {
    const auto before = kept.find(key);
    if (before == kept.end()) {
      changes.Appeared.push_back(key);
      continue;
    }
    conbee::ConbeeEvent change;
    change.State = changedMembers(before->second.State, device.State);
    change.Config.Readings = changedMembers(before->second.Config, device.Config);
    // A light whose colour mode changed reports its colour in the new mode,
    // even where that colour's own members did not change.
    if (change.State.contains("colormode")) {
      // For example, a switch from "ct" to "hs" adds "hue" and "sat", with their current values,
      // to the report.
      for (const char* m : colourMembers(FindMember(device.State, "colormode"))) {
        if (const auto* value = FindMember(device.State, m)) change.State[m] = *value;
      }
    }
    // A device that has lost its battery value is not reported, since only a present, different
    // battery counts.
    if (device.Battery && device.Battery != before->second.Battery) change.Config.Battery = device.Battery;
    // Devices with no difference in state, config or battery produce no event.
    if (change.State.empty() && change.Config.Readings.empty() && !change.Config.Battery) continue;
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
