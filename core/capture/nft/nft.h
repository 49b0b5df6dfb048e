// How the core's nftables scripts (the kill switch, the LAN's way into the tunnel on a router) reach the
// kernel: in this process through libnftables, or, in the router build (which does not link libnftables),
// through the router's own `nft` program. Either way the script is one transaction, and an error is the
// first line of what nftables said: the lines after it repeat the command, node addresses and all, which
// never reach a log.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace veyra::nft {

Status RunScript(const std::string& script);

// The script given to the program `nft` (a path, or a name looked up on PATH) on its standard input.
Status RunProgram(std::string_view nft, const std::string& script);

// Deletes the table ("inet veyra_kill_switch") when it exists; nothing when it does not, or when nftables
// cannot list it at all.
Status DeleteTable(std::string_view familyAndName);

}  // namespace veyra::nft
