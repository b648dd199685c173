// Colour conversions between the gateway's colour members ("xy", "hue"/"sat",
// "ct" in mired) and the bus's colour components (red, green, blue at full
// brightness; white temperature in kelvin). sRGB with the D65 white point,
// both ways, so that a colour sent and reported back stays the same colour.
//
// Pure functions, callable from any task. Each returns empty for a value
// that cannot be a colour; callers log and refuse.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrel::zigbee {

// A colour at full brightness, each component 0–255.
struct Rgb {
  int Red = 0;
  int Green = 0;
  int Blue = 0;
  bool operator==(const Rgb&) const = default;
};

// A CIE 1931 chromaticity, as the gateway's "xy".
struct Xy {
  double X = 0;
  double Y = 0;
};

// A gateway "xy" as the colour at full brightness (largest component 255).
// Empty when x or y is not finite, x < 0, y <= 0 or x + y > 1: no colour
// has such a chromaticity.
std::optional<Rgb> RgbFromXy(double x, double y);

// A gateway "hue" (0–65535 for 0–360°) and "sat" (0–255 for 0–1) at value 1,
// as RGB. Empty for a value out of range or not finite.
std::optional<Rgb> RgbFromHueSat(double hue, double sat);

// RGB (each 0–255, not all 0) as gateway "xy", each rounded to 4 decimals.
// Empty otherwise.
std::optional<Xy> XyFromRgb(int red, int green, int blue);

// Colour temperature: kelvin = round(1,000,000 / mired), and back. Empty for
// a value <= 0, not finite, or whose result does not fit.
std::optional<int64_t> KelvinFromMired(double mired);
std::optional<int64_t> MiredFromKelvin(double kelvin);

}  // namespace tavrel::zigbee
