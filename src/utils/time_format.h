// Time formatting shared by the log, the log file rotation, the
// configuration store and the message codec. Pure functions apart from
// LocalUtcOffset, which reads the process's time zone; any task.
#pragma once

#include <chrono>
#include <string>

namespace tavrel::utils {

// A calendar date and time of day to the millisecond.
struct DateTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
};

// The wall clock time at t for a zone utcOffset ahead of UTC. Cut toward
// the past, also before 1970, so the result never runs ahead of the clock.
DateTime ToDateTime(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);

// The local time zone's offset from UTC at t.
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

// "2020-05-01" dateTimeSep "10" timeSep "20" timeSep "30".
std::string FormatDateTime(const DateTime& dt, char dateTimeSep = 'T', char timeSep = ':');

// ".1", ".12", ".123": the milliseconds with trailing zeros dropped; empty
// for 0.
std::string FormatTrimmedMillis(int millis);

// "Z" for a zero offset, else "+02:00" or "-05:30" (whole minutes, cut
// toward zero).
std::string FormatUtcOffset(std::chrono::seconds utcOffset);

// A span of time for a log line, cut to whole units: "250ms" below a
// second, else "45s", "12m05s", "5h33m20s" (hours grow past a day).
std::string FormatElapsed(std::chrono::nanoseconds elapsed);

}  // namespace tavrel::utils
