// Compact JSON writer with the system's escapes and float format.
#include "utils/json_writer.h"

#include "utils/text.h"

#include <charconv>
#include <cmath>

namespace tavrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // start of the pending run copied unchanged
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII stays in the pending run, except the quote, the backslash and the three
      // characters <, > and &.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      // The escaped byte is skipped, and the next run begins after it.
      start = ++i;
      continue;
    }
    const size_t n = utils::Utf8SequenceLength(s, i);
    // A length of 0 replaces only this one byte; scanning resumes at the next byte, so one bad
    // byte costs one U+FFFD.
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Both separators reach this point because the 0xFE mask ignores the low bit that tells A8
      // from A9.
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // A valid multi-byte sequence stays in the pending run unchanged.
    i += n;
  }
  flush(i);
  out.push_back('"');
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  // Zero is written in fixed form as 0. For example, 1e21 is written in scientific form as 1e+21,
  // and 0.000001 is written in fixed form.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = res.ptr;
  if (exponent) {
    // "1e-07" becomes "1e-7": a one-digit negative exponent has no leading zero.
    const size_t n = static_cast<size_t>(end - buf);
    // For example, "1e-07" has n=5, so the '7' moves over the '0' and the result is "1e-7".
    // "1e-10" and positive exponents do not match and stay as they are.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
  }
  out.append(buf, end);
  return true;
}

// Every value after the first in a container gets a comma. Begin calls and Key clear the flag, so
// a container's first value and the value after a key get none.
void JsonWriter::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed container counts as one written value for its parent.
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendJsonString(out_, name);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Double(double v) {
  beforeValue();
  // Null keeps the output well formed, and only the first refused value's error is kept.
  if (!AppendJsonDouble(out_, v)) {
    out_.append("null");
    if (error_.ok()) {
      error_ = Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    }
  }
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

void JsonWriter::StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    Null();
    return;
  }
  BeginArray();
  for (const auto& s : *list) String(s);
  EndArray();
}

void JsonWriter::StringMap(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) {
    Null();
    return;
  }
  BeginObject();
  // std::map iterates in key order, so members come out sorted by key.
  for (const auto& [k, v] : *map) Member(k, v);
  EndObject();
}

}  // namespace tavrel
