// The command router: the adapter's inbound side on the bus. It owns the
// receiver queue on which the transport delivers every inbound message,
// subscribes the adapter's topics and, on its own task, carries out light
// and device commands (the rows of device_commands.h) as gateway requests
// and hands "conbee" commands to the adapter command handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <stop_token>
#include <thread>

#include "conbee/client.h"
#include "jolklib/message_ch.h"
#include "jolklib/mqtt_transport.h"
#include "model/configs.h"
#include "model/lifecycle.h"
#include "zigbee/adapter_commands.h"
#include "zigbee/device_commands.h"
#include "zigbee/net_service.h"
#include "zigbee/picture_store.h"

namespace tavrel {
class JsonWriter;
}  // namespace tavrel

namespace tavrel::zigbee {

// The body of a light state request (PUT lights/ID/state).
struct ConnbeeLightRequest {
  bool On = false;  // "on", always written
  int32_t Bri = 0;  // "bri", left out when 0
};

void WriteJson(JsonWriter& w, const ConnbeeLightRequest& r);
// The default printed form of the debug lines: {true 50}.
std::ostream& operator<<(std::ostream& os, const ConnbeeLightRequest& r);

// Tasks: the main task constructs and starts the router; the router's own
// task takes messages off inboundMsgCh and handles each one to the end
// before the next, so device and adapter commands never overlap. The queue
// locks itself; the router holds no lock of its own.
class JolkToConbeeRouter {
 public:
  // Queue identifier at the transport and its capacity.
  static constexpr const char* kChannelId = "ch1";
  static constexpr std::size_t kQueueCapacity = 5;

  // Makes the queue and registers it with the transport without a filter,
  // so it receives every inbound message of the process. Every reference
  // must outlive the router. exitFn ends the process after
  // "cmd.app.disconnect"; tests pass one that records the status.
  JolkToConbeeRouter(jolk::MqttTransport& mqt, conbee::Client& conbeeClient, NetworkService& netService,
                     model::Lifecycle& appLifecycle, model::Configs& configs, ExitFn exitFn = ExitProcess,
                     AdapterCommandsOptions options = {}, PictureStore* pictureStore = nullptr);
  // The system keeps its router for the life of the process; tests end the
  // task here (after the message in hand, if any). The queue stays
  // registered with the transport.
  ~JolkToConbeeRouter();
  JolkToConbeeRouter(const JolkToConbeeRouter&) = delete;
  JolkToConbeeRouter& operator=(const JolkToConbeeRouter&) = delete;

  // Subscribes the device topics, then the adapter topic (results not acted
  // on: the transport renews recorded topics on every connection), and
  // starts the router's task. Called once.
  void Start();

 private:
  void run(std::stop_token stop);
  void routeJolkMessage(const jolk::Message& message);
  void switchCommand(const jolk::JolkMessage& msg, const std::string& deviceAddress);
  void levelCommand(const jolk::JolkMessage& msg, const std::string& deviceAddress);
  void onOffCommand(const jolk::JolkMessage& msg, const std::string& deviceAddress);
  // PUT lights/ID/state; the light id must be a gateway id, else nothing is sent.
  void sendLightState(const ConnbeeLightRequest& request, const std::string& deviceAddress, bool logStatus);
  // A command of the table: the address must name a device of the row's
  // resource type and the value must fit, else nothing is sent.
  void deviceCommand(const CommandRow& row, const jolk::JolkMessage& msg, const std::string& deviceAddress);
  // GET lights/ID: the light's own "ctmin"/"ctmax", when it has them.
  std::optional<MiredRange> colourTemperatureRange(const std::string& lightId);

  std::shared_ptr<jolk::MessageCh> inboundMsgCh;
  jolk::MqttTransport& mqt;
  conbee::Client& conbeeClient;
  const AdapterIdentity identity;  // the network service's
  AdapterCommands adapterCommands;
  std::jthread task;  // last member: stopped and joined before the others go
};

std::unique_ptr<JolkToConbeeRouter> NewJolkToConbeeRouter(jolk::MqttTransport& mqt, conbee::Client& conbeeClient,
                                                          NetworkService& netService, model::Lifecycle& appLifecycle,
                                                          model::Configs& configs, ExitFn exitFn = ExitProcess,
                                                          AdapterCommandsOptions options = {},
                                                          PictureStore* pictureStore = nullptr);

}  // namespace tavrel::zigbee
