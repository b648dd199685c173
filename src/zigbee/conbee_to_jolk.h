// The gateway event router: takes the gateway client's events and turns them
// into Jolk event messages on device service topics, and asks the network
// service for inclusion reports ("added") and deletions ("deleted").
//
// Each time the stream opens, the router reads the gateway's lights and
// sensors into its picture of the house; when the stream reopens, it first
// reports what changed meanwhile (states, batteries, devices added or
// removed), so that the hub's picture stays true through outages.
//
// Tasks: the main task calls Start (again after each reconfiguration). The
// router then handles each event on the gateway client's event-loop task, to
// the end (publishing, the network service's gateway requests) before the
// client reads the next, so events keep the gateway's order and one task at
// a time touches the picture and the scratch space. The transport, the
// client and the network service must outlive the router.
#pragma once

#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "conbee/client.h"
#include "jolklib/address.h"
#include "jolklib/message.h"
#include "jolklib/mqtt_transport.h"
#include "utils/error.h"
#include "zigbee/device_kinds.h"
#include "zigbee/house_picture.h"
#include "zigbee/net_service.h"
#include "zigbee/picture_store.h"

namespace tavrel::zigbee {

// Value conversions of the state mapping, pure.
//
// A button event as the shortest plain decimal text (never an exponent)
// that reads back to the same value at 32-bit float precision: 1002 gives
// "1002", 2.5 gives "2.5". Empty for a value no float can hold.
std::optional<std::string> ButtonEventText(double value);
// A brightness truncated toward zero; empty for NaN, infinities and values
// beyond the 64-bit range, whose conversion would be undefined.
std::optional<int64_t> TruncatedLevel(double value);
// A setpoint in hundredths of a degree as the shortest plain decimal text
// of degrees: 2150 gives "21.5", 2000 gives "20". Empty for a value that is
// not finite.
std::optional<std::string> SetpointText(double hundredths);

class ConbeeToJolkRouter final : private conbee::EventReceiver {
 public:
  // With a picture store, the picture an earlier run kept is the one the
  // first stream compares the gateway with, and each change is kept.
  ConbeeToJolkRouter(jolk::MqttTransport& mqt, std::string instanceId, conbee::Client& conbeeClient,
                     NetworkService& netService, PictureStore* pictureStore = nullptr);
  // Returns once the event in hand, if any, is handled; none comes after.
  ~ConbeeToJolkRouter();
  ConbeeToJolkRouter(const ConbeeToJolkRouter&) = delete;
  ConbeeToJolkRouter& operator=(const ConbeeToJolkRouter&) = delete;

  // Opens the gateway's event stream unless it is open, and takes its events
  // from now on. On failure logs and returns the error.
  Status Start();

 private:
  // Reused from one event to the next so that an event costs no address or
  // service address allocations of its own.
  struct Scratch {
    jolk::Address topic;
    std::string serviceAddress;
    // The event message, refilled for each publication: its strings and
    // props keep their capacity.
    jolk::JolkMessage msg;
    // Serialized topics by service name and service address ("sensor_temp
    // s7_0"): a device service's topic is built once. Bounded by the
    // gateway's devices times the mapped services.
    std::map<std::string, std::string, std::less<>> topics;
    std::string topicKey;
  };

  // On the client's event-loop task.
  void Receive(conbee::ConbeeEvent& event) override;
  void handleEvent(const conbee::ConbeeEvent& event);
  // The stream (re)opened: read the gateway and report what changed.
  void resync();
  void mapSensorEvent(const conbee::ConbeeEvent& event);
  // Maps one member by the first of its rows that applies to the device
  // (null: the picture does not know it). A colour member only marks the
  // event for its one colour report.
  void mapMember(const conbee::ConbeeEvent& event, const DevicePicture* device, MemberSource source,
                 const std::string& key, const conbee::JsonValue& value, bool& colourChanged);
  // The light's colour report in its colour mode, if the event holds the
  // mode's members.
  void publishColour(const conbee::ConbeeEvent& event, const DevicePicture& device);
  // Publishes scratch.msg, filled by the caller and stamped here, on the
  // service at scratch.serviceAddress.
  void publish(std::string_view service);

  jolk::MqttTransport& mqt;
  const std::string instanceId;
  conbee::Client& conbeeClient;
  NetworkService& netService;

  // Tells the store, if any, that the picture may have changed.
  void pictureChanged();

  PictureStore* const pictureStore;

  // The event-loop task's own, as are the rest; it writes picture and
  // pictureKnown under pictureMu, which the store's source takes to read them.
  Scratch scratch;
  std::mutex pictureMu;
  HousePicture picture;
  bool pictureKnown = false;  // read once at least
};

std::unique_ptr<ConbeeToJolkRouter> NewConbeeToJolkRouter(jolk::MqttTransport& mqt, std::string instanceId,
                                                          conbee::Client& conbeeClient, NetworkService& netService,
                                                          PictureStore* pictureStore = nullptr);

}  // namespace tavrel::zigbee
