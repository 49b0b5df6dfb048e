#include <chrono>
#include <vector>

#include "helpers/run.h"
#include "nft/nft.h"

namespace veyra::nft {

Status RunProgram(std::string_view nft, const std::string& script) {
  using namespace std::chrono_literals;
  // /proc/self/fd/0 rather than "-": every nft version reads a file name.
  const std::vector<std::string> argv{std::string(nft), "-f", "/proc/self/fd/0"};
  auto out = helpers::RunProgram(argv, 10s, script);
  if (!out) return out.error();  // "nft -f: " and the first line nftables printed
  return {};
}

}  // namespace veyra::nft
