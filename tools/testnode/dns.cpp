/*
 * Answers DNS queries found among a client's tunnel packets from a zone read out of a text file,
 * and passes the rest on untouched. DnsForwarder::Attach puts a DnsSink in front of the inner
 * forwarder's sink. For each packet the sink calls AnswerDnsQuery, which parses it with ReadQuery,
 * looks the name up in the Zone and builds the reply with BuildMessage; replies return over the
 * client's link. Names are lower-cased both when the zone is parsed and when a query is read,
 * which is what makes the lookups match. Sinks refer to the zone without owning it, so it has to
 * outlive them.
 */
#include "testnode/dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "testnode/ipv4.h"

namespace veyra::testnode {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint8_t kRcodeNxDomain = 3;
constexpr std::uint32_t kAnswerTtl = 60;
constexpr std::uint16_t kEdnsPayloadSize = 1232;
// Keeps every answer well inside one UDP datagram.
constexpr std::size_t kMaxZoneAddresses = 64;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A zone name: lower-case, one trailing dot removed, labels of 1 to 63 bytes without spaces.
std::optional<std::string> ZoneName(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::size_t label = 0;
  for (const char c : text) {
    if (c == '.') {
      // An empty label, as in "a..b".
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (++label > 63 || static_cast<unsigned char>(c) <= ' ') {
      return std::nullopt;
    }
  }
  // The name still ends in a dot after one was removed, as "a.." does.
  if (label == 0) return std::nullopt;
  return Lower(text);
}

// Reads an IPv4 address with an optional country after a colon, such as ":nl", which is stored as
// "NL".
std::optional<ZoneAddress> ParseZoneAddress(std::string_view text) {
  ZoneAddress out;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view cc = text.substr(colon + 1);
    if (cc.size() != 2 || !std::isalpha(static_cast<unsigned char>(cc[0])) ||
        !std::isalpha(static_cast<unsigned char>(cc[1]))) {
      return std::nullopt;
    }
    out.country = std::array<char, 2>{static_cast<char>(std::toupper(static_cast<unsigned char>(cc[0]))),
                                      static_cast<char>(std::toupper(static_cast<unsigned char>(cc[1])))};
    text = text.substr(0, colon);
  }
  // inet_pton needs a terminated string, and `text` is a view into the middle of a line.
  const std::string dotted(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, dotted.c_str(), &parsed) != 1) return std::nullopt;
  // Kept in host order, because Append32 writes the high byte first.
  out.address = ntohl(parsed.s_addr);
  return out;
}

// The query of a client packet, when it is one the node answers for.
struct Query {
  UdpEnds ends;                            // as sent by the client
  std::span<const std::uint8_t> message;   // the DNS message
  std::size_t question_end = 0;            // offset just after QTYPE/QCLASS
  std::string name;                        // lower-case, no trailing dot
  std::uint16_t type = 0;
};

// Accepts a whole, unfragmented UDP packet to port 53 with one ordinary question. For anything
// else it returns nothing, and the packet goes on to the inner sink.
std::optional<Query> ReadQuery(std::span<const std::uint8_t> packet) {
  const auto ip = ReadIpv4(packet);
  if (!ip || ip->protocol != kProtoUdp || ip->fragment || ip->total_len < ip->header_len + 8) return std::nullopt;
  const std::uint8_t* udp = packet.data() + ip->header_len;
  const std::size_t udp_len = Load16(udp + 4);
  // The UDP length may be shorter than the IP payload but must not run past it.
  if (udp_len < 8 || ip->header_len + udp_len > ip->total_len) return std::nullopt;
  Query q;
  q.ends = UdpEnds{ip->src, Load16(udp), ip->dst, Load16(udp + 2)};
  if (q.ends.dst_port != 53) return std::nullopt;
  q.message = packet.subspan(ip->header_len + 8, udp_len - 8);
  const auto m = q.message;
  if (m.size() < 12) return std::nullopt;
  const bool response = (m[2] & 0x80) != 0;
  const unsigned opcode = (m[2] >> 3) & 0x0F;
  // Wants a standard query with one question and no answer or authority records. The additional
  // count is left unchecked, so queries that carry an EDNS record pass.
  if (response || opcode != 0 || Load16(&m[4]) != 1 || Load16(&m[6]) != 0 || Load16(&m[8]) != 0) {
    return std::nullopt;
  }
  std::size_t at = 12;
  std::string name;
  while (true) {
    if (at >= m.size()) return std::nullopt;
    const std::uint8_t len = m[at];
    if (len == 0) break;
    if (len > 63) return std::nullopt;  // compression pointers have no place in a question
    if (at + 1 + len > m.size() || name.size() + len + 1 > 254) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&m[at + 1]), len);
    at += 1 + len;
  }
  if (name.empty() || at + 5 > m.size()) return std::nullopt;  // the root, or no type/class
  q.type = Load16(&m[at + 1]);
  if (Load16(&m[at + 3]) != kClassIn) return std::nullopt;
  q.question_end = at + 5;
  q.name = Lower(name);
  return q;
}

void Append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Append16(out, static_cast<std::uint16_t>(v >> 16));
  Append16(out, static_cast<std::uint16_t>(v));
}

// Builds the reply to `q`. With no answers and rcode 0 it says that the name exists but has no
// record of the type asked for.
std::vector<std::uint8_t> BuildMessage(const Query& q, std::uint8_t rcode, std::span<const ZoneAddress> answers) {
  // A message carries one country at most, taken from the first address that has one.
  std::optional<std::array<char, 2>> country;
  for (const ZoneAddress& a : answers) {
    if (a.country) {
      country = a.country;
      break;
    }
  }
  const auto& m = q.message;
  std::vector<std::uint8_t> out;
  // question_end already includes the 12-byte header; an answer takes 16 bytes and the country
  // record 17. A question ending at 33 with two answers and a country gives 33 + 32 + 17 = 82.
  out.reserve(q.question_end + answers.size() * 16 + 17);
  out.push_back(m[0]);  // id
  out.push_back(m[1]);
  out.push_back(static_cast<std::uint8_t>(0x80 | 0x04 | (m[2] & 0x01)));  // response, authoritative, RD kept
  out.push_back(static_cast<std::uint8_t>(0x80 | rcode));                 // recursion available
  Append16(out, 1);
  Append16(out, static_cast<std::uint16_t>(answers.size()));
  Append16(out, 0);
  // Has to agree with whether the record at the end is written.
  Append16(out, country ? 1 : 0);
  // Copied as the client sent it, letter case included, not from the lower-cased name.
  out.insert(out.end(), m.begin() + 12, m.begin() + static_cast<std::ptrdiff_t>(q.question_end));
  for (const ZoneAddress& a : answers) {
    // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
    // question begins.
    Append16(out, 0xC00C);  // the question's name
    Append16(out, kTypeA);
    Append16(out, kClassIn);
    Append32(out, kAnswerTtl);
    Append16(out, 4);
    Append32(out, a.address);
  }
  if (country) {
    out.push_back(0);  // root owner
    Append16(out, kTypeOpt);
    // In an OPT record the class field holds the UDP payload size, and the TTL field the extended
    // code and flags.
    Append16(out, kEdnsPayloadSize);
    Append32(out, 0);  // extended rcode, version 0, no flags
    // Option code, option length and two letters: 2 + 2 + 2 bytes.
    Append16(out, 6);
    Append16(out, kCountryOption);
    Append16(out, 2);
    out.push_back(static_cast<std::uint8_t>((*country)[0]));
    out.push_back(static_cast<std::uint8_t>((*country)[1]));
  }
  return out;
}

// Stands between a connection and its inner sink, which it owns. The link is weak because the
// connection in turn owns this sink.
class DnsSink final : public PacketSink {
 public:
  DnsSink(const Zone& zone, const Tunnel& tunnel, std::weak_ptr<ClientLink> link, std::unique_ptr<PacketSink> inner)
      : zone_(zone), id_(tunnel.connection_id), client_(tunnel.address), link_(std::move(link)),
        inner_(std::move(inner)) {}

  ~DnsSink() override {
    if (answered_ > 0 || lost_ > 0) log::info("dns answers", {{"conn", id_}, {"sent", answered_}, {"lost", lost_}});
  }

  // Splits the batch: answers go back as one batch, and the other packets keep their order on the
  // way to the inner sink. Replies count as lost when the client is gone or Send refuses them.
  void FromClient(const framereader::PacketBatch& batch) override {
    framereader::PacketBatch rest;
    framereader::PacketBatch replies;
    for (const framereader::Packet& p : batch) {
      DnsReply reply = AnswerDnsQuery(zone_, p.bytes(), client_);
      if (reply.kind == DnsReply::Kind::answer) {
        replies.push_back(framereader::Packet::Copy(reply.packet));
      } else {
        rest.push_back(p);
      }
    }
    if (!replies.empty()) {
      const auto link = link_.lock();
      if (link && link->Send(replies)) {
        answered_ += replies.size();
      } else {
        lost_ += replies.size();
      }
    }
    if (!rest.empty()) inner_->FromClient(rest);
  }

 private:
  const Zone& zone_;
  const std::uint64_t id_;
  const std::uint32_t client_;
  const std::weak_ptr<ClientLink> link_;
  const std::unique_ptr<PacketSink> inner_;
  std::uint64_t answered_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace

// A line is "block NAME" or a name followed by its addresses; '#' starts a comment. The first bad
// line rejects the whole text, and the error gives its number.
Result<Zone> Zone::Parse(std::string_view text) {
  Zone zone;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::vector<std::string_view> words;
    std::size_t at = 0;
    // A carriage return counts as space, so files with either kind of line ending read the same.
    while (at < line.size()) {
      while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
      const std::size_t start = at;
      while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
      if (at > start) words.push_back(line.substr(start, at - start));
    }
    if (words.empty()) continue;

    if (words[0] == "block") {
      if (words.size() != 2) return Error::format("line {}: block takes one name", line_no);
      const auto name = ZoneName(words[1]);
      if (!name) return Error::format("line {}: bad name {:?}", line_no, words[1]);
      zone.blocked_[*name] = true;
      continue;
    }
    const auto name = ZoneName(words[0]);
    if (!name) return Error::format("line {}: bad name {:?}", line_no, words[0]);
    if (words.size() < 2) return Error::format("line {}: {} has no address", line_no, *name);
    // Lines that repeat a name add to its list, and the limit below applies to the sum: 40
    // addresses and then 30 more are refused.
    auto& addresses = zone.names_[*name];
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto address = ParseZoneAddress(words[i]);
      if (!address) return Error::format("line {}: bad address {:?}", line_no, words[i]);
      addresses.push_back(*address);
    }
    if (addresses.size() > kMaxZoneAddresses) {
      return Error::format("line {}: more than {} addresses for {}", line_no, kMaxZoneAddresses, *name);
    }
  }
  return zone;
}

Result<Zone> Zone::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format("open zone file {:?} error", path);
  std::ostringstream text;
  text << in.rdbuf();
  auto zone = Parse(text.str());
  if (!zone) return Error::wrap(fmt::format("zone file {:?}", path), zone.error());
  return zone;
}

// Expects the name in lower case. The pointer leads into the zone; null means the name is not
// listed.
const std::vector<ZoneAddress>* Zone::Find(std::string_view name) const {
  const auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

// Matches the exact name; blocking a domain does not block the names below it.
bool Zone::Blocked(std::string_view name) const { return blocked_.contains(name); }

DnsReply AnswerDnsQuery(const Zone& zone, std::span<const std::uint8_t> packet, std::uint32_t client) {
  DnsReply reply;
  const auto q = ReadQuery(packet);
  if (!q) return reply;
  std::vector<std::uint8_t> message;
  // Blocking is tested first, so a name that is both blocked and listed gets NXDOMAIN.
  if (zone.Blocked(q->name)) {
    message = BuildMessage(*q, kRcodeNxDomain, {});
  } else if (const auto* addresses = zone.Find(q->name)) {
    // Other types, such as AAAA, get an empty answer instead of being passed on, so a listed name
    // is answered here alone.
    message = BuildMessage(*q, 0, q->type == kTypeA ? std::span<const ZoneAddress>(*addresses)
                                                    : std::span<const ZoneAddress>());
  } else {
    reply.kind = DnsReply::Kind::not_in_zone;
    return reply;
  }
  reply.kind = DnsReply::Kind::answer;
  // The reply comes from the address and port the query was sent to, as the client's resolver
  // expects, and goes to the tunnel's own address, not the source written in the query.
  reply.packet = BuildUdpPacket(UdpEnds{q->ends.dst, 53, client, q->ends.src_port}, message);
  return reply;
}

std::unique_ptr<PacketSink> DnsForwarder::Attach(const Tunnel& tunnel, std::weak_ptr<ClientLink> link) {
  // The inner sink gets a copy of the link, so this must come before the move below.
  auto inner = inner_.Attach(tunnel, link);
  return std::make_unique<DnsSink>(zone_, tunnel, std::move(link), std::move(inner));
}

}  // namespace veyra::testnode
