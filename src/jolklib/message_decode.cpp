// Decoding of bus payloads into the Jolk envelope, and of an "object" value
// into a caller's fields. Members are read straight from the raw payload with
// simdjson On-Demand (no document tree is built). Any thread may decode; each
// keeps its own parser and padded buffer (thread_local), so no locks.
#include "jolklib/message.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>

#include "utils/text.h"

namespace tavrel::jolk {
namespace {

namespace od = simdjson::ondemand;

// Scratch for reading JSON on the calling thread: decoding runs on whatever
// task receives a payload (the MQTT client's task, the command router), so
// each thread keeps its own parser and padded input buffer. Once they have
// grown to the payload size a decode allocates only for the message itself.
// A document read with them is valid until the next read on the same thread.
struct ThreadReader {
  od::parser parser;
  std::string buffer;
};

ThreadReader& threadReader() {
  thread_local ThreadReader reader;
  return reader;
}

// Bus messages are small; after an unusually large payload the thread gives
// its parser and buffer back instead of holding that memory for good.
constexpr size_t kKeptReaderBytes = 64 * 1024;

void releaseIfLarge(ThreadReader& reader) {
  if (reader.buffer.capacity() <= kKeptReaderBytes) return;
  reader.parser = od::parser();
  std::string().swap(reader.buffer);
}

// True when s holds a byte outside ASCII.
bool hasNonAscii(std::string_view s) {
  // Eight bytes at a time: most payloads are ASCII throughout.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) return true;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  }
  return false;
}

// Follows a JSON text byte by byte, telling whether the next byte stands
// inside a string (a closing quote does, an opening one does not).
class StringTracker {
 public:
  // True when the next byte fed stands inside a string.
  bool InString() const { return inString_; }
  void Feed(unsigned char c) {
    if (!inString_) {
      inString_ = c == '"';
    } else if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
  }

 private:
  bool inString_ = false;
  bool escaped_ = false;  // the previous byte in a string was a backslash
};

// Writes '?' over every byte outside ASCII that stands outside a string;
// true when there was one. Such a byte is never valid JSON, and simdjson's
// kernels disagree about it: the x86 ones read it as part of the token it
// stands in, the arm64 one takes 0xBB-0xBD, 0xCC, 0xDB and 0xDD (among them
// the last byte of a repaired U+FFFD) for brackets, commas or colons. With
// '?', read as the x86 kernels read those bytes, every machine splits the
// payload into the same tokens. The copy is masked only after a first read
// has checked the text's UTF-8, which a masked byte would hide.
bool maskNonAsciiOutsideStrings(char* s, size_t size) {
  if (!hasNonAscii(std::string_view(s, size))) return false;
  bool masked = false;
  StringTracker text;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!text.InString() && c >= 0x80) {
      s[i] = '?';
      masked = true;
    }
    text.Feed(c);
  }
  return masked;
}

// Reads text (padded in input) into doc. Not every simdjson kernel checks
// UTF-8 while it indexes the text (the generic one, used on 32-bit ARM, lets
// broken sequences through), so text holding bytes outside ASCII is checked
// here as well, and every machine reports the same UTF8_ERROR.
simdjson::error_code iterate(od::parser& parser, simdjson::padded_string_view input, std::string_view text,
                             od::document& doc) {
  const simdjson::error_code e = parser.iterate(input).get(doc);
  if (e || !hasNonAscii(text) || simdjson::validate_utf8(text.data(), text.size())) return e;
  return simdjson::UTF8_ERROR;
}

// Copies text into the buffer followed by the padding simdjson reads past
// the end of its input.
simdjson::padded_string_view padInto(std::string& buffer, std::string_view text) {
  buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  if (!text.empty()) std::memcpy(buffer.data(), text.data(), text.size());
  std::memset(buffer.data() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buffer.data(), text.size(), buffer.size());
}

// The payload made acceptable to simdjson, which refuses a whole input for
// one bad byte: every byte that starts no valid UTF-8 sequence becomes
// U+FFFD (as the JSON writer does on output), and control characters written
// raw inside strings become \u00XX escapes. A sender's stray Latin-1 byte or
// raw tab then costs that character, not the message.
std::string repairPayload(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 16);
  StringTracker text;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = utils::Utf8SequenceLength(s, i);
    const bool inString = text.InString();
    // A replaced byte is neither a quote nor a backslash: fed as it is, it
    // only ends a pending escape.
    text.Feed(c);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else if (inString && c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// simdjson's raw token and raw object texts run up to the next token, so
// they may carry the whitespace that follows the value.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An optional minus sign and decimal digits within the 64-bit range; any
// other number text (fraction, exponent, out of range) gives 0.
int64_t parseIntToken(std::string_view token) {
  token = trimRight(token);
  const size_t digitsFrom = (!token.empty() && token[0] == '-') ? 1 : 0;
  if (token.size() == digitsFrom) return 0;
  for (size_t i = digitsFrom; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return 0;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return 0;
  return v;
}

// Reads the values of one document. A value of the wrong JSON type gives the
// table's zero value and is left unconsumed (the enclosing iterator skips
// it). A structural error is kept in `error` and ends all further reading of
// the document: simdjson abandons its iterator after one.
class ValueReader {
 public:
  simdjson::error_code error = simdjson::SUCCESS;

  // The text the document was read from, when bytes were masked in its copy
  // (maskNonAsciiOutsideStrings): raw texts are then taken from it, as the
  // sender wrote them.
  void SetOriginal(std::string_view original, const char* copy) {
    original_ = original;
    copy_ = copy;
  }

  int64_t Int(od::value& v) {
    od::json_type t{};
    if (v.type().get(t) || t != od::json_type::number) return 0;
    return parseIntToken(v.raw_json_token());
  }

  double Float(od::value& v) {
    double d = 0;
    if (v.get_double().get(d)) return 0;
    return d;
  }

  bool Bool(od::value& v) {
    bool b = false;
    if (v.get_bool().get(b)) return false;
    return b;
  }

  // A JSON string with its escapes decoded; empty for anything else,
  // including a string whose escapes cannot be decoded.
  std::string String(od::value& v) {
    std::string out;
    StringInto(v, out);
    return out;
  }

  // Stores a JSON string into out; leaves out alone for anything else.
  // A string without escapes is copied straight from the payload (the
  // input's UTF-8 and control characters were checked when it was
  // indexed); only one with a backslash goes through simdjson's unescaping.
  void StringInto(od::value& v, std::string& out) {
    const std::string_view token = trimRight(v.raw_json_token());
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"' &&
        token.find('\\') == std::string_view::npos) {
      out.assign(token.substr(1, token.size() - 2));
      return;
    }
    std::string_view s;
    if (v.get_string().get(s)) return;
    out.assign(s);
  }

  // A member value taken as text: a string's content with escapes decoded,
  // any other JSON value as its raw JSON text.
  std::string Text(od::value& v) {
    od::json_type t{};
    if (v.type().get(t)) return {};
    if (t == od::json_type::string) return String(v);
    return std::string(rawText(v, t));
  }

  // The value of "val" for "val_t" "object": its raw text, and for a JSON
  // string the content between the quotes, escapes kept as transmitted.
  std::string Raw(od::value& v) {
    od::json_type t{};
    if (v.type().get(t)) return {};
    if (t != od::json_type::string) return std::string(rawText(v, t));
    std::string_view token = trimRight(v.raw_json_token());
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return {};
    return std::string(token.substr(1, token.size() - 2));
  }

  // A map keeps the last value of a duplicate key; a missing or non-object
  // value gives an empty map.
  template <class T>
  std::map<std::string, T> Map(od::value* v, T (ValueReader::*one)(od::value&)) {
    std::map<std::string, T> out;
    od::object o;
    if (error || v == nullptr || v->get_object().get(o)) return out;
    for (auto field : o) {
      std::string_view key;
      od::value mv;
      if ((error = field.unescaped_key().get(key))) break;
      if ((error = field.value().get(mv))) break;
      T value = (this->*one)(mv);
      if (error) break;
      out.insert_or_assign(std::string(key), std::move(value));
    }
    return out;
  }

  template <class T>
  std::vector<T> List(od::value* v, T (ValueReader::*one)(od::value&)) {
    std::vector<T> out;
    od::array a;
    if (error || v == nullptr || v->get_array().get(a)) return out;
    for (auto element : a) {
      od::value ev;
      if ((error = std::move(element).get(ev))) break;
      T value = (this->*one)(ev);
      if (error) break;
      out.push_back(std::move(value));
    }
    return out;
  }

  // Sets Value (or ValueObj) from "val" as the message's "val_t" says; v is
  // null when the payload has no "val".
  void Apply(JolkMessage& m, od::value* v) {
    const std::string& t = m.ValueType;
    if (t == "string" || t == "bin") {
      m.Value = v ? String(*v) : std::string();
    } else if (t == "int") {
      m.Value = v ? Int(*v) : int64_t{0};
    } else if (t == "float") {
      m.Value = v ? Float(*v) : 0.0;
    } else if (t == "bool") {
      m.Value = v ? Bool(*v) : false;
    } else if (t == "object") {
      if (v) m.ValueObj = Raw(*v);
    } else if (t == "str_map") {
      m.Value = Map<std::string>(v, &ValueReader::Text);
    } else if (t == "int_map") {
      m.Value = Map<int64_t>(v, &ValueReader::Int);
    } else if (t == "float_map") {
      m.Value = Map<double>(v, &ValueReader::Float);
    } else if (t == "bool_map") {
      m.Value = Map<bool>(v, &ValueReader::Bool);
    } else if (t == "str_array") {
      m.Value = List<std::string>(v, &ValueReader::Text);
    } else if (t == "int_array") {
      m.Value = List<int64_t>(v, &ValueReader::Int);
    } else if (t == "float_array") {
      m.Value = List<double>(v, &ValueReader::Float);
    } else if (t == "bool_array") {
      m.Value = List<bool>(v, &ValueReader::Bool);
    }
  }

 private:
  // The raw JSON text of a value, as the payload holds it.
  std::string_view rawText(od::value& v, od::json_type t) {
    std::string_view raw;
    if (t == od::json_type::object) {
      od::object o;
      if (v.get_object().get(o)) return {};
      if ((error = o.raw_json().get(raw))) return {};
    } else if (t == od::json_type::array) {
      od::array a;
      if (v.get_array().get(a)) return {};
      if ((error = a.raw_json().get(raw))) return {};
    } else {
      raw = v.raw_json_token();
    }
    if (!original_.empty() && raw.data() >= copy_ && raw.data() <= copy_ + original_.size()) {
      raw = original_.substr(static_cast<size_t>(raw.data() - copy_), raw.size());
    }
    return trimRight(raw);
  }

  std::string_view original_;
  const char* copy_ = nullptr;
};

using StringField = std::string JolkMessage::*;
struct StringMember {
  std::string_view name;
  StringField field;
};
constexpr std::array<StringMember, 8> kStringMembers{{
    {"type", &JolkMessage::Type},
    {"serv", &JolkMessage::Service},
    {"val_t", &JolkMessage::ValueType},
    {"uid", &JolkMessage::UID},
    {"corid", &JolkMessage::CorrelationID},
    {"ctime", &JolkMessage::CreationTime},
    {"resp_to", &JolkMessage::ResponseToTopic},
    {"src", &JolkMessage::Source},
}};
constexpr size_t kValueTypeMember = 2;

enum class ValueState { Missing, Read, Pending };

// A member's name. Envelope names hold no escapes in practice, so the name
// is taken in place from the payload (end bounds the padded input) and only
// a name with a backslash is unescaped.
simdjson::error_code memberName(simdjson::simdjson_result<od::field>& field, const char* end, std::string_view& name) {
  if (auto e = field.error()) return e;
  const char* start = field.value_unsafe().key().raw();
  for (const char* p = start; p < end; ++p) {
    if (*p == '"') {
      name = std::string_view(start, static_cast<size_t>(p - start));
      return simdjson::SUCCESS;
    }
    if (*p == '\\') break;
  }
  return field.unescaped_key().get(name);
}

// Walks the top-level members once, taking each known one at its first
// occurrence. "val" is read as soon as "val_t" has been seen; when "val"
// comes first the result is Pending and the caller reads the document again
// with readPendingValue.
ValueState decodeEnvelope(od::document& doc, const char* end, JolkMessage& m, ValueReader& reader) {
  od::object obj;
  if ((reader.error = doc.get_object().get(obj))) return ValueState::Missing;
  std::array<bool, kStringMembers.size()> seen{};
  ValueState value = ValueState::Missing;
  bool propsSeen = false;
  for (auto field : obj) {
    std::string_view key;
    od::value v;
    if ((reader.error = memberName(field, end, key))) break;
    if ((reader.error = field.value().get(v))) break;
    if (key == "val") {
      if (value != ValueState::Missing) continue;
      if (seen[kValueTypeMember]) {
        reader.Apply(m, &v);
        value = ValueState::Read;
      } else {
        value = ValueState::Pending;
      }
    } else if (key == "props") {
      if (propsSeen) continue;
      propsSeen = true;
      *m.Properties = reader.Map<std::string>(&v, &ValueReader::Text);
    } else {
      for (size_t i = 0; i < kStringMembers.size(); ++i) {
        if (key != kStringMembers[i].name) continue;
        if (!seen[i]) {
          seen[i] = true;
          reader.StringInto(v, m.*kStringMembers[i].field);
        }
        break;
      }
    }
    if (reader.error) break;
  }
  return value;
}

// Second walk for a payload whose "val" precedes "val_t": reads the first
// "val" now that the value type is known.
bool readPendingValue(od::document& doc, const char* end, JolkMessage& m, ValueReader& reader) {
  od::object obj;
  if ((reader.error = doc.get_object().get(obj))) return false;
  for (auto field : obj) {
    std::string_view key;
    if ((reader.error = memberName(field, end, key))) return false;
    if (key != "val") continue;
    od::value v;
    if ((reader.error = field.value().get(v))) return false;
    reader.Apply(m, &v);
    return true;
  }
  return false;
}

// An exact name match is preferred over one that differs only in case.
const ObjectField* matchField(std::span<const ObjectField> fields, std::string_view key) {
  const ObjectField* folded = nullptr;
  for (const auto& f : fields) {
    if (f.Name == key) return &f;
    if (!folded && utils::EqualsIgnoreCase(f.Name, key)) folded = &f;
  }
  return folded;
}

// Stores one member into its field; false when the JSON type does not fit.
bool storeField(const ObjectField& f, od::value& v) {
  return std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string_view s;
          if (v.get_string().get(s)) return false;
          target->assign(s);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (v.get_int64().get(*target)) return false;
        } else if constexpr (std::is_same_v<T, double>) {
          if (v.get_double().get(*target)) return false;
        } else {
          if (v.get_bool().get(*target)) return false;
        }
        return true;
      },
      f.Target);
}

}  // namespace

std::pair<JolkMessage, Status> NewMessageFromBytes(std::string_view payload) {
  JolkMessage m;
  m.Properties.emplace();
  ThreadReader& thread = threadReader();
  Status status;
  std::string_view text = payload;
  simdjson::padded_string_view input = padInto(thread.buffer, text);
  od::document doc;
  auto error = iterate(thread.parser, input, text, doc);
  std::string repaired;
  if (error == simdjson::UTF8_ERROR || error == simdjson::UNESCAPED_CHARS) {
    status = Fail(std::string("payload repaired before reading: ") + simdjson::error_message(error));
    repaired = repairPayload(payload);
    text = repaired;
    input = padInto(thread.buffer, text);
    error = thread.parser.iterate(input).get(doc);
  }
  ValueReader reader;
  if (maskNonAsciiOutsideStrings(thread.buffer.data(), text.size())) {
    reader.SetOriginal(text, input.data());
    error = thread.parser.iterate(input).get(doc);
  }
  reader.error = error;
  ValueState value = ValueState::Missing;
  const char* end = input.data() + input.capacity();
  if (!reader.error) value = decodeEnvelope(doc, end, m, reader);
  if (value == ValueState::Pending && !reader.error) {
    // Iterating again is cheaper to get right than rewinding: the first walk
    // may have left simdjson's iterator anywhere.
    if (!(reader.error = thread.parser.iterate(input).get(doc)) && readPendingValue(doc, end, m, reader)) {
      value = ValueState::Read;
    }
  }
  const simdjson::error_code decodeError = reader.error;
  if (value != ValueState::Read) {
    ValueReader defaults;
    defaults.Apply(m, nullptr);
  }
  if (decodeError && status.ok()) {
    status = Fail(std::string("payload is not a readable JSON object: ") + simdjson::error_message(decodeError));
  }
  releaseIfLarge(thread);
  return {std::move(m), std::move(status)};
}

namespace {

Status readObjectFields(ThreadReader& thread, std::string_view text, std::span<const ObjectField> fields) {
  od::document doc;
  const simdjson::padded_string_view input = padInto(thread.buffer, text);
  auto e = iterate(thread.parser, input, text, doc);
  if (!e && maskNonAsciiOutsideStrings(thread.buffer.data(), text.size())) e = thread.parser.iterate(input).get(doc);
  if (e) return Fail(std::string("object value is not valid JSON: ") + simdjson::error_message(e));
  od::object obj;
  if (auto e = doc.get_object().get(obj)) {
    return Fail(std::string("object value is not a JSON object: ") + simdjson::error_message(e));
  }
  Status mismatch;
  for (auto field : obj) {
    std::string_view key;
    od::value v;
    if (auto e = field.unescaped_key().get(key); e) {
      return Fail(std::string("object value is not valid JSON: ") + simdjson::error_message(e));
    }
    if (auto e = field.value().get(v); e) {
      return Fail(std::string("object value is not valid JSON: ") + simdjson::error_message(e));
    }
    const ObjectField* f = matchField(fields, key);
    if (f == nullptr) continue;
    bool isNull = false;
    if (v.is_null().get(isNull)) isNull = false;
    if (isNull) continue;
    // Only the member's name goes into the error: its value may be a secret.
    if (!storeField(*f, v) && mismatch.ok()) {
      mismatch = Fail("object value member \"" + std::string(key) + "\" has the wrong JSON type");
    }
  }
  const char* trailing = nullptr;
  if (!doc.current_location().get(trailing)) {
    return Fail("object value is not valid JSON: content after the object");
  }
  return mismatch;
}

}  // namespace

Status JolkMessage::GetObjectValue(std::span<const ObjectField> fields) const {
  if (ValueObj.empty()) {
    return Fail("message holds no object value (value type \"" + ValueType + "\")");
  }
  ThreadReader& thread = threadReader();
  Status status = readObjectFields(thread, ValueObj, fields);
  releaseIfLarge(thread);
  return status;
}

}  // namespace tavrel::jolk
