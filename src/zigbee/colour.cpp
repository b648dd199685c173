// Colour conversions: sRGB (D65) to and from CIE xy, HSV to RGB, mired to
// and from kelvin.
#include "zigbee/colour.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrel::zigbee {

namespace {

using Triple = std::array<double, 3>;
using Matrix = std::array<Triple, 3>;

// Linear sRGB to XYZ, derived from the sRGB primaries (0.64, 0.33),
// (0.30, 0.60), (0.15, 0.06) and the D65 white (0.3127, 0.3290) at full
// precision: the four-decimal matrix often printed puts pure red at x 0.6401,
// not at the primary itself.
constexpr Matrix kRgbToXyz{{
    {0.41239079926595951, 0.35758433938387796, 0.18048078840183429},
    {0.21263900587151036, 0.71516867876775592, 0.072192315360733714},
    {0.019330818715591849, 0.11919477979462599, 0.95053215224966059},
}};

// The exact inverse of kRgbToXyz.
constexpr Matrix kXyzToRgb{{
    {3.2409699419045213, -1.5373831775700935, -0.49861076029300327},
    {-0.96924363628087984, 1.8759675015077206, 0.041555057407175612},
    {0.055630079696993608, -0.20397695888897657, 1.0569715142428786},
}};

constexpr double kMiredKelvin = 1'000'000.0;
// Past this a rounded quotient no longer fits an int64_t.
constexpr double kLargestWhole = 9.0e18;

Triple Times(const Matrix& m, const Triple& v) {
  Triple out{};
  for (std::size_t r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

// The sRGB transfer curve: encoded component (0–1) to linear light, and back.
double Linear(double encoded) {
  return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}
double Encoded(double linear) {
  return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

int Byte(double unit) {
  return static_cast<int>(std::lround(std::clamp(unit, 0.0, 1.0) * 255.0));
}

double FourDecimals(double v) {
  return std::round(v * 10'000.0) / 10'000.0;
}

bool IsByte(int v) {
  return v >= 0 && v <= 255;
}

std::optional<int64_t> Reciprocal(double value) {
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  const double q = std::round(kMiredKelvin / value);
  if (!std::isfinite(q) || q > kLargestWhole) return std::nullopt;
  return static_cast<int64_t>(q);
}

}  // namespace

std::optional<Rgb> RgbFromXy(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y <= 0 || x + y > 1) return std::nullopt;
  Triple linear = Times(kXyzToRgb, {x / y, 1.0, (1.0 - x - y) / y});
  for (double& c : linear) c = std::max(c, 0.0);
  const double largest = std::max({linear[0], linear[1], linear[2]});
  // Y = 1 keeps one component positive; the test guards the division alone.
  if (!(largest > 0)) return std::nullopt;
  for (double& c : linear) c /= largest;
  return Rgb{Byte(Encoded(linear[0])), Byte(Encoded(linear[1])), Byte(Encoded(linear[2]))};
}

std::optional<Rgb> RgbFromHueSat(double hue, double sat) {
  if (!std::isfinite(hue) || !std::isfinite(sat) || hue < 0 || hue > 65535 || sat < 0 || sat > 255) {
    return std::nullopt;
  }
  const double s = sat / 255.0;
  // Hue in sixths of the circle; 65535 is 360°, the same as 0.
  const double sector = std::fmod(hue / 65535.0 * 6.0, 6.0);
  const double f = sector - std::floor(sector);
  const double low = 1.0 - s;
  const double falling = 1.0 - s * f;
  const double rising = 1.0 - s * (1.0 - f);
  Triple c{};
  switch (static_cast<int>(sector)) {
    case 0:
      c = {1.0, rising, low};
      break;
    case 1:
      c = {falling, 1.0, low};
      break;
    case 2:
      c = {low, 1.0, rising};
      break;
    case 3:
      c = {low, falling, 1.0};
      break;
    case 4:
      c = {rising, low, 1.0};
      break;
    default:
      c = {1.0, low, falling};
      break;
  }
  return Rgb{Byte(c[0]), Byte(c[1]), Byte(c[2])};
}

std::optional<Xy> XyFromRgb(int red, int green, int blue) {
  if (!IsByte(red) || !IsByte(green) || !IsByte(blue) || (red == 0 && green == 0 && blue == 0)) {
    return std::nullopt;
  }
  const Triple xyz = Times(kRgbToXyz, {Linear(red / 255.0), Linear(green / 255.0), Linear(blue / 255.0)});
  const double sum = xyz[0] + xyz[1] + xyz[2];
  return Xy{FourDecimals(xyz[0] / sum), FourDecimals(xyz[1] / sum)};
}

std::optional<int64_t> KelvinFromMired(double mired) {
  return Reciprocal(mired);
}

std::optional<int64_t> MiredFromKelvin(double kelvin) {
  return Reciprocal(kelvin);
}

}  // namespace tavrel::zigbee
