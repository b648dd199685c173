// A dynamic value written as error texts show it. Pure.
#include "jolklib/message.h"

#include <charconv>
#include <cmath>

namespace tavrel::jolk {
namespace {

// A float in its shortest round-trip form (the fewest digits that read back
// as the same double): plain decimal from 1e-4 up to 1e21, otherwise
// d.ddde-05 / d.ddde+21 with at least two exponent digits; NaN, +Inf, -Inf.
void appendShortestFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  int exponent = 0;
  const size_t e = text.find('e');
  const std::string_view expText = text.substr(e + 1);
  std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(), exponent);
  if (v != 0 && (exponent < -4 || exponent >= 21)) {
    out.append(text);
    return;
  }
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

struct ValuePrinter {
  std::string& out;

  void one(const std::string& s) { out.append(s); }
  void one(int64_t v) { out.append(std::to_string(v)); }
  void one(double v) { appendShortestFloat(out, v); }
  void one(bool v) { out.append(v ? "true" : "false"); }

  void operator()(std::monostate) { out.append("<nil>"); }
  void operator()(const ObjectValue& v) {
    JsonWriter w;
    v.Write(w);
    out.append(w.Output());
  }
  void operator()(const std::vector<bool>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(' ');
      one(static_cast<bool>(list[i]));
    }
    out.push_back(']');
  }
  template <class T>
  void operator()(const std::vector<T>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(' ');
      one(list[i]);
    }
    out.push_back(']');
  }
  template <class T>
  void operator()(const std::map<std::string, T>& map) {
    out.append("map[");
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k);
      out.push_back(':');
      one(v);
    }
    out.push_back(']');
  }
  template <class T>
  void operator()(const T& v) {
    one(v);
  }
};

}  // namespace

std::string FormatValue(const DynValue& value) {
  std::string out;
  std::visit(ValuePrinter{out}, value);
  return out;
}
}  // namespace tavrel::jolk
