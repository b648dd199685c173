// The large-house mode of the load tool (see large_house.h). The house is
// made from tests/data/whole_house.json: each kind's record there is copied
// under new ids, in the proportions of the kinds table below. One tavrel runs
// against it for every round; an empty house gives the memory baseline.
//
// Threads: the main thread drives everything; the recorder's libmosquitto
// network thread only appends receipts under the recorder's lock.
#include "large_house.h"

#include <mosquitto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim_process.h"
#include "mosquitto_broker.h"
#include "process.h"
#include "tavrel_process.h"

namespace tavrel::bench {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavrel::testing::GatewaySimProcess;
using tavrel::testing::MosquittoBroker;
using tavrel::testing::TavrelProcess;

// The adapter's command topic: the hub's configuration commands are published here.
constexpr const char* kAdapterTopic = "pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1";
// The adapter's event topic, on which inclusion reports arrive; IsReport looks only at this topic.
constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1";
// A device's event topic is this prefix, the service, "/ad:", the device address and "_0", as
// RunResync builds it for the topics it watches.
constexpr const char* kDeviceEventPrefix = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:";
// Targets for the results table: every report within 1 s, a resync within 300 ms, under 2 KiB of
// resident memory per device.
constexpr double kReportsTargetS = 1.0;
constexpr double kResyncTargetMs = 300.0;
constexpr double kPerDeviceTargetKiB = 2.0;

// Nanoseconds on CLOCK_MONOTONIC, the scale that the receipts' ns and the simulator's t_ns and
// last_open_ns share, so that they can be subtracted from one another.
int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A /proc/<pid>/status value in kB ("VmRSS", "RssAnon"); -1 when unreadable.
long StatusKb(pid_t pid, const std::string& key) {
  // A status line reads like "VmRSS:    12345 kB": the key and colon must start the line, and
  // strtol skips the spaces and stops at " kB", giving 12345.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Fixed point with `prec` decimals: Fmt(1.23456, 3) gives "1.235".
std::string Fmt(double v, int prec) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

// Takes its vector by value, so sorting leaves the caller's vector as it was; an even count
// averages the two middle values, so {1, 3, 5, 7} gives 4, and an empty one gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One kind of device: its record in whole_house.json, its share of a house
// (per hundred devices), the service its inclusion report should list for
// it, and the change made to it while the stream is down, with the service
// whose event that change should cause. Round r's change differs from round
// r - 1's, so every round changes every chosen device again.
struct Kind {
  const char* resource;
  // The record's key under `resource` in whole_house.json, which MakeHouse copies for every device
  // of this kind.
  const char* templateId;
  // The shares in Kinds() add up to 100: 38 for the light kinds and 62 for the sensor kinds.
  int perHundred;
  const char* reportService;
  const char* changeService;
  // A plain function pointer, which takes the non-capturing lambdas below; the body it returns
  // still lacks "r" and "id", which RunResync adds.
  json (*change)(int round);
};

json State(json members) {
  return json{{"state", std::move(members)}};
}

// Rounds start at 1, so boolean states alternate true, false, true, and each round's value differs
// from the last.
bool Odd(int round) {
  return round % 2 == 1;
}

// Built once on the first call and kept for the whole program, so the Kind pointers held by every
// Device stay valid.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"lights", "1", 12, "out_lvl_switch", "out_lvl_switch",
       [](int r) {
         // Round 1 gives bri 30, round 2 gives 50.
         return State({{"bri", 10 + 20 * r}});
       }},
      {"lights", "2", 8, "color_ctrl", "color_ctrl",
       [](int r) {
         return State({{"colormode", "ct"}, {"ct", 260 + 10 * r}});
       }},
      {"lights", "3", 6, "color_ctrl", "color_ctrl",
       [](int r) {
         return State({{"colormode", "xy"}, {"xy", {0.3 + 0.01 * r, 0.3}}});
       }},
      {"lights", "4", 2, "color_ctrl", "color_ctrl",
       [](int r) {
         return State({{"colormode", "hs"}, {"hue", 1000 * r}, {"sat", 200}});
       }},
      {"lights", "5", 4, "blinds", "blinds",
       [](int r) {
         // std::lround rounds halves away from zero: round 1 gives bri 26 and lift 10.
         return State({{"bri", std::lround(25.5 * r)}, {"lift", 10 * r}, {"on", true}, {"open", true}});
       }},
      {"lights", "6", 6, "out_lvl_switch", "out_lvl_switch",
       [](int r) {
         return State({{"on", Odd(r)}});
       }},
      {"sensors", "10", 8, "sensor_temp", "sensor_temp",
       [](int r) {
         return State({{"temperature", 2200 + 10 * r}});
       }},
      {"sensors", "11", 6, "sensor_humid", "sensor_humid",
       [](int r) {
         return State({{"humidity", 5000 + 100 * r}});
       }},
      {"sensors", "12", 3, "sensor_atmo", "sensor_atmo",
       [](int r) {
         return State({{"pressure", 1010 + r}});
       }},
      {"sensors", "13", 6, "sensor_presence", "sensor_presence",
       [](int r) {
         return State({{"presence", Odd(r)}});
       }},
      {"sensors", "14", 4, "sensor_lumin", "sensor_lumin",
       [](int r) {
         const int lightlevel = 20000 + 1000 * r;
         // lux follows from lightlevel: round 1 gives 21000, and 10^(20999 / 10000) is about
         // 125.9, so 126.
         return State({{"lightlevel", lightlevel}, {"lux", std::lround(std::pow(10.0, (lightlevel - 1) / 10000.0))}});
       }},
      {"sensors", "15", 8, "sensor_contact", "sensor_contact",
       [](int r) {
         return State({{"open", Odd(r)}});
       }},
      // A button press is an event, never resynced: the switch's battery level is.
      {"sensors", "16", 6, "scene_ctrl", "battery",
       [](int r) {
         // Set under "config" and not "state", dropping by one per round: 69, 68, 67.
         return json{{"config", {{"battery", 70 - r}}}};
       }},
      {"sensors", "17", 3, "alarm_fire", "alarm_fire",
       [](int r) {
         return State({{"fire", Odd(r)}});
       }},
      {"sensors", "18", 3, "alarm_water", "alarm_water",
       [](int r) {
         return State({{"water", Odd(r)}});
       }},
      {"sensors", "19", 1, "alarm_gas", "alarm_gas",
       [](int r) {
         return State({{"carbonmonoxide", Odd(r)}});
       }},
      {"sensors", "20", 1, "alarm_general", "alarm_general",
       [](int r) {
         return State({{"alarm", Odd(r)}});
       }},
      {"sensors", "21", 1, "sensor_vibration", "sensor_vibration",
       [](int r) {
         return State({{"vibration", Odd(r)}});
       }},
      {"sensors", "22", 4, "sensor_power", "sensor_power",
       [](int r) {
         return State({{"power", 10 + 5 * r}});
       }},
      {"sensors", "23", 4, "meter_elec", "meter_elec",
       [](int r) {
         return State({{"consumption", 8300 + 10 * r}});
       }},
      {"sensors", "24", 1, "sensor_voc", "sensor_voc",
       [](int r) {
         return State({{"airqualityppb", 300 + 10 * r}});
       }},
      {"sensors", "25", 3, "thermostat", "thermostat",
       [](int r) {
         // Also under "config": 1850 in round 1, 1900 in round 2.
         return json{{"config", {{"heatsetpoint", 1800 + 50 * r}}}};
       }},
  };
  return kinds;
}

struct Device {
  // Points into Kinds(), which outlives every House.
  const Kind* kind;
  // The record's key in the gateway document; lights and sensors each count from "1".
  std::string id;
  std::string address;  // "l12", "s40": the device address on the bus
  bool changes;         // one of the 10% changed while the stream is down
};

struct House {
  // The gateway document that RunLargeHouse writes for the simulator; `devices` holds its devices
  // in the order they were made.
  json doc;
  std::vector<Device> devices;
};

// The house of `count` devices: each kind's share (the remainder to the
// first kinds), every tenth device of a kind among the changed ones. Lights
// and sensors are numbered apart, as the gateway numbers them.
House MakeHouse(const json& wholeHouse, size_t count) {
  House house;
  // Starts with empty "lights" and "sensors" and the template's "config" copied over.
  house.doc = {{"lights", json::object()}, {"sensors", json::object()}, {"config", wholeHouse["config"]}};
  std::vector<size_t> perKind;
  size_t assigned = 0;
  for (const auto& kind : Kinds()) {
    // Each share is rounded down: for 50 devices the kinds get 46 between them, and the loop below
    // hands the 4 left over to the first four kinds, one each.
    perKind.push_back(count * static_cast<size_t>(kind.perHundred) / 100);
    assigned += perKind.back();
  }
  // Goes round the kinds from the first, adding one device to each in turn until `count` devices
  // are assigned.
  for (size_t i = 0; assigned < count; i = (i + 1) % perKind.size(), ++assigned) ++perKind[i];
  size_t lights = 0, sensors = 0, serial = 0;
  for (size_t k = 0; k < Kinds().size(); ++k) {
    const Kind& kind = Kinds()[k];
    // Picks which counter numbers the device, so that lights and sensors each get ids 1, 2, 3, and
    // so on.
    const bool light = std::string(kind.resource) == "lights";
    const json& tmpl = wholeHouse[kind.resource][kind.templateId];
    const std::string uniqueid = tmpl["uniqueid"].get<std::string>();
    // A uniqueid starts with eight colon-separated hex bytes (23 characters) and only the rest is
    // kept; std::min keeps substr from throwing on a shorter id, which then leaves an empty
    // suffix.
    const std::string endpoint = uniqueid.substr(std::min(uniqueid.size(), size_t{23}));  // "-01-0402"
    for (size_t n = 0; n < perKind[k]; ++n, ++serial) {
      const std::string id = std::to_string(light ? ++lights : ++sensors);
      json record = tmpl;
      // The template's name plus the device's 1-based place within its kind.
      record["name"] = tmpl["name"].get<std::string>() + " " + std::to_string(n + 1);
      char mac[32];
      // The serial's low three bytes give the last three bytes of the address, so every address
      // differs for up to 2^24 devices.
      std::snprintf(mac, sizeof mac, "00:21:2e:ff:fe:%02zx:%02zx:%02zx", (serial >> 16) & 0xff, (serial >> 8) & 0xff,
                    serial & 0xff);
      record["uniqueid"] = mac + endpoint;
      char etag[40];
      // In 64-bit arithmetic, multiplying by an odd constant keeps distinct serials distinct, so
      // every device gets its own etag, zero-padded to 32 hex digits.
      std::snprintf(etag, sizeof etag, "%032zx", serial * 2654435761u);
      record["etag"] = etag;
      house.doc[kind.resource][id] = std::move(record);
      // The first of every ten devices of a kind changes in the resync (n = 0, 10, 20): a kind
      // with 1 to 10 devices has one changed device, and a kind with none has no changed device.
      house.devices.push_back({&kind, id, (light ? "l" : "s") + id, n % 10 == 0});
    }
  }
  return house;
}

struct Receipt {
  std::string topic;
  std::string payload;
  // MonoNs() taken in the message callback when the message arrives.
  int64_t ns;
};

// A substring test of the payload for the message type, without parsing; both the topic and the
// type must match.
bool IsReport(const Receipt& r) {
  return r.topic == kReportTopic && r.payload.find("\"evt.thing.inclusion_report\"") != std::string::npos;
}

// The bus as the hub sees it: every event message with its receive time
// (CLOCK_MONOTONIC, the simulator's clock too). Also publishes the hub's
// commands.
class Recorder {
 public:
  // mosquitto_loop_stop with force false waits for the network thread to end, which it does once
  // the client is disconnected, so the disconnect comes first and the destroy comes last.
  ~Recorder() {
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
      mosquitto_destroy(mosq_);
    }
  }

  bool Start(int port) {
    // A clean session, with this object as the user data that each callback below receives as
    // `self`.
    mosq_ = mosquitto_new("tavrel_load_large_house", true, this);
    if (mosq_ == nullptr) return false;
    // Subscribes on every successful connect, so a reconnection subscribes again, at QoS 1.
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "pt:j1/mt:evt/#", 1);
    });
    // The acknowledgement sets the flag that Start waits for, so events that tavrel publishes
    // afterwards are not missed.
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* me = static_cast<Recorder*>(self);
      std::lock_guard lock(me->mu_);
      me->subscribed_ = true;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      // The time is taken before the lock, so waiting for the lock does not count as transit time.
      const int64_t now = MonoNs();
      auto* me = static_cast<Recorder*>(self);
      Receipt r{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)), now};
      std::lock_guard lock(me->mu_);
      // Kept as a counter, so that Reports() can be polled cheaply instead of scanning the
      // receipts.
      if (IsReport(r)) ++me->reports_;
      if (me->watched_.contains(r.topic)) me->seenWatched_.insert(r.topic);
      me->receipts_.push_back(std::move(r));
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    // True only once the subscription is acknowledged, and no later than 5 s.
    return tavrel::testing::WaitUntil(
        [this] {
          std::lock_guard lock(mu_);
          return subscribed_;
        },
        5s);
  }

  void Publish(const std::string& topic, const std::string& payload) {
    // QoS 1 and not retained; the publish result is ignored.
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return receipts_.size();
  }
  // Inclusion reports received so far.
  size_t Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // From now on, notes which of these topics got a message (cheap to ask
  // while a burst comes in, unlike a copy of the receipts).
  void Watch(std::set<std::string> topics) {
    std::lock_guard lock(mu_);
    watched_ = std::move(topics);
    seenWatched_.clear();
  }
  std::set<std::string> SeenWatched() const {
    std::lock_guard lock(mu_);
    return seenWatched_;
  }
  size_t SeenWatchedCount() const {
    std::lock_guard lock(mu_);
    return seenWatched_.size();
  }
  // The receipts from index `from` on.
  std::vector<Receipt> Since(size_t from) const {
    std::lock_guard lock(mu_);
    // `from` is clamped to the size, so an index past the end gives an empty vector; since
    // receipts are only appended, a Size() taken earlier stays a valid start.
    return {receipts_.begin() + static_cast<std::ptrdiff_t>(std::min(from, receipts_.size())), receipts_.end()};
  }

  // Waits until done() holds or, once `quiet` passed with nothing new,
  // gives up; never longer than `bound`.
  template <typename Done>
  void WaitFor(Done done, std::chrono::milliseconds quiet, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Any event counts as something new, so unrelated traffic also keeps the quiet timer from
    // running out.
    size_t last = Size();
    auto lastChange = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      const size_t now = Size();
      // Polled every 2 ms: with a quiet of 5 s, the wait gives up 5 s after the last message if
      // done() still fails.
      if (now != last) {
        last = now;
        lastChange = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastChange > quiet) {
        return;
      }
    }
  }

 private:
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mu_;  // guards everything below; the network thread appends
  bool subscribed_ = false;
  std::vector<Receipt> receipts_;
  // Counted across all rounds; callers subtract a value they read earlier.
  size_t reports_ = 0;
  std::set<std::string> watched_;
  std::set<std::string> seenWatched_;
};

// The round number ends the uid, so each round's command is a separate message.
std::string ConfigCommand(const std::string& host, int round) {
  return R"({"type":"cmd.config.extended_set","serv":"conbee","val_t":"object","val":{"conbee_url":")" + host +
         R"(","username":"delight","password":"delight"},"props":{},"tags":[],)"
         R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:bench/ad:1","src":"bench","ver":"1","uid":"bench-large-house-)" +
         std::to_string(round) + R"("})";
}

// The gateway requests recorded since the log was last cleared.
json Requests(GatewaySimProcess& sim) {
  // Any answer other than 200 gives an empty array, that is, no requests.
  const auto [status, body] = sim.Request("GET", "/sim/requests");
  return status == 200 ? json::parse(body, nullptr, false) : json::array();
}

struct Stream {
  // -1 when the simulator's answer could not be read.
  int count = -1;
  int64_t lastOpenNs = 0;
};

Stream StreamClients(GatewaySimProcess& sim) {
  const auto [status, body] = sim.Request("GET", "/sim/stream-clients");
  const json j = json::parse(body, nullptr, false);
  // An error status or a body that is not an object gives the defaults: count -1, lastOpenNs 0.
  if (status != 200 || !j.is_object()) return {};
  return {j.value("count", -1), j.value("last_open_ns", int64_t{0})};
}

// tavrel against one simulator: started with the gateway's address and key,
// as an installed adapter restarts, with the stream open.
std::unique_ptr<TavrelProcess> StartTavrel(int brokerPort, GatewaySimProcess& sim,
                                           const std::vector<std::string>& environment) {
  tavrel::testing::TavrelConfig config;
  config.environment = environment;
  config.brokerPort = brokerPort;
  config.conbeeUrl = sim.Host();
  config.conbeeApiKey = tavrel::testing::kHouseApiKey;
  config.logLevel = "info";  // the shipped default
  auto tav = std::make_unique<TavrelProcess>(config);
  // Start, the broker connection in tavrel's log and one stream client at the simulator, in that
  // order; the first that fails ends the call with nullptr.
  if (!tav->Start() || !tav->WaitForLog("<main> Connected to broker", 10s) || !sim.WaitForStreamClients(1, 10s)) {
    std::cerr << "tavrel_load: tavrel did not connect:\n" << tav->LogText() << "\n";
    return nullptr;
  }
  // The picture of the house is read when the stream opens.
  if (!tav->WaitForLog("Picture of the house read", 30s)) {
    std::cerr << "tavrel_load: tavrel did not read the house\n";
    return nullptr;
  }
  return tav;
}

// (a) "cmd.config.extended_set" to the last inclusion report, with where the
// time goes: the login, then the gateway requests one after the other.
struct InclusionRun {
  size_t reports = 0;
  size_t listingService = 0;  // reports whose services include their kind's catalogue service
  double seconds = 0;
  size_t requests = 0;
  double loginMs = 0;           // command to the first request after the login
  double fetchesMs = 0;         // first to last device fetch
  double perFetchUs = 0;        // median gap between two device fetches
  double afterLastFetchMs = 0;  // last fetch to the last report
};

InclusionRun RunInclusion(Recorder& bus, GatewaySimProcess& sim, const House& house, int round) {
  InclusionRun f;
  const size_t n = house.devices.size();
  // Clears the request log so that only this round's gateway requests are counted.
  sim.ClearRequests();
  const size_t from = bus.Size();
  // The report counter spans all rounds, so only the increase since here counts.
  const size_t reportsBefore = bus.Reports();
  const int64_t t0 = MonoNs();
  bus.Publish(kAdapterTopic, ConfigCommand(sim.Host(), round));
  // Waits for n new reports; it gives up after 5 s without any new event, and after 120 s in all.
  bus.WaitFor([&] { return bus.Reports() - reportsBefore >= n; }, 5s, 120s);

  std::map<std::string, const Kind*> kindOf;
  // Maps each bus address to its kind, so that a report can be checked for its kind's catalogue
  // service.
  for (const auto& d : house.devices) kindOf[d.address] = d.kind;
  int64_t lastReportNs = 0;
  for (const auto& r : bus.Since(from)) {
    if (!IsReport(r)) continue;
    ++f.reports;
    // Receipts are in arrival order, so the last report seen is the latest one.
    lastReportNs = r.ns;
    const json report = json::parse(r.payload, nullptr, false);
    // A report that does not parse still counts in `reports`, but not in `listingService`.
    if (!report.is_object() || !report["val"].is_object()) continue;
    const auto kind = kindOf.find(report["val"].value("address", ""));
    if (kind == kindOf.end()) continue;
    for (const auto& service : report["val"].value("services", json::array())) {
      if (service.value("name", "") == kind->second->reportService) {
        ++f.listingService;
        break;
      }
    }
  }
  // Publish to last report; it stays 0 when no report arrived.
  if (f.reports > 0) f.seconds = static_cast<double>(lastReportNs - t0) / 1e9;

  const json requests = Requests(sim);
  f.requests = requests.size();
  std::vector<int64_t> fetches;  // GET lights/ID and sensors/ID
  int64_t firstAfterLogin = 0;
  for (const auto& r : requests) {
    const std::string target = r.value("target", "");
    const int64_t t = r.value("t_ns", int64_t{0});
    // Skips the login target, so `firstAfterLogin` is the first request to anything else.
    if (target == "/api") continue;
    if (firstAfterLogin == 0) firstAfterLogin = t;
    const size_t slashes = static_cast<size_t>(std::count(target.begin(), target.end(), '/'));
    // A device fetch has four slashes, as in /api/KEY/lights/ID, while the lists (/api/KEY/lights)
    // have three.
    if (r.value("method", "") == "GET" && slashes == 4) fetches.push_back(t);  // /api/KEY/lights/ID
  }
  if (firstAfterLogin > 0) f.loginMs = static_cast<double>(firstAfterLogin - t0) / 1e6;
  if (fetches.size() > 1) {
    f.fetchesMs = static_cast<double>(fetches.back() - fetches.front()) / 1e6;
    std::vector<double> gaps;
    // Gaps in microseconds: fetches at 0, 100000 and 300000 ns give gaps of 100 and 200 us, and a
    // median of 150.
    for (size_t i = 1; i < fetches.size(); ++i) gaps.push_back(static_cast<double>(fetches[i] - fetches[i - 1]) / 1e3);
    f.perFetchUs = Median(gaps);
  }
  if (!fetches.empty() && lastReportNs > 0)
    f.afterLastFetchMs = static_cast<double>(lastReportNs - fetches.back()) / 1e6;
  return f;
}

// (b) The stream dropped, 10% of the devices changed while it is down (the
// simulator only stores them: no stream is open), then the time from the
// reopen to the last device event it caused, and which changes arrived.
struct ResyncRun {
  size_t changed = 0, arrived = 0;
  bool storedOnly = false;  // the changes were applied and found no stream open
  bool reopened = false;
  double ms = 0;              // reopen to the last device event
  double toFirstFetchMs = 0;  // reopen to the first gateway request after it (the lists)
  size_t deviceEvents = 0;
  std::map<std::string, size_t> missingByService;
};

ResyncRun RunResync(Recorder& bus, GatewaySimProcess& sim, const House& house, int round) {
  ResyncRun f;
  // Each early return leaves `reopened` false, which makes the program's status 3.
  if (!sim.WaitForStreamClients(1, 30s)) return f;
  sim.Request("POST", "/sim/drop");
  // The changes must reach the simulator only once no stream is open.
  if (!sim.WaitForStreamClients(0, 10s)) return f;

  json changes = json::array();
  std::set<std::string> expected;  // topics
  std::map<std::string, std::string> serviceOf;
  for (const auto& d : house.devices) {
    if (!d.changes) continue;
    json change = d.kind->change(round);
    change["r"] = d.kind->resource;
    change["id"] = d.id;
    changes.push_back(std::move(change));
    // For example "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s40_0" for device s40 of
    // the temperature kind.
    const std::string topic = std::string(kDeviceEventPrefix) + d.kind->changeService + "/ad:" + d.address + "_0";
    expected.insert(topic);
    serviceOf[topic] = d.kind->changeService;
  }
  f.changed = changes.size();
  const auto [status, body] = sim.Request("POST", "/sim/state", changes.dump());
  const json answer = json::parse(body, nullptr, false);
  // The simulator pushes a change to the streams open at the time; with
  // none open it only stores it, which is what this run needs.
  f.storedOnly = status == 200 && answer.is_object() && StreamClients(sim).count == 0;
  // Cleared before the reopen, so the requests that follow are the reopen's and the resync's.
  sim.ClearRequests();
  const size_t from = bus.Size();
  // `from` and the watched topics are set before the reopen, so that no event the reopen causes is
  // missed.
  bus.Watch(expected);

  // tavrel reopens after its reconnection pause.
  if (!sim.WaitForStreamClients(1, 30s)) return f;
  f.reopened = true;
  // The simulator's time of the latest stream opening, the start of the resync figures.
  const int64_t openNs = StreamClients(sim).lastOpenNs;
  // Stops once every expected topic has a message, after 3 s without a new event, or after 60 s.
  bus.WaitFor([&] { return bus.SeenWatchedCount() == expected.size(); }, 3s, 60s);
  const auto receipts = bus.Since(from);
  int64_t lastNs = 0;
  for (const auto& r : receipts) {
    // Counts every device event, those on unwatched topics too.
    if (r.topic.rfind(kDeviceEventPrefix, 0) != 0) continue;
    ++f.deviceEvents;
    // Takes the greatest time, not the last receipt's.
    lastNs = std::max(lastNs, r.ns);
  }
  const auto seen = bus.SeenWatched();
  f.arrived = seen.size();
  for (const auto& topic : expected) {
    // Topics that never got a message are counted under the service they belong to.
    if (!seen.contains(topic)) ++f.missingByService[serviceOf[topic]];
  }
  // Stays 0 when either time is unknown.
  if (lastNs > 0 && openNs > 0) f.ms = static_cast<double>(lastNs - openNs) / 1e6;
  // The client reads the stream's port before it opens the stream; the
  // resync's own requests come after the opening.
  for (const auto& r : Requests(sim)) {
    const int64_t t = r.value("t_ns", int64_t{0});
    // Requests arrive in time order here, so the first at or after the opening gives the delay.
    if (openNs > 0 && t >= openNs) {
      f.toFirstFetchMs = static_cast<double>(t - openNs) / 1e6;
      break;
    }
  }
  return f;
}

struct Memory {
  // -1 means unreadable, as StatusKb returns it.
  long rssKb = -1, anonKb = -1;
};

Memory MemoryOf(pid_t pid) {
  return {StatusKb(pid, "VmRSS"), StatusKb(pid, "RssAnon")};
}

// tavrel configured against an empty house, settled: the baseline.
Memory EmptyHouseMemory(int brokerPort, Recorder& bus, const json& wholeHouse, const fs::path& dir,
                        const std::vector<std::string>& environment) {
  const fs::path file = dir / "empty_house.json";
  // The empty house keeps the template's config, so login and the stream work as they do in the
  // large house.
  std::ofstream(file)
      << json{{"lights", json::object()}, {"sensors", json::object()}, {"config", wholeHouse["config"]}}.dump();
  GatewaySimProcess sim(60s);
  if (!sim.Start(file.string())) return {};
  auto tav = StartTavrel(brokerPort, sim, environment);
  if (!tav) return {};
  // Round 0 keeps this command's uid apart from those of the rounds.
  bus.Publish(kAdapterTopic, ConfigCommand(sim.Host(), 0));
  // An empty house gives no report to wait for: the login, then a settle.
  sim.WaitForStreamClients(1, 10s);
  std::this_thread::sleep_for(1s);
  // Read while tavrel runs; it is stopped right after.
  const Memory m = MemoryOf(tav->Pid());
  tav->Stop();
  return m;
}

struct Options {
  size_t devices = 1000;
  int rounds = 3;
  fs::path out = "bench-results";
  // NAME=VALUE lines for tavrel's environment (allocator settings, to see
  // where its memory goes).
  std::vector<std::string> environment;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current one, and exits with 2 when there is none.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tavrel_load: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    // The mode flag itself carries no option.
    if (a == "--large-house") continue;
    if (a == "--devices") {
      o.devices = std::stoul(next());
    } else if (a == "--rounds") {
      // At least one round, so the median and the min_element over the rounds below always have a
      // run to look at.
      o.rounds = std::max(1, std::stoi(next()));
    } else if (a == "--out") {
      o.out = next();
    } else if (a == "--env") {
      o.environment.push_back(next());
    } else if (a == "--plot") {
      // The value is read and dropped.
      next();  // scripts/bench.sh always passes one; this mode draws none
    } else {
      std::cerr << "usage: tavrel_load --large-house [--devices N] [--rounds N] [--out DIR] [--env NAME=VALUE]\n";
      // "--help" exits with 0; any other unknown argument exits with 2.
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  return o;
}

}  // namespace

// The flag may stand anywhere among the arguments.
bool WantsLargeHouse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--large-house") return true;
  }
  return false;
}

int RunLargeHouse(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  fs::create_directories(o.out);
  std::ifstream in(GatewaySimProcess::WholeHouseFile());
  const json wholeHouse = json::parse(in, nullptr, false);
  // A missing or malformed file both give a discarded value.
  if (wholeHouse.is_discarded()) {
    std::cerr << "tavrel_load: cannot read " << GatewaySimProcess::WholeHouseFile() << "\n";
    return 1;
  }
  const House house = MakeHouse(wholeHouse, o.devices);
  const fs::path houseFile = o.out / "large_house.json";
  // The simulator loads the house from this file.
  std::ofstream(houseFile) << house.doc.dump();
  size_t changing = 0;
  for (const auto& d : house.devices) changing += d.changes ? 1 : 0;
  std::cout << "large house: " << house.devices.size() << " devices (" << house.doc["lights"].size() << " lights, "
            << house.doc["sensors"].size() << " sensors, " << Kinds().size() << " kinds), " << changing
            << " changed per resync; " << houseFile.string() << "\n";

  // Unbounded queues: a report lost here is the measured system's.
  tavrel::testing::BrokerConfig brokerConfig;
  brokerConfig.extraLines = {"max_queued_messages 0"};
  MosquittoBroker broker(brokerConfig);
  if (!broker.Start()) {
    std::cerr << "tavrel_load: broker did not start: " << broker.Log() << "\n";
    return 1;
  }
  // Initialised before the Recorder's client is made; the scope below ends, and so destroys that
  // client, before mosquitto_lib_cleanup.
  mosquitto_lib_init();
  int status = 0;
  {
    Recorder bus;
    if (!bus.Start(broker.Port())) {
      std::cerr << "tavrel_load: cannot connect to the broker\n";
      return 1;
    }
    // The baseline runs first, with its own simulator and tavrel, stopped before the large house
    // starts; it shares the bus recorder.
    const Memory empty = EmptyHouseMemory(broker.Port(), bus, wholeHouse, o.out, o.environment);

    GatewaySimProcess sim(600s);
    if (!sim.Start(houseFile.string())) {
      std::cerr << "tavrel_load: simulator did not start: " << sim.Stderr() << "\n";
      return 1;
    }
    auto tav = StartTavrel(broker.Port(), sim, o.environment);
    if (!tav) return 1;
    // A short settle before the start-up memory reading.
    std::this_thread::sleep_for(500ms);
    const Memory started = MemoryOf(tav->Pid());  // the house read, no report sent yet
    Memory afterReports;

    std::vector<InclusionRun> inclusions;
    std::vector<ResyncRun> resyncs;
    for (int round = 1; round <= o.rounds; ++round) {
      const InclusionRun a = RunInclusion(bus, sim, house, round);
      // Only round 1 gives the reading taken after the reports.
      if (round == 1) afterReports = MemoryOf(tav->Pid());
      const Memory now = MemoryOf(tav->Pid());
      std::cout << "round " << round << " inclusion: " << a.reports << "/" << house.devices.size() << " reports in "
                << Fmt(a.seconds, 3) << " s (" << a.listingService << " listing their kind's service), " << a.requests
                << " gateway requests: login " << Fmt(a.loginMs, 1) << " ms, device fetches " << Fmt(a.fetchesMs, 1)
                << " ms (median " << Fmt(a.perFetchUs, 0) << " us apart), last fetch to last "
                << "report " << Fmt(a.afterLastFetchMs, 1) << " ms; VmRSS " << now.rssKb << " kB, RssAnon "
                << now.anonKb << " kB\n";
      const ResyncRun b = RunResync(bus, sim, house, round);
      std::cout << "round " << round << " resync: " << b.arrived << "/" << b.changed << " changed states arrived"
                << (b.storedOnly ? "" : " (CHANGES NOT STORED WITH THE STREAM DOWN)")
                << (b.reopened ? "" : " (NO REOPEN)") << ", reopen to last event " << Fmt(b.ms, 1)
                << " ms (first gateway request after " << Fmt(b.toFirstFetchMs, 1) << " ms), " << b.deviceEvents
                << " device events";
      if (!b.missingByService.empty()) {
        std::cout << "; missing:";
        for (const auto& [service, n] : b.missingByService) std::cout << " " << service << " " << n;
      }
      std::cout << "\n";
      inclusions.push_back(a);
      resyncs.push_back(b);
      // A round without a reopen sets status 3; other shortfalls appear only in the output.
      if (!b.reopened) status = 3;
    }
    const Memory full = MemoryOf(tav->Pid());
    tav->Stop();
    std::ofstream(o.out / "large_house_tavrel.log") << tav->LogText();

    // The median of one field over all runs.
    auto med = [](const auto& runs, auto get) {
      std::vector<double> v;
      for (const auto& r : runs) v.push_back(static_cast<double>(get(r)));
      return Median(v);
    };
    // The per-round values, comma-separated, each with `prec` decimals.
    auto list = [](const auto& runs, auto get, int prec) {
      std::string s;
      for (const auto& r : runs) s += (s.empty() ? "" : ", ") + Fmt(static_cast<double>(get(r)), prec);
      return s;
    };
    const double n = static_cast<double>(house.devices.size());
    const double reportsS = med(inclusions, [](const InclusionRun& r) { return r.seconds; });
    // The lowest report count over the rounds: the target counts as met only if every round got
    // every report.
    const size_t minReports = std::min_element(inclusions.begin(), inclusions.end(), [](const auto& x, const auto& y) {
                                return x.reports < y.reports;
                              })->reports;
    const double resyncMs = med(resyncs, [](const ResyncRun& r) { return r.ms; });
    // Memory growth over the empty house, spread over the devices.
    const double perDevice = static_cast<double>(full.rssKb - empty.rssKb) / n;
    const double anonPerDevice = static_cast<double>(full.anonKb - empty.anonKb) / n;
    const std::string devices = std::to_string(house.devices.size());

    std::ostringstream t;
    t << "| Figure | median | per round | target | met |\n|---|---|---|---|---|\n";
    auto row = [&](const std::string& name, const std::string& median, const std::string& rounds,
                   const std::string& target, const std::string& met) {
      t << "| " << name << " | " << median << " | " << rounds << " | " << target << " | " << met << " |\n";
    };
    // "yes" needs every report in every round and a median under 1 s.
    row("all " + devices + " inclusion reports, \"cmd.config.extended_set\" to the last, s", Fmt(reportsS, 3),
        list(
            inclusions, [](const InclusionRun& r) { return r.seconds; }, 3),
        "< " + Fmt(kReportsTargetS, 0),
        minReports == house.devices.size() && reportsS < kReportsTargetS ? "yes" : "NO");
    row("reports received", Fmt(med(inclusions, [](const InclusionRun& r) { return r.reports; }), 0),
        list(
            inclusions, [](const InclusionRun& r) { return r.reports; }, 0),
        devices, "");
    row("reports listing their kind's service",
        Fmt(med(inclusions, [](const InclusionRun& r) { return r.listingService; }), 0),
        list(
            inclusions, [](const InclusionRun& r) { return r.listingService; }, 0),
        devices, "");
    row("gateway requests for them (login, 2 lists, 1 per device)",
        Fmt(med(inclusions, [](const InclusionRun& r) { return r.requests; }), 0),
        list(
            inclusions, [](const InclusionRun& r) { return r.requests; }, 0),
        "", "");
    row("  command to the first request after the login, ms",
        Fmt(med(inclusions, [](const InclusionRun& r) { return r.loginMs; }), 1),
        list(
            inclusions, [](const InclusionRun& r) { return r.loginMs; }, 1),
        "", "");
    row("  first to last device fetch, ms", Fmt(med(inclusions, [](const InclusionRun& r) { return r.fetchesMs; }), 1),
        list(
            inclusions, [](const InclusionRun& r) { return r.fetchesMs; }, 1),
        "", "");
    row("  one device fetch to the next (median), us",
        Fmt(med(inclusions, [](const InclusionRun& r) { return r.perFetchUs; }), 0),
        list(
            inclusions, [](const InclusionRun& r) { return r.perFetchUs; }, 0),
        "", "");
    row("  last fetch to the last report, ms",
        Fmt(med(inclusions, [](const InclusionRun& r) { return r.afterLastFetchMs; }), 1),
        list(
            inclusions, [](const InclusionRun& r) { return r.afterLastFetchMs; }, 1),
        "", "");
    row("resync, " + std::to_string(changing) +
            " states changed while the stream was down: reopen to the last event, ms",
        Fmt(resyncMs, 1),
        list(
            resyncs, [](const ResyncRun& r) { return r.ms; }, 1),
        "< " + Fmt(kResyncTargetMs, 0), resyncMs < kResyncTargetMs ? "yes" : "NO");
    row("  changed states arrived", Fmt(med(resyncs, [](const ResyncRun& r) { return r.arrived; }), 0),
        list(
            resyncs, [](const ResyncRun& r) { return r.arrived; }, 0),
        std::to_string(changing), "");
    row("  reopen to the first gateway request after it, ms",
        Fmt(med(resyncs, [](const ResyncRun& r) { return r.toFirstFetchMs; }), 1),
        list(
            resyncs, [](const ResyncRun& r) { return r.toFirstFetchMs; }, 1),
        "", "");
    row("resident memory per device, KiB (VmRSS " + std::to_string(full.rssKb) + " kB with " + devices + " devices, " +
            std::to_string(empty.rssKb) + " kB with none)",
        Fmt(perDevice, 2), "", "< " + Fmt(kPerDeviceTargetKiB, 0), perDevice < kPerDeviceTargetKiB ? "yes" : "NO");
    row("  anonymous memory per device, KiB (RssAnon " + std::to_string(full.anonKb) + " kB, " +
            std::to_string(empty.anonKb) + " kB)",
        Fmt(anonPerDevice, 2), "", "", "");
    // Per-device growth over the empty house for one reading, as VmRSS / RssAnon.
    auto kib = [&](const Memory& m) {
      return Fmt(static_cast<double>(m.rssKb - empty.rssKb) / n, 2) + " / " +
             Fmt(static_cast<double>(m.anonKb - empty.anonKb) / n, 2);
    };
    t << "\nMemory per device over the empty house, KiB (VmRSS / RssAnon): the house read at start-up " << kib(started)
      << "; after the first round of reports " << kib(afterReports) << "; after every round " << kib(full) << ".\n";
    // A round whose changes found a stream open is flagged, because its reopen measured no resync.
    if (!std::all_of(resyncs.begin(), resyncs.end(), [](const ResyncRun& r) { return r.storedOnly; })) {
      t << "\nSome changes met an open stream (the adapter reopened early): that round's resync figure is not one.\n";
    }
    std::map<std::string, size_t> missing;
    for (const auto& r : resyncs) {
      // Missing states summed by service across every round.
      for (const auto& [service, count] : r.missingByService) missing[service] += count;
    }
    if (!missing.empty()) {
      t << "\nChanged states that did not arrive, all rounds, by the service they should reach:";
      for (const auto& [service, count] : missing) t << " " << service << " " << count << ";";
      t << "\n";
    }
    std::cout << "\n" << t.str();
    // The same table that was printed is saved as large_house.md in the output directory.
    std::ofstream(o.out / "large_house.md") << t.str();
  }
  // Runs after the Recorder is destroyed at the end of the scope above.
  mosquitto_lib_cleanup();
  return status;
}

}  // namespace tavrel::bench
