// Fuzz target: the gateway's record decoders (event, light, sensor, gateway
// configuration, light and sensor lists, the gateway's error list). The first byte picks the record,
// the rest is the JSON text. One parser is reused across runs, as the
// event-loop task reuses its own, so state left by a failed decode shows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conbee/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::conbee;
  if (size == 0) return 0;
  static simdjson::ondemand::parser parser;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      ConbeeEvent e;
      (void)DecodeJson(parser, json, e);
      for (const auto& [name, value] : e.State) (void)value.IsNumber();
      break;
    }
    case 1: {
      Light l;
      (void)DecodeJson(parser, json, l);
      break;
    }
    case 2: {
      Sensor s;
      (void)DecodeJson(parser, json, s);
      break;
    }
    case 3: {
      Config c;
      (void)DecodeJson(parser, json, c);
      break;
    }
    case 4: {
      LightMap m;
      (void)DecodeJson(parser, json, m);
      break;
    }
    case 5: {
      SensorMap m;
      (void)DecodeJson(parser, json, m);
      break;
    }
    default:
      (void)DecodeGatewayRefusal(json);
      break;
  }
  return 0;
}
