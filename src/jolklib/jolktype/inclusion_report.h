// Jolk records of device management: the inclusion report of one device
// with its services, the exclusion report, and one entry of the device list.
// Each writes itself in field order; every member is always written, absent
// lists and maps as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "jolklib/jolktype/interface.h"
#include "utils/json_writer.h"

namespace tavrel::jolk {

// A service property value: the catalogue uses integers ("max_lvl") and
// lists of text ("sup_units").
using PropValue = std::variant<int64_t, std::vector<std::string>>;
using PropMap = std::map<std::string, PropValue>;

struct Service {
  std::string Name;                              // "name"
  std::string Alias;                             // "alias"
  std::string Address;                           // "address": the service descriptor address
  bool Enabled = false;                          // "enabled"
  std::vector<std::string> Groups;               // "groups"
  PropMap Props;                                 // "props": {} when empty
  std::optional<std::vector<std::string>> Tags;  // "tags"
  std::string PropSetReference;                  // "prop_set_ref"
  std::vector<Interface> Interfaces;             // "interfaces"
};

struct ThingInclusionReport {
  std::string IntegrationId;                                            // "integr_id"
  std::string Address;                                                  // "address"
  std::string Type;                                                     // "type"
  std::string ProductHash;                                              // "product_hash"
  std::string Alias;                                                    // "alias"
  std::string CommTechnology;                                           // "comm_tech"
  std::string ProductId;                                                // "product_id"
  std::string ProductName;                                              // "product_name"
  std::string ManufacturerId;                                           // "manufacturer_id"
  std::string DeviceId;                                                 // "device_id"
  std::string HwVersion;                                                // "hw_ver"
  std::string SwVersion;                                                // "sw_ver"
  std::string PowerSource;                                              // "power_source"
  std::string WakeUpInterval;                                           // "wakeup_interval"
  std::string Security;                                                 // "security"
  std::optional<std::vector<std::string>> Tags;                         // "tags"
  std::optional<std::vector<std::string>> Groups;                       // "groups"
  std::optional<std::map<std::string, PropMap>> PropSets;               // "prop_set"
  std::optional<std::map<std::string, std::string>> TechSpecificProps;  // "tech_specific_props"
  std::vector<Service> Services;                                        // "services": [] when empty
};

struct ThingExclusionReport {
  std::string Address;  // "address"
};

struct ListReportRecord {
  std::string Address;      // "address"
  std::string Alias;        // "alias"
  std::string PowerSource;  // "power_source"
  std::string Hash;         // "hash"
};

// The value of the device list report: a JSON array, [] when empty.
using ListReport = std::vector<ListReportRecord>;

namespace detail {
// A list of text written in place (StringList would copy it into an optional).
inline void WriteTexts(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}
}  // namespace detail

inline void WriteJson(JsonWriter& w, const PropValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    w.Int(*i);
  } else {
    detail::WriteTexts(w, std::get<std::vector<std::string>>(v));
  }
}

inline void WriteJson(JsonWriter& w, const PropMap& props) {
  w.BeginObject();
  for (const auto& [name, value] : props) {
    w.Key(name);
    WriteJson(w, value);
  }
  w.EndObject();
}

inline void WriteJson(JsonWriter& w, const Service& s) {
  w.BeginObject();
  w.Member("name", s.Name);
  w.Member("alias", s.Alias);
  w.Member("address", s.Address);
  w.Member("enabled", s.Enabled);
  w.Key("groups");
  detail::WriteTexts(w, s.Groups);
  w.Key("props");
  WriteJson(w, s.Props);
  w.Key("tags");
  w.StringList(s.Tags);
  w.Member("prop_set_ref", s.PropSetReference);
  w.Key("interfaces");
  w.BeginArray();
  for (const auto& i : s.Interfaces) WriteJson(w, i);
  w.EndArray();
  w.EndObject();
}

inline void WriteJson(JsonWriter& w, const ThingInclusionReport& r) {
  w.BeginObject();
  w.Member("integr_id", r.IntegrationId);
  w.Member("address", r.Address);
  w.Member("type", r.Type);
  w.Member("product_hash", r.ProductHash);
  w.Member("alias", r.Alias);
  w.Member("comm_tech", r.CommTechnology);
  w.Member("product_id", r.ProductId);
  w.Member("product_name", r.ProductName);
  w.Member("manufacturer_id", r.ManufacturerId);
  w.Member("device_id", r.DeviceId);
  w.Member("hw_ver", r.HwVersion);
  w.Member("sw_ver", r.SwVersion);
  w.Member("power_source", r.PowerSource);
  w.Member("wakeup_interval", r.WakeUpInterval);
  w.Member("security", r.Security);
  w.Key("tags");
  w.StringList(r.Tags);
  w.Key("groups");
  w.StringList(r.Groups);
  w.Key("prop_set");
  if (r.PropSets) {
    w.BeginObject();
    for (const auto& [name, props] : *r.PropSets) {
      w.Key(name);
      WriteJson(w, props);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("tech_specific_props");
  w.StringMap(r.TechSpecificProps);
  w.Key("services");
  w.BeginArray();
  for (const auto& s : r.Services) WriteJson(w, s);
  w.EndArray();
  w.EndObject();
}

inline void WriteJson(JsonWriter& w, const ThingExclusionReport& r) {
  w.BeginObject();
  w.Member("address", r.Address);
  w.EndObject();
}

inline void WriteJson(JsonWriter& w, const ListReportRecord& r) {
  w.BeginObject();
  w.Member("address", r.Address);
  w.Member("alias", r.Alias);
  w.Member("power_source", r.PowerSource);
  w.Member("hash", r.Hash);
  w.EndObject();
}

inline void WriteJson(JsonWriter& w, const ListReport& list) {
  w.BeginArray();
  for (const auto& r : list) WriteJson(w, r);
  w.EndArray();
}

}  // namespace tavrel::jolk
