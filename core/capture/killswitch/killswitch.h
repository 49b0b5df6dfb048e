// The kill switch: firewall rules that let the machine's traffic out only through the tunnel while the user
// has the tunnel started, also while a session is down (reconnecting, a node change) and after the core
// crashed. What may still leave directly: loopback, the tunnel adapter, the core's own work (its sockets
// carry resolver::kOwnMark: name lookups, the fast ping, the bootstrap records), the node on its port (the
// candidate nodes while they are ranked), the LAN ranges but for name lookups (port 53), DHCP, and the
// destinations the core itself has put on a bypass route ("return" rules). Everything else outgoing or
// forwarded is dropped, IPv4 and IPv6 alike.
//
// The rules live in an nftables table of the core's own, "inet veyra_kill_switch"; its name marks it, so a
// later run finds a table left by a crash and replaces or removes it. Every change is one nftables
// transaction: the machine is never without the rules while they are replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace veyra::killswitch {

inline constexpr std::string_view kTable = "veyra_kill_switch";

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  // Installs the rules, replacing any left by an earlier run; `nodes` (IPv4 texts) may be reached on
  // port 443. The direct destinations start empty.
  virtual Status Engage(std::span<const std::string> nodes) = 0;
  // Replaces the nodes that may be reached; nothing while not engaged.
  virtual Status AllowNodes(std::span<const std::string> nodes) = 0;
  // Lets an IPv4 address or prefix on a bypass route out directly; nothing while not engaged.
  virtual Status AllowDirect(std::string_view prefix) = 0;
  // Makes these IPv4 addresses or prefixes the direct destinations, in one transaction: the others are
  // forgotten (their bypass routes are gone); an empty list forgets them all. Nothing while not engaged.
  virtual Status SetDirect(std::span<const std::string> prefixes) = 0;
  // Removes the rules, also ones a crashed run left; nothing when there are none.
  virtual Status Release() = 0;
  // Whether this process has the rules in force.
  virtual bool engaged() const = 0;
};

// The nftables kill switch; `tunName` is the adapter traffic may always leave through.
std::unique_ptr<KillSwitch> NewNft(std::string tunName);

// The nftables script of Engage (exposed for the tests): the whole table, created and replaced in one
// transaction. Addresses that are not IPv4 texts are left out.
std::string EngageScript(std::string_view tunName, std::span<const std::string> nodes);

}  // namespace veyra::killswitch
