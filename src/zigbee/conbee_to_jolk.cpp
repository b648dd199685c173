// The gateway event router: the handling of each event on the gateway
// client's event-loop task, and the state mapping table.
#include "zigbee/conbee_to_jolk.h"

#include <malloc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "utils/json_writer.h"
#include "utils/log.h"
#include "zigbee/addressing.h"
#include "zigbee/colour.h"

namespace tavrel::zigbee {

namespace {

// Whether a row applies to the device, as the picture of the house knows it.
bool Applies(const MemberRow& row, const DevicePicture* device, const conbee::ConbeeEvent& event) {
  if (!row.UnlessMember.empty()) {
    const std::string other(row.UnlessMember);
    if (event.State.contains(other) || (device != nullptr && device->State.contains(other))) return false;
  }
  switch (row.Applies) {
    case AppliesTo::Any:
      return true;
    case AppliesTo::SensorType:
      return device != nullptr && device->Type == row.OnlySensorType;
    case AppliesTo::NotCovering:
      return device == nullptr || !IsWindowCovering(device->Type);
    case AppliesTo::Covering:
      return device != nullptr && IsWindowCovering(device->Type);
    case AppliesTo::ColourLight:
      return device != nullptr && OffersColour(*device);
  }
  return false;
}

// A number rounded to one decimal.
double OneDecimal(double n) {
  return std::round(n * 10) / 10;
}

// The message value of a member, or nothing when its JSON type (or range)
// does not fit the row.
std::optional<jolk::DynValue> ConvertValue(const MemberRow& row, const conbee::JsonValue& v) {
  if (row.Convert == Conversion::Boolean || row.Convert == Conversion::Alarm) {
    if (!v.IsBool()) return std::nullopt;
    if (row.Convert == Conversion::Boolean) return jolk::DynValue(v.boolean);
    return jolk::DynValue(std::map<std::string, std::string>{{"event", std::string(row.AlarmEvent)},
                                                             {"status", v.boolean ? "active" : "inactive"}});
  }
  if (row.Convert == Conversion::Text) {
    if (!v.IsString()) return std::nullopt;
    return jolk::DynValue(v.text);
  }
  if (!v.IsNumber()) return std::nullopt;
  const double n = v.number;
  // A value that is not finite, or a conversion that overflows, fits no row.
  const auto finite = [](double x) -> std::optional<jolk::DynValue> {
    if (!std::isfinite(x)) return std::nullopt;
    return jolk::DynValue(x);
  };
  switch (row.Convert) {
    case Conversion::Hundredths:
      return jolk::DynValue(n / 100);
    case Conversion::Thousandths:
      return finite(n / 1000);
    case Conversion::AsIs:
      return finite(n);
    case Conversion::Lux:
      return finite(OneDecimal(n));
    case Conversion::LightLevel:
      return finite(OneDecimal(std::pow(10.0, (n - 1) / 10000)));
    case Conversion::ButtonText:
      if (auto text = ButtonEventText(n)) return jolk::DynValue(std::move(*text));
      break;
    case Conversion::Level:
      if (auto level = TruncatedLevel(n)) return jolk::DynValue(*level);
      break;
    case Conversion::Setpoint:
      if (auto text = SetpointText(n)) {
        return jolk::DynValue(
            std::map<std::string, std::string>{{"type", "heat"}, {"temp", std::move(*text)}, {"unit", "C"}});
      }
      break;
    case Conversion::OpenLevel:
      // "lift" is the percentage closed.
      if (auto level = TruncatedLevel(100 - n)) return jolk::DynValue(*level);
      break;
    case Conversion::CoveringBri:
      // An older covering's "bri" is how far it is closed, 0 to 255.
      if (auto lift = TruncatedLevel(std::round(n * 100 / 255))) return jolk::DynValue(int64_t{100} - *lift);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Whether a colour member's value is of its kind: a number, or a list of
// two numbers for "xy".
bool IsColourValue(const std::string& key, const conbee::JsonValue& v) {
  if (key == "xy") {
    const auto xy = conbee::NumberList(v);
    return xy && xy->size() == 2;
  }
  return v.IsNumber();
}

// Fills a reused event message as NewMessage would make it, but for its
// stamp (see publish); props {"unit": unit}, none for an empty unit. A
// props map already holding just "unit" keeps its node.
void FillMessage(jolk::JolkMessage& m, std::string_view type, std::string_view service, std::string_view valueType,
                 std::string_view unit) {
  m.Type.assign(type);
  m.Service.assign(service);
  m.ValueType.assign(valueType);
  if (unit.empty()) {
    m.Properties.reset();
  } else if (m.Properties && m.Properties->size() == 1 && m.Properties->begin()->first == "unit") {
    m.Properties->begin()->second.assign(unit);
  } else {
    m.Properties = jolk::Props{{"unit", std::string(unit)}};
  }
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

}  // namespace

std::optional<std::string> SetpointText(double hundredths) {
  const double degrees = hundredths / 100;
  if (!std::isfinite(degrees)) return std::nullopt;
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), degrees, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  return std::string(buf.data(), end);
}

std::optional<std::string> ButtonEventText(double value) {
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::nullopt;
  }
  // The shortest digits that read back to the same float come in scientific
  // form ("3.4028235e+38"); they are then laid out in plain decimal, padded
  // with zeros, as "340282350000000000000000000000000000000".
  std::array<char, 32> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(value), std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = sci.find('e');
  if (e == std::string_view::npos) return std::nullopt;
  int exponent = 0;
  const char* expBegin = sci.data() + e + 1;
  if (*expBegin == '+') ++expBegin;
  if (std::from_chars(expBegin, sci.data() + sci.size(), exponent).ec != std::errc()) return std::nullopt;

  std::string out;
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  // The value is 0.DIGITS times ten to the power exponent + 1.
  const int intDigits = exponent + 1;
  if (intDigits <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-intDigits), '0').append(digits);
  } else if (static_cast<std::size_t>(intDigits) >= digits.size()) {
    out.append(digits).append(static_cast<std::size_t>(intDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(intDigits))
        .append(".")
        .append(digits, static_cast<std::size_t>(intDigits));
  }
  return out;
}

std::optional<int64_t> TruncatedLevel(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double t = std::trunc(value);
  // -2^63 is representable; 2^63 is the first value beyond the range.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

ConbeeToJolkRouter::ConbeeToJolkRouter(jolk::MqttTransport& mqt, std::string instanceId, conbee::Client& conbeeClient,
                                       NetworkService& netService, PictureStore* pictureStore)
    : mqt(mqt),
      instanceId(std::move(instanceId)),
      conbeeClient(conbeeClient),
      netService(netService),
      pictureStore(pictureStore) {
  scratch.topic = DeviceEventAddress(netService.Identity(), this->instanceId, "", "");
  if (pictureStore == nullptr) return;
  // Compared with the gateway when the first stream opens, as after a
  // reopening: what changed while the adapter was down reaches the hub.
  if (auto kept = pictureStore->Load()) {
    picture = std::move(*kept);
    pictureKnown = true;
  }
  pictureStore->SetSource([this]() -> std::optional<HousePicture> {
    std::lock_guard lk(pictureMu);
    if (!pictureKnown) return std::nullopt;
    return picture;
  });
}

std::unique_ptr<ConbeeToJolkRouter> NewConbeeToJolkRouter(jolk::MqttTransport& mqt, std::string instanceId,
                                                          conbee::Client& conbeeClient, NetworkService& netService,
                                                          PictureStore* pictureStore) {
  return std::make_unique<ConbeeToJolkRouter>(mqt, std::move(instanceId), conbeeClient, netService, pictureStore);
}

ConbeeToJolkRouter::~ConbeeToJolkRouter() {
  conbeeClient.DetachReceiver(*this);
  if (pictureStore != nullptr) pictureStore->SetSource({});
}

void ConbeeToJolkRouter::pictureChanged() {
  if (pictureStore != nullptr) pictureStore->MarkChanged();
}

Status ConbeeToJolkRouter::Start() {
  if (Status err = conbeeClient.OpenStream(*this); err.failed()) {
    log::Error("Cant get conbee event stream . Err :", err.error().text);
    return err;
  }
  return Status::Ok();
}

void ConbeeToJolkRouter::Receive(conbee::ConbeeEvent& event) {
  // A fault in one event costs only that event: the stream goes on.
  try {
    handleEvent(event);
  } catch (const std::exception& e) {
    log::Error("<conb-to-jolk> Process CRASHED with error : ", e.what());
  } catch (...) {
    log::Error("<conb-to-jolk> Process CRASHED with error : ", "unknown failure");
  }
  log::Debug("<conb-to-jolk> Waiting for new event");
}

void ConbeeToJolkRouter::handleEvent(const conbee::ConbeeEvent& event) {
  if (event.StreamOpened) {
    resync();
    return;
  }
  if (pictureKnown) {
    {
      std::lock_guard lk(pictureMu);
      ApplyEvent(picture, event);
    }
    pictureChanged();
  }
  if (event.EventType == "added") {
    log::Info("<conb-to-jolk> New thing added");
    // The network service checks the id before it goes into a gateway path.
    (void)netService.SendInclusionReport(event.ResourceType, event.Id);  // logged there
  } else if (event.EventType == "changed") {
    mapSensorEvent(event);
  } else if (event.EventType == "deleted") {
    if (ResourceLetter(event.ResourceType).empty()) {
      // Only lights and sensors have device addresses; nothing else may be
      // removed on account of another resource's event.
      log::Info("<conb-to-jolk> Deleted resource ignored, resource type :", Quoted(event.ResourceType),
                " id :", Quoted(event.Id));
      return;
    }
    if (!IsGatewayId(event.Id)) {
      LogIncorrectAddress(event.Id);
      return;
    }
    const std::string address = DeviceAddress(event.ResourceType, event.Id);
    log::Info("<conb-to-jolk> Thing deleted :", address);
    (void)netService.DeleteThing(address);  // logged there
  } else {
    log::Debug("MsgType :", event.MsgType);
  }
}

void ConbeeToJolkRouter::resync() {
  conbee::LightMap lights;
  conbee::SensorMap sensors;
  if (Status err = netService.ReadDevices(lights, sensors); err.failed()) {
    log::Error(
        "<conb-to-jolk> Devices not read after the event stream opened; changes made while it was down are "
        "not reported. Err :",
        err.error().text);
    return;
  }
  HousePicture now = PictureFromGateway(lights, sensors);
  if (!pictureKnown) {
    // The first picture of the process: the hub learns the house from the
    // inclusion reports, nothing is new yet.
    {
      std::lock_guard lk(pictureMu);
      picture = std::move(now);
      pictureKnown = true;
    }
    pictureChanged();
    log::Info("<conb-to-jolk> Picture of the house read, devices :", picture.size());
    malloc_trim(0);  // the gateway's lists are gone
    return;
  }
  const PictureChanges changes = ComparePictures(picture, now);
  log::Info("<conb-to-jolk> Event stream reopened. Changed while it was down, devices :", changes.Changed.size(),
            " , added :", changes.Appeared.size(), " , removed :", changes.Vanished.size());
  {
    std::lock_guard lk(pictureMu);
    picture = std::move(now);
  }
  pictureChanged();
  for (const auto& change : changes.Changed) mapSensorEvent(change);
  for (const auto& [resourceType, id] : changes.Appeared) {
    (void)netService.SendInclusionReport(resourceType, id);  // logged there
  }
  for (const auto& [resourceType, id] : changes.Vanished) {
    if (IsGatewayId(id)) netService.SendExclusionReport(DeviceAddress(resourceType, id));
  }
  // The gateway's lists of a whole house are gone: hand their memory back.
  malloc_trim(0);
}

void ConbeeToJolkRouter::publish(std::string_view service) {
  scratch.topicKey.assign(service).append(" ").append(scratch.serviceAddress);
  auto it = scratch.topics.find(scratch.topicKey);
  if (it == scratch.topics.end()) {
    scratch.topic.ServiceName.assign(service);
    scratch.topic.ServiceAddress.assign(scratch.serviceAddress);
    it = scratch.topics.emplace(scratch.topicKey, scratch.topic.Serialize()).first;
  }
  jolk::StampNewMessage(scratch.msg);
  (void)mqt.PublishToTopic(it->second, scratch.msg);  // logged by the transport
}

void ConbeeToJolkRouter::mapSensorEvent(const conbee::ConbeeEvent& event) {
  // Real gateways send battery levels in a top-level "config"; an embedded
  // "sensor" record may carry one as well.
  const auto& battery = event.Sensor.Config.Battery ? event.Sensor.Config.Battery : event.Config.Battery;
  const std::string_view letter = ResourceLetter(event.ResourceType);
  // The id becomes part of a topic: only a decimal id may.
  if ((battery || !letter.empty()) && !IsGatewayId(event.Id)) {
    LogIncorrectAddress(event.Id);
    return;
  }

  if (battery) {
    scratch.serviceAddress.assign("s").append(event.Id).append("_0");
    FillMessage(scratch.msg, "evt.lvl.report", "battery", "int", "");
    scratch.msg.Value = int64_t{*battery};
    publish("battery");
  }
  if (event.ResourceType == "groups") return;
  if (letter.empty()) {
    for (std::size_t i = 0; i < event.State.size(); ++i) log::Debug("Unknown Resouce type :", event.ResourceType);
    return;
  }

  scratch.serviceAddress.assign(letter).append(event.Id).append("_0");
  const DevicePicture* device = nullptr;
  if (pictureKnown) {
    const auto it = picture.find(DeviceKey{event.ResourceType, event.Id});
    if (it != picture.end()) device = &it->second;
  }
  const bool sensor = event.ResourceType == "sensors";
  bool colourChanged = false;
  for (const auto& [key, value] : event.State) {
    if (sensor) log::Debug("state ", key);
    mapMember(event, device, MemberSource::State, key, value, colourChanged);
  }
  for (const auto& [key, value] : event.Config.Readings) {
    mapMember(event, device, MemberSource::Config, key, value, colourChanged);
  }
  if (colourChanged && device != nullptr) publishColour(event, *device);
}

void ConbeeToJolkRouter::mapMember(const conbee::ConbeeEvent& event, const DevicePicture* device, MemberSource source,
                                   const std::string& key, const conbee::JsonValue& value, bool& colourChanged) {
  for (const MemberRow& row : MemberRows(event.ResourceType, source, key)) {
    if (!Applies(row, device, event)) continue;
    if (row.Convert == Conversion::Kept) return;
    if (row.Convert == Conversion::Colour) {
      if (IsColourValue(key, value)) {
        colourChanged = true;
      } else {
        log::Debug(row.FailureText);
      }
      return;
    }
    auto converted = ConvertValue(row, value);
    if (!converted) {
      log::Debug(row.FailureText);
      return;
    }
    FillMessage(scratch.msg, row.MsgType, row.Service, row.ValueType, row.Unit);
    scratch.msg.Value = std::move(*converted);
    log::Debug("Sending event");
    publish(row.Service);
    return;
  }
}

void ConbeeToJolkRouter::publishColour(const conbee::ConbeeEvent& event, const DevicePicture& device) {
  // The picture already holds the event's members, its colour mode too.
  const conbee::JsonValue* mode = FindMember(device.State, "colormode");
  const std::string_view modeText = mode != nullptr && mode->IsString() ? std::string_view(mode->text) : "";
  const auto number = [&](const char* key) -> std::optional<double> {
    const conbee::JsonValue* v = FindMember(device.State, key);
    if (v == nullptr || !v->IsNumber()) return std::nullopt;
    return v->number;
  };
  std::optional<Rgb> rgb;
  if ((modeText == "ct" || mode == nullptr) && event.State.contains("ct")) {
    const auto mired = number("ct");
    const auto kelvin = mired ? KelvinFromMired(*mired) : std::nullopt;
    if (!kelvin) {
      log::Debug("can't parse the ct value");
      return;
    }
    FillMessage(scratch.msg, "evt.color.report", kServiceColour, "int_map", "");
    scratch.msg.Value = std::map<std::string, int64_t>{{"temp", *kelvin}};
  } else if (modeText == "xy" && event.State.contains("xy")) {
    const conbee::JsonValue* v = FindMember(device.State, "xy");
    const auto xy = v != nullptr ? conbee::NumberList(*v) : std::nullopt;
    if (xy && xy->size() == 2) rgb = RgbFromXy((*xy)[0], (*xy)[1]);
    if (!rgb) {
      log::Debug("can't parse the xy value");
      return;
    }
  } else if (modeText == "hs" && (event.State.contains("hue") || event.State.contains("sat"))) {
    const auto hue = number("hue");
    const auto sat = number("sat");
    if (hue && sat) rgb = RgbFromHueSat(*hue, *sat);
    if (!rgb) {
      log::Debug("can't parse the hue value");
      return;
    }
  } else {
    return;
  }
  if (rgb) {
    FillMessage(scratch.msg, "evt.color.report", kServiceColour, "int_map", "");
    scratch.msg.Value = std::map<std::string, int64_t>{{"red", rgb->Red}, {"green", rgb->Green}, {"blue", rgb->Blue}};
  }
  log::Debug("Sending event");
  publish(kServiceColour);
}

}  // namespace tavrel::zigbee
