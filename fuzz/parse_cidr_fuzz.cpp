// ParseCIDR on arbitrary text: never reads out of bounds, and every accepted range whose prefix fits its
// family prints to a text that parses back to the same value; Contains never faults.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipcidr/ipcidr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = veyra::ipcidr::ParseCIDR(text);
  if (!parsed) return 0;
  const auto& cidr = *parsed;

  veyra::helpers::Addr16 probe{};
  for (std::size_t i = 0; i < probe.size() && i < size; ++i) probe[i] = data[size - 1 - i];
  (void)cidr.Contains(probe);
  if (!cidr.Contains(cidr.Network) && cidr.Prefix <= (cidr.IsV4 ? 32 : 128)) std::abort();

  if (cidr.Prefix <= (cidr.IsV4 ? 32 : 128)) {
    auto again = veyra::ipcidr::UnmarshalJSON(veyra::ipcidr::MarshalJSON(cidr));
    if (!again || !(*again == cidr)) std::abort();
  }
  return 0;
}
