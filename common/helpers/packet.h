// Stateless inspection of raw IP packets and the DNS messages inside them. The capture devices run
// GetInfoFromIpPackage, IsDNSQuery and IsDNSResponse on every packet: fixed offsets, no allocation. None of
// these functions reads outside the buffer it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "helpers/addr.h"

namespace veyra::helpers {

using Bytes = std::span<const std::uint8_t>;

enum class Proto : std::uint8_t { none = 0, tcp = 1, udp = 2 };

struct PacketInfo {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  Proto proto = Proto::none;
  bool ok = false;
  Addr16 src{};
  Addr16 dst{};
};

PacketInfo GetInfoFromIpPackage(Bytes packet) noexcept;
bool IsDNSQuery(Bytes packet) noexcept;
bool IsDNSResponse(Bytes packet) noexcept;

// The queried name of a DNS query packet, lower case, without the trailing dot; never fails.
std::string MustExtractDomain(Bytes packet);

// Option code of the EDNS0 option carrying the answered addresses' country.
inline constexpr std::uint16_t kCountryOptionCode = 64769;

struct DnsInfo {
  std::string name;                  // first question's name, case kept
  std::vector<Addr16> addrs;         // A and AAAA answers in answer order
  std::optional<Error> error;        // set when parsing stopped early; name and addrs hold what was read
  std::array<char, 2> country{};     // both zero when the response carries no country option
  std::uint16_t qtype = 0;           // first question's type; 0 without a question
  std::uint8_t rcode = 0;            // the header's response code
};

DnsInfo ExtractPayloadFromDnsInfo(Bytes packet);

// Whether a parsed response refuses its name, as a blocking resolver does: NXDOMAIN or REFUSED, an A query
// answered with no address, or answers that are all 0.0.0.0 or ::. An empty answer to any other type
// (AAAA, HTTPS, TXT, ...) is ordinary: the name just has no such record.
bool RefusesName(const DnsInfo& dns);

struct DnsName {
  std::string name;       // labels joined with '.', case kept
  std::size_t next = 0;   // offset just after the name
};

// Reads a possibly compressed name at `offset` of a DNS message; `depth` counts pointer hops.
Result<DnsName> readDNSNameSafeDepth(Bytes message, std::size_t offset, int depth);

}  // namespace veyra::helpers
