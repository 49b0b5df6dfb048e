// The node's own DNS service: client packets to UDP port 53 (whatever their destination) are answered
// from a zone file. An answer whose addresses have a known country carries that country in an EDNS0
// option (code 64769, two data bytes), which the client's country rules rely on.
//
// Zone file, one entry a line, "#" starts a comment, names are case-insensitive:
//   NAME ADDRESS[:CC] ...    A records for NAME; CC is the two-letter country of that address
//   block NAME               NAME gets NXDOMAIN, whatever the query type
// The country of an answer is the country of its first address that has one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testnode/forwarder.h"

namespace veyra::testnode {

inline constexpr std::uint16_t kCountryOption = 64769;

struct ZoneAddress {
  std::uint32_t address = 0;  // host order
  std::optional<std::array<char, 2>> country;
};

class Zone {
 public:
  // Errors name the line: "line 3: bad address \"1.2.3\"".
  static Result<Zone> Parse(std::string_view text);
  static Result<Zone> Load(const std::string& path);

  // `name` lower-case without a trailing dot. Null when the zone does not know the name.
  const std::vector<ZoneAddress>* Find(std::string_view name) const;
  bool Blocked(std::string_view name) const;

 private:
  std::map<std::string, std::vector<ZoneAddress>, std::less<>> names_;
  std::map<std::string, bool, std::less<>> blocked_;
};

struct DnsReply {
  enum class Kind {
    not_query,     // not a well-formed standard IPv4/UDP query to port 53 for one name of class IN
    not_in_zone,   // a query for a name the zone neither knows nor blocks
    answer,        // `packet` is the reply
  };
  Kind kind = Kind::not_query;
  std::vector<std::uint8_t> packet;  // IPv4/UDP from the queried server's address and port 53
};

// Answers one client packet from the zone. A known name gets its A records for an A query and an
// empty NOERROR answer for any other type; a blocked name gets NXDOMAIN. The reply goes to `client`
// (the client's tunnel address, host order) at the query's source port.
DnsReply AnswerDnsQuery(const Zone& zone, std::span<const std::uint8_t> packet, std::uint32_t client);

// Answers the DNS queries of every client from `zone` and passes every other packet (queries for
// unknown names among them) to `inner`. Both must outlive it.
class DnsForwarder final : public Forwarder {
 public:
  DnsForwarder(Forwarder& inner, const Zone& zone) : inner_(inner), zone_(zone) {}
  std::unique_ptr<PacketSink> Attach(const Tunnel& tunnel, std::weak_ptr<ClientLink> link) override;

 private:
  Forwarder& inner_;
  const Zone& zone_;
};

}  // namespace veyra::testnode
