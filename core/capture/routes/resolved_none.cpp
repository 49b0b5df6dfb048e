// Routers have no systemd-resolved: the adapter needs no DNS settings there (the router's own resolver,
// dnsmasq, sends its lookups along the routes).
#include "routes/resolved.h"

namespace veyra::routes {

Status UseLinkForDns(int, std::span<const std::uint32_t>) { return {}; }

}  // namespace veyra::routes
