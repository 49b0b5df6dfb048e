// The depth check rides on the parser's callback, which is told the nesting level of every container as
// it opens. A container past the limit is discarded on the spot (so the document never grows deeper than
// the limit, even while the rest of the text is still being checked) and the whole parse is refused.
#include "boundedjson/boundedjson.h"

#include <exception>
#include <utility>
#include <vector>

namespace veyra::boundedjson {

Result<nlohmann::json> Parse(std::string_view text, std::size_t maxDepth) {
  using json = nlohmann::json;
  bool tooDeep = false;
  // `depth` is the number of containers around the one that opens, so the outermost is at 0.
  const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    if (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start) return true;
    if (static_cast<std::size_t>(depth) < maxDepth) return true;
    tooDeep = true;
    return false;
  };
  try {
    json doc = json::parse(text.begin(), text.end(), limit);
    if (tooDeep) return Error::format("json nested deeper than {} levels", maxDepth);
    return doc;
  } catch (const std::exception& e) {
    // A syntax error after a too-deep part is still reported as what it is.
    return Error(e.what());
  }
}

std::size_t Depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, level] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    ++level;
    if (level > deepest) deepest = level;
    for (const auto& child : *v) pending.emplace_back(&child, level);
  }
  return deepest;
}

}  // namespace veyra::boundedjson
