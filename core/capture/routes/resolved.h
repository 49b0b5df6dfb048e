// The adapter as the machine's DNS link in systemd-resolved, over its D-Bus API.
//
// Routes alone cannot take systemd-resolved's lookups: it sends each query for a link's own DNS servers
// bound to that link (IP_UNICAST_IF), past any route or routing rule. So while the tunnel is up the
// adapter becomes the link every name goes to: DNS servers of its own, the routing domain "~." (every
// name) and the default route for DNS; the WAN link's servers are then asked nothing. systemd-resolved
// forgets these settings by itself when the adapter goes, also after a crash.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace veyra::routes {

// Makes the link `ifindex` the machine's DNS link with `servers` (IPv4, host byte order) when
// systemd-resolved runs; nothing (and no error) when it does not, or when there is no system bus.
// "systemd-resolved refused the tunnel's DNS settings: %w" when it runs but refuses.
Status UseLinkForDns(int ifindex, std::span<const std::uint32_t> servers);

}  // namespace veyra::routes
