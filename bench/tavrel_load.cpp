// tavrel_load: the load tool. Starts a mosquitto broker and the gateway
// simulator on free loopback ports, then alternates, round after round, the
// reference relay (ws_mqtt_relay) and tavrel against the very same event
// bursts, and measures both at one subscriber of its own. The machines are
// shared and noisy, so every tavrel figure is reported as a ratio to the
// relay's figure of the same round; the table holds the median over rounds.
// The plain relay queues a burst in its memory (it reads the stream faster
// than the broker acknowledges), so peak memory is compared with a second
// relay run that reads only while room is left, as tavrel does; the relay
// subscribed to its own topic shows what the old echo cost.
//
// Event path: temperature events of sensor 5 whose value is seq * 100, so the
// sequence number survives tavrel's mapping (published value = seq); the relay
// forwards the frames unchanged and the subscriber reads their "seq". The
// simulator answers each burst with the CLOCK_MONOTONIC send time of every
// seq; the subscriber stamps each receipt with the same clock.
//
// Threads: the main thread drives everything; the subscriber's libmosquitto
// network thread only appends receipts to a preallocated array and publishes
// the count (release/acquire), so it never waits on the main thread.
//
//   tavrel_load [--rounds N] [--burst N] [--big-burst N] [--rate R --rate-events N]
//               [--commands N] [--slow-commands N] [--growth] [--out DIR] [--plot FILE.png]
//   tavrel_load --large-house [--devices N] [--rounds N] [--out DIR]   (large_house.h)
//   tavrel_load --soak [MINUTES] ...   (soak.h)
#include <mosquitto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim_process.h"
#include "large_house.h"
#include "mosquitto_broker.h"
#include "process.h"
#include "soak.h"
#include "tavrel_process.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavrel::testing::ChildProcess;
using tavrel::testing::GatewaySimProcess;
using tavrel::testing::MosquittoBroker;
using tavrel::testing::TavrelProcess;

constexpr const char* kRelayTopic = "bench/relay/events";
constexpr const char* kDirectTopic = "bench/direct/events";
constexpr const char* kTavrelTopic = "pt:j1/mt:evt/rt:dev/rn:conbee/ad:1/sv:sensor_temp/ad:s5_0";
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0";
// tavrel's start-up on a quiet machine of this kind before the echo and
// libcurl went (docs/performance.md); the target is half of it.
constexpr double kStartupBeforeMs = 39.7;

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of a process in ns: utime + stime from /proc/<pid>/stat (counts
// threads that already ended), refined by the per-thread schedstat sum when
// that is available (ns resolution).
int64_t ProcessCpuNs(pid_t pid) {
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    int64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

// A /proc/<pid>/status value in kB ("VmHWM", "VmRSS"); -1 when unreadable.
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// One receipt: the sequence number read from the payload and the receive time.
struct Receipt {
  int64_t seq;
  int64_t recvNs;
};

// The measuring subscriber. Which member carries the sequence number depends
// on the topic: "seq" in the relay's and the direct publisher's frames, "val"
// in tavrel's messages.
class Subscriber {
 public:
  explicit Subscriber(size_t capacity) : receipts_(capacity) {}
  ~Subscriber() {
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
      mosquitto_destroy(mosq_);
    }
  }

  bool Start(int port) {
    mosq_ = mosquitto_new("tavrel_load_sub", true, this);
    if (mosq_ == nullptr) return false;
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc != 0) return;
      for (const char* t : {kRelayTopic, kDirectTopic, kTavrelTopic}) mosquitto_subscribe(m, nullptr, t, 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Subscriber*>(self)->subscribed_.fetch_add(1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Subscriber*>(self)->onMessage(m);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    return tavrel::testing::WaitUntil([this] { return subscribed_.load() >= 3; }, 5s);
  }

  void Reset() {
    // Called only between runs, when nothing is in flight.
    count_.store(0, std::memory_order_release);
    other_.store(0);
    cpuFirst_ = cpuLast_ = 0;
  }
  size_t Count() const { return count_.load(std::memory_order_acquire); }
  // Receipts of the current run, valid for the first Count() entries.
  const std::vector<Receipt>& Receipts() const { return receipts_; }
  // CPU time of the network thread between the first and the last receipt.
  int64_t CpuNs() const { return cpuLast_ - cpuFirst_; }
  size_t Overflow() const { return other_.load(); }

  // Waits until n receipts arrived, or until none arrived for `quiet`.
  void WaitFor(size_t n, std::chrono::milliseconds quiet) const {
    size_t last = Count();
    auto lastChange = std::chrono::steady_clock::now();
    while (Count() < n) {
      std::this_thread::sleep_for(5ms);
      if (Count() != last) {
        last = Count();
        lastChange = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastChange > quiet) {
        return;
      }
    }
  }

 private:
  void onMessage(const mosquitto_message* m) {
    const int64_t now = MonoNs();
    const size_t i = count_.load(std::memory_order_relaxed);
    if (i >= receipts_.size()) {
      other_.fetch_add(1);
      return;
    }
    const char* p = static_cast<const char*>(m->payload);
    const std::string_view payload(p, static_cast<size_t>(m->payloadlen));
    const bool tavrel = std::strcmp(m->topic, kTavrelTopic) == 0;
    const std::string_view key = tavrel ? "\"val\":" : "\"seq\":";
    int64_t seq = -1;
    if (const auto at = payload.find(key); at != std::string_view::npos) {
      // The payload is not NUL-terminated: copy the number's few bytes.
      char num[32] = {};
      const size_t from = at + key.size();
      const size_t len = std::min<size_t>(sizeof num - 1, payload.size() - from);
      std::memcpy(num, p + from, len);
      seq = std::llround(std::strtod(num, nullptr));
    }
    receipts_[i] = Receipt{seq, now};
    const int64_t cpu = ThreadCpuNs();
    if (i == 0) cpuFirst_ = cpu;
    cpuLast_ = cpu;
    count_.store(i + 1, std::memory_order_release);
  }

  mosquitto* mosq_ = nullptr;
  std::vector<Receipt> receipts_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> other_{0};
  std::atomic<int> subscribed_{0};
  int64_t cpuFirst_ = 0;  // written by the network thread, read after a run
  int64_t cpuLast_ = 0;
};

// A plain QoS 1 publisher: the direct broker baseline and the hub's commands.
class Publisher {
 public:
  ~Publisher() {
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
      mosquitto_destroy(mosq_);
    }
  }
  bool Start(int port) {
    mosq_ = mosquitto_new("tavrel_load_pub", true, this);
    if (mosq_ == nullptr) return false;
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      if (rc == 0) static_cast<Publisher*>(self)->connected_ = true;
    });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int) { static_cast<Publisher*>(self)->acked_.fetch_add(1); });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    return tavrel::testing::WaitUntil([this] { return connected_.load(); }, 5s);
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
  }
  size_t Acked() const { return acked_.load(); }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<size_t> acked_{0};
};

struct Figures {
  size_t sent = 0;
  size_t delivered = 0;
  bool inOrder = true;
  double throughput = 0;  // events/s, first send to last receipt
  double p50Us = 0, p99Us = 0, maxUs = 0;
  double cpuUsPerEvent = 0;
  std::vector<double> latUs;  // sorted
};

double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One burst through whatever stream client is connected to the simulator.
Figures RunBurst(GatewaySimProcess& sim, Subscriber& sub, pid_t measured, size_t count, double rate) {
  sub.Reset();
  const int64_t cpu0 = measured > 0 ? ProcessCpuNs(measured) : 0;
  const json request = {{"count", count},
                        {"rate", rate},
                        {"template", {{"r", "sensors"}, {"id", "5"}, {"state", json::object()}}},
                        {"seq_member", "temperature"},
                        {"seq_scale", 100},
                        {"send_times", true}};
  const auto [status, body] = sim.Request("POST", "/sim/events", request.dump());
  Figures f;
  if (status != 200) {
    std::cerr << "tavrel_load: burst failed: " << status << " " << body << "\n";
    return f;
  }
  const json answer = json::parse(body);
  const std::vector<int64_t> sendNs = answer["ts_ns"].get<std::vector<int64_t>>();
  sub.WaitFor(count, 3s);
  if (measured > 0) f.cpuUsPerEvent = static_cast<double>(ProcessCpuNs(measured) - cpu0) / 1e3 / double(count);
  f.sent = sendNs.size();
  const size_t n = std::min(sub.Count(), count);
  const auto& rec = sub.Receipts();
  std::vector<bool> seen(count, false);
  int64_t expect = 0;
  for (size_t i = 0; i < n; ++i) {
    const int64_t seq = rec[i].seq;
    if (seq != expect) f.inOrder = false;
    expect = seq + 1;
    if (seq < 0 || static_cast<size_t>(seq) >= sendNs.size() || seen[static_cast<size_t>(seq)]) continue;
    seen[static_cast<size_t>(seq)] = true;
    ++f.delivered;
    f.latUs.push_back(static_cast<double>(rec[i].recvNs - sendNs[static_cast<size_t>(seq)]) / 1e3);
  }
  std::sort(f.latUs.begin(), f.latUs.end());
  if (n > 0 && !sendNs.empty()) {
    f.throughput = static_cast<double>(f.delivered) / (static_cast<double>(rec[n - 1].recvNs - sendNs[0]) / 1e9);
  }
  f.p50Us = Percentile(f.latUs, 0.50);
  f.p99Us = Percentile(f.latUs, 0.99);
  f.maxUs = f.latUs.empty() ? 0 : f.latUs.back();
  return f;
}

// The system under measurement for one round: the relay or tavrel.
class Target {
 public:
  virtual ~Target() = default;
  virtual bool Start() = 0;
  virtual pid_t Pid() const = 0;
  virtual void Stop() = 0;
};

class RelayTarget : public Target {
 public:
  // mode: "" for the plain relay, "echo" or "bounded" (see ws_mqtt_relay.cpp).
  RelayTarget(std::string bin, int wsPort, int brokerPort, fs::path dir, std::string mode = "")
      : bin_(std::move(bin)),
        wsPort_(wsPort),
        brokerPort_(brokerPort),
        mode_(std::move(mode)),
        out_(dir / "relay.out"),
        err_(dir / "relay.err") {}
  bool Start() override {
    fs::remove(out_);
    std::vector<std::string> args{bin_, std::to_string(wsPort_), std::to_string(brokerPort_), kRelayTopic};
    if (!mode_.empty()) args.push_back(mode_);
    if (!proc_.Start(args, out_, err_)) return false;
    return tavrel::testing::WaitUntil(
        [&] { return tavrel::testing::ReadFile(out_).find("RELAY READY") != std::string::npos; }, 10s);
  }
  pid_t Pid() const override { return proc_.Pid(); }
  void Stop() override { proc_.Stop(); }

 private:
  std::string bin_;
  int wsPort_, brokerPort_;
  std::string mode_;
  fs::path out_, err_;
  ChildProcess proc_;
};

class TavrelTarget : public Target {
 public:
  TavrelTarget(int brokerPort, std::string gatewayHost) {
    config_.brokerPort = brokerPort;
    config_.conbeeUrl = std::move(gatewayHost);
    config_.conbeeApiKey = tavrel::testing::kHouseApiKey;
    config_.logLevel = "info";
  }
  bool Start() override {
    proc_ = std::make_unique<TavrelProcess>(config_);
    const int64_t t0 = MonoNs();
    if (!proc_->Start()) return false;
    // Poll every millisecond: the start-up figure is in milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (proc_->CountInLog("<main> Connected to broker") == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    startupMs_ = static_cast<double>(MonoNs() - t0) / 1e6;
    return true;
  }
  pid_t Pid() const override { return proc_->Pid(); }
  void Stop() override { proc_->Stop(); }
  double StartupMs() const { return startupMs_; }
  std::string LogText() const { return proc_ ? proc_->LogText() : std::string(); }

 private:
  tavrel::testing::TavrelConfig config_;
  std::unique_ptr<TavrelProcess> proc_;
  double startupMs_ = 0;
};

struct Options {
  int rounds = 3;
  size_t burst = 20'000;
  size_t bigBurst = 100'000;
  double rate = 1000;
  size_t rateEvents = 3000;
  size_t commands = 5000;
  size_t slowCommands = 300;
  bool growth = false;
  fs::path out = "bench-results";
  fs::path plot;
};

struct RoundFigures {
  Figures burst, big, rated;
  long hwmKb = 0;
  long anonKb = 0;  // private memory after the runs; the rest is mapped files, mostly shared libraries
  // Relay rounds only: the bounded relay's big burst and peak RSS, which
  // compare with tavrel's like for like (neither queues the burst).
  Figures boundedBig;
  long boundedHwmKb = 0;
};

std::string Fmt(double v, int prec = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

// The command path against tavrel: light commands published on the bus,
// matched in order with the PUT requests the simulator received.
struct CommandFigures {
  size_t published = 0, received = 0;
  double p50Us = 0, p99Us = 0, maxUs = 0, perSecond = 0;
};

std::string CommandPayload(size_t i) {
  return std::string(R"({"type":"cmd.binary.set","serv":"out_lvl_switch","val_t":"bool","val":)") +
         (i % 2 ? "false" : "true") + R"(,"props":{},"tags":[],"src":"bench","ver":"1","uid":"bench-)" +
         std::to_string(i) + R"("})";
}

std::vector<int64_t> PutTimes(GatewaySimProcess& sim) {
  const auto [status, body] = sim.Request("GET", "/sim/requests");
  std::vector<int64_t> out;
  if (status != 200) return out;
  for (const auto& r : json::parse(body)) {
    if (r.value("method", "") == "PUT" && r.value("target", "").find("/lights/3/state") != std::string::npos) {
      out.push_back(r.value("t_ns", int64_t{0}));
    }
  }
  return out;
}

CommandFigures RunCommands(GatewaySimProcess& sim, Publisher& pub, size_t count, double rate) {
  sim.Request("DELETE", "/sim/requests");
  std::vector<int64_t> pubNs;
  pubNs.reserve(count);
  const int64_t start = MonoNs();
  for (size_t i = 0; i < count; ++i) {
    if (rate > 0) {
      const int64_t due = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
      while (MonoNs() < due)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, due - MonoNs())));
    }
    pubNs.push_back(MonoNs());
    pub.Publish(kCommandTopic, CommandPayload(i));
  }
  std::vector<int64_t> puts;
  size_t last = 0;
  auto lastChange = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(200ms);
    puts = PutTimes(sim);
    if (puts.size() >= count) break;
    if (puts.size() != last) {
      last = puts.size();
      lastChange = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastChange > 3s) {
      break;
    }
  }
  CommandFigures f;
  f.published = count;
  f.received = puts.size();
  std::vector<double> lat;
  for (size_t i = 0; i < std::min(count, puts.size()); ++i)
    lat.push_back(static_cast<double>(puts[i] - pubNs[i]) / 1e3);
  std::sort(lat.begin(), lat.end());
  f.p50Us = Percentile(lat, 0.5);
  f.p99Us = Percentile(lat, 0.99);
  f.maxUs = lat.empty() ? 0 : lat.back();
  if (!puts.empty())
    f.perSecond = static_cast<double>(puts.size()) / (static_cast<double>(puts.back() - pubNs[0]) / 1e9);
  return f;
}

bool Connect(Target& t, GatewaySimProcess& sim) {
  if (!t.Start()) return false;
  return sim.WaitForStreamClients(1, 10s);
}

void Disconnect(Target& t, GatewaySimProcess& sim) {
  t.Stop();
  sim.WaitForStreamClients(0, 10s);
}

// Inclusion reports for a large network: a simulator holding `lights` lights
// and `sensors` temperature sensors, tavrel configured over the bus as the hub
// does it ("cmd.config.extended_set"), and the time from that command to the
// last inclusion report at a subscriber of its own. The command's login is one
// more request; the reports take one request per list and one per device.
struct InclusionFigures {
  size_t devices = 0, reports = 0, gatewayRequests = 0;
  double seconds = 0;
};

class ReportCounter {
 public:
  ~ReportCounter() {
    if (mosq_ != nullptr) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, false);
      mosquitto_destroy(mosq_);
    }
  }
  bool Start(int port) {
    mosq_ = mosquitto_new("tavrel_load_reports", true, this);
    if (mosq_ == nullptr) return false;
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "pt:j1/mt:evt/rt:ad/rn:conbee/ad:1", 1);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<ReportCounter*>(self)->subscribed_ = true;
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      const std::string_view payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
      if (payload.find("\"evt.thing.inclusion_report\"") == std::string_view::npos) return;
      auto* me = static_cast<ReportCounter*>(self);
      me->lastNs_.store(MonoNs());
      me->count_.fetch_add(1);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    return tavrel::testing::WaitUntil([this] { return subscribed_.load(); }, 5s);
  }
  size_t Count() const { return count_.load(); }
  int64_t LastNs() const { return lastNs_.load(); }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> subscribed_{false};
  std::atomic<size_t> count_{0};
  std::atomic<int64_t> lastNs_{0};
};

// The house with copies of its light 1 and sensor 5 under new ids.
fs::path WriteLargeNetwork(const fs::path& dir, size_t lights, size_t sensors) {
  std::ifstream in(GatewaySimProcess::HouseFile());
  const json house = json::parse(in);
  json net = house;  // keeps the gateway's own configuration and key
  net["lights"] = json::object();
  net["sensors"] = json::object();
  for (size_t i = 1; i <= lights; ++i) net["lights"][std::to_string(i)] = house["lights"]["1"];
  for (size_t i = 1; i <= sensors; ++i) net["sensors"][std::to_string(lights + i)] = house["sensors"]["5"];
  const fs::path path = dir / "large_network.json";
  std::ofstream(path) << net.dump();
  return path;
}

InclusionFigures RunInclusion(int brokerPort, Publisher& pub, const fs::path& dir, size_t lights, size_t sensors) {
  InclusionFigures f;
  f.devices = lights + sensors;
  GatewaySimProcess sim(60s);
  ReportCounter reports;
  if (!sim.Start(WriteLargeNetwork(dir, lights, sensors).string()) || !reports.Start(brokerPort)) {
    std::cerr << "tavrel_load: the large network's simulator did not start: " << sim.Stderr() << "\n";
    return f;
  }
  TavrelTarget tav(brokerPort, sim.Host());
  if (!Connect(tav, sim)) {
    std::cerr << "tavrel_load: tavrel did not connect to the large network's simulator:\n" << tav.LogText() << "\n";
    return f;
  }
  std::this_thread::sleep_for(1s);
  sim.Request("DELETE", "/sim/requests");
  const int64_t t0 = MonoNs();
  pub.Publish("pt:j1/mt:cmd/rt:ad/rn:conbee/ad:1",
              R"({"type":"cmd.config.extended_set","serv":"conbee","val_t":"object","val":{"conbee_url":")" +
                  sim.Host() +
                  R"(","username":"delight","password":"delight"},"props":{},"tags":[],)"
                  R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:bench/ad:1","src":"bench","ver":"1","uid":"bench-config"})");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (reports.Count() < f.devices && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  f.reports = reports.Count();
  if (f.reports > 0) f.seconds = static_cast<double>(reports.LastNs() - t0) / 1e9;
  const auto [status, body] = sim.Request("GET", "/sim/requests");
  if (status == 200) f.gatewayRequests = json::parse(body).size();
  Disconnect(tav, sim);
  return f;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tavrel_load: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--rounds")
      o.rounds = std::stoi(next());
    else if (a == "--burst")
      o.burst = std::stoul(next());
    else if (a == "--big-burst")
      o.bigBurst = std::stoul(next());
    else if (a == "--rate")
      o.rate = std::stod(next());
    else if (a == "--rate-events")
      o.rateEvents = std::stoul(next());
    else if (a == "--commands")
      o.commands = std::stoul(next());
    else if (a == "--slow-commands")
      o.slowCommands = std::stoul(next());
    else if (a == "--growth")
      o.growth = true;
    else if (a == "--out")
      o.out = next();
    else if (a == "--plot")
      o.plot = next();
    else {
      std::cerr << "usage: tavrel_load [--rounds N] [--burst N] [--big-burst N] [--rate R] [--rate-events N]\n"
                   "                   [--commands N] [--slow-commands N] [--growth] [--out DIR] [--plot FILE.png]\n";
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  return o;
}

void WriteSorted(const fs::path& path, const std::vector<double>& sorted) {
  std::ofstream out(path);
  const size_t n = sorted.size();
  // At most ~2000 points per curve: the plot needs the shape, not every event.
  const size_t step = std::max<size_t>(1, n / 2000);
  for (size_t i = 0; i < n; i += step)
    out << 100.0 * static_cast<double>(i) / static_cast<double>(n) << " " << sorted[i] / 1e3 << "\n";
  if (n > 0) out << 100.0 << " " << sorted.back() / 1e3 << "\n";
}

void Plot(const Options& o, const RoundFigures& relay, const RoundFigures& tav) {
  if (o.plot.empty()) return;
  WriteSorted(o.out / "relay_rated.dat", relay.rated.latUs);
  WriteSorted(o.out / "tavrel_rated.dat", tav.rated.latUs);
  WriteSorted(o.out / "relay_burst.dat", relay.big.latUs);
  WriteSorted(o.out / "tavrel_burst.dat", tav.big.latUs);
  const fs::path script = o.out / "latency.gp";
  std::ofstream gp(script);
  gp << "set terminal png size 1100,450\n"
     << "set output '" << fs::absolute(o.plot).string() << "'\n"
     << "set multiplot layout 1,2\n"
     << "set grid\nset key top left\nset xlabel 'percentile of events'\nset ylabel 'latency, ms'\n"
     << "set logscale y\n"
     << "set title 'Latency at " << Fmt(o.rate, 0) << " events/s (log scale)'\n"
     << "plot '" << (o.out / "relay_rated.dat").string() << "' with lines lw 2 title 'relay', '"
     << (o.out / "tavrel_rated.dat").string() << "' with lines lw 2 title 'tavrel'\n"
     << "set title 'Latency in a " << o.bigBurst << "-event burst (log scale)'\n"
     << "plot '" << (o.out / "relay_burst.dat").string() << "' with lines lw 2 title 'relay', '"
     << (o.out / "tavrel_burst.dat").string() << "' with lines lw 2 title 'tavrel'\n"
     << "unset multiplot\n";
  gp.close();
  const std::string cmd = "gnuplot '" + script.string() + "'";
  if (std::system(cmd.c_str()) != 0) std::cerr << "tavrel_load: gnuplot failed; data in " << o.out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (tavrel::bench::WantsLargeHouse(argc, argv)) return tavrel::bench::RunLargeHouse(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--soak") return tavrel::bench::RunSoak(argc, argv);
  const Options o = ParseArgs(argc, argv);
  fs::create_directories(o.out);
  const std::string relayBin = (fs::path(argv[0]).parent_path() / "ws_mqtt_relay").string();

  // The broker's default bound of 1000 queued messages per client drops QoS 1
  // messages for a subscriber that falls behind during a burst; unbounded, a
  // loss seen here is the measured system's.
  tavrel::testing::BrokerConfig brokerConfig;
  brokerConfig.extraLines = {"max_queued_messages 0"};
  MosquittoBroker broker(brokerConfig);
  if (!broker.Start()) {
    std::cerr << "tavrel_load: broker did not start: " << broker.Log() << "\n";
    return 1;
  }
  GatewaySimProcess sim(600s);
  if (!sim.Start()) {
    std::cerr << "tavrel_load: simulator did not start: " << sim.Stderr() << "\n";
    return 1;
  }
  mosquitto_lib_init();
  const size_t capacity = std::max({o.burst, o.bigBurst, o.rateEvents, size_t{1'000'000}}) + 1000;
  Subscriber sub(capacity);
  Publisher pub;
  if (!sub.Start(broker.Port()) || !pub.Start(broker.Port())) {
    std::cerr << "tavrel_load: cannot connect to the broker\n";
    return 1;
  }

  // The subscriber's own capacity: one QoS 1 publisher straight to the broker.
  double directRate = 0, subCpuUs = 0;
  {
    sub.Reset();
    const size_t n = o.bigBurst;
    const int64_t t0 = MonoNs();
    for (size_t i = 0; i < n; ++i) {
      pub.Publish(kDirectTopic, R"({"e":"changed","id":"5","r":"sensors","state":{"seq":)" + std::to_string(i) +
                                    R"(,"temperature":2150,"ts_ns":0},"t":"event"})");
    }
    sub.WaitFor(n, 3s);
    const size_t got = sub.Count();
    if (got > 0)
      directRate = static_cast<double>(got) / (static_cast<double>(sub.Receipts()[got - 1].recvNs - t0) / 1e9);
    subCpuUs = got > 0 ? static_cast<double>(sub.CpuNs()) / 1e3 / static_cast<double>(got) : 0;
    std::cout << "direct publisher -> broker -> subscriber: " << got << "/" << n << " at " << Fmt(directRate, 0)
              << " msg/s; subscriber CPU " << Fmt(subCpuUs) << " us/msg (" << Fmt(subCpuUs * directRate / 1e4, 0)
              << " % of one core at that rate)\n";
  }

  std::vector<RoundFigures> relayRounds, tavrelRounds;
  std::vector<double> startupMs;
  for (int round = 0; round < o.rounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      std::unique_ptr<Target> target;
      if (which == 0)
        target = std::make_unique<RelayTarget>(relayBin, sim.WsPort(), broker.Port(), o.out);
      else
        target = std::make_unique<TavrelTarget>(broker.Port(), sim.Host());
      if (!Connect(*target, sim)) {
        std::cerr << "tavrel_load: " << (which ? "tavrel" : "relay") << " did not connect to the stream\n";
        return 1;
      }
      if (which == 1) {
        startupMs.push_back(static_cast<TavrelTarget&>(*target).StartupMs());
        std::this_thread::sleep_for(1s);  // inclusion reports of the start settle
      }
      RoundFigures r;
      r.burst = RunBurst(sim, sub, target->Pid(), o.burst, 0);
      r.big = RunBurst(sim, sub, target->Pid(), o.bigBurst, 0);
      r.rated = RunBurst(sim, sub, target->Pid(), o.rateEvents, o.rate);
      r.hwmKb = StatusKb(target->Pid(), "VmHWM");
      r.anonKb = StatusKb(target->Pid(), "RssAnon");
      const char* name = which ? "tavrel" : "relay ";
      std::cout << "round " << round + 1 << " " << name << ": burst " << r.burst.delivered << "/" << r.burst.sent
                << (r.burst.inOrder ? " in order" : " OUT OF ORDER") << " " << Fmt(r.burst.throughput, 0) << "/s "
                << Fmt(r.burst.cpuUsPerEvent) << " us/ev; big " << r.big.delivered << "/" << r.big.sent
                << (r.big.inOrder ? " in order" : " OUT OF ORDER") << " " << Fmt(r.big.throughput, 0) << "/s "
                << Fmt(r.big.cpuUsPerEvent) << " us/ev; @" << Fmt(o.rate, 0) << "/s p50 " << Fmt(r.rated.p50Us / 1e3, 3)
                << " p99 " << Fmt(r.rated.p99Us / 1e3, 3) << " max " << Fmt(r.rated.maxUs / 1e3, 3) << " ms; peak RSS "
                << Fmt(static_cast<double>(r.hwmKb) / 1024, 1) << " MiB\n";
      Disconnect(*target, sim);
      if (which == 0) {
        RelayTarget bounded(relayBin, sim.WsPort(), broker.Port(), o.out, "bounded");
        if (!Connect(bounded, sim)) {
          std::cerr << "tavrel_load: the bounded relay did not connect to the stream\n";
          return 1;
        }
        r.boundedBig = RunBurst(sim, sub, bounded.Pid(), o.bigBurst, 0);
        r.boundedHwmKb = StatusKb(bounded.Pid(), "VmHWM");
        std::cout << "round " << round + 1 << " relay bounded like tavrel: big " << r.boundedBig.delivered << "/"
                  << r.boundedBig.sent << (r.boundedBig.inOrder ? " in order" : " OUT OF ORDER") << " "
                  << Fmt(r.boundedBig.throughput, 0) << "/s " << Fmt(r.boundedBig.cpuUsPerEvent) << " us/ev; peak RSS "
                  << Fmt(static_cast<double>(r.boundedHwmKb) / 1024, 1) << " MiB\n";
        Disconnect(bounded, sim);
      }
      (which ? tavrelRounds : relayRounds).push_back(std::move(r));
    }
  }

  // The relay with tavrel's echo: subscribed to its own topic.
  Figures echoed;
  {
    RelayTarget relay(relayBin, sim.WsPort(), broker.Port(), o.out, "echo");
    if (!Connect(relay, sim)) {
      std::cerr << "tavrel_load: the echo relay did not connect to the stream\n";
      return 1;
    }
    echoed = RunBurst(sim, sub, relay.Pid(), o.bigBurst, 0);
    std::cout << "relay subscribed to its own topic: big " << echoed.delivered << "/" << echoed.sent
              << (echoed.inOrder ? " in order" : " OUT OF ORDER") << " " << Fmt(echoed.throughput, 0) << "/s "
              << Fmt(echoed.cpuUsPerEvent) << " us/ev\n";
    Disconnect(relay, sim);
  }

  // Command path, growth check and the plot: tavrel alone.
  CommandFigures slow, fast;
  long rss10k = 0, rss1m = 0;
  {
    TavrelTarget tav(broker.Port(), sim.Host());
    if (!Connect(tav, sim)) return 1;
    std::this_thread::sleep_for(1s);
    slow = RunCommands(sim, pub, o.slowCommands, 100);
    fast = RunCommands(sim, pub, o.commands, 0);
    std::cout << "commands @100/s: " << slow.received << "/" << slow.published << " p50 " << Fmt(slow.p50Us / 1e3, 3)
              << " p99 " << Fmt(slow.p99Us / 1e3, 3) << " max " << Fmt(slow.maxUs / 1e3, 3) << " ms\n"
              << "commands as fast as possible: " << fast.received << "/" << fast.published << " at "
              << Fmt(fast.perSecond, 0) << "/s, p99 " << Fmt(fast.p99Us / 1e3, 1) << " ms\n";
    if (o.growth) {
      RunBurst(sim, sub, tav.Pid(), 10'000, 0);
      rss10k = StatusKb(tav.Pid(), "VmRSS");
      const Figures g = RunBurst(sim, sub, tav.Pid(), 990'000, 0);
      rss1m = StatusKb(tav.Pid(), "VmRSS");
      std::cout << "growth: RSS after 10,000 events " << rss10k << " kB, after 1,000,000 " << rss1m << " kB ("
                << g.delivered << "/" << g.sent << (g.inOrder ? " in order" : " OUT OF ORDER") << ")\n";
    }
    Disconnect(tav, sim);
  }
  const InclusionFigures inclusion = RunInclusion(broker.Port(), pub, o.out, 250, 250);
  std::cout << "inclusion reports: " << inclusion.reports << "/" << inclusion.devices << " in "
            << Fmt(inclusion.seconds, 3) << " s, " << inclusion.gatewayRequests << " gateway requests\n";

  // Ratios per round (interleaved pairs), then the median over rounds.
  auto ratio = [&](auto get) {
    std::vector<double> v;
    for (size_t i = 0; i < relayRounds.size(); ++i) v.push_back(get(tavrelRounds[i]) / get(relayRounds[i]));
    return Median(v);
  };
  auto med = [&](const std::vector<RoundFigures>& rs, auto get) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(get(r));
    return Median(v);
  };
  bool allDelivered = true;
  for (const auto* rs : {&relayRounds, &tavrelRounds}) {
    for (const auto& r : *rs) {
      for (const Figures* f : {&r.burst, &r.big, &r.rated}) allDelivered &= f->delivered == f->sent && f->inOrder;
    }
  }
  for (const auto& r : relayRounds) allDelivered &= r.boundedBig.delivered == r.boundedBig.sent && r.boundedBig.inOrder;
  auto mib = [](long kb) { return static_cast<double>(kb) / 1024; };
  auto medRelay = [&](auto get) { return med(relayRounds, get); };
  auto medTavrel = [&](auto get) { return med(tavrelRounds, get); };

  // Every row: the medians, the median of the per-round ratios, the target
  // and whether it holds ("" for a row without a target).
  std::ostringstream t;
  t << "| Figure | relay (median) | tavrel (median) | tavrel / relay | target | met |\n|---|---|---|---|---|---|\n";
  auto line = [&](const std::string& name, const std::string& relay, const std::string& tav, const std::string& rat,
                  const std::string& target, std::optional<bool> met) {
    t << "| " << name << " | " << relay << " | " << tav << " | " << rat << " | " << target << " | "
      << (met ? (*met ? "yes" : "NO") : "") << " |\n";
  };
  // A figure of both, compared by the ratio.
  auto ratioRow = [&](const std::string& name, auto get, int prec, const std::string& target, std::optional<bool> met) {
    line(name, Fmt(medRelay(get), prec), Fmt(medTavrel(get), prec), Fmt(ratio(get), 2), target, met);
  };
  const std::string big = std::to_string(o.bigBurst);
  const std::string rate = Fmt(o.rate, 0);
  auto burstRate = [](const RoundFigures& r) { return r.burst.throughput; };
  auto bigRate = [](const RoundFigures& r) { return r.big.throughput; };
  auto bigCpu = [](const RoundFigures& r) { return r.big.cpuUsPerEvent; };
  auto ratedCpu = [](const RoundFigures& r) { return r.rated.cpuUsPerEvent; };
  auto p99 = [](const RoundFigures& r) { return r.rated.p99Us / 1e3; };
  ratioRow(std::to_string(o.burst) + "-event burst, events/s", burstRate, 0, ">= 0.90", ratio(burstRate) >= 0.9);
  ratioRow(big + "-event burst, events/s", bigRate, 0, ">= 0.90", ratio(bigRate) >= 0.9);
  ratioRow("CPU per event, us (" + big + " burst)", bigCpu, 1, "<= 1.25", ratio(bigCpu) <= 1.25);
  ratioRow("CPU per event, us (@" + rate + "/s)", ratedCpu, 1, "<= 1.50", ratio(ratedCpu) <= 1.5);
  ratioRow(
      "p50 latency @" + rate + "/s, ms", [](const RoundFigures& r) { return r.rated.p50Us / 1e3; }, 3, "",
      std::nullopt);
  const double p99Diff = medTavrel(p99) - medRelay(p99);
  ratioRow("p99 latency @" + rate + "/s, ms", p99, 3, "<= relay + 0.3 ms (" + Fmt(p99Diff, 3) + ")", p99Diff <= 0.3);
  ratioRow(
      "max latency @" + rate + "/s, ms", [](const RoundFigures& r) { return r.rated.maxUs / 1e3; }, 3, "",
      std::nullopt);
  ratioRow(
      "p99 latency in the burst, ms", [](const RoundFigures& r) { return r.big.p99Us / 1e3; }, 1, "", std::nullopt);
  // Peak memory like for like: the relay that reads only as fast as the
  // broker acknowledges, as tavrel does, against tavrel.
  {
    std::vector<double> ratios;
    for (size_t i = 0; i < relayRounds.size(); ++i)
      ratios.push_back(mib(tavrelRounds[i].hwmKb) / mib(relayRounds[i].boundedHwmKb));
    const double relayMib = medRelay([&](const RoundFigures& r) { return mib(r.boundedHwmKb); });
    const double tavMib = medTavrel([&](const RoundFigures& r) { return mib(r.hwmKb); });
    line("peak RSS, MiB (relay bounded like tavrel)", Fmt(relayMib, 1), Fmt(tavMib, 1), Fmt(Median(ratios), 2),
         "<= relay + 4 MiB (" + Fmt(tavMib - relayMib, 1) + ")", tavMib - relayMib <= 4);
  }
  ratioRow(
      "peak RSS, MiB (plain relay, queueing the burst)", [&](const RoundFigures& r) { return mib(r.hwmKb); }, 1, "",
      std::nullopt);
  ratioRow(
      "anonymous RSS after the runs, MiB", [&](const RoundFigures& r) { return mib(r.anonKb); }, 1, "", std::nullopt);
  line(big + "-event burst, events/s, relay bounded like tavrel",
       Fmt(medRelay([](const RoundFigures& r) { return r.boundedBig.throughput; }), 0), "", "", "", std::nullopt);
  line(big + "-event burst, events/s, relay subscribed to its own topic (the old echo)", Fmt(echoed.throughput, 0), "",
       "", "", std::nullopt);
  line("CPU per event, us, relay subscribed to its own topic (the old echo)", Fmt(echoed.cpuUsPerEvent, 1), "", "", "",
       std::nullopt);
  const double startup = Median(startupMs);
  line("start-up, exec to \"<main> Connected to broker\", ms", "", Fmt(startup, 1), "",
       "<= " + Fmt(kStartupBeforeMs / 2, 1) + " (half of " + Fmt(kStartupBeforeMs, 1) + ")",
       startup <= kStartupBeforeMs / 2);
  line("commands @100/s: p99, ms (" + std::to_string(slow.received) + "/" + std::to_string(slow.published) + ")", "",
       Fmt(slow.p99Us / 1e3, 3), "", "< 2", slow.received == slow.published && slow.p99Us / 1e3 < 2);
  line("commands sustained, per s (" + std::to_string(fast.received) + "/" + std::to_string(fast.published) + ")", "",
       Fmt(fast.perSecond, 0), "", ">= 2000", fast.received == fast.published && fast.perSecond >= 2000);
  line("inclusion reports for " + std::to_string(inclusion.devices) + " devices, s (" +
           std::to_string(inclusion.reports) + " reports, " + std::to_string(inclusion.gatewayRequests) +
           " gateway requests)",
       "", Fmt(inclusion.seconds, 3), "", "< 1", inclusion.reports == inclusion.devices && inclusion.seconds < 1);
  t << "\nEvery event delivered, in order, in every run: " << (allDelivered ? "yes" : "NO") << "\n"
    << "subscriber: direct QoS 1 publisher reaches " << Fmt(directRate, 0) << " msg/s through it, at " << Fmt(subCpuUs)
    << " us CPU per message\n";
  if (o.growth) t << "RSS after 10,000 events " << rss10k << " kB, after 1,000,000 " << rss1m << " kB\n";
  std::cout << "\n" << t.str();
  std::ofstream(o.out / "results.md") << t.str();
  Plot(o, relayRounds.back(), tavrelRounds.back());
  mosquitto_lib_cleanup();
  return allDelivered ? 0 : 3;
}
