// Internal text helper of the package.
#pragma once

#include <cstddef>
#include <string_view>

namespace veyra::cmdapi::detail {

// ASCII case-insensitive equality. (Beast 1.74's iequals reads one byte past its inputs when the last
// characters differ only in case, so it is not used on our own buffers.)
constexpr bool asciiIEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace veyra::cmdapi::detail
