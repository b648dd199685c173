// Topic pattern matching with the MQTT wildcards, component by component.
#include "jolklib/utils/topic_pattern.h"

namespace tavrel::jolk {
namespace {

// Yields the "/"-separated components of a text in order; "" has one empty
// component and "a/" has two.
class Components {
 public:
  explicit Components(std::string_view text) : text_(text) {}

  bool Next(std::string_view& component) {
    if (done_) return false;
    const size_t slash = text_.find('/', from_);
    if (slash == std::string_view::npos) {
      component = text_.substr(from_);
      done_ = true;
    } else {
      component = text_.substr(from_, slash - from_);
      from_ = slash + 1;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t from_ = 0;
  bool done_ = false;
};

}  // namespace

bool RouteIncludesTopic(std::string_view pattern, std::string_view topic) {
  Components patternParts(pattern);
  Components topicParts(topic);
  for (;;) {
    std::string_view p;
    std::string_view t;
    const bool morePattern = patternParts.Next(p);
    const bool moreTopic = topicParts.Next(t);
    if (!morePattern) return !moreTopic;
    if (!moreTopic) return p == "#";
    if (p == "#") return true;
    if (p != "+" && p != t) return false;
  }
}

}  // namespace tavrel::jolk
