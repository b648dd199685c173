// Time formatting.
#include "utils/time_format.h"

#include <cstdio>
#include <ctime>

namespace tavrel::utils {

DateTime ToDateTime(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  // Cut to whole milliseconds before the offset is added; floor rounds toward the past, so 1.5 ms
  // before the epoch becomes -2 ms rather than -1.
  const auto local = floor<milliseconds>(t.time_since_epoch()) + utcOffset;
  // floor, not a cast, so times before 1970 fall on the earlier day: -1 ms gives day -1
  // (1969-12-31) and a time of day of 86399999 ms, 23:59:59.999.
  const auto day = floor<days>(local);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<milliseconds> time{local - day};
  return DateTime{static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(time.subseconds().count())};
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // tm_gmtoff holds the zone's offset east of UTC at that instant, daylight saving included; if
  // localtime_r fails, the zeroed tm gives an offset of zero.
  localtime_r(&seconds, &local);
  return std::chrono::seconds(local.tm_gmtoff);
}

std::string FormatDateTime(const DateTime& dt, char dateTimeSep, char timeSep) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d%c%02d%c%02d", dt.year, dt.month, dt.day,
                              dateTimeSep, dt.hour, timeSep, dt.minute, timeSep, dt.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string FormatTrimmedMillis(int millis) {
  if (millis == 0) return {};
  int digits = 3;
  // Drops trailing zeros while shrinking the width; millis is non-zero here, so the loop ends: 120
  // gives 12 at width 2 (".12"), and 5 stays at width 3 (".005").
  while (millis % 10 == 0) {
    millis /= 10;
    --digits;
  }
  char buf[8];
  const int n = std::snprintf(buf, sizeof buf, ".%0*d", digits, millis);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string FormatUtcOffset(std::chrono::seconds utcOffset) {
  // Cut toward zero to whole minutes, so -5h30m59s gives -330 and then "-05:30"; a magnitude under
  // a minute prints "Z".
  const auto offsetMinutes = std::chrono::duration_cast<std::chrono::minutes>(utcOffset).count();
  if (offsetMinutes == 0) return "Z";
  const long long a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string FormatElapsed(std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  if (elapsed < nanoseconds::zero()) elapsed = nanoseconds::zero();
  if (elapsed < seconds(1)) return std::to_string(duration_cast<milliseconds>(elapsed).count()) + "ms";
  // Whole seconds, and hours are not wrapped at a day: 20000 s gives 5h33m20s.
  const auto total = duration_cast<seconds>(elapsed).count();
  const auto h = total / 3600;
  const auto m = total / 60 % 60;
  const auto s = total % 60;
  char buf[48];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm%02llds", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(s));
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(m), static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  }
  return buf;
}

}  // namespace tavrel::utils
