// Codec benchmarks: decoding and encoding Jolk messages, topic parsing and
// pattern matching, with nlohmann::json trees of the same payloads as a
// reference point. Run by hand: ./build/bench/codec_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "jolklib/address.h"
#include "jolklib/message.h"

namespace {

using namespace tavrel::jolk;

// A typical light command as the hub's user interface sends it (~250 bytes).
const std::string kCommand = R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":50,)"
                             R"("props":{"duration":"5"},"tags":null,"resp_to":"pt:j1/mt:rsp/rt:app/rn:ui/ad:1",)"
                             R"("src":"ui","ver":"1","corid":"","ctime":"2024-03-05T10:20:30.123+01:00",)"
                             R"("uid":"0b8a5d39-3b6e-4c2f-9a57-1e0c9f5b2d11"})";

// The configuration command, whose value is kept as raw object text.
const std::string kObjectCommand =
    R"({"type":"cmd.config.extended_set","serv":"conbee","val_t":"object",)"
    R"("val":{"username":"delight","password":"s3cret-pass","conbee_url":"192.168.1.20:80"},)"
    R"("props":null,"tags":null,"resp_to":"pt:j1/mt:rsp/rt:app/rn:ui/ad:1","src":"ui",)"
    R"("ver":"1","corid":"","ctime":"2024-03-05T10:20:30.123+01:00",)"
    R"("uid":"7c1e2d3f-4a5b-4c6d-8e7f-0123456789ab"})";

// One device service's command topic, shared by the parse, serialise and route-match benchmarks
// below, so that their three figures describe the same topic.
const std::string kDeviceTopic = "pt:j1/mt:cmd/rt:dev/rn:conbee/ad:1/sv:out_lvl_switch/ad:l3_0";

void BM_DecodeCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto result = NewMessageFromBytes(kCommand);
    benchmark::DoNotOptimize(result);
  }
  // Each iteration decodes the whole command once, so the bytes processed are iterations times its
  // length, and the library reports throughput from that total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCommand.size()));
  // A plain counter with the payload size, so the per-iteration time can be set against the length
  // of the frame.
  state.counters["bytes"] = static_cast<double>(kCommand.size());
}
BENCHMARK(BM_DecodeCommand);

void BM_DecodeObjectCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto result = NewMessageFromBytes(kObjectCommand);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectCommand.size()));
}
BENCHMARK(BM_DecodeObjectCommand);

void BM_DecodeObjectCommandAndRead(benchmark::State& state) {
  for (auto _ : state) {
    // The decode status is dropped: the object value is read whatever the decode gave, and the
    // benchmark times decoding and reading together, to set against BM_DecodeObjectCommand.
    auto [m, status] = NewMessageFromBytes(kObjectCommand);
    std::string user, password, url;
    auto err = m.GetObjectValue({{"username", &user}, {"password", &password}, {"conbee_url", &url}});
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_DecodeObjectCommandAndRead);

// Each call builds a new message: BM_EncodeSensorEvent builds it once outside its loop and
// BM_NewAndEncodeSensorEvent inside, so the gap between their times is the cost of building.
JolkMessage sensorEvent() {
  return NewMessage("evt.sensor.report", "sensor_temp", "float", 21.5, Props{{"unit", "C"}}, std::nullopt, nullptr);
}

void BM_EncodeSensorEvent(benchmark::State& state) {
  const JolkMessage m = sensorEvent();
  for (auto _ : state) {
    auto result = EncodeMessage(m);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_EncodeSensorEvent);

void BM_NewAndEncodeSensorEvent(benchmark::State& state) {
  for (auto _ : state) {
    auto result = EncodeMessage(sensorEvent());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_NewAndEncodeSensorEvent);

void BM_NewAddressFromString(benchmark::State& state) {
  for (auto _ : state) {
    auto result = NewAddressFromString(kDeviceTopic);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_NewAddressFromString);

void BM_SerializeAddress(benchmark::State& state) {
  // Only the parsed address is kept; the parse status in the pair's second member is ignored.
  Address a = NewAddressFromString(kDeviceTopic).first;
  for (auto _ : state) {
    auto topic = a.Serialize();
    benchmark::DoNotOptimize(topic);
  }
}
BENCHMARK(BM_SerializeAddress);

void BM_RouteIncludesTopic(benchmark::State& state) {
  // "+" stands for exactly one topic level and "#" for all the remaining ones, in the MQTT manner,
  // so this pattern covers every message type for the adapter's address 1.
  const std::string pattern = "pt:j1/+/rt:dev/rn:conbee/ad:1/#";
  for (auto _ : state) {
    bool match = RouteIncludesTopic(pattern, kDeviceTopic);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_RouteIncludesTopic);

// --- Reference: the same payloads parsed into a whole nlohmann::json tree.

void BM_NlohmannParseCommand(benchmark::State& state) {
  for (auto _ : state) {
    // With no callback and exceptions off, a malformed input gives a discarded value instead of
    // throwing, so the loop holds no exception handling.
    auto tree = nlohmann::json::parse(kCommand, nullptr, false);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_NlohmannParseCommand);

void BM_NlohmannParseObjectCommand(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(kObjectCommand, nullptr, false);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_NlohmannParseObjectCommand);

void BM_NlohmannDumpSensorEvent(benchmark::State& state) {
  const JolkMessage m = sensorEvent();
  // The tree is built once with the same fields as the Jolk sensor event, so the loop times only
  // dump(), to compare with EncodeMessage.
  const nlohmann::json tree = {{"type", m.Type},   {"serv", m.Service}, {"val_t", m.ValueType},
                               {"val", 21.5},      {"tags", nullptr},   {"props", {{"unit", "C"}}},
                               {"ver", m.Version}, {"corid", ""},       {"ctime", m.CreationTime},
                               {"uid", m.UID}};
  for (auto _ : state) {
    auto text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDumpSensorEvent);

}  // namespace

BENCHMARK_MAIN();
