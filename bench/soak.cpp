// The soak run (see soak.h). One main thread drives the outages on a fixed
// timetable; three helper threads keep the load and the samples going
// through them:
//  - the event feeder asks the simulator for bursts of 2,000 "changed"
//    temperature events of sensor 5 at 200/s, numbered as one series
//    ("seq_from"); the temperature is seq × 100, so tavrel publishes the
//    value seq, and the simulator answers each burst with every event's
//    CLOCK_MONOTONIC send time, also for events sent while no stream was
//    open (they went nowhere);
//  - the commander publishes "cmd.binary.set" for light 3 at 5/s;
//  - the sampler reads tavrel's /proc entries every 10 s.
// The observer is a persistent MQTT session (clean session off) on a broker
// that keeps sessions across its restarts, so that it misses nothing the
// broker accepted while the observer itself was reconnecting: a loss it sees
// is tavrel's.
//
// The load sensor's stored reading in the simulator is set to -50.00 °C at
// the start. Every stream reopen then publishes that reading again (the
// picture holds the last event's value); its negative value tells it apart
// from the numbered events.
#include "soak.h"

#include <mosquitto.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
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
using Clock = std::chrono::steady_clock;
using testing::GatewaySimProcess;
using testing::MosquittoBroker;
using testing::TavrelProcess;

constexpr double kEventsPerSecond = 200;
constexpr auto kCommandEvery = 200ms;  // 5 commands/s
constexpr auto kDropEvery = 2min;
// Drops at 1:30, 3:30, ...: at least 30 s from the broker's restarts at
// every fifth minute.
constexpr auto kFirstDrop = 90s;
constexpr auto kBrokerEvery = 5min;
// How long the broker stays down: long enough that tavrel's first
// reconnection attempts fail and a state change falls clearly inside.
constexpr auto kBrokerDown = 5s;
constexpr auto kSampleEvery = 10s;
// Each process is judged after its first five minutes.
constexpr auto kWarmUp = 5min;
// Events the gateway sent this long before an outage began count as sent
// during it: they were still on their way. The simulator queues at most 256
// frames per stream (1.3 s at 200/s), and a drop discards its queue with the
// socket; on their way through tavrel events take milliseconds.
constexpr auto kInTransit = 2s;
// Samples this long after an outage ended are still counted as taken
// during it: a reconnection's sockets close and its threads end shortly
// after the link is back.
constexpr auto kAfterglow = 20s;
// Bound on each recovery: the stream reopens 10 s after a drop, the broker
// connection within the reconnection pauses (1, 4, 9 s ...).
constexpr auto kRecoveryBound = 60s;
constexpr std::size_t kBurst = 2000;  // events per /sim/events request: 10 s at 200/s

const std::string kDeviceEvents = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/";
const std::string kLoadTopic = kDeviceEvents + "sv:sensor_temp/ad:s5_0";
const std::string kBrokerConnected = "<MqttAd> Connection established with MQTT broker";
const std::string kCommandTopic = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0";
constexpr int64_t kLoadSensorResting = -5000;  // -50.00 °C

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string Fmt(double v, int prec = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

std::string Minutes(int64_t ns) {
  return Fmt(static_cast<double>(ns) / 60e9, 2);
}

enum class Outage { Drop, Broker, Adapter };

const char* OutageName(Outage kind) {
  switch (kind) {
    case Outage::Drop:
      return "stream dropped";
    case Outage::Broker:
      return "broker restarted";
    case Outage::Adapter:
      return "adapter restarted";
  }
  return "";
}

struct Window {
  Outage kind = Outage::Drop;
  int64_t plannedNs = 0;  // offset from the start of the load
  int64_t startNs = 0;    // the outage's first action (absolute)
  int64_t endNs = 0;      // every link back (absolute); 0 while not back
  bool recovered = false;
  int64_t reconnectedNs = 0;  // broker restarts: tavrel connected to it again (absolute); 0 when not seen
  std::string note;           // what went wrong while driving it
};

// A device the outages change, and what tavrel publishes for the change.
struct Probe {
  std::string resource;  // "lights" or "sensors"
  std::string id;
  std::string member;
  bool inConfig;  // a "config" member (the battery level) rather than a "state" one
  std::string service;
  std::string address;
  std::string type;  // the report's message type
  // The gateway's value for the probe's n-th change (booleans alternate
  // from the house's value; numbers never repeat nor meet the house's), and
  // the value tavrel publishes for it.
  std::function<json(int n)> gateway;
  std::function<double(const json&)> published;
};

std::vector<Probe> Probes() {
  auto number = [](const json& v) { return v.get<double>(); };
  auto boolean = [](bool houseValue) {
    return [houseValue](int n) { return json(n % 2 == 0 ? !houseValue : houseValue); };
  };
  auto boolValue = [](const json& v) { return v.get<bool>() ? 1.0 : 0.0; };
  return {
      {"lights", "1", "bri", false, "out_lvl_switch", "l1_0", "evt.lvl.report", [](int n) { return json(30 + n); },
       number},
      {"sensors", "6", "humidity", false, "sensor_humid", "s6_0", "evt.sensor.report",
       [](int n) { return json(3001 + 100 * n); }, [](const json& v) { return v.get<double>() / 100; }},
      {"sensors", "7", "presence", false, "sensor_presence", "s7_0", "evt.presence.report", boolean(false), boolValue},
      {"sensors", "8", "open", false, "sensor_contact", "s8_0", "evt.open.report", boolean(false), boolValue},
      {"lights", "2", "on", false, "out_lvl_switch", "l2_0", "evt.binary.report", boolean(true), boolValue},
      {"sensors", "6", "battery", true, "battery", "s6_0", "evt.lvl.report", [](int n) { return json(90 - n); },
       number},
  };
}

struct StateChange {
  std::size_t window;  // index into the windows
  std::size_t probe;
  json value;       // the gateway's new value
  double expected;  // what tavrel publishes for it
  int64_t atNs = 0;
  int64_t untilNs = std::numeric_limits<int64_t>::max();  // the same probe's next change
  int streamEvents = -1;                                  // "changed" events the simulator pushed to open streams
  std::optional<int64_t> seenNs;
};

// The bus as the hub sees it: a persistent session subscribed to every
// device event of the adapter.
class Observer {
 public:
  explicit Observer(std::size_t capacity) : arrivals_(capacity, 0) {}
  ~Observer() {
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
      mosquitto_destroy(mosq_);
    }
  }

  bool Start(int port) {
    mosq_ = mosquitto_new("tavrel_soak_observer", false, this);
    if (mosq_ == nullptr) return false;
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      if (rc != 0) return;
      static_cast<Observer*>(self)->connects_.fetch_add(1);
      mosquitto_subscribe(m, nullptr, (kDeviceEvents + "#").c_str(), 1);
    });
    mosquitto_subscribe_callback_set(
        mosq_, [](mosquitto*, void* self, int, int, const int*) { static_cast<Observer*>(self)->subscribed_ = true; });
    mosquitto_message_callback_set(
        mosq_, [](mosquitto*, void* self, const mosquitto_message* m) { static_cast<Observer*>(self)->onMessage(m); });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    return testing::WaitUntil([this] { return subscribed_.load(); }, 5s);
  }

  struct Other {
    std::string topic;
    std::string type;
    json val;
    int64_t atNs;
  };

  // How often each seq arrived; seqs past the capacity are counted apart.
  std::vector<uint16_t> Arrivals() const {
    std::lock_guard lk(mu_);
    return arrivals_;
  }
  std::vector<Other> Others() const {
    std::lock_guard lk(mu_);
    return others_;
  }
  int64_t LastLoadNs() const { return lastLoadNs_.load(); }
  std::size_t OutOfOrder() const { return outOfOrder_.load(); }
  std::size_t Resting() const { return resting_.load(); }
  std::size_t Unreadable() const { return unreadable_.load(); }
  std::size_t Overflow() const { return overflow_.load(); }
  int Connects() const { return connects_.load(); }

 private:
  void onMessage(const mosquitto_message* m) {
    const int64_t now = NowNs();
    const json p = json::parse(std::string_view(static_cast<const char*>(m->payload), m->payloadlen), nullptr, false);
    const json val = p.is_object() && p.contains("val") ? p["val"] : json();
    if (m->topic != kLoadTopic) {
      std::lock_guard lk(mu_);
      others_.push_back({m->topic, p.is_object() ? p.value("type", "") : "", val, now});
      return;
    }
    if (!val.is_number()) {
      unreadable_.fetch_add(1);
      return;
    }
    lastLoadNs_.store(now);
    const double v = val.get<double>();
    if (v < 0) {
      resting_.fetch_add(1);  // a reopen publishing the stored reading again
      return;
    }
    const auto seq = static_cast<std::size_t>(std::llround(v));
    std::lock_guard lk(mu_);
    if (seq >= arrivals_.size()) {
      overflow_.fetch_add(1);
      return;
    }
    if (arrivals_[seq] == 0 && seq < highest_) outOfOrder_.fetch_add(1);
    highest_ = std::max(highest_, seq);
    if (arrivals_[seq] < std::numeric_limits<uint16_t>::max()) ++arrivals_[seq];
  }

  mosquitto* mosq_ = nullptr;
  std::atomic<bool> subscribed_{false};
  std::atomic<int> connects_{0};
  mutable std::mutex mu_;
  std::vector<uint16_t> arrivals_;
  std::size_t highest_ = 0;
  std::vector<Other> others_;
  std::atomic<int64_t> lastLoadNs_{0};
  std::atomic<std::size_t> outOfOrder_{0}, resting_{0}, unreadable_{0}, overflow_{0};
};

// The hub's commands: a plain QoS 1 client that reconnects every second.
class Commander {
 public:
  ~Commander() {
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
      mosquitto_destroy(mosq_);
    }
  }
  bool Start(int port) {
    mosq_ = mosquitto_new("tavrel_soak_commands", true, this);
    if (mosq_ == nullptr) return false;
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      if (rc == 0) static_cast<Commander*>(self)->connected_ = true;
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    return testing::WaitUntil([this] { return connected_.load(); }, 5s);
  }
  void Publish(std::size_t i) {
    const std::string payload =
        std::string(R"({"type":"cmd.binary.set","serv":"out_lvl_switch","val_t":"bool","val":)") +
        (i % 2 ? "false" : "true") + R"(,"props":{},"tags":[],"src":"soak","ver":"1","uid":"soak-)" +
        std::to_string(i) + R"("})";
    mosquitto_publish(mosq_, nullptr, kCommandTopic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                      false);
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
};

struct Sample {
  int64_t atNs;
  int process;  // 1 before the adapter's restart, 2 after
  long rssKb, anonKb;
  int files, threads;
  double cpuPercent;
};

long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

int Entries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return ec ? -1 : n;
}

// utime + stime of the whole process (ended threads included), in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

struct Options {
  int minutes = 30;
  fs::path out = "soak-results";
  fs::path plot;
  fs::path doc;
};

Options ParseSoakArgs(int argc, char** argv) {
  Options o;
  int i = 2;
  if (i < argc && argv[i][0] != '-') o.minutes = std::atoi(argv[i++]);
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--out" && hasValue)
      o.out = argv[++i];
    else if (a == "--plot" && hasValue)
      o.plot = argv[++i];
    else if (a == "--doc" && hasValue)
      o.doc = argv[++i];
    else {
      std::cerr << "usage: tavrel_load --soak [MINUTES] [--out DIR] [--plot FILE.png] [--doc FILE.md]\n";
      std::exit(2);
    }
  }
  if (o.minutes < 2) {
    std::cerr << "tavrel_load: a soak runs at least 2 minutes\n";
    std::exit(2);
  }
  return o;
}

// The outages of a run of `minutes`: drops every 2 minutes from 1:30,
// broker restarts every 5 minutes, none after the last minute began, and
// the adapter's restart in the middle, moved on by half minutes until it is
// at least 30 s from every other outage.
std::vector<Window> Timetable(int minutes) {
  using std::chrono::nanoseconds;
  const int64_t last = nanoseconds(std::chrono::minutes(minutes - 1)).count();
  std::vector<Window> w;
  auto add = [&w](Outage kind, int64_t at) {
    Window x;
    x.kind = kind;
    x.plannedNs = at;
    w.push_back(x);
  };
  for (int64_t t = nanoseconds(kFirstDrop).count(); t <= last; t += nanoseconds(kDropEvery).count())
    add(Outage::Drop, t);
  for (int64_t t = nanoseconds(kBrokerEvery).count(); t <= last; t += nanoseconds(kBrokerEvery).count())
    add(Outage::Broker, t);
  const int64_t half = nanoseconds(30s).count();
  for (int64_t t = nanoseconds(std::chrono::minutes(minutes)).count() / 2; t <= last; t += half) {
    const bool clear =
        std::all_of(w.begin(), w.end(), [&](const Window& x) { return std::llabs(x.plannedNs - t) >= half; });
    if (clear) {
      add(Outage::Adapter, t);
      break;
    }
  }
  std::sort(w.begin(), w.end(), [](const Window& a, const Window& b) { return a.plannedNs < b.plannedNs; });
  return w;
}

class Soak {
 public:
  explicit Soak(Options o)
      : o_(std::move(o)),
        broker_(BrokerSettings()),
        sim_(120s),
        observer_(static_cast<std::size_t>(o_.minutes + 2) * 60 * static_cast<std::size_t>(kEventsPerSecond) + kBurst),
        probes_(Probes()),
        probeChanges_(probes_.size(), 0),
        lastChangeOf_(probes_.size()) {}

  int Run();

 private:
  static testing::BrokerConfig BrokerSettings() {
    testing::BrokerConfig c;
    // Sessions and their queued messages survive each restart, so that the
    // observer's session misses nothing; unbounded, so a loss is tavrel's.
    c.persistence = true;
    c.extraLines = {"max_queued_messages 0"};
    return c;
  }

  bool SetUp();
  void Feed();
  void Command();
  void SampleLoop();
  void TakeSample();
  void Drive(Window& w);
  // Changes the probes' next device as it changes by itself; the number of
  // events the simulator pushed to open streams is kept with the change.
  void Change(std::size_t window);
  bool AdapterUp(std::chrono::milliseconds bound);
  void Settle();
  std::string Report(bool& passed);
  void Plot();
  void WriteDoc(const std::string& report);

  Options o_;
  MosquittoBroker broker_;
  GatewaySimProcess sim_;
  std::unique_ptr<TavrelProcess> tavrel_;
  Observer observer_;
  Commander commander_;
  std::vector<Probe> probes_;
  std::vector<int> probeChanges_;
  std::vector<std::optional<std::size_t>> lastChangeOf_;  // index into changes_
  std::size_t nextProbe_ = 0;

  int64_t t0_ = 0;  // the load's start
  std::vector<Window> windows_;
  std::vector<StateChange> changes_;
  std::vector<int64_t> processStartNs_;
  std::vector<std::string> exits_;  // how each stopped process ended

  std::atomic<bool> stop_{false};
  std::atomic<pid_t> pid_{0};
  std::atomic<int> process_{1};

  std::mutex feedMu_;
  std::vector<int64_t> sendNs_;  // by seq
  std::size_t feedFailures_ = 0;
  std::string feedError_;

  std::vector<int64_t> commandNs_;  // written by the commander only, read after it ended

  std::mutex sampleMu_;
  std::vector<Sample> samples_;
  pid_t cpuPid_ = 0;
  long cpuTicks_ = 0;
  int64_t cpuAtNs_ = 0;
};

bool Soak::SetUp() {
  fs::create_directories(o_.out);
  if (!broker_.Start()) {
    std::cerr << "tavrel_load: broker did not start: " << broker_.Log() << "\n";
    return false;
  }
  if (!sim_.Start()) {
    std::cerr << "tavrel_load: simulator did not start: " << sim_.Stderr() << "\n";
    return false;
  }
  if (!observer_.Start(broker_.Port()) || !commander_.Start(broker_.Port())) {
    std::cerr << "tavrel_load: cannot connect to the broker\n";
    return false;
  }
  if (sim_.SetState({{"r", "sensors"}, {"id", "5"}, {"state", {{"temperature", kLoadSensorResting}}}}) < 0) {
    std::cerr << "tavrel_load: the simulator refused the load sensor's reading\n";
    return false;
  }
  testing::TavrelConfig config;
  config.brokerPort = broker_.Port();
  config.conbeeUrl = sim_.Host();
  config.conbeeApiKey = testing::kHouseApiKey;
  config.logLevel = "info";
  tavrel_ = std::make_unique<TavrelProcess>(config);
  if (!tavrel_->Start() || !AdapterUp(30s)) {
    std::cerr << "tavrel_load: tavrel did not come up:\n" << tavrel_->LogText() << "\n";
    return false;
  }
  return true;
}

// Up: its stream open and its broker connection made.
bool Soak::AdapterUp(std::chrono::milliseconds bound) {
  if (!sim_.WaitForStreamClients(1, bound)) return false;
  if (!tavrel_->WaitForLog("<main> Connected to broker", bound)) return false;
  pid_ = tavrel_->Pid();
  processStartNs_.push_back(NowNs());
  return true;
}

void Soak::Feed() {
  std::size_t next = 0;
  while (!stop_) {
    const json request = {{"count", kBurst},
                          {"rate", kEventsPerSecond},
                          {"template", {{"r", "sensors"}, {"id", "5"}, {"state", json::object()}}},
                          {"seq_member", "temperature"},
                          {"seq_scale", 100},
                          {"send_times", true},
                          {"seq_from", next}};
    const auto [status, body] = sim_.Request("POST", "/sim/events", request.dump());
    const json answer = json::parse(body, nullptr, false);
    const bool failed = status != 200 || !answer.contains("ts_ns");
    {
      std::lock_guard lk(feedMu_);
      if (failed) {
        // The burst's events have no known send time; the next burst goes on
        // with new numbers.
        ++feedFailures_;
        feedError_ = std::to_string(status) + " " + body.substr(0, 200);
        sendNs_.resize(next + kBurst, 0);
      } else {
        for (const auto& ts : answer["ts_ns"]) sendNs_.push_back(ts.get<int64_t>());
      }
      next = sendNs_.size();
    }
    if (failed) std::this_thread::sleep_for(1s);
  }
}

void Soak::Command() {
  const auto start = Clock::now();
  for (std::size_t i = 0; !stop_; ++i) {
    std::this_thread::sleep_until(start + i * kCommandEvery);
    commandNs_.push_back(NowNs());
    commander_.Publish(i);
  }
}

void Soak::TakeSample() {
  const pid_t pid = pid_.load();
  if (pid <= 0) return;
  const long rss = StatusKb(pid, "VmRSS");
  const long anon = StatusKb(pid, "RssAnon");
  const int files = Entries("/proc/" + std::to_string(pid) + "/fd");
  const int threads = Entries("/proc/" + std::to_string(pid) + "/task");
  const long ticks = CpuTicks(pid);
  const int64_t now = NowNs();
  if (rss < 0 || files < 0 || threads < 0 || ticks < 0) return;  // ended meanwhile
  std::lock_guard lk(sampleMu_);
  double cpu = std::nan("");
  if (pid == cpuPid_ && now > cpuAtNs_) {
    cpu = 100.0 * static_cast<double>(ticks - cpuTicks_) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
          (static_cast<double>(now - cpuAtNs_) / 1e9);
  }
  cpuPid_ = pid;
  cpuTicks_ = ticks;
  cpuAtNs_ = now;
  samples_.push_back({now, process_.load(), rss, anon, files, threads, cpu});
}

void Soak::SampleLoop() {
  const auto start = Clock::now();
  for (int i = 0; !stop_; ++i) {
    TakeSample();
    const auto due = start + (i + 1) * kSampleEvery;
    while (!stop_ && Clock::now() < due) std::this_thread::sleep_for(100ms);
  }
}

void Soak::Change(std::size_t window) {
  const std::size_t p = nextProbe_++ % probes_.size();
  const Probe& probe = probes_[p];
  StateChange c;
  c.window = window;
  c.probe = p;
  c.value = probe.gateway(probeChanges_[p]++);
  c.expected = probe.published(c.value);
  json change = {{"r", probe.resource}, {"id", probe.id}};
  change[probe.inConfig ? "config" : "state"] = {{probe.member, c.value}};
  c.atNs = NowNs();
  c.streamEvents = sim_.SetState(change);
  if (lastChangeOf_[p]) changes_[*lastChangeOf_[p]].untilNs = c.atNs;
  lastChangeOf_[p] = changes_.size();
  changes_.push_back(c);
}

void Soak::Drive(Window& w) {
  const std::size_t index = static_cast<std::size_t>(&w - windows_.data());
  w.startNs = NowNs();
  switch (w.kind) {
    case Outage::Drop: {
      sim_.Request("POST", "/sim/drop");
      if (!sim_.WaitForStreamClients(0, 5s)) w.note = "the stream did not close";
      Change(index);
      w.recovered = sim_.WaitForStreamClients(1, kRecoveryBound);
      break;
    }
    case Outage::Broker: {
      const std::size_t connections = tavrel_->CountInLog(kBrokerConnected);
      broker_.Stop();
      Change(index);
      std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(w.startNs)) + kBrokerDown);
      w.recovered = broker_.Start();
      if (!w.recovered) w.note = "the broker did not start again";
      // The broker is back: from here on events count as sent while it is up,
      // whether tavrel has reconnected yet or not.
      w.endNs = NowNs();
      if (tavrel_->WaitForLog(kBrokerConnected, kRecoveryBound, connections + 1)) w.reconnectedNs = NowNs();
      break;
    }
    case Outage::Adapter: {
      pid_ = 0;
      const auto status = tavrel_->Stop(10s);
      exits_.push_back(status ? "exit status " + std::to_string(*status) : "did not end within 10 s");
      fs::copy_file(tavrel_->LogPath(), o_.out / "tavrel-1.log", fs::copy_options::overwrite_existing);
      if (!sim_.WaitForStreamClients(0, 5s)) w.note = "the stream stayed open";
      // Two changes, a light and a sensor, while nothing listens.
      Change(index);
      Change(index);
      process_ = 2;
      w.recovered = tavrel_->Start() && AdapterUp(kRecoveryBound);
      if (!w.recovered) w.note = "tavrel did not come back";
      break;
    }
  }
  if (w.kind != Outage::Broker) w.endNs = NowNs();
  std::cout << Minutes(w.startNs - t0_) << " min: " << OutageName(w.kind) << ", links back after "
            << Fmt(static_cast<double>(w.endNs - w.startNs) / 1e9) << " s"
            << (w.reconnectedNs
                    ? ", tavrel reconnected after " + Fmt(static_cast<double>(w.reconnectedNs - w.startNs) / 1e9) + " s"
                    : "")
            << (w.recovered ? "" : " (NOT RECOVERED)") << (w.note.empty() ? "" : " (" + w.note + ")") << std::endl;
}

// Waits until the load topic has been quiet for 5 s (bounded), then lets the
// last reports in.
void Soak::Settle() {
  const auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline && NowNs() - observer_.LastLoadNs() < 5'000'000'000)
    std::this_thread::sleep_for(200ms);
}

int Soak::Run() {
  if (!SetUp()) return 1;
  windows_ = Timetable(o_.minutes);
  std::cout << "soak: " << o_.minutes << " minutes, " << windows_.size()
            << " outages; broker on 127.0.0.1:" << broker_.Port() << ", simulator on " << sim_.Host() << std::endl;
  t0_ = NowNs();
  std::thread feeder([this] { Feed(); });
  std::thread commander([this] { Command(); });
  std::thread sampler([this] { SampleLoop(); });
  for (auto& w : windows_) {
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t0_ + w.plannedNs)));
    Drive(w);
  }
  std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t0_)) + std::chrono::minutes(o_.minutes));
  TakeSample();
  stop_ = true;
  commander.join();
  sampler.join();
  feeder.join();
  Settle();
  pid_ = 0;
  const auto status = tavrel_->Stop(10s);
  exits_.push_back(status ? "exit status " + std::to_string(*status) : "did not end within 10 s");
  fs::copy_file(tavrel_->LogPath(), o_.out / (process_ == 1 ? "tavrel-1.log" : "tavrel-2.log"),
                fs::copy_options::overwrite_existing);
  std::ofstream(o_.out / "broker.log") << broker_.Log();

  bool passed = false;
  const std::string report = Report(passed);
  std::cout << "\n" << report;
  std::ofstream(o_.out / "soak.md") << report;
  Plot();
  WriteDoc(report);
  return passed ? 0 : 3;
}

std::string Soak::Report(bool& passed) {
  passed = true;
  std::ostringstream t;
  const auto others = observer_.Others();
  const auto arrivals = observer_.Arrivals();

  // The state changes: each seen when the bus carried its value on its
  // topic after it was made and before the same device changed again.
  for (auto& c : changes_) {
    const Probe& p = probes_[c.probe];
    const std::string topic = kDeviceEvents + "sv:" + p.service + "/ad:" + p.address;
    for (const auto& m : others) {
      if (m.topic != topic || m.type != p.type || m.atNs < c.atNs || m.atNs >= c.untilNs) continue;
      const bool same = m.val.is_boolean() ? (m.val.get<bool>() ? 1.0 : 0.0) == c.expected
                                           : m.val.is_number() && std::fabs(m.val.get<double>() - c.expected) < 1e-6;
      if (same) {
        c.seenNs = m.atNs;
        break;
      }
    }
  }

  // Which outage, if any, an event's send time falls in.
  auto windowOf = [&](int64_t sentNs) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      const auto& w = windows_[i];
      const int64_t end = w.endNs != 0 ? w.endNs : std::numeric_limits<int64_t>::max();
      if (sentNs >= w.startNs - std::chrono::nanoseconds(kInTransit).count() && sentNs < end) return i;
    }
    return std::nullopt;
  };
  std::vector<std::size_t> sentIn(windows_.size(), 0), lostIn(windows_.size(), 0);
  std::size_t sent = 0, unknown = 0, steadySent = 0, steadyLost = 0, duplicates = 0;
  std::vector<std::size_t> firstLost;
  std::vector<int64_t> sendNs;
  {
    std::lock_guard lk(feedMu_);
    sendNs = sendNs_;
  }
  for (std::size_t seq = 0; seq < sendNs.size(); ++seq) {
    const uint16_t n = seq < arrivals.size() ? arrivals[seq] : 0;
    if (n > 1) duplicates += n - 1u;
    if (sendNs[seq] == 0) {
      ++unknown;
      continue;
    }
    ++sent;
    if (const auto w = windowOf(sendNs[seq])) {
      ++sentIn[*w];
      lostIn[*w] += n == 0;
    } else {
      ++steadySent;
      if (n == 0) {
        ++steadyLost;
        if (firstLost.size() < 10) firstLost.push_back(seq);
      }
    }
  }
  int64_t firstSend = std::numeric_limits<int64_t>::max(), lastSend = 0;
  for (int64_t at : sendNs) {
    if (at == 0) continue;
    firstSend = std::min(firstSend, at);
    lastSend = std::max(lastSend, at);
  }
  const double seconds = lastSend > firstSend ? static_cast<double>(lastSend - firstSend) / 1e9 : 1;

  // Memory, files and threads: per process, from its five-minute mark on;
  // "steady" samples are those taken with every link up.
  auto steady = [&](const Sample& s) {
    for (const auto& w : windows_) {
      const int64_t end = (w.endNs != 0 ? w.endNs : std::numeric_limits<int64_t>::max() / 2) +
                          std::chrono::nanoseconds(kAfterglow).count();
      if (s.atNs >= w.startNs && s.atNs < end) return false;
    }
    return true;
  };
  std::vector<Sample> samples;
  {
    std::lock_guard lk(sampleMu_);
    samples = samples_;
  }

  t << "| Criterion | Figure | Target | Passed |\n|---|---|---|---|\n";
  auto row = [&](const std::string& name, const std::string& figure, const std::string& target,
                 std::optional<bool> ok) {
    t << "| " << name << " | " << figure << " | " << target << " | " << (ok ? (*ok ? "yes" : "NO") : "not judged")
      << " |\n";
    if (!ok || !*ok) passed = false;
  };
  for (int process = 1; process <= static_cast<int>(processStartNs_.size()); ++process) {
    const int64_t from = processStartNs_[process - 1] + std::chrono::nanoseconds(kWarmUp).count();
    std::vector<Sample> judged;
    int lowFiles = 1 << 30, highFiles = 0, lowThreads = 1 << 30, highThreads = 0;
    for (const auto& s : samples) {
      if (s.process != process) continue;
      lowFiles = std::min(lowFiles, s.files);
      highFiles = std::max(highFiles, s.files);
      lowThreads = std::min(lowThreads, s.threads);
      highThreads = std::max(highThreads, s.threads);
      if (s.atNs >= from && steady(s)) judged.push_back(s);
    }
    const std::string who = "process " + std::to_string(process);
    if (judged.size() < 2) {
      const std::string why = "ran less than 5 minutes with every link up after its first 5";
      row(who + ": resident memory growth", why, "< 1 MiB", std::nullopt);
      row(who + ": open files", why, "flat", std::nullopt);
      row(who + ": threads", why, "flat", std::nullopt);
      continue;
    }
    const Sample& base = judged.front();
    const Sample& last = judged.back();
    long highRss = 0;
    for (const auto& s : judged) highRss = std::max(highRss, s.rssKb);
    const double growthMib = static_cast<double>(last.rssKb - base.rssKb) / 1024;
    const std::string span = " (minutes " + Minutes(base.atNs - t0_) + " to " + Minutes(last.atNs - t0_) + ", " +
                             std::to_string(judged.size()) + " samples with every link up)";
    row(who + ": resident memory growth" + span,
        Fmt(growthMib, 2) + " MiB (" + Fmt(static_cast<double>(base.rssKb) / 1024, 2) + " to " +
            Fmt(static_cast<double>(last.rssKb) / 1024, 2) + " MiB, highest " +
            Fmt(static_cast<double>(highRss) / 1024, 2) + "; anonymous " +
            Fmt(static_cast<double>(base.anonKb) / 1024, 2) + " to " + Fmt(static_cast<double>(last.anonKb) / 1024, 2) +
            ")",
        "< 1 MiB", growthMib < 1);
    bool filesFlat = true, threadsFlat = true;
    for (const auto& s : judged) {
      filesFlat &= s.files == base.files;
      threadsFlat &= s.threads == base.threads;
    }
    row(who + ": open files" + span,
        std::to_string(base.files) + " at the five-minute mark; " + std::to_string(lowFiles) + " to " +
            std::to_string(highFiles) + " over all its samples",
        "the same in every sample with every link up", filesFlat);
    row(who + ": threads" + span,
        std::to_string(base.threads) + " at the five-minute mark; " + std::to_string(lowThreads) + " to " +
            std::to_string(highThreads) + " over all its samples",
        "the same in every sample with every link up", threadsFlat);
  }
  std::string lostList;
  for (auto seq : firstLost) lostList += (lostList.empty() ? "" : ", ") + std::to_string(seq);
  row("events lost while the broker was up, the stream open and the adapter running",
      std::to_string(steadyLost) + " of " + std::to_string(steadySent) +
          (lostList.empty() ? "" : " (first seqs: " + lostList + ")"),
      "0", steadyLost == 0 && steadySent > 0);
  for (Outage kind : {Outage::Broker, Outage::Drop, Outage::Adapter}) {
    std::size_t made = 0, seen = 0;
    double slowest = 0;
    for (const auto& c : changes_) {
      const Window& w = windows_[c.window];
      if (w.kind != kind) continue;
      ++made;
      if (c.seenNs) {
        ++seen;
        slowest = std::max(slowest, static_cast<double>(*c.seenNs - c.atNs) / 1e9);
      }
    }
    const char* when = kind == Outage::Broker ? "while the broker was down"
                       : kind == Outage::Drop ? "while the gateway stream was dropped"
                                              : "while the adapter was stopped";
    row(std::string("states changed ") + when + " that reached the bus afterwards",
        std::to_string(seen) + " of " + std::to_string(made) +
            (seen > 0 ? ", the slowest " + Fmt(slowest) + " s after the change" : ""),
        "all", made > 0 ? std::optional<bool>(seen == made) : std::nullopt);
  }

  // The run itself.
  double cpuSum = 0, cpuHigh = 0;
  int cpuCount = 0;
  for (const auto& s : samples) {
    if (std::isnan(s.cpuPercent)) continue;
    cpuSum += s.cpuPercent;
    cpuHigh = std::max(cpuHigh, s.cpuPercent);
    ++cpuCount;
  }
  // Commands reach tavrel only while it is connected: its session is a
  // clean one, so a restarted broker knows no subscription of it until it
  // has reconnected.
  std::size_t commandsUnheard = 0;
  for (int64_t at : commandNs_) {
    for (const auto& w : windows_) {
      const int64_t back = w.kind == Outage::Broker ? w.reconnectedNs : w.endNs;
      if (w.kind != Outage::Drop && at >= w.startNs && at < (back ? back : std::numeric_limits<int64_t>::max())) {
        ++commandsUnheard;
        break;
      }
    }
  }
  std::size_t puts = 0;
  for (const auto& r : sim_.Requests()) puts += r.Method == "PUT" && r.Target.ends_with("/lights/3/state");
  t << "\nLoad: " << sent << " gateway events sent in " << Fmt(seconds / 60, 1) << " minutes ("
    << Fmt(static_cast<double>(sent) / seconds, 1) << "/s)";
  if (unknown > 0)
    t << ", " << unknown << " more in bursts that failed (" << feedFailures_ << ": " << feedError_ << ")";
  t << "; " << duplicates << " delivered twice or more, " << observer_.OutOfOrder() << " out of order, "
    << observer_.Resting() << " reopens published the load sensor's stored reading; " << commandNs_.size()
    << " light commands published (" << commandsUnheard
    << " while tavrel was stopped or not connected to the broker: down, or back and tavrel not yet reconnected), "
    << puts << " reached the gateway.\n"
    << "tavrel CPU: " << Fmt(cpuCount ? cpuSum / cpuCount : 0) << " % of one core on average over the samples, "
    << Fmt(cpuHigh) << " % at most. Processes ended: ";
  for (std::size_t i = 0; i < exits_.size(); ++i) t << (i ? ", " : "") << exits_[i];
  t << ".\n\n| Outage | At minute | Links back after, s | Events sent during it | of them lost | State changed meanwhile | "
       "Reached the bus |\n|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    const auto& w = windows_[i];
    std::string what, reached;
    for (const auto& c : changes_) {
      if (c.window != i) continue;
      const Probe& p = probes_[c.probe];
      what += (what.empty() ? "" : "; ") + p.resource + " " + p.id + " " + p.member + " " + c.value.dump();
      reached += (reached.empty() ? "" : "; ") +
                 (c.seenNs ? Fmt(static_cast<double>(*c.seenNs - c.atNs) / 1e9) + " s after it" : std::string("NO"));
    }
    t << "| " << OutageName(w.kind) << (w.recovered ? "" : " (NOT RECOVERED)") << " | " << Minutes(w.startNs - t0_)
      << " | " << Fmt(static_cast<double>(w.endNs - w.startNs) / 1e9)
      << (w.kind == Outage::Broker
              ? (w.reconnectedNs
                     ? " (tavrel reconnected after " + Fmt(static_cast<double>(w.reconnectedNs - w.startNs) / 1e9) + ")"
                     : std::string(" (tavrel did not reconnect)"))
              : std::string())
      << " | " << sentIn[i] << " | " << lostIn[i] << " | " << what << " | " << reached << " |\n";
  }
  t << "\nAll criteria passed: " << (passed ? "yes" : "NO") << "\n";
  return t.str();
}

void Soak::Plot() {
  if (o_.plot.empty()) return;
  std::vector<Sample> samples;
  {
    std::lock_guard lk(sampleMu_);
    samples = samples_;
  }
  std::vector<fs::path> data;
  for (int process = 1; process <= 2; ++process) {
    const fs::path path = o_.out / ("samples-" + std::to_string(process) + ".dat");
    std::ofstream out(path);
    out << "# minute rss_mib files threads cpu_percent\n";
    std::size_t n = 0;
    for (const auto& s : samples) {
      if (s.process != process) continue;
      ++n;
      out << Minutes(s.atNs - t0_) << " " << Fmt(static_cast<double>(s.rssKb) / 1024, 3) << " " << s.files << " "
          << s.threads << " " << (std::isnan(s.cpuPercent) ? std::string("NaN") : Fmt(s.cpuPercent, 2)) << "\n";
    }
    if (n > 0) data.push_back(path);
  }
  const fs::path script = o_.out / "soak.gp";
  std::ofstream gp(script);
  gp << "set terminal png size 1200,860\n"
     << "set output '" << fs::absolute(o_.plot).string() << "'\n"
     << "set multiplot layout 2,2 title 'tavrel soak, " << o_.minutes << " minutes: events at 200/s, commands at 5/s'\n"
     << "set grid\nset key bottom right\nset xlabel 'minutes'\nset xrange [0:" << o_.minutes << "]\n";
  const char* colours[] = {"#9a9a9a", "#e08000", "#c00000"};
  for (const auto& w : windows_) {
    gp << "set arrow from " << Minutes(w.startNs - t0_) << ", graph 0 to " << Minutes(w.startNs - t0_)
       << ", graph 1 nohead lc rgb '" << colours[static_cast<int>(w.kind)] << "' dt 2\n";
  }
  // One legend, in the memory panel, whose lower part stays empty.
  auto panel = [&](const std::string& title, int column, const std::string& range) {
    gp << "set title '" << title << "'\nset yrange " << range << "\n" << (column == 2 ? "" : "unset key\n") << "plot ";
    for (std::size_t i = 0; i < data.size(); ++i)
      gp << "'" << data[i].string() << "' using 1:" << column << " with linespoints pt 7 ps 0.4 lw 2 title 'process "
         << i + 1 << "', ";
    gp << "NaN with lines lc rgb '" << colours[0] << "' dt 2 title 'stream dropped', NaN with lines lc rgb '"
       << colours[1] << "' dt 2 title 'broker restarted', NaN with lines lc rgb '" << colours[2]
       << "' dt 2 title 'adapter restarted'\n";
  };
  panel("resident memory, MiB", 2, "[0:*]");
  panel("open files", 3, "[0:*]");
  panel("threads", 4, "[0:*]");
  panel("CPU, % of one core (each 10 s)", 5, "[0:*]");
  gp << "unset multiplot\n";
  gp.close();
  const std::string cmd = "gnuplot '" + script.string() + "'";
  if (std::system(cmd.c_str()) != 0) std::cerr << "tavrel_load: gnuplot failed; data in " << o_.out << "\n";
}

void Soak::WriteDoc(const std::string& report) {
  if (o_.doc.empty()) return;
  static const std::string begin = "<!-- soak figures -->";
  static const std::string end = "<!-- end of soak figures -->";
  std::string text = testing::ReadFile(o_.doc);
  const auto from = text.find(begin);
  const auto to = text.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) {
    std::cerr << "tavrel_load: " << o_.doc << " has no soak figure markers; figures left in " << o_.out / "soak.md"
              << "\n";
    return;
  }
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
  const std::string block = begin + "\nRun of " + date + ", `bash scripts/bench.sh --soak " +
                            std::to_string(o_.minutes) + "`:\n\n" + report + "\n";
  text.replace(from, to - from, block);
  testing::WriteFile(o_.doc, text);
}

}  // namespace

int RunSoak(int argc, char** argv) {
  mosquitto_lib_init();
  int status = 1;
  {
    Soak soak(ParseSoakArgs(argc, argv));
    status = soak.Run();
  }
  mosquitto_lib_cleanup();
  return status;
}

}  // namespace tavrel::bench
