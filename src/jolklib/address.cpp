// Bus topics: building a topic from an Address and parsing one back.
#include "jolklib/address.h"

namespace tavrel::jolk {
namespace {

// Appends one key:value component; a value that is exactly "+" or "#" is a
// wildcard and stands alone, so patterns can be built from addresses.
void appendComponent(std::string& out, std::string_view key, std::string_view value) {
  // The separator goes only between components, so the topic never starts with a slash; the prefix
  // is added afterwards with its own.
  if (!out.empty()) out.push_back('/');
  // Example: key "rn" with value "zigbee" appends "rn:zigbee", while value "+" appends a bare "+"
  // with no key.
  if (value != "+" && value != "#") {
    out.append(key);
    out.push_back(':');
  }
  out.append(value);
}

}  // namespace

std::string Address::Serialize() {
  // This changes the record itself: an empty PayloadType stays "j1" after the call, not just in
  // the returned topic.
  if (PayloadType.empty()) PayloadType = "j1";
  std::string out;
  out.reserve(96);
  // Example: pt "j1", mt "evt", rt "dev", rn "x", ad "1", sv "s", ad "2" gives
  // "pt:j1/mt:evt/rt:dev/rn:x/ad:1/sv:s/ad:2". Any ResourceType not listed here adds no
  // components, so the result is empty, or just "prefix/" when a prefix is set.
  if (ResourceType == "dev") {
    appendComponent(out, "pt", PayloadType);
    appendComponent(out, "mt", MsgType);
    appendComponent(out, "rt", ResourceType);
    appendComponent(out, "rn", ResourceName);
    appendComponent(out, "ad", ResourceAddress);
    appendComponent(out, "sv", ServiceName);
    appendComponent(out, "ad", ServiceAddress);
  } else if (ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud") {
    appendComponent(out, "pt", PayloadType);
    appendComponent(out, "mt", MsgType);
    appendComponent(out, "rt", ResourceType);
    appendComponent(out, "rn", ResourceName);
    appendComponent(out, "ad", ResourceAddress);
  } else if (ResourceType == "discovery") {
    appendComponent(out, "pt", PayloadType);
    appendComponent(out, "mt", MsgType);
    appendComponent(out, "rt", ResourceType);
  }
  if (!GlobalPrefix.empty()) out.insert(0, GlobalPrefix + "/");
  return out;
}

std::pair<Address, Status> NewAddressFromString(std::string_view topic) {
  Address a;
  size_t from = 0;
  // Only the first component may lack a colon, and it then becomes the prefix. An empty topic
  // therefore parses as an empty prefix.
  for (bool first = true;; first = false) {
    const size_t slash = topic.find('/', from);
    const std::string_view component =
        topic.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    const size_t colon = component.find(':');
    if (colon == std::string_view::npos) {
      // An empty level, as in "a//b" or a trailing slash, also lands here, and so does a bare "+"
      // or "#" after the first level.
      if (!first) return {Address{}, Fail("Incorrectly formatted address")};
      a.GlobalPrefix = component;
    } else {
      // A component with two colons, such as "ad:1:2", is rejected.
      if (component.find(':', colon + 1) != std::string_view::npos) {
        return {Address{}, Fail("Incorrectly formatted address")};
      }
      const std::string_view key = component.substr(0, colon);
      const std::string_view value = component.substr(colon + 1);
      // Unknown keys are skipped without error, and a repeated key overwrites the earlier value.
      if (key == "pt") {
        a.PayloadType = value;
      } else if (key == "mt") {
        a.MsgType = value;
      } else if (key == "rt") {
        a.ResourceType = value;
      } else if (key == "rn") {
        a.ResourceName = value;
      } else if (key == "sv") {
        a.ServiceName = value;
      } else if (key == "ad") {
        // The first "ad" addresses the resource, one after "sv" its service.
        (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = value;
      }
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return {std::move(a), Status::Ok()};
}

}  // namespace tavrel::jolk
