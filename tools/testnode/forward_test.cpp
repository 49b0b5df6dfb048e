/*
 * Checks the node's packet path from raw bytes: DNS replies, zone parsing, checksums, routing of
 * device traffic to clients, pool ranges and the forwarder that splits off DNS queries.
 * BuildUdpPacket makes most of the input, and FoldedSum verifies checksums with its own
 * arithmetic, so a mistake in the shared code cannot confirm itself. The DNS tests share the zone
 * text parsed by LabZone. FakeLink and RecordingForwarder stand at the two ends, client and inner
 * forwarder, and keep copies of the bytes they get for later comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "helpers/addr.h"
#include "helpers/packet.h"
#include "testnode/dns.h"
#include "testnode/ipv4.h"
#include "testnode/tun.h"

namespace veyra::testnode {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kClient = 0x0A4D0002;    // 10.77.0.2
constexpr std::uint32_t kResolver = 0xC0000235;  // 192.0.2.53

// Independent check of an Internet checksum: the one's-complement sum of the covered words, the checksum
// field included, is all ones.
std::uint16_t FoldedSum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
  // Even offsets are the high byte of a big-endian word, so an odd last byte counts as if a zero
  // followed it. The 64-bit sum leaves room to put off folding the carries until the end.
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? std::uint64_t{p[i]} << 8 : p[i];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Checks lengths and both checksums of an IPv4/UDP packet. A failed ASSERT leaves only this
// helper, so the calling test goes on to its next line.
void ExpectValidUdp(const Bytes& p) {
  ASSERT_GE(p.size(), 28u);
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  EXPECT_EQ(FoldedSum(p.data(), ihl), 0xFFFF) << "IPv4 header checksum";
  EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(p.size())) << "IPv4 total length";
  const std::size_t udp_len = static_cast<std::size_t>(p[ihl + 4] << 8 | p[ihl + 5]);
  EXPECT_EQ(udp_len, p.size() - ihl) << "UDP length";
  // In UDP over IPv4 a zero field means that no checksum was computed, so its presence is checked
  // before its value.
  ASSERT_NE((p[ihl + 6] << 8 | p[ihl + 7]), 0) << "UDP checksum present";
  // The UDP checksum also covers a pseudo header: bytes 12 to 19 are the two addresses, added as
  // four words, followed by protocol 17 and the UDP length.
  std::uint64_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += std::uint64_t{p[i]} << 8 | p[i + 1];
  pseudo += 17 + udp_len;
  EXPECT_EQ(FoldedSum(p.data() + ihl, udp_len, pseudo), 0xFFFF) << "UDP checksum";
}

// A DNS query message: id 0x1234, recursion desired, one question, optional OPT record.
Bytes QueryMessage(std::string_view name, std::uint16_t type, bool with_opt = false) {
  // The last byte is the low half of the additional record count, which has to agree with the OPT
  // record appended below.
  Bytes m = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(with_opt ? 1 : 0)};
  std::size_t start = 0;
  // Each label gets its length in front: "web.lab.example" becomes 3 web 3 lab 7 example. At the
  // last label dot equals name.size(), so start ends one past it and the loop stops. The name must
  // not end in a dot, which would add an empty label before the terminator. Label lengths are not
  // limited here, which the case with a 64-byte label needs.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  m.insert(m.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  // The OPT record has the root name, type 41, a payload size of 0x1000 (4096), a zero TTL and no
  // options.
  if (with_opt) m.insert(m.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  return m;
}

// The reply is expected to mirror these ends: from kResolver port 53 to kClient port 40000.
Bytes QueryPacket(const Bytes& message, std::uint16_t dst_port = 53) {
  return BuildUdpPacket(UdpEnds{kClient, 40000, kResolver, dst_port}, message);
}

// The entries mix letter case, a trailing dot, repeated spaces and a comment after the data, so
// parsing them also tests normalisation. In the Late entry only the second address has a country.
const char* const kZoneText = R"(# lab names
web.lab.example   192.0.2.80:nl 192.0.2.81:DE   # the first address with a country gives the answer's
plain.lab.example 192.0.2.90
Late.Lab.Example. 192.0.2.91 192.0.2.92:SE
block ads.lab.example
)";

Zone LabZone() {
  auto zone = Zone::Parse(kZoneText);
  EXPECT_TRUE(zone.ok()) << zone.error().message();
  return std::move(zone.value());
}

// The fields after kind are compared only when kind is answer; the other rows fill them with
// placeholders.
struct DnsCase {
  const char* name;
  Bytes packet;
  DnsReply::Kind kind;
  int rcode;                             // of an answer
  std::vector<std::string> addresses;    // A answers, in order
  std::string country;                   // "" when no country option
};

TEST(DnsAnswer, AnswersFromTheZoneAndLeavesTheRest) {
  Bytes truncated = QueryPacket(QueryMessage("web.lab.example", 1));
  truncated.resize(truncated.size() - 3);  // UDP length now runs past the packet
  Bytes pointer_name = QueryMessage("web.lab.example", 1);
  pointer_name[12] = 0xC0;  // the question's name starts with a compression pointer
  // 0xC00C points to offset 12, which is the start of this very name, so a reader that followed it
  // would go round in a loop.
  pointer_name[13] = 0x0C;
  Bytes response = QueryMessage("web.lab.example", 1);
  // The top bit of the flags marks a response.
  response[2] |= 0x80;
  Bytes two_questions = QueryMessage("web.lab.example", 1);
  // Only the count changes; the message still holds a single question.
  two_questions[5] = 2;
  // The data ends right after the label "web", with no zero byte, type or class.
  Bytes unterminated = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'e', 'b'};
  // A label may have at most 63 bytes. A length byte of 64 sets one of the two top bits that are
  // kept for pointers and other label forms.
  Bytes long_label = QueryMessage(std::string(64, 'a') + ".example", 1);
  Bytes fragment = QueryPacket(QueryMessage("web.lab.example", 1));
  fragment[6] |= 0x20;  // more fragments
  Bytes tcp = QueryPacket(QueryMessage("web.lab.example", 1));
  // Protocol 6 is TCP; the rest still looks like a valid query, so the protocol byte is what must
  // turn it away.
  tcp[9] = 6;
  // With 60 bytes the packet is long enough for an IPv4 header, which leaves the version digit to
  // tell it apart.
  Bytes ipv6(60, 0);
  ipv6[0] = 0x60;

  using K = DnsReply::Kind;
  // Return code 3 is NXDOMAIN, expected for a blocked name with both query types. Type 28 (AAAA)
  // for a known name gives code 0 with no addresses, and then no country either.
  const DnsCase cases[] = {
      {"A with countries", QueryPacket(QueryMessage("web.lab.example", 1)), K::answer, 0,
       {"192.0.2.80", "192.0.2.81"}, "NL"},
      {"name case ignored", QueryPacket(QueryMessage("WEB.Lab.example", 1)), K::answer, 0,
       {"192.0.2.80", "192.0.2.81"}, "NL"},
      {"query with its own OPT", QueryPacket(QueryMessage("web.lab.example", 1, true)), K::answer, 0,
       {"192.0.2.80", "192.0.2.81"}, "NL"},
      {"no country", QueryPacket(QueryMessage("plain.lab.example", 1)), K::answer, 0, {"192.0.2.90"}, ""},
      {"country of a later address", QueryPacket(QueryMessage("late.lab.example", 1)), K::answer, 0,
       {"192.0.2.91", "192.0.2.92"}, "SE"},
      {"AAAA of a known name", QueryPacket(QueryMessage("web.lab.example", 28)), K::answer, 0, {}, ""},
      {"blocked A", QueryPacket(QueryMessage("ads.lab.example", 1)), K::answer, 3, {}, ""},
      {"blocked AAAA", QueryPacket(QueryMessage("ADS.lab.example", 28)), K::answer, 3, {}, ""},
      {"unknown name", QueryPacket(QueryMessage("other.example", 1)), K::not_in_zone, 0, {}, ""},
      {"subdomain is another name", QueryPacket(QueryMessage("x.web.lab.example", 1)), K::not_in_zone, 0, {}, ""},
      {"other port", QueryPacket(QueryMessage("web.lab.example", 1), 5353), K::not_query, 0, {}, ""},
      {"UDP length past the end", truncated, K::not_query, 0, {}, ""},
      {"compressed question", QueryPacket(pointer_name), K::not_query, 0, {}, ""},
      {"a response", QueryPacket(response), K::not_query, 0, {}, ""},
      {"two questions", QueryPacket(two_questions), K::not_query, 0, {}, ""},
      {"name runs off the end", QueryPacket(unterminated), K::not_query, 0, {}, ""},
      {"label of 64 bytes", QueryPacket(long_label), K::not_query, 0, {}, ""},
      {"header only", QueryPacket(Bytes(12, 0)), K::not_query, 0, {}, ""},
      {"fragment", fragment, K::not_query, 0, {}, ""},
      {"TCP", tcp, K::not_query, 0, {}, ""},
      {"IPv6", ipv6, K::not_query, 0, {}, ""},
      {"empty", {}, K::not_query, 0, {}, ""},
  };

  const Zone zone = LabZone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsReply reply = AnswerDnsQuery(zone, c.packet, kClient);
    ASSERT_EQ(reply.kind, c.kind);
    // The checks below read bytes of the reply, so a row without one ends here, after making sure
    // that no packet was left in it.
    if (c.kind != K::answer) {
      EXPECT_TRUE(reply.packet.empty());
      continue;
    }
    const Bytes& p = reply.packet;
    ExpectValidUdp(p);
    ASSERT_TRUE(helpers::IsDNSResponse(p));
    const auto info = helpers::GetInfoFromIpPackage(p);
    EXPECT_EQ(helpers::Ip16uint8ToStr(info.src), "192.0.2.53") << "from the server the client asked";
    EXPECT_EQ(helpers::Ip16uint8ToStr(info.dst), "10.77.0.2");
    EXPECT_EQ(info.src_port, 53);
    EXPECT_EQ(info.dst_port, 40000);

    // The DNS message starts after 20 bytes of IPv4 header and 8 of UDP header.
    const std::uint8_t* dns = p.data() + 28;
    EXPECT_EQ(dns[0] << 8 | dns[1], 0x1234) << "id kept";
    EXPECT_EQ(dns[2] & 0x01, 1) << "recursion desired kept";
    EXPECT_EQ(dns[3] & 0x0F, c.rcode);

    const auto parsed = helpers::ExtractPayloadFromDnsInfo(p);
    EXPECT_FALSE(parsed.error.has_value()) << parsed.error->message();
    std::vector<std::string> addresses;
    for (const auto& a : parsed.addrs) addresses.push_back(helpers::Ip16uint8ToStr(a));
    EXPECT_EQ(addresses, c.addresses);
    // A zero first letter is taken as no country and becomes the empty string the table uses.
    const std::string country =
        parsed.country[0] == 0 ? std::string() : std::string(parsed.country.begin(), parsed.country.end());
    EXPECT_EQ(country, c.country);
    // The question goes back as asked, capitals included.
    const auto asked = helpers::readDNSNameSafeDepth(std::span(c.packet).subspan(28), 12, 0);
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(parsed.name, asked->name);
  }
}

TEST(DnsAnswer, CountryOptionBytesOnTheWire) {
  const Zone zone = LabZone();
  const DnsReply reply = AnswerDnsQuery(zone, QueryPacket(QueryMessage("plain.lab.example", 1)), kClient);
  ASSERT_EQ(reply.kind, DnsReply::Kind::answer);
  // IPv4, UDP and DNS headers and the question take 28 + 12 + 23 = 63 bytes, so the single answer
  // record must add an even count, such as 16 with a two-byte name pointer.
  EXPECT_EQ(reply.packet.size() % 2, 1u) << "odd length: the checksum pads the last byte";
  ExpectValidUdp(reply.packet);

  const DnsReply with = AnswerDnsQuery(zone, QueryPacket(QueryMessage("web.lab.example", 1)), kClient);
  ASSERT_EQ(with.kind, DnsReply::Kind::answer);
  // The additional section is the last 17 bytes: root owner, OPT, payload size, TTL 0, length 6, and one
  // option FD01 of length 2 holding "NL".
  const Bytes tail(with.packet.end() - 17, with.packet.end());
  // 0x04D0 is a payload size of 1232 and 0xFD01 is kCountryOption. The data length 6 is two bytes
  // of option code, two of option length and two letters.
  const Bytes expected = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 6, 0xFD, 0x01, 0, 2, 'N', 'L'};
  EXPECT_EQ(tail, expected);
  const std::uint8_t* dns = with.packet.data() + 28;
  EXPECT_EQ(dns[10] << 8 | dns[11], 1) << "one additional record";
  EXPECT_EQ(dns[6] << 8 | dns[7], 2) << "two answers";
}

TEST(Checksum, MatchesAKnownHeaderAndVerifiesIndependently) {
  // A textbook IPv4 header whose checksum is B861.
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  // The words add up to 0x479E once the carries are folded in, and the complement of that is
  // 0xB861.
  SetIpv4Checksum(header);
  EXPECT_EQ(header[10], 0xB8);
  EXPECT_EQ(header[11], 0x61);

  // The sizes cover an empty payload, odd and even lengths around one word, and a payload near a
  // usual packet size.
  for (const std::size_t size : {0u, 1u, 2u, 3u, 255u, 1400u}) {
    Bytes payload(size);
    // The cast keeps the low byte, so the values run 255, 248, 241 and wrap round; large bytes
    // make the sum carry often.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(0xFF - i * 7);
    SCOPED_TRACE(size);
    ExpectValidUdp(BuildUdpPacket(UdpEnds{0xC0000250, 0xFFFF, 0x0A4D00FE, 1}, payload));
  }
}

struct ZoneCase {
  const char* text;
  const char* error;  // "" when accepted
};

TEST(Zone, ParsesEntriesAndNamesTheBadLine) {
  // The rows cover empty input, CRLF line ends, a country of the wrong length or with a digit, and
  // an empty label. The bad address on the second line shows that lines are counted from 1.
  const ZoneCase cases[] = {
      {"", ""},
      {"# only a comment\n\n", ""},
      {"a.example 192.0.2.1\r\n", ""},
      {"a.example\n", "line 1: a.example has no address"},
      {"a.example 192.0.2.1\nb.example 192.0.2\n", "line 2: bad address \"192.0.2\""},
      {"a.example 192.0.2.1:NLD\n", "line 1: bad address \"192.0.2.1:NLD\""},
      {"a.example 192.0.2.1:4X\n", "line 1: bad address \"192.0.2.1:4X\""},
      {"a..example 192.0.2.1\n", "line 1: bad name \"a..example\""},
      {"block\n", "line 1: block takes one name"},
      {"block a.example b.example\n", "line 1: block takes one name"},
  };
  for (const auto& c : cases) {
    const auto zone = Zone::Parse(c.text);
    // Success is turned into the empty string, so one comparison covers both outcomes and a
    // mismatch prints the actual error.
    EXPECT_EQ(zone.ok() ? std::string() : zone.error().message(), c.error) << c.text;
  }
  const Zone zone = LabZone();
  const auto* web = zone.Find("web.lab.example");
  ASSERT_NE(web, nullptr);
  ASSERT_EQ(web->size(), 2u);
  ASSERT_TRUE((*web)[0].country.has_value());
  EXPECT_EQ(std::string((*web)[0].country->begin(), (*web)[0].country->end()), "NL") << "upper-cased";
  EXPECT_NE(zone.Find("late.lab.example"), nullptr) << "stored lower-case without the final dot";
  EXPECT_TRUE(zone.Blocked("ads.lab.example"));
  EXPECT_FALSE(zone.Blocked("web.lab.example"));
}

// A client end that records what it is given, or refuses everything.
class FakeLink final : public ClientLink {
 public:
  explicit FakeLink(bool accept = true) : accept_(accept) {}
  bool Send(framereader::PacketBatch batch) override {
    std::lock_guard lock(mu_);
    // A refusal comes before anything is recorded, so got and sends describe accepted batches
    // only.
    if (!accept_) return false;
    for (auto& p : batch) got.emplace_back(p.bytes().begin(), p.bytes().end());
    ++sends;
    return true;
  }
  // Send writes got and sends under mu_, but the tests read them without the lock, so they may be
  // read only when no Send is running.
  std::vector<Bytes> got;
  int sends = 0;

 private:
  const bool accept_;
  std::mutex mu_;
};

// The marker is the whole payload and so the last byte of the packet, which lets the tests
// identify a packet with back().
Bytes Ipv4To(std::uint32_t dst, std::uint8_t marker) {
  return BuildUdpPacket(UdpEnds{0xC0000250, 80, dst, 1000}, Bytes{marker});
}

TEST(ClientRoutes, DeviceTrafficGoesToTheHolderOfTheDestination) {
  ClientRoutes routes;
  auto a = std::make_shared<FakeLink>();
  auto b = std::make_shared<FakeLink>();
  auto full = std::make_shared<FakeLink>(false);
  routes.Add(0x0A4D0002, 1, a);
  routes.Add(0x0A4D0003, 2, b);
  routes.Add(0x0A4D0004, 3, full);
  {
    // The only shared_ptr held by the test ends with this block while the route stays. The
    // "connection gone" row therefore passes only if the table does not keep the link alive.
    auto gone = std::make_shared<FakeLink>();
    routes.Add(0x0A4D0005, 4, gone);
  }

  Bytes short_packet = Ipv4To(0x0A4D0002, 9);
  // 19 bytes is one short of the smallest IPv4 header and cuts off the last byte of the
  // destination address.
  short_packet.resize(19);
  Bytes ipv6(48, 0);
  ipv6[0] = 0x60;
  const struct {
    const char* name;
    Bytes packet;
    bool delivered;
  } cases[] = {
      {"to a", Ipv4To(0x0A4D0002, 1), true},
      {"to b", Ipv4To(0x0A4D0003, 2), true},
      {"to a again", Ipv4To(0x0A4D0002, 3), true},
      {"nobody holds .9", Ipv4To(0x0A4D0009, 4), false},
      {"queue refuses", Ipv4To(0x0A4D0004, 5), false},
      {"connection gone", Ipv4To(0x0A4D0005, 6), false},
      {"source is a client, destination not", BuildUdpPacket(UdpEnds{0x0A4D0002, 1, 0xC0000250, 2}, Bytes{7}), false},
      {"short", short_packet, false},
      {"IPv6", ipv6, false},
  };
  for (const auto& c : cases) {
    // Routes a copy, because the same rows are sent again as a burst below.
    EXPECT_EQ(routes.Route(framereader::Packet::Copy(c.packet)), c.delivered) << c.name;
  }
  ASSERT_EQ(a->got.size(), 2u);
  EXPECT_EQ(a->got[0].back(), 1);
  EXPECT_EQ(a->got[1].back(), 3);
  ASSERT_EQ(b->got.size(), 1u);
  EXPECT_EQ(b->got[0].back(), 2);

  // The same packets read in one burst: one send per client, in order, and the rest counted as dropped.
  a->got.clear();
  b->got.clear();
  // Both links start from zero again, so the counts below belong to the burst alone.
  a->sends = b->sends = 0;
  framereader::PacketBatch burst;
  std::size_t undelivered = 0;
  for (const auto& c : cases) {
    // The deliverable packets come in the order a, b, a. A single send to a therefore shows that
    // its packets are gathered even when another client's packet lies between them.
    burst.push_back(framereader::Packet::Copy(c.packet));
    if (!c.delivered) ++undelivered;
  }
  // Six of the nine packets have no client that takes them, including the one refused by a full
  // queue.
  EXPECT_EQ(routes.RouteBatch(std::move(burst)), undelivered);
  ASSERT_EQ(a->got.size(), 2u);
  EXPECT_EQ(a->got[0].back(), 1);
  EXPECT_EQ(a->got[1].back(), 3);
  EXPECT_EQ(a->sends, 1);
  ASSERT_EQ(b->got.size(), 1u);
  EXPECT_EQ(b->sends, 1);

  // A late removal by an earlier holder of the address leaves the new holder in place.
  auto c = std::make_shared<FakeLink>();
  routes.Add(0x0A4D0003, 7, c);
  // Connection 7 has replaced connection 2 at 10.77.0.3. The removal names the old connection, so
  // it must not match, and the next packet still reaches c.
  routes.Remove(0x0A4D0003, 2);
  EXPECT_TRUE(routes.Route(framereader::Packet::Copy(Ipv4To(0x0A4D0003, 8))));
  EXPECT_EQ(c->got.size(), 1u);
  // With the present holder's id the route does go away, and the address then has no client.
  routes.Remove(0x0A4D0003, 7);
  EXPECT_FALSE(routes.Route(framereader::Packet::Copy(Ipv4To(0x0A4D0003, 9))));
}

TEST(PoolNetwork, FromTheRange) {
  for (const auto& [cidr, network, prefix] : {std::tuple{"10.77.0.0/24", 0x0A4D0000u, 24u},
                                             std::tuple{"10.77.0.0/30", 0x0A4D0000u, 30u},
                                             std::tuple{"10.64.0.0/10", 0x0A400000u, 10u}}) {
    auto range = ParsePool(cidr);
    ASSERT_TRUE(range.ok()) << cidr;
    const PoolNetwork net = NetworkOf(*range);
    EXPECT_EQ(net.network, network) << cidr;
    EXPECT_EQ(net.prefix_len, prefix) << cidr;
  }
}

// Records the batches a client's inner sink receives.
class RecordingForwarder final : public Forwarder {
 public:
  // All sinks write to the one list in this object, through a reference, so the forwarder must
  // outlive the sinks it hands out.
  std::unique_ptr<PacketSink> Attach(const Tunnel&, std::weak_ptr<ClientLink>) override {
    class Sink final : public PacketSink {
     public:
      explicit Sink(std::vector<Bytes>& out) : out_(out) {}
      void FromClient(const framereader::PacketBatch& batch) override {
        for (const auto& p : batch) out_.emplace_back(p.bytes().begin(), p.bytes().end());
      }

     private:
      std::vector<Bytes>& out_;
    };
    return std::make_unique<Sink>(passed);
  }
  std::vector<Bytes> passed;
};

TEST(DnsForwarder, AnswersQueriesAndPassesTheRestOn) {
  const Zone zone = LabZone();
  // DnsForwarder keeps references to inner and zone, so both are declared before it; the sink,
  // declared last, is destroyed first.
  RecordingForwarder inner;
  DnsForwarder dns(inner, zone);
  auto link = std::make_shared<FakeLink>();
  auto sink = dns.Attach(Tunnel{1, kClient, "10.77.0.2/32"}, link);

  const Bytes known = QueryPacket(QueryMessage("web.lab.example", 1));
  const Bytes unknown = QueryPacket(QueryMessage("other.example", 1));
  // This goes to port 1000, so it is no DNS query, although it is valid UDP.
  const Bytes other = Ipv4To(0xC0000250, 1);
  // All three travel in one batch, so the sink has to split it rather than treat it as a whole.
  sink->FromClient({framereader::Packet::Copy(known), framereader::Packet::Copy(unknown),
                    framereader::Packet::Copy(other)});

  ASSERT_EQ(link->got.size(), 1u);
  EXPECT_TRUE(helpers::IsDNSResponse(link->got[0]));
  // Comparing whole packets shows that the rest passes on unchanged and in order, and that the
  // answered query is not passed on as well.
  EXPECT_EQ(inner.passed, (std::vector<Bytes>{unknown, other}));
}

}  // namespace
}  // namespace veyra::testnode
