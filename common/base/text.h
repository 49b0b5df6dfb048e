// Small text helpers shared by the packages.
#pragma once

#include <string_view>

namespace veyra {

// `s` without the white space (space, tab, line feed, carriage return, vertical tab, form feed) around it.
constexpr std::string_view TrimSpace(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace veyra
