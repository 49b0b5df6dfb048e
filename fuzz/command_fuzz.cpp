// The command envelope decoder on arbitrary bytes: never faults, and whatever decodes encodes back to
// an envelope that decodes to the same command (an absent "data" comes back as null, as it is written).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = veyra::transport::DecodeCommand(text);
  if (!decoded) return 0;
  auto encoded = veyra::transport::EncodeCommand(*decoded);
  if (!encoded) std::abort();  // decoded data is always one valid JSON value
  auto again = veyra::transport::DecodeCommand(*encoded);
  auto want = *decoded;
  if (want.Data.empty()) want.Data = "null";
  if (!again || !(*again == want)) std::abort();
  return 0;
}
