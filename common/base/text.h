// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veyra {

// `s` without the white space (space, tab, line feed, carriage return, vertical tab, form feed) around it.
constexpr std::string_view TrimSpace(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Every field of `s` between the separators, empty ones included ("a::b" gives "a", "", "b").
inline std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = s.find(sep, pos);
    fields.emplace_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return fields;
    pos = end + 1;
  }
}

}  // namespace veyra
