// The picture of the house: read from the gateway's lists, followed through
// events, and compared after the stream reopens.
#include <gtest/gtest.h>

#include "conbee/records.h"
#include "zigbee/house_picture.h"

namespace tavrel::zigbee {
namespace {

// A fixture that fails to decode is a non-fatal failure showing its text, and the test goes on
// with what was decoded.
conbee::LightMap Lights(std::string_view json) {
  conbee::LightMap out;
  EXPECT_TRUE(conbee::DecodeJson(json, out).ok()) << json;
  return out;
}

conbee::SensorMap Sensors(std::string_view json) {
  conbee::SensorMap out;
  EXPECT_TRUE(conbee::DecodeJson(json, out).ok()) << json;
  return out;
}

conbee::ConbeeEvent Event(std::string_view json) {
  conbee::ConbeeEvent out;
  EXPECT_TRUE(conbee::DecodeJson(json, out).ok()) << json;
  return out;
}

// Light 1 reports three members, light 2 only "on".
constexpr std::string_view kLights = R"({"1":{"state":{"on":true,"bri":120,"ct":300}},"2":{"state":{"on":false}}})";
// Sensor 5 has a battery and a temperature, 6 only a button event, 7 only "open".
constexpr std::string_view kSensors =
    R"({"5":{"config":{"battery":90},"state":{"temperature":2150,"lastupdated":"t1"}},
        "6":{"state":{"buttonevent":1002,"lastupdated":"t1"}},
        "7":{"state":{"open":false}}})";

// Built once and shared by the tests below; tests that change a picture copy it first.
const HousePicture kKept = PictureFromGateway(Lights(kLights), Sensors(kSensors));

TEST(HousePicture, KeepsOnlyStatesThatAreReported) {
  const DevicePicture& light = kKept.at({"lights", "1"});
  EXPECT_EQ(light.State.size(), 3u);  // "on", "bri" and the colour temperature
  const DevicePicture& temp = kKept.at({"sensors", "5"});
  EXPECT_EQ(temp.State.size(), 1u);  // "lastupdated" is no state
  EXPECT_EQ(temp.Battery, 90);
  // A button press is an event, never a state to report again.
  EXPECT_TRUE(kKept.at({"sensors", "6"}).State.empty());
}

TEST(HousePicture, SamePictureShowsNoChange) {
  // A picture compared with itself.
  const PictureChanges changes = ComparePictures(kKept, kKept);
  EXPECT_TRUE(changes.Changed.empty());
  EXPECT_TRUE(changes.Appeared.empty());
  EXPECT_TRUE(changes.Vanished.empty());
}

TEST(HousePicture, ChangesCarryOnlyWhatDiffers) {
  // Against kKept: light 1 has a new "on" and "ct" but the same "bri", light 3 is new, sensor 5's
  // battery drops from 90 to 77, sensor 6 has only a new button event and "lastupdated", and
  // sensor 7 is gone.
  const HousePicture now = PictureFromGateway(
      Lights(R"({"1":{"state":{"on":false,"bri":120,"ct":500}},"2":{"state":{"on":false}},"3":{"state":{"on":true}}})"),
      Sensors(R"({"5":{"config":{"battery":77},"state":{"temperature":2150,"lastupdated":"t2"}},
                  "6":{"state":{"buttonevent":2002,"lastupdated":"t2"}}})"));
  const PictureChanges changes = ComparePictures(kKept, now);

  // Only light 1 and sensor 5 differ in kept members; the button event and "lastupdated" give no
  // change.
  ASSERT_EQ(changes.Changed.size(), 2u);
  const conbee::ConbeeEvent& light = changes.Changed[0];
  EXPECT_EQ(light.EventType, "changed");
  EXPECT_EQ(light.ResourceType, "lights");
  EXPECT_EQ(light.Id, "1");
  // "bri" is left out, unchanged at 120.
  ASSERT_EQ(light.State.size(), 2u);
  EXPECT_FALSE(light.State.at("on").boolean);
  EXPECT_EQ(light.State.at("ct").number, 500);
  // The light's change carries no battery.
  EXPECT_FALSE(light.Config.Battery);

  const conbee::ConbeeEvent& battery = changes.Changed[1];
  EXPECT_EQ(battery.ResourceType, "sensors");
  EXPECT_EQ(battery.Id, "5");
  // Sensor 5's temperature is unchanged, so only the battery is carried.
  EXPECT_TRUE(battery.State.empty());
  EXPECT_EQ(battery.Config.Battery, 77);

  EXPECT_EQ(changes.Appeared, (std::vector<DeviceKey>{{"lights", "3"}}));
  EXPECT_EQ(changes.Vanished, (std::vector<DeviceKey>{{"sensors", "7"}}));
}

TEST(HousePicture, EventsKeepThePictureCurrent) {
  HousePicture picture = kKept;
  ApplyEvent(picture,
             Event(R"({"t":"event","e":"changed","r":"lights","id":"1","state":{"on":false,"alert":"none"}})"));
  ApplyEvent(picture, Event(R"({"t":"event","e":"changed","r":"sensors","id":"5","config":{"battery":60}})"));
  ApplyEvent(picture, Event(R"({"t":"event","e":"changed","r":"sensors","id":"6","state":{"buttonevent":3002}})"));
  ApplyEvent(picture, Event(R"({"t":"event","e":"deleted","r":"sensors","id":"7"})"));
  ApplyEvent(picture,
             Event(R"({"t":"event","e":"added","r":"sensors","id":"8","sensor":{"state":{"presence":true}}})"));
  // A device the picture does not hold is not entered by a change.
  ApplyEvent(picture, Event(R"({"t":"event","e":"changed","r":"lights","id":"9","state":{"on":true}})"));

  // Light 1 here lacks "ct", which the picture still holds from kKept, and the comparison below
  // still finds no change.
  const HousePicture now = PictureFromGateway(
      Lights(R"({"1":{"state":{"on":false,"bri":120}},"2":{"state":{"on":false}}})"),
      Sensors(R"({"5":{"config":{"battery":60},"state":{"temperature":2150}},"6":{"state":{"buttonevent":3002}},
                  "8":{"state":{"presence":true}}})"));
  const PictureChanges changes = ComparePictures(picture, now);
  EXPECT_TRUE(changes.Changed.empty());
  EXPECT_TRUE(changes.Appeared.empty());
  EXPECT_TRUE(changes.Vanished.empty());
  // The change to light 9 left the picture without it.
  EXPECT_FALSE(picture.contains({"lights", "9"}));
}

// The members of the other kinds: configuration states, lists in whatever
// spacing the gateway wrote them, a colour mode that changes.
TEST(HousePicture, OtherKindsStatesAndColourModes) {
  // Light 11 is in xy mode with hue 0 and sat 0; sensor 30 carries config members besides its
  // battery.
  const HousePicture kept =
      PictureFromGateway(Lights(R"({"11":{"type":"Extended color light",
                       "state":{"on":true,"bri":9,"xy":[0.3127, 0.329],"hue":0,"sat":0,"colormode":"xy"}},
                 "13":{"type":"Window covering device","state":{"on":false,"lift":20,"open":true,"tilt":3}}})"),
                         Sensors(R"({"30":{"type":"ZHAThermostat","state":{"temperature":2000,"valve":40},
                        "config":{"battery":80,"heatsetpoint":2000,"mode":"auto","offset":0}},
                  "20":{"type":"ZHAFire","state":{"fire":false,"test":false,"lowbattery":false}}})"));
  EXPECT_EQ(kept.at({"lights", "13"}).State.size(), 4u);    // on, bri, lift, open; not "tilt"
  EXPECT_EQ(kept.at({"sensors", "30"}).Config.size(), 2u);  // heatsetpoint, mode
  EXPECT_EQ(kept.at({"sensors", "30"}).Type, "ZHAThermostat");
  // All three members of the fire sensor are kept.
  EXPECT_EQ(kept.at({"sensors", "20"}).State.size(), 3u);

  // The same list written with other spacing is no change.
  HousePicture picture = kept;
  ApplyEvent(picture, Event(R"({"t":"event","e":"changed","r":"lights","id":"11","state":{"xy":[ 0.3127 ,0.329 ]}})"));
  EXPECT_TRUE(ComparePictures(kept, picture).Changed.empty());

  // A new colour mode brings the colour of that mode along, changed or not.
  ApplyEvent(picture,
             Event(R"({"t":"event","e":"changed","r":"lights","id":"11","state":{"colormode":"hs","sat":9}})"));
  // "offset" is not among the kept config members, so only "mode" can change.
  ApplyEvent(picture,
             Event(R"({"t":"event","e":"changed","r":"sensors","id":"30","config":{"mode":"heat","offset":5}})"));
  const PictureChanges changes = ComparePictures(kept, picture);
  // Light 11: colormode xy→hs and sat 0→9 changed; hue stays 0 but comes along as the colour of
  // the hs mode, and xy is not carried.
  ASSERT_EQ(changes.Changed.size(), 2u);
  EXPECT_EQ(changes.Changed[0].Id, "11");
  std::vector<std::string> members;
  for (const auto& [key, value] : changes.Changed[0].State) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"colormode", "hue", "sat"}));
  EXPECT_EQ(changes.Changed[1].Id, "30");
  // The thermostat's change is in its config; the state is untouched.
  EXPECT_TRUE(changes.Changed[1].State.empty());
  ASSERT_EQ(changes.Changed[1].Config.Readings.size(), 1u);
  EXPECT_EQ(changes.Changed[1].Config.Readings.at("mode").text, "heat");
}

}  // namespace
}  // namespace tavrel::zigbee
