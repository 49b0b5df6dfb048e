// The core's own name lookups and its own traffic.
//
// While the kill switch holds, nothing leaves the machine but what the core itself sends for its work:
// finding nodes (name lookups, the bootstrap records, the fast ping) and talking to them. The core marks
// those sockets (kOwnMark, SO_MARK) and the kill switch lets marked packets out. A lookup through the
// system resolver cannot be marked (a local stub such as systemd-resolved or dnsmasq sends the query on
// from its own socket), so the core asks the machine's upstream name servers itself: the hosts file
// first, then one DNS question over UDP from a marked socket to each upstream server in turn, and the
// system resolver only when no server answered. Names found are remembered, so that a name looked up once
// still has an address when every way to ask fails (a local stub whose upstream the kill switch blocks).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace veyra::resolver {

using Clock = std::chrono::steady_clock;

// The firewall mark of the core's own sockets.
inline constexpr std::uint32_t kOwnMark = 0x5645;

// Marks a socket as the core's own traffic. Needs CAP_NET_ADMIN; without it the socket stays unmarked
// (an unprivileged test, where no kill switch runs).
void MarkOwn(int fd) noexcept;

struct LookupOptions {
  // Where the upstream servers are read: the first file that exists. systemd-resolved's list of real
  // upstreams comes first, because /etc/resolv.conf then names only its local stub.
  std::vector<std::string> resolvConf{"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"};
  std::string hosts{"/etc/hosts"};
  std::uint16_t port = 53;
  // The longest wait for one server's answer; a later server gets what is left of the deadline otherwise.
  std::chrono::milliseconds perServer{2000};
  // Whether the system resolver is asked when no server answered.
  bool systemFallback = true;
};

const LookupOptions& DefaultLookupOptions();

// Every nameserver entry of the first of `paths` that exists (the last one when none does), in file order
// and unfiltered; "open %s: %s" when it cannot be read.
Result<std::vector<std::string>> NameServers(std::span<const std::string> paths);

// One DNS question (class IN) to the upstream servers from a marked socket; the whole answer message of
// the first server that answers it (any response code). "no name server answered" when none did.
Result<std::vector<std::uint8_t>> QueryOwn(std::string_view name, std::uint16_t type, Clock::time_point deadline,
                                           std::stop_token stop = {},
                                           const LookupOptions& options = DefaultLookupOptions());

// The IPv4 addresses of `host` (host byte order), in the answer's order: an address literal as it is; the
// hosts file; the upstream servers (QueryOwn); the system resolver; and when all of these fail, the
// addresses last found for the name. Errors ("lookup error: %w", "lookup timeout", "context canceled")
// name neither the host nor an address.
Result<std::vector<std::uint32_t>> LookupIpv4(std::string_view host, Clock::time_point deadline,
                                              std::stop_token stop = {},
                                              const LookupOptions& options = DefaultLookupOptions());

namespace detail {
// The query message for `name` and `type` with the id and an EDNS0 record; empty for a name that is not a
// valid DNS name.
std::vector<std::uint8_t> BuildQuery(std::string_view name, std::uint16_t type, std::uint16_t id);
// Whether `answer` is the response to the query (same id, a response, the same question).
bool AnswersQuery(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer);
// The A records of the answer section; "no such host" for NXDOMAIN, "server failure" for another error
// code, "truncated answer" when the server cut it.
Result<std::vector<std::uint32_t>> ParseA(std::span<const std::uint8_t> answer);
// Addresses of `host` in the hosts file text (IPv4 entries only, in file order, each once).
std::vector<std::uint32_t> HostsLookup(std::string_view text, std::string_view host);
}  // namespace detail

}  // namespace veyra::resolver
