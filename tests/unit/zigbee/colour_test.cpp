// Colour conversions: the device catalogue's examples, the edges of each
// range, the refusals, and a round trip through both directions.
#include "zigbee/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace tavrel::zigbee {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string Text(const std::optional<Rgb>& c) {
  if (!c) return "refused";
  return "{" + std::to_string(c->Red) + ", " + std::to_string(c->Green) + ", " + std::to_string(c->Blue) + "}";
}

struct XyCase {
  double x;
  double y;
  std::optional<Rgb> rgb;  // empty: refused
};

TEST(Colour, RgbFromXy) {
  const XyCase cases[] = {
      {0.64, 0.33, Rgb{255, 0, 0}},         // the sRGB primaries
      {0.30, 0.60, Rgb{0, 255, 0}},         // green
      {0.15, 0.06, Rgb{0, 0, 255}},         // blue
      {0.3127, 0.329, Rgb{255, 255, 255}},  // D65 white
      {0.7, 0.3, Rgb{255, 0, 0}},           // past red: negatives go to 0
      {0.0, 1.0, Rgb{0, 255, 0}},           // x + y == 1 is still a colour
      {-0.01, 0.3, std::nullopt},           // x < 0
      {0.3, 0.0, std::nullopt},             // y == 0
      {0.3, -0.1, std::nullopt},            // y < 0
      {0.6, 0.5, std::nullopt},             // x + y > 1
      {kNan, 0.3, std::nullopt},            // not a number
      {0.3, kInf, std::nullopt},            // not finite
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(RgbFromXy(c.x, c.y)), Text(c.rgb)) << "xy [" << c.x << ", " << c.y << "]";
  }
}

struct HueSatCase {
  double hue;
  double sat;
  std::optional<Rgb> rgb;
};

TEST(Colour, RgbFromHueSat) {
  const HueSatCase cases[] = {
      {0, 255, Rgb{255, 0, 0}},        // 0°
      {65535, 255, Rgb{255, 0, 0}},    // 360° is 0°
      {21845, 255, Rgb{0, 255, 0}},    // 120°
      {43690, 255, Rgb{0, 0, 255}},    // 240°
      {10923, 255, Rgb{255, 255, 0}},  // 60°
      {54613, 255, Rgb{255, 0, 255}},  // 300°
      {5461, 255, Rgb{255, 127, 0}},   // just short of 30°
      {0, 254, Rgb{255, 1, 1}},        // sat 255 is full, 254 just short of it
      {0, 127, Rgb{255, 128, 128}},    // half saturated
      {12345, 0, Rgb{255, 255, 255}},  // no saturation: white at any hue
      {-1, 255, std::nullopt},         // hue below the range
      {65536, 255, std::nullopt},      // hue past it
      {0, 256, std::nullopt},          // sat past the range
      {0, -1, std::nullopt},           // sat below it
      {kNan, 255, std::nullopt},       // not a number
      {0, kInf, std::nullopt},         // not finite
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(RgbFromHueSat(c.hue, c.sat)), Text(c.rgb)) << "hue " << c.hue << " sat " << c.sat;
  }
}

struct RgbCase {
  int red;
  int green;
  int blue;
  std::optional<Xy> xy;
};

TEST(Colour, XyFromRgb) {
  const RgbCase cases[] = {
      {255, 0, 0, Xy{0.64, 0.33}},         // the sRGB primaries
      {0, 255, 0, Xy{0.3, 0.6}},           // green
      {0, 0, 255, Xy{0.15, 0.06}},         // blue
      {255, 255, 255, Xy{0.3127, 0.329}},  // D65 white
      {1, 1, 1, Xy{0.3127, 0.329}},        // chromaticity ignores brightness
      {255, 128, 0, Xy{0.543, 0.407}},     // orange, rounded to 4 decimals
      {0, 0, 0, std::nullopt},             // black has no chromaticity
      {256, 0, 0, std::nullopt},           // past 255
      {0, -1, 0, std::nullopt},            // below 0
      {0, 0, 300, std::nullopt},           // past 255
  };
  for (const auto& c : cases) {
    const auto xy = XyFromRgb(c.red, c.green, c.blue);
    ASSERT_EQ(xy.has_value(), c.xy.has_value()) << c.red << " " << c.green << " " << c.blue;
    if (!xy) continue;
    // Four decimals exactly: the value is what the gateway request carries.
    EXPECT_DOUBLE_EQ(xy->X, c.xy->X) << c.red << " " << c.green << " " << c.blue;
    EXPECT_DOUBLE_EQ(xy->Y, c.xy->Y) << c.red << " " << c.green << " " << c.blue;
  }
}

// A colour sent as xy and reported back must come back as itself, within the
// rounding of four decimals.
TEST(Colour, FullBrightnessColoursSurviveTheRoundTrip) {
  const Rgb colours[] = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},     {255, 255, 0},
                         {0, 255, 255}, {255, 0, 255},   {255, 128, 0},   {128, 0, 255},
                         {255, 64, 64}, {200, 255, 100}, {255, 255, 255}, {255, 180, 120}};
  for (const Rgb& c : colours) {
    const auto xy = XyFromRgb(c.Red, c.Green, c.Blue);
    ASSERT_TRUE(xy) << Text(c);
    const auto back = RgbFromXy(xy->X, xy->Y);
    ASSERT_TRUE(back) << Text(c);
    EXPECT_LE(std::abs(back->Red - c.Red), 1) << Text(c) << " came back as " << Text(back);
    EXPECT_LE(std::abs(back->Green - c.Green), 1) << Text(c) << " came back as " << Text(back);
    EXPECT_LE(std::abs(back->Blue - c.Blue), 1) << Text(c) << " came back as " << Text(back);
  }
}

TEST(Colour, KelvinAndMired) {
  const std::pair<double, std::optional<int64_t>> cases[] = {
      {153, 6536},             // the coolest white of many bulbs
      {500, 2000},             // the warmest
      {1000, 1000},            // its own inverse
      {370, 2703},             // rounded to the nearest
      {0.5, 2'000'000},        // fractions are fine
      {0, std::nullopt},       // no temperature
      {-153, std::nullopt},    // negative
      {kNan, std::nullopt},    // not a number
      {kInf, std::nullopt},    // not finite
      {-kInf, std::nullopt},   // not finite
      {1e-300, std::nullopt},  // the quotient would not fit
  };
  for (const auto& [value, expected] : cases) {
    // The conversion is its own inverse, so one table serves both names.
    EXPECT_EQ(KelvinFromMired(value), expected) << "mired " << value;
    EXPECT_EQ(MiredFromKelvin(value), expected) << "kelvin " << value;
  }
  EXPECT_EQ(MiredFromKelvin(6536), 153);
  EXPECT_EQ(MiredFromKelvin(2700), 370);
}

}  // namespace
}  // namespace tavrel::zigbee
