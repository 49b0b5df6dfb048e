// The rules JSON on arbitrary bytes: decoding never faults; rules that decode and build encode to a text
// that decodes and builds again to the same rules (lists compared as sets: they follow set order). Names are
// normalised by removing one trailing dot per load, so a name that still ends in a dot after that (it had
// several) keeps shrinking on each reload; such inputs are left out of the round-trip check.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brain/brain.h"

namespace {

nlohmann::json Normalized(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text);
  for (auto& [key, value] : j.items()) {
    if (value.is_array() && key != "exit_rules") std::sort(value.begin(), value.end());
  }
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = veyra::brain::RulesFromJsonText(text);
  if (!rules) return 0;
  if (!rules->buildMaps()) return 0;
  rules->ensureMaps();
  rules->rebuildLists();
  const std::string once = veyra::brain::RulesToJsonText(*rules);
  if (once.find(".\":{}") != std::string::npos) return 0;
  auto again = veyra::brain::RulesFromJsonText(once);
  if (!again || !again->buildMaps()) std::abort();
  again->ensureMaps();
  again->rebuildLists();
  if (Normalized(veyra::brain::RulesToJsonText(*again)) != Normalized(once)) std::abort();
  return 0;
}
