#include <fmt/format.h>

#include "nft/nft.h"
#include "routes/routes.h"

namespace veyra::routes {

std::string LanShareScript(std::string_view tunName) {
  // The largest TCP segment that fits the adapter: its MTU less the IPv4 and TCP headers. Both directions
  // are clamped: the LAN's SYN for what the far end may send, the far end's SYN-ACK for what the LAN may.
  constexpr std::uint32_t mss = kTunMtu - 40;
  // "table; delete table; table {...}": creates the table when it is missing, so the delete never fails,
  // and the new one replaces it in the same transaction.
  return fmt::format(
      "table ip {0}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "  chain postrouting {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"{1}\" masquerade\n"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority mangle; policy accept;\n"
      "    oifname \"{1}\" tcp flags & (syn | rst) == syn tcp option maxseg size > {2} tcp option maxseg size set {2}\n"
      "    iifname \"{1}\" tcp flags & (syn | rst) == syn tcp option maxseg size > {2} tcp option maxseg size set {2}\n"
      "  }}\n"
      "}}\n",
      kLanTable, tunName, mss);
}

Status Routes::shareTunnelWithLan() const {
  if (auto st = nft::RunScript(LanShareScript(options_.tun_name)); !st)
    return Error::wrap("share the tunnel with the LAN", st.error());
  return {};
}

Status Routes::stopSharingTunnel() const {
  if (auto st = nft::DeleteTable(fmt::format("ip {}", kLanTable)); !st)
    return Error::wrap("stop sharing the tunnel with the LAN", st.error());
  return {};
}

}  // namespace veyra::routes
