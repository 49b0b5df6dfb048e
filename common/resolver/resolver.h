// Name lookups through the system resolver, bounded in time. getaddrinfo cannot be cancelled, so each
// lookup runs on a thread of its own that owns a share of its result: a lookup that outlives its caller's
// deadline (a resolver that never answers) finishes in the background and cleans up after itself.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veyra::resolver {

using Clock = std::chrono::steady_clock;

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo(host, service, hints), given up at `deadline` ("lookup timeout") or when `stop` is requested
// ("context canceled"). Failures: "lookup error: %w".
Result<AddrList> Lookup(const std::string& host, const std::string& service, const addrinfo& hints,
                        Clock::time_point deadline, std::stop_token stop = {});

// The address to dial for a node: an IP address literal as it is; a name, its first IPv4 address as the
// core's own lookup finds it (own.h). The error names neither the host nor its addresses.
Result<std::string> NodeAddress(std::string_view host, Clock::time_point deadline, std::stop_token stop = {});

// Whether `text` is an IPv4 or IPv6 address literal.
bool IsIpLiteral(std::string_view text);

}  // namespace veyra::resolver
