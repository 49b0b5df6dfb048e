#include <chrono>
#include <vector>

#include <fmt/format.h>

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

Status DeleteTable(std::string_view familyAndName) {
  // "list" fails when the table does not exist: then there is nothing to remove.
  if (!RunScript(fmt::format("list table {}\n", familyAndName))) return {};
  return RunScript(fmt::format("delete table {}\n", familyAndName));
}

}  // namespace veyra::nft
