// The command router: subscriptions, the router's task and the light and
// device commands it turns into gateway requests.
#include "zigbee/jolk_to_conbee.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "utils/json_writer.h"
#include "utils/log.h"
#include "zigbee/addressing.h"

namespace tavrel::zigbee {

void WriteJson(JsonWriter& w, const ConnbeeLightRequest& r) {
  w.BeginObject();
  w.Member("on", r.On);
  if (r.Bri != 0) w.Member("bri", static_cast<int64_t>(r.Bri));
  w.EndObject();
}

std::ostream& operator<<(std::ostream& os, const ConnbeeLightRequest& r) {
  return os << '{' << (r.On ? "true" : "false") << ' ' << r.Bri << '}';
}

JolkToConbeeRouter::JolkToConbeeRouter(jolk::MqttTransport& mqt, conbee::Client& conbeeClient,
                                       NetworkService& netService, model::Lifecycle& appLifecycle,
                                       model::Configs& configs, ExitFn exitFn, AdapterCommandsOptions options,
                                       PictureStore* pictureStore)
    : inboundMsgCh(jolk::NewMessageCh(kQueueCapacity)),
      mqt(mqt),
      conbeeClient(conbeeClient),
      identity(netService.Identity()),
      adapterCommands(mqt, conbeeClient, netService, appLifecycle, configs, std::move(exitFn), options, pictureStore) {
  mqt.RegisterChannel(kChannelId, inboundMsgCh);
}

JolkToConbeeRouter::~JolkToConbeeRouter() {
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

void JolkToConbeeRouter::Start() {
  // Failures are logged by the transport, which renews both topics with
  // every connection.
  const std::string resource = "/rn:" + identity.ResourceName + "/ad:" + identity.InstanceId;
  (void)mqt.Subscribe("pt:j1/+/rt:dev" + resource + "/#");
  (void)mqt.Subscribe("pt:j1/+/rt:ad" + resource);
  task = std::jthread([this](std::stop_token stop) { run(stop); });
}

void JolkToConbeeRouter::run(std::stop_token stop) {
  while (auto message = inboundMsgCh->Take(stop)) {
    // A failure of one command must not end the task: the next command is
    // carried out as usual.
    try {
      routeJolkMessage(**message);
    } catch (const std::exception& e) {
      log::Error("Command handling failed with error : ", e.what());
    } catch (...) {
      log::Error("Command handling failed with error : ", "unknown");
    }
  }
}

void JolkToConbeeRouter::routeJolkMessage(const jolk::Message& message) {
  log::Debug("New jolk msg");
  if (!message.Payload) return;
  const jolk::JolkMessage& msg = *message.Payload;
  const std::string deviceAddress = message.Addr ? DeviceAddressOfService(message.Addr->ServiceAddress) : "";

  // Dispatched by the payload alone; the topic supplies only the device.
  if (msg.Service == identity.ResourceName) {
    adapterCommands.Handle(msg);
  } else if (msg.Service == "out_bin_switch") {
    switchCommand(msg, deviceAddress);
  } else if (msg.Service == "out_lvl_switch") {
    if (msg.Type == "cmd.lvl.set") {
      levelCommand(msg, deviceAddress);
    } else if (msg.Type == "cmd.binary.set") {
      onOffCommand(msg, deviceAddress);
    }
  } else if (const CommandRow* row = FindCommandRow(msg.Service, msg.Type)) {
    deviceCommand(*row, msg, deviceAddress);
  }
}

void JolkToConbeeRouter::switchCommand(const jolk::JolkMessage& msg, const std::string& deviceAddress) {
  log::Debug("Sending switch");
  // A value of another kind reads as false and switches the light off.
  const ConnbeeLightRequest request{msg.GetBoolValue().first, 0};
  log::Debug("Request ", request);
  sendLightState(request, deviceAddress, true);
}

void JolkToConbeeRouter::levelCommand(const jolk::JolkMessage& msg, const std::string& deviceAddress) {
  // The level goes to the gateway as sent: no scaling, no clamping, only
  // narrowed to the gateway's 32-bit field. A value of another kind reads
  // as 0, which leaves "bri" out and just switches the light on.
  const ConnbeeLightRequest request{true, static_cast<int32_t>(msg.GetIntValue().first)};
  log::Debug("Request ", request);
  sendLightState(request, deviceAddress, false);
}

void JolkToConbeeRouter::onOffCommand(const jolk::JolkMessage& msg, const std::string& deviceAddress) {
  const ConnbeeLightRequest request{msg.GetBoolValue().first, 0};
  log::Debug("Request ", request);
  sendLightState(request, deviceAddress, false);
}

void JolkToConbeeRouter::sendLightState(const ConnbeeLightRequest& request, const std::string& deviceAddress,
                                        bool logStatus) {
  // The id comes from the topic; only a decimal gateway id may reach the
  // REST path (LightIdOf logs a refused one).
  const std::optional<std::string> lightId = LightIdOf(deviceAddress);
  if (!lightId) return;
  auto [body, encodeErr] = EncodeJson(request);
  if (encodeErr.failed()) {
    log::Error("Response error ", encodeErr.error().text);
    return;
  }
  auto [response, err] = conbeeClient.SendConbeeRequest("PUT", "lights/" + *lightId + "/state", body);
  if (err.failed()) log::Error("Response error ", err.error().text);
  if (logStatus && response) log::Debug("Status code = ", response->StatusCode);
}

void JolkToConbeeRouter::deviceCommand(const CommandRow& row, const jolk::JolkMessage& msg,
                                       const std::string& deviceAddress) {
  // Only a decimal gateway id reaches the path (GatewayResourceOf logs a
  // refused one), and only of the resource type the command is made for: a
  // thermostat's setpoint sent to a light's id would reach another device.
  const std::optional<GatewayResource> resource = GatewayResourceOf(deviceAddress);
  if (!resource) return;
  std::string device;
  AppendJsonString(device, deviceAddress);
  if (resource->ResourceType != ResourceTypeOf(row.Target)) {
    log::Error("Refused ", row.Type, " for ", device, ": not a ",
               row.Target == CommandTarget::LightState ? "light" : "sensor");
    return;
  }
  const DeviceFacts facts{[&] { return colourTemperatureRange(resource->Id); }};
  const std::optional<std::string> body = row.Body(msg.Value, facts);
  if (!body) {
    log::Error("Refused ", row.Type, " value ", ValueText(msg.Value), " for ", device);
    return;
  }
  const std::string path = RequestPath(row.Target, resource->Id);
  log::Debug("Request ", path, " ", *body);
  auto [response, err] = conbeeClient.SendConbeeRequest("PUT", path, *body);
  if (err.failed()) log::Error("Response error ", err.error().text);
}

std::optional<MiredRange> JolkToConbeeRouter::colourTemperatureRange(const std::string& lightId) {
  // One more request per colour temperature command; the light's record is
  // the only place the gateway tells its range.
  conbee::Light light;
  auto [response, err] =
      conbeeClient.SendConbeeRequest("GET", "lights/" + lightId, std::nullopt, conbee::DecodeInto(light));
  if (err.failed()) {
    log::Debug("Colour temperature range of light ", lightId, " unknown: ", err.error().text);
    return std::nullopt;
  }
  if (!light.Ctmin || !light.Ctmax) return std::nullopt;
  return MiredRange{*light.Ctmin, *light.Ctmax};
}

std::unique_ptr<JolkToConbeeRouter> NewJolkToConbeeRouter(jolk::MqttTransport& mqt, conbee::Client& conbeeClient,
                                                          NetworkService& netService, model::Lifecycle& appLifecycle,
                                                          model::Configs& configs, ExitFn exitFn,
                                                          AdapterCommandsOptions options, PictureStore* pictureStore) {
  return std::make_unique<JolkToConbeeRouter>(mqt, conbeeClient, netService, appLifecycle, configs, std::move(exitFn),
                                              options, pictureStore);
}

}  // namespace tavrel::zigbee
