// The network service: inclusion and exclusion reports, the device list,
// permit-join and device deletion. Every operation asks the gateway afresh.
#include "zigbee/net_service.h"

#include <malloc.h>

#include <optional>
#include <utility>

#include "jolklib/jolktype/inclusion_report.h"
#include "utils/json_writer.h"
#include "utils/log.h"
#include "zigbee/addressing.h"
#include "zigbee/service_catalogue.h"

namespace tavrel::zigbee {

namespace {

// Turns network commands into gateway REST requests and publishes the results as reports on the
// adapter's event topic. A single inclusion report reads one device record and builds the report
// from BaseReport, FillProduct and the service lists. Operations over the whole house first fetch
// both device maps through ReadDevices and stop at its first failure. Every request result passes
// through RequestFailure, so a missing response never counts as success, and publishReport wraps
// each report in one "object" message.
constexpr int kStatusOk = 200;
// How long an opened network admits new devices, in seconds.
constexpr int64_t kPermitJoinSeconds = 120;

// The client always pairs a missing response with an error; keep that true
// here so that no path reads a missing response as a success.
Status RequestFailure(const std::optional<conbee::ConbeeResponse>& response, Status err) {
  // Otherwise err is returned unchanged: a present response with an ok status stays a success
  // whatever its HTTP status code, so callers that care check StatusCode themselves.
  if (!response && err.ok()) return Fail("no response from the gateway");
  return err;
}

// The fields every report shares, whatever the resource type.
jolk::ThingInclusionReport BaseReport(const AdapterIdentity& identity, std::string address) {
  // These values are fixed for every device: hardware version "1", wake-up interval "-1", and the
  // single group kChannelGroup.
  jolk::ThingInclusionReport r;
  r.Address = std::move(address);
  r.CommTechnology = identity.Technology;
  r.HwVersion = "1";
  r.WakeUpInterval = "-1";
  r.Groups = std::vector<std::string>{std::string(kChannelGroup)};
  return r;
}

// Reads only Manufacturername, Modelid, Uniqueid and Swversion, which both conbee::Light and
// conbee::Sensor supply. A manufacturer "M" and model "X1" give the product hash "M_X1"; the model
// id also serves as alias, product id and product name.
template <class Record>
void FillProduct(jolk::ThingInclusionReport& r, const Record& device) {
  r.ProductHash = device.Manufacturername + "_" + device.Modelid;
  r.Alias = device.Modelid;
  r.ProductId = device.Modelid;
  r.ProductName = device.Modelid;
  r.ManufacturerId = device.Manufacturername;
  r.DeviceId = device.Uniqueid;
  r.SwVersion = device.Swversion;
}

// Produces a one-member JSON object such as {"permitjoin":120} or {"reset":true}; the member's
// JSON type follows the type of value.
std::string OneMemberBody(std::string_view name, auto value) {
  JsonWriter w;
  w.BeginObject();
  w.Member(name, value);
  w.EndObject();
  return w.Take();
}

}  // namespace

NetworkService::NetworkService(jolk::MqttTransport& mqt, conbee::Client& conbeeClient, AdapterIdentity identity)
    : mqt(mqt), conbeeClient(conbeeClient), identity(std::move(identity)) {}

std::unique_ptr<NetworkService> NewNetworkService(jolk::MqttTransport& mqt, conbee::Client& conbeeClient,
                                                  AdapterIdentity identity) {
  return std::make_unique<NetworkService>(mqt, conbeeClient, std::move(identity));
}

void NetworkService::publishReport(const std::string& msgType, jolk::ObjectValue value) {
  // The adapter's resource name is the message's service and "object" its value type.
  const auto msg =
      jolk::NewMessage(msgType, identity.ResourceName, "object", std::move(value), std::nullopt, std::nullopt, nullptr);
  (void)mqt.Publish(AdapterEventAddress(identity), msg);  // logged by the transport
}

Status NetworkService::SendInclusionReport(const std::string& resourceType, const std::string& id) {
  // An empty id is refused before any request is made.
  if (id.empty()) {
    LogIncorrectAddress(id);
    return Fail("empty device id");
  }
  const bool light = resourceType == "lights";
  const bool sensor = resourceType == "sensors";
  // The id goes into a gateway path: only a decimal id may.
  if ((light || sensor) && !IsGatewayId(id)) {
    LogIncorrectAddress(id);
    return Fail("incorrect device id");
  }

  jolk::ThingInclusionReport report = BaseReport(identity, DeviceAddress(resourceType, id));
  if (light) {
    conbee::Light device;
    auto [response, err] =
        conbeeClient.SendConbeeRequest("GET", "lights/" + id, std::nullopt, conbee::DecodeInto(device));
    err = RequestFailure(response, std::move(err));
    // The 404 case is checked before the general failure so that it is logged as "not found"; when
    // the body decoded, err would otherwise be ok.
    if (response && response->StatusCode == 404) {
      // A 404 whose body happened to decode is still no device.
      if (err.ok()) err = Fail("device not found");
      log::Error("Device not found . Err :", err.error().text);
      return err;
    }
    if (err.failed()) {
      log::Error("Can't get device descriptor . Err :", err.error().text);
      return err;
    }
    FillProduct(report, device);
    // Lights are reported as mains powered and sensors as battery powered.
    report.PowerSource = "ac";
    report.Services = LightServices(identity, device, ServiceAddress(report.Address));
  } else if (sensor) {
    conbee::Sensor device;
    auto [response, err] =
        conbeeClient.SendConbeeRequest("GET", "sensors/" + id, std::nullopt, conbee::DecodeInto(device));
    err = RequestFailure(response, std::move(err));
    if (err.failed()) {
      log::Error("Can't get device descriptor . Err :", err.error().text);
      return err;
    }
    FillProduct(report, device);
    report.PowerSource = "battery";
    report.Services = SensorServices(identity, device, ServiceAddress(report.Address));
  } else {
    report.ProductHash = "_";
  }

  publishReport("evt.thing.inclusion_report", jolk::ObjectValue::Of(std::move(report)));
  return Status::Ok();
}

Status NetworkService::ReadDevices(conbee::LightMap& lights, conbee::SensorMap& sensors) {
  // Each pair decodes straight into the caller's map. Lights are read first, so a lights failure
  // means sensors are never asked. A sensors failure leaves lights already filled.
  for (const auto& [path, target] :
       {std::pair{"lights", conbee::DecodeInto(lights)}, std::pair{"sensors", conbee::DecodeInto(sensors)}}) {
    auto [response, err] = conbeeClient.SendConbeeRequest("GET", path, std::nullopt, target);
    err = RequestFailure(response, std::move(err));
    if (err.failed()) {
      log::Error("Can't get device descriptor . Err :", err.error().text);
      return err;
    }
  }
  return Status::Ok();
}

Status NetworkService::SendAllInclusionReports() {
  conbee::LightMap lights;
  conbee::SensorMap sensors;
  if (Status err = ReadDevices(lights, sensors); err.failed()) return err;
  // Each report reads its device again; a failure is logged there and costs
  // only its own report.
  for (const auto& entry : lights) (void)SendInclusionReport("lights", entry.first);
  for (const auto& entry : sensors) (void)SendInclusionReport("sensors", entry.first);
  // The records of a whole house are gone: hand their memory back.
  malloc_trim(0);
  return Status::Ok();
}

Status NetworkService::OpenNetwork(bool open) {
  // Opening sends {"permitjoin":120} and closing sends {"permitjoin":0}.
  const std::string body = OneMemberBody("permitjoin", open ? kPermitJoinSeconds : int64_t{0});
  auto [response, err] = conbeeClient.SendConbeeRequest("PUT", "config", body);
  err = RequestFailure(response, std::move(err));
  if (err.failed()) {
    log::Error("Can open or close network . Err :", err.error().text);
    return err;
  }
  // Once RequestFailure has passed, a response is present. Any status other than 200, even another
  // 2xx, counts as failure.
  if (response->StatusCode != kStatusOk) {
    log::Error("Network managment failure .");
    return Fail("non success status code");
  }
  log::Info(open ? "Network is open" : "Network is closed");
  return Status::Ok();
}

Status NetworkService::DeleteThing(const std::string& address) {
  const auto resource = GatewayResourceOf(address);
  if (!resource) return Fail("incorrect address");
  // The path comes from GatewayResourceOf, so only decimal gateway ids reach it. The exclusion
  // report follows only a 200 answer.
  auto [response, err] = conbeeClient.SendConbeeRequest("DELETE", resource->Path(), OneMemberBody("reset", true));
  err = RequestFailure(response, std::move(err));
  if (err.failed()) {
    log::Error("Can't delete device from network . Err :", err.error().text);
    return err;
  }
  if (response->StatusCode != kStatusOk) {
    log::Error("Network managment failure .");
    return Fail("non success status code");
  }
  log::Info("Device deleted");
  SendExclusionReport(address);
  return Status::Ok();
}

void NetworkService::SendExclusionReport(const std::string& address) {
  publishReport("evt.thing.exclusion_report", jolk::ObjectValue::Of(jolk::ThingExclusionReport{address}));
}

Status NetworkService::SendAllExclusionReports() {
  conbee::LightMap lights;
  conbee::SensorMap sensors;
  if (Status err = ReadDevices(lights, sensors); err.failed()) return err;
  for (const auto& entry : lights) {
    // A non-decimal id is logged and skipped while the rest are still reported; the result stays
    // Ok.
    if (IsGatewayId(entry.first)) {
      SendExclusionReport(DeviceAddress("lights", entry.first));
    } else {
      LogIncorrectAddress(entry.first);
    }
  }
  for (const auto& entry : sensors) {
    if (IsGatewayId(entry.first)) {
      SendExclusionReport(DeviceAddress("sensors", entry.first));
    } else {
      LogIncorrectAddress(entry.first);
    }
  }
  return Status::Ok();
}

Status NetworkService::SendListOfDevices() {
  conbee::LightMap lights;
  conbee::SensorMap sensors;
  if (Status err = ReadDevices(lights, sensors); err.failed()) return err;
  jolk::ListReport list;
  // The reservation is an upper bound, since skipped ids leave the list shorter. A light's alias
  // is its manufacturer and model, a sensor's is its name and model; the last two fields stay
  // empty.
  list.reserve(lights.size() + sensors.size());
  for (const auto& [id, light] : lights) {
    if (!IsGatewayId(id)) {
      LogIncorrectAddress(id);
      continue;
    }
    list.push_back({DeviceAddress("lights", id), light.Manufacturername + " " + light.Modelid, "", ""});
  }
  for (const auto& [id, sensor] : sensors) {
    if (!IsGatewayId(id)) {
      LogIncorrectAddress(id);
      continue;
    }
    list.push_back({DeviceAddress("sensors", id), sensor.Name + " " + sensor.Modelid, "", ""});
  }
  // The whole list goes out as a single message.
  publishReport("evt.network.all_nodes_report", jolk::ObjectValue::Of(std::move(list)));
  return Status::Ok();
}

}  // namespace tavrel::zigbee
