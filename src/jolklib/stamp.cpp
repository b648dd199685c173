// The stamps of an outbound message: creation time and a random UUID. Each
// thread has its own UUID generator (thread_local), so no locks.
#include "jolklib/stamp.h"

#include <cstdio>
#include <random>

#include "jolklib/message.h"
#include "utils/time_format.h"

namespace tavrel::jolk {
namespace {

// Writes v as exactly width decimal digits, zero-padded; v fits in width.
char* putDigits(char* out, long long v, int width) {
  // Fills digits from the right, so no reversal is needed: v=7, width=2 gives "07".
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

}  // namespace

std::size_t WriteCreationTime(CreationTimeText& out, std::chrono::system_clock::time_point t,
                              std::chrono::seconds utcOffset) {
  const utils::DateTime dt = utils::ToDateTime(t, utcOffset);
  char* p = out.data();
  // Four-digit years take the direct path; any other year goes through snprintf.
  if (dt.year >= 0 && dt.year <= 9999) {
    p = putDigits(p, dt.year, 4);
  } else {
    // Years beyond four digits, and before year 0, as printf writes them.
    p += std::snprintf(p, 16, "%04d", dt.year);
  }
  *p++ = '-';
  p = putDigits(p, dt.month, 2);
  *p++ = '-';
  p = putDigits(p, dt.day, 2);
  *p++ = 'T';
  p = putDigits(p, dt.hour, 2);
  *p++ = ':';
  p = putDigits(p, dt.minute, 2);
  *p++ = ':';
  p = putDigits(p, dt.second, 2);
  if (dt.millis != 0) {
    int millis = dt.millis;
    int digits = 3;
    // Drops trailing zeros; this ends because millis is not zero here: 120 ms becomes 12 with two
    // digits, written ".12", and 5 ms stays ".005".
    while (millis % 10 == 0) {
      millis /= 10;
      --digits;
    }
    *p++ = '.';
    p = putDigits(p, millis, digits);
  }
  // An offset of -5400 s is -90 minutes, written "-01:30"; hours above 99 are written by snprintf
  // without padding.
  const auto offsetMinutes = std::chrono::duration_cast<std::chrono::minutes>(utcOffset).count();
  if (offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    const long long a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    *p++ = offsetMinutes < 0 ? '-' : '+';
    p = a / 60 > 99 ? p + std::snprintf(p, 16, "%lld", a / 60) : putDigits(p, a / 60, 2);
    *p++ = ':';
    p = putDigits(p, a % 60, 2);
  }
  // The text is not NUL-terminated, so callers build strings from this length.
  return static_cast<std::size_t>(p - out.data());
}

std::string FormatCreationTime(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset) {
  CreationTimeText text;
  return std::string(text.data(), WriteCreationTime(text, t, utcOffset));
}

std::string FormatCreationTime(std::chrono::system_clock::time_point t) {
  return FormatCreationTime(t, utils::LocalUtcOffset(t));
}

void WriteUUID(UUIDText& out) {
  // Seeded once per thread, at first use, from eight random_device draws.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  uint64_t hi = generator();
  uint64_t lo = generator();
  // Sets hex digit 12 of hi to 4, which is character 14 of the text; the next line sets the top
  // two bits of lo to binary 10, so character 19 is 8, 9, a or b.
  hi = (hi & ~uint64_t{0xF000}) | uint64_t{0x4000};            // version 4
  lo = (lo & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  size_t pos = 0;
  auto put = [&](uint64_t v, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      // pos runs across both calls, giving the 8-4-4-4-12 layout: 32 digits and 4 dashes fill all
      // 36 characters.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) out[pos++] = '-';
      out[pos++] = kHex[(v >> (4 * i)) & 0xF];
    }
  };
  put(hi, 16);
  put(lo, 16);
}

std::string NewUUID() {
  UUIDText text;
  WriteUUID(text);
  return std::string(text.data(), text.size());
}

void StampNewMessage(JolkMessage& m) {
  const auto now = std::chrono::system_clock::now();
  CreationTimeText ctime;
  // The time is computed for now's own local offset.
  m.CreationTime.assign(ctime.data(), WriteCreationTime(ctime, now, utils::LocalUtcOffset(now)));
  UUIDText uid;
  WriteUUID(uid);
  m.UID.assign(uid.data(), uid.size());
  m.Version.assign("1");
}

}  // namespace tavrel::jolk
