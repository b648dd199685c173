// Bridge benchmarks: the steps one gateway event goes through on its way to
// the bus (decode the frame with a reused parser, build the Jolk message,
// encode it, serialise its topic), and the encoding of a sensor's inclusion
// report as the network service publishes it. The end-to-end cost with the
// transport is what tavrel_load measures.
// Run by hand: ./build/bench/bridge_bench
#include <benchmark/benchmark.h>

#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "conbee/records.h"
#include "jolklib/address.h"
#include "jolklib/jolktype/inclusion_report.h"
#include "jolklib/message.h"
#include "utils/json_writer.h"
#include "zigbee/addressing.h"
#include "zigbee/service_catalogue.h"

// Every heap allocation of this binary is counted, so that each benchmark
// reports its allocations per iteration next to its time.
namespace {
std::atomic<long long> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace tavrel;

// Sets the "allocs" counter to the allocations per iteration since start.
void ReportAllocations(benchmark::State& state, long long start) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gAllocations.load() - start), benchmark::Counter::kAvgIterations);
}

// A "changed" temperature event as the gateway sends it.
const std::string kFrame = R"({"e":"changed","id":"5","r":"sensors","state":{"lastupdated":"2024-05-01T08:15:02.114",)"
                           R"("temperature":2150},"t":"event","uniqueid":"00:15:8d:00:01:02:03:04-01-0402"})";

// The frame as the stream reader leaves it: in a reused string with
// SIMDJSON_PADDING spare bytes after it.
simdjson::padded_string_view PaddedFrame() {
  static const std::string frame = [] {
    std::string s;
    s.reserve(kFrame.size() + simdjson::SIMDJSON_PADDING);
    s.assign(kFrame);
    return s;
  }();
  return simdjson::padded_string_view(frame.data(), frame.size(), frame.capacity());
}

void BM_DecodeGatewayEvent(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  const auto frame = PaddedFrame();
  const long long start = gAllocations.load();
  for (auto _ : state) {
    conbee::ConbeeEvent event;
    auto err = conbee::DecodeJson(parser, frame, event);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(event);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_DecodeGatewayEvent);

// One event from frame to payload and topic, as the event loop task does it:
// a reused message refilled and stamped, the device service's topic cached,
// the payload encoded into a reused writer.
void BM_MapTemperatureEvent(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  jolk::Address topic;
  topic.GlobalPrefix = "pt:j1";
  topic.MsgType = "evt";
  topic.ResourceType = "dev";
  topic.ResourceName = "conbee";
  topic.ResourceAddress = "1";
  topic.ServiceName = "sensor_temp";
  std::map<std::string, std::string, std::less<>> topics;
  std::string serviceAddress;
  std::string topicKey;
  jolk::JolkMessage msg;
  JsonWriter writer;
  const auto frame = PaddedFrame();
  const long long start = gAllocations.load();
  for (auto _ : state) {
    conbee::ConbeeEvent event;
    auto err = conbee::DecodeJson(parser, frame, event);
    msg.Type.assign("evt.sensor.report");
    msg.Service.assign("sensor_temp");
    msg.ValueType.assign("float");
    if (!msg.Properties) msg.Properties = jolk::Props{{"unit", "C"}};
    msg.Properties->begin()->second.assign("C");
    msg.Value = event.State["temperature"].number / 100.0;
    serviceAddress.assign("s").append(event.Id).append("_0");
    topicKey.assign("sensor_temp ").append(serviceAddress);
    auto it = topics.find(topicKey);
    if (it == topics.end()) {
      topic.ServiceAddress = serviceAddress;
      it = topics.emplace(topicKey, topic.Serialize()).first;
    }
    jolk::StampNewMessage(msg);
    writer.Clear();
    jolk::WriteJson(writer, msg);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(writer.Output().data());
    benchmark::DoNotOptimize(it->second.data());
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_MapTemperatureEvent);

jolk::ThingInclusionReport SensorReport() {
  jolk::ThingInclusionReport r;
  r.Address = "s5";
  r.CommTechnology = "conbee";
  r.HwVersion = "1";
  r.WakeUpInterval = "-1";
  r.Groups = std::vector<std::string>{std::string(zigbee::kChannelGroup)};
  r.ProductHash = "LUMI_lumi.weather";
  r.Alias = r.ProductId = r.ProductName = "lumi.weather";
  r.ManufacturerId = "LUMI";
  r.DeviceId = "00:15:8d:00:01:02:03:04-01-0402";
  r.SwVersion = "20191205";
  r.PowerSource = "battery";
  conbee::Sensor sensor;
  sensor.Type = "ZHATemperature";
  r.Services = zigbee::SensorServices(zigbee::ConbeeAdapterIdentity(), sensor, "s5_0");
  return r;
}

// Building the report's services and encoding the whole bus message.
void BM_EncodeInclusionReport(benchmark::State& state) {
  const long long start = gAllocations.load();
  for (auto _ : state) {
    const auto msg = jolk::NewMessage("evt.thing.inclusion_report", "conbee", "object",
                                      jolk::ObjectValue::Of(SensorReport()), std::nullopt, std::nullopt, nullptr);
    auto payload = jolk::EncodeMessage(msg);
    benchmark::DoNotOptimize(payload);
  }
  ReportAllocations(state, start);
}
BENCHMARK(BM_EncodeInclusionReport);

}  // namespace

BENCHMARK_MAIN();
