/*
 * Builds IP packets byte by byte and checks the packet and DNS parsers against tables of expected
 * results. Data flows outward through the helpers: a byte writer makes a DNS message, a UDP or TCP
 * wrapper adds ports, and an IPv4 or IPv6 wrapper adds addresses, so a row can damage one layer
 * and leave the others intact. Damage is done by cutting the finished buffer, overwriting a byte,
 * or declaring counts and lengths that do not match the data. Offsets written into compression
 * pointers count from the start of the DNS message, not of the packet, and much of the expected
 * data depends on that layout.
 */
#include "helpers/packet.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace veyra::helpers {
namespace {

using Buf = std::vector<std::uint8_t>;

// Byte writer for hand-made packets.
struct W {
  // Bytes written so far. The index of the next byte is b.size(), which is also its message offset
  // as long as the writer holds nothing but a DNS message.
  Buf b;
  // Keeps only the low 8 bits of v, so callers can pass wider values unmasked. Returning the
  // writer itself is what makes the chained calls append to one buffer.
  W& u8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Big-endian, as the protocol headers need: 0x0135 becomes 01 35. The second u8 drops the high
  // byte by its cast, and bits above 16 are lost.
  W& u16(unsigned v) { return u8(v >> 8).u8(v); }
  W& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  // Writes the characters alone, without a length or a closing zero; label and option put the
  // length in front themselves.
  W& str(std::string_view s) {
    for (char c : s) u8(static_cast<std::uint8_t>(c));
    return *this;
  }
  // The argument must not be this writer's own buffer, because push_back may reallocate it while
  // the loop is still reading.
  W& raw(const Buf& bytes) {
    for (std::uint8_t x : bytes) b.push_back(x);
    return *this;
  }
  // The length byte is not limited to 63, so tests can write a label of 64 and see how the parsers
  // differ on it. From 192 upwards the readers would take that byte for a compression pointer.
  W& label(std::string_view s) { return u8(static_cast<unsigned>(s.size())).str(s); }
  // Uncompressed name ending with the root label; "" is the root name.
  W& name(std::string_view dotted) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      label(dotted.substr(0, dot));
      dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    return u8(0);
  }
  // The two top bits mark a pointer and leave 14 bits for the offset, so it must stay below
  // 0x4000. ptr(12) writes C0 0C, the first name after the 12-byte header.
  W& ptr(unsigned offset) { return u16(0xC000 | offset); }
  // Resource record fields after the owner name.
  W& rr(unsigned type, const Buf& rdata) {
    // Type, class IN, TTL and data length: the 10 fixed bytes the parser expects between owner
    // name and data. The length is taken from rdata, so a record with a false length has to be
    // written field by field instead.
    u16(type).u16(1).u32(300).u16(static_cast<unsigned>(rdata.size()));
    return raw(rdata);
  }
  W& header(unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    // Writes exactly 12 bytes. The counts are not tied to the records that follow, which lets a
    // test announce an answer it does not supply. The id also matters over TCP, where a message
    // without a length prefix has its first two bytes tried as a length.
    return u16(0xBEEF).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
};

constexpr unsigned kQuery = 0x0100;     // RD
constexpr unsigned kResponse = 0x8180;  // QR, RD, RA

// Adds an 8-byte header, so in a plain IPv4 packet the DNS message starts at byte 28, the figure
// used when tests cut packets.
Buf udp(unsigned sport, unsigned dport, const Buf& payload) {
  // The length field is deliberately left 0: the parsers go by the packet length.
  return W{}.u16(sport).u16(dport).u16(0).u16(0).raw(payload).b;
}

// data_offset counts 32-bit words and should be 5 to 15, since it has to fit four bits and the
// fixed fields already fill 20 bytes. A value of 8 gives a 32-byte header with 12 bytes of
// padding.
Buf tcp(unsigned sport, unsigned dport, const Buf& payload, unsigned data_offset = 5) {
  W w;
  // These fields add up to 20 bytes; the header length sits in the upper half of byte 12, where
  // the parser looks for the start of the payload.
  w.u16(sport).u16(dport).u32(1).u32(0).u8(data_offset << 4).u8(0x18).u16(65535).u16(0).u16(0);
  while (w.b.size() < data_offset * 4) w.u8(1);  // NOP options
  return w.raw(payload).b;
}

// ihl counts 32-bit words like the TCP offset: 5 is a header without options, 15 is 60 bytes. A
// test for a value below 5 overwrites the first byte afterwards, because the fixed fields take 20
// bytes in any case.
Buf ipv4(unsigned proto, const Buf& l4, unsigned ihl = 5) {
  W w;
  w.u8(0x40 | ihl).u8(0).u16(0).u16(0).u16(0x4000).u8(64).u8(proto).u16(0);
  w.u8(192).u8(0).u8(2).u8(10);       // source
  w.u8(198).u8(51).u8(100).u8(53);    // destination
  while (w.b.size() < ihl * 4) w.u8(1);
  w.raw(l4);
  // The total length is known only once the payload is in place, so bytes 2 and 3 are filled in
  // last. The "ipv4 ihl 0" row relies on it: 20 bytes of header and 8 of UDP give 0x001C, which is
  // then read as the destination port.
  const auto total = w.b.size();
  w.b[2] = static_cast<std::uint8_t>(total >> 8);
  w.b[3] = static_cast<std::uint8_t>(total);
  return w.b;
}

// The header is a fixed 40 bytes, with `next` at byte 6 and the addresses at 8 and 24. The length
// field covers only what follows the header, unlike the IPv4 total length.
Buf ipv6(unsigned next, const Buf& l4) {
  W w;
  w.u32(0x60000000).u16(static_cast<unsigned>(l4.size())).u8(next).u8(64);
  w.u16(0x2001).u16(0x0db8).u32(0).u32(0).u32(1);  // 2001:db8::1
  w.u16(0x2001).u16(0x0db8).u32(0).u32(0).u32(2);  // 2001:db8::2
  return w.raw(l4).b;
}

// Works on its own copy and leaves the length fields inside the packet as they were, so the result
// looks like a truncated capture. n should not exceed the size, because resize would then append
// zeros.
Buf cut(Buf b, std::size_t n) {
  b.resize(n);
  return b;
}

// An IPv4 address occupies the last 4 of the 16 bytes with the first 12 zero, the same placement
// the parsers use when they copy one out.
Addr16 V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Addr16 out{};
  out[12] = a, out[13] = b, out[14] = c, out[15] = d;
  return out;
}

Addr16 V6Doc(std::uint8_t last) {  // 2001:db8::<last>
  Addr16 out{};
  out[0] = 0x20, out[1] = 0x01, out[2] = 0x0d, out[3] = 0xb8, out[15] = last;
  return out;
}

// A complete query of type A, class IN. The name begins at offset 12, and its type and class are
// the last 4 bytes.
Buf queryMessage(std::string_view name) {
  return W{}.header(kQuery, 1, 0, 0, 0).name(name).u16(1).u16(1).b;
}

Buf queryPacket(std::string_view name) { return ipv4(17, udp(40000, 53, queryMessage(name))); }

// ---------------------------------------------------------------------------------------------------
// GetInfoFromIpPackage

TEST(GetInfoFromIpPackage, Table) {
  // 20 bytes of header and the two ports, 24 in total: the shortest IPv4 packet with a normal
  // header whose ports can be read. One byte less gives the H+3 row.
  const Buf udp_hdr_only = ipv4(17, W{}.u16(1234).u16(53).b);  // exactly H + 4 bytes
  // An empty `want` is a default PacketInfo: no protocol, zero ports and zero addresses. Rejected
  // packets come in two kinds: a failed IPv4 length check returns before the addresses are copied,
  // while an unknown protocol, or an IPv6 packet too short for ports, keeps the addresses and only
  // leaves `ok` false.
  const struct {
    const char* what;
    Buf packet;
    PacketInfo want;
  } cases[] = {
      {"empty", {}, {}},
      {"19 bytes", cut(ipv4(17, udp(1, 2, {})), 19), {}},
      {"ipv4 udp of exactly H+4 bytes", udp_hdr_only,
       {1234, 53, Proto::udp, true, V4(192, 0, 2, 10), V4(198, 51, 100, 53)}},
      {"ipv4 H+3 bytes", cut(udp_hdr_only, 23), {}},
      {"ipv4 tcp", ipv4(6, tcp(443, 50000, Buf(100, 0xAA))),
       {443, 50000, Proto::tcp, true, V4(192, 0, 2, 10), V4(198, 51, 100, 53)}},
      {"ipv4 with options: ports after the longer header", ipv4(17, udp(7, 8, {}), 6),
       {7, 8, Proto::udp, true, V4(192, 0, 2, 10), V4(198, 51, 100, 53)}},
      {"ipv4 icmp: addresses but not ok", ipv4(1, Buf(8, 0)),
       {0, 0, Proto::none, false, V4(192, 0, 2, 10), V4(198, 51, 100, 53)}},
      {"ipv4 header length longer than the packet", cut(ipv4(17, udp(7, 8, {}), 15), 40), {}},
      // A header length below 20 is taken as it stands: the ports are the first bytes of the packet.
      {"ipv4 ihl 0", [] { auto p = cut(ipv4(17, udp(7, 8, {})), 20); p[0] = 0x40; return p; }(),
       {0x4000, 0x001C, Proto::udp, true, V4(192, 0, 2, 10), V4(198, 51, 100, 53)}},
      {"ipv6 udp", ipv6(17, udp(5353, 53, Buf(4, 0))),
       {5353, 53, Proto::udp, true, V6Doc(1), V6Doc(2)}},
      {"ipv6 tcp of 40 bytes: kind but not ok", cut(ipv6(6, tcp(1, 2, {})), 40),
       {0, 0, Proto::tcp, false, V6Doc(1), V6Doc(2)}},
      {"ipv6 icmp", ipv6(58, Buf(8, 0)), {0, 0, Proto::none, false, V6Doc(1), V6Doc(2)}},
      {"ipv6 of 39 bytes", cut(ipv6(6, tcp(1, 2, {})), 39), {}},
      {"version 5", [] { auto p = ipv4(17, udp(1, 2, {})); p[0] = 0x55; return p; }(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PacketInfo got = GetInfoFromIpPackage(c.packet);
    // All fields are compared even when `ok` is false, so what a rejected packet leaves filled in
    // is part of the tested behaviour.
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.proto, c.want.proto);
    EXPECT_EQ(got.src_port, c.want.src_port);
    EXPECT_EQ(got.dst_port, c.want.dst_port);
    EXPECT_EQ(got.src, c.want.src);
    EXPECT_EQ(got.dst, c.want.dst);
  }
}

// ---------------------------------------------------------------------------------------------------
// IsDNSQuery / IsDNSResponse

TEST(IsDNS, QueryAndResponseTable) {
  // Both messages ask the same question and differ only in the flags, so swapping them between
  // port directions tests the QR bit separately from the port.
  const Buf query = queryMessage("www.example.com");
  const Buf response = W{}.header(kResponse, 1, 0, 0, 0).name("www.example.com").u16(1).u16(1).b;
  // The name is 17 bytes long, so a cut at 28 + 12 + 16 removes just its final zero and a cut one
  // byte later keeps it. The latter still counts as a query, because type and class are not looked
  // at. IsDNSResponse does not walk the name at all, which is why the bare 12-byte header passes.
  const struct {
    const char* what;
    Buf packet;
    bool query;
    bool response;
  } cases[] = {
      {"query", ipv4(17, udp(40000, 53, query)), true, false},
      {"response", ipv4(17, udp(53, 40000, response)), false, true},
      {"query to another port", ipv4(17, udp(40000, 5353, query)), false, false},
      {"response from another port", ipv4(17, udp(5353, 40000, response)), false, false},
      {"query with QR set", ipv4(17, udp(40000, 53, response)), false, false},
      {"response with QR clear", ipv4(17, udp(53, 40000, query)), false, false},
      {"query over tcp", ipv4(6, tcp(40000, 53, query)), false, false},
      {"query over ipv6", ipv6(17, udp(40000, 53, query)), false, false},
      {"query behind ip options", ipv4(17, udp(40000, 53, query), 7), true, false},
      {"header length below 20",
       [&] { auto p = ipv4(17, udp(40000, 53, query)); p[0] = 0x44; return p; }(), false, false},
      {"no questions", ipv4(17, udp(40000, 53, W{}.header(kQuery, 0, 0, 0, 0).name("a").b)), false,
       false},
      {"response without questions", ipv4(17, udp(53, 40000, W{}.header(kResponse, 0, 1, 0, 0).b)),
       false, false},
      {"payload of 11 bytes", ipv4(17, udp(40000, 53, cut(query, 11))), false, false},
      {"response payload of exactly 12 bytes", ipv4(17, udp(53, 1, cut(response, 12))), false, true},
      {"27 bytes", cut(ipv4(17, udp(40000, 53, query)), 27), false, false},
      {"name starts with a compression pointer",
       ipv4(17, udp(40000, 53, W{}.header(kQuery, 1, 0, 0, 0).ptr(12).u16(1).u16(1).b)), false, false},
      {"pointer after the first label",
       ipv4(17, udp(40000, 53, W{}.header(kQuery, 1, 0, 0, 0).label("www").ptr(12).b)), false, false},
      {"label of 63", queryPacket(std::string(63, 'a') + ".com"), true, false},
      {"label of 64", queryPacket(std::string(64, 'a') + ".com"), false, false},
      {"name without its zero byte", cut(queryPacket("www.example.com"), 28 + 12 + 16), false, false},
      {"name ends at the last byte", cut(queryPacket("www.example.com"), 28 + 12 + 17), true, false},
      {"root name", queryPacket(""), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each packet goes through both functions, so a row also shows that the other one does not
    // claim it.
    EXPECT_EQ(IsDNSQuery(c.packet), c.query);
    EXPECT_EQ(IsDNSResponse(c.packet), c.response);
  }
}

// ---------------------------------------------------------------------------------------------------
// MustExtractDomain

TEST(MustExtractDomain, Table) {
  // Takes the writer by value, so a chain that ends in a reference to a temporary is copied before
  // it is wrapped into a packet.
  auto msg = [](W w) { return ipv4(17, udp(40000, 53, w.b)); };
  // Shared 12-byte prefix. Rows start from a copy, W(h), since the writer's methods change the
  // object; the first name therefore sits at offset 12 in each of them.
  const W h = W{}.header(kQuery, 1, 0, 0, 0);
  // In the self-pointer row "a" and "b" fill offsets 12 to 15 and the pointer sits at 16: the
  // first jump marks 16, the second finds it marked and stops with "a.b". Broken names give the
  // labels read so far rather than an error. For "A." the text before trimming is "A..", and two
  // dots are removed, one before and one after lower-casing.
  const struct {
    const char* what;
    Buf packet;
    std::string want;
  } cases[] = {
      {"plain", queryPacket("www.example.com"), "www.example.com"},
      {"capitals are lower-cased", queryPacket("WWW.Example.COM"), "www.example.com"},
      {"root name", queryPacket(""), ""},
      {"empty packet", {}, ""},
      {"message of exactly 12 bytes", msg(W{}.header(kQuery, 1, 0, 0, 0)), ""},
      {"packet shorter than its udp header", cut(queryPacket("a"), 25), ""},
      {"pointer to its own position", msg(W(h).label("a").label("b").ptr(16)), "a.b"},
      // Each pointer target is read once: back to the start reads the labels a second time, then stops.
      {"pointer back to the start", msg(W(h).label("a").ptr(12)), "a.a"},
      {"pointer to a later name", msg(W(h).label("WWW").ptr(22).u16(1).u16(1).name("Example.com")),
       "www.example.com"},
      {"pointer chain", msg(W(h).label("a").ptr(16).ptr(18).name("b")), "a.b"},
      {"pointer out of the message", msg(W(h).label("a").ptr(0x3FFF)), "a"},
      {"label running past the end", msg(W(h).label("x").u8(10).str("abc")), "x"},
      {"pointer cut after its first byte", msg(W(h).label("x").u8(0xC0)), "x"},
      {"no terminating zero", msg(W(h).label("x").label("y")), "x.y"},
      {"label ending with a dot", msg(W(h).label("A.").u8(0)), "a"},
      {"64-byte label is read as a label", msg(W(h).label(std::string(64, 'Q')).u8(0)),
       std::string(64, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MustExtractDomain(c.packet), c.want);
  }
}

// ---------------------------------------------------------------------------------------------------
// readDNSNameSafeDepth

// A chain of `hops` pointers starting at offset 12, each pointing to the next, ending in the name "end".
Buf pointerChain(unsigned hops) {
  W w = W{}.header(kResponse, 1, 0, 0, 0);
  // Pointer i lies at 12 + 2i and names the next one, the last naming the offset where "end"
  // starts. Ten hops reach depth 10, which is still allowed; the eleventh reaches depth 11 and
  // fails.
  for (unsigned i = 0; i < hops; ++i) w.ptr(12 + 2 * (i + 1));
  return w.name("end").b;
}

// n one-letter labels joined by dots, "l.l.l" for 3. Each takes 2 bytes on the wire, so 64 of them
// with the closing zero fill 129 bytes.
std::string labels(unsigned n) {
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += (i ? ".l" : "l");
  return s;
}

TEST(ReadDNSNameSafeDepth, Table) {
  const W h = W{}.header(kResponse, 1, 0, 0, 0);
  // A zero `next` can mark the error rows because a successful read ends at least one byte after
  // its offset. After a pointer, `next` is the byte behind the pointer and not behind its target:
  // "www" at 25 takes 4 bytes, the pointer 2, giving 31.
  const struct {
    const char* what;
    Buf msg;
    std::size_t offset;
    int depth;
    std::string want;  // name, or the error text when `next` is 0
    std::size_t next;
  } cases[] = {
      {"plain, case kept", W(h).name("WWW.Example.com").b, 12, 0, "WWW.Example.com", 29},
      {"labels then pointer", W(h).name("example.com").label("www").ptr(12).b, 25, 0,
       "www.example.com", 31},
      {"pointer to the root name", W(h).u8(0).label("a").ptr(12).b, 13, 0, "a.", 17},
      {"root name", W(h).u8(0).b, 12, 0, "", 13},
      {"ten hops", pointerChain(10), 12, 0, "end", 14},
      {"eleven hops", pointerChain(11), 12, 0, "dns name too deep (compression loop)", 0},
      {"depth given above 10", W(h).name("a").b, 12, 11, "dns name too deep (compression loop)", 0},
      {"depth 10 without pointers", W(h).name("a").b, 12, 10, "a", 15},
      {"self-pointer", W(h).ptr(12).b, 12, 0, "dns name too deep (compression loop)", 0},
      {"two-pointer cycle", W(h).label("a").ptr(16).label("b").ptr(12).b, 12, 0,
       "dns name too deep (compression loop)", 0},
      {"64 labels", W(h).name(labels(64)).b, 12, 0, labels(64), 12 + 64 * 2 + 1},
      {"65 labels", W(h).name(labels(65)).b, 12, 0, "too many labels", 0},
      {"64 labels then a pointer", [&] {
         // "x" fills offsets 12 to 14, so the long name starts at 15. The label limit is counted
         // anew at each pointer level, so 64 labels plus the one behind the pointer are accepted,
         // though 65 in a row are not.
         W w(h);
         w.name("x");
         for (int i = 0; i < 64; ++i) w.label("l");
         return w.ptr(12).b;
       }(), 15, 0, labels(64) + ".x", 15 + 128 + 2},
      {"offset at the end", W(h).name("a").b, 15, 0, "offset out of range", 0},
      {"label past the end", W(h).label("abc").u8(5).str("ab").b, 12, 0, "label out of range", 0},
      {"no terminating zero", W(h).label("abc").b, 12, 0, "dns name out of range", 0},
      {"pointer cut after one byte", W(h).label("a").u8(0xC0).b, 12, 0, "bad compression pointer", 0},
      {"pointer beyond the message", W(h).label("a").ptr(200).b, 12, 0,
       "compression pointer out of range", 0},
      {"error below a pointer comes back unchanged", W(h).label("a").ptr(16).u8(9).b, 12, 0,
       "label out of range", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = readDNSNameSafeDepth(c.msg, c.offset, c.depth);
    if (c.next == 0) {
      // The streamed text is evaluated only when the assertion fails, that is when a value exists,
      // so got->name is not touched on an error result. A failed ASSERT also leaves the test,
      // skipping the remaining rows.
      ASSERT_FALSE(got.ok()) << got->name;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->name, c.want);
      EXPECT_EQ(got->next, c.next);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// ExtractPayloadFromDnsInfo

Buf a(std::uint8_t last) { return {192, 0, 2, last}; }

// Joins the pieces unchecked, so a test can mix well-formed options with deliberately broken
// bytes.
Buf opt(std::initializer_list<Buf> options) {
  W w;
  for (const auto& o : options) w.raw(o);
  return w.b;
}

// Code, length and data, so "DE" makes 6 bytes. The length follows the data, which keeps the
// option well formed even when its size is wrong for a country.
Buf option(unsigned code, std::string_view data) {
  return W{}.u16(code).u16(static_cast<unsigned>(data.size())).str(data).b;
}

// Question www.example.com, a CNAME, two A answers, and an OPT record with the given options.
Buf cnameResponse(const Buf& opt_data) {
  // The question ends at 33. The CNAME record's data starts at 45, after a 2-byte pointer and 10
  // fixed bytes, and holds "cdn" plus a pointer to 16, which is "example.com" behind the 4 bytes
  // of "www". The A records name 45 as their owner, so their owner names need two pointer hops to
  // read.
  return W{}
      .header(kResponse, 1, 3, 0, 1)
      .name("www.example.com").u16(1).u16(1)
      .ptr(12).rr(5, W{}.label("cdn").ptr(16).b)
      .ptr(45).rr(1, a(1))
      .ptr(45).rr(1, a(2))
      .u8(0).rr(41, opt_data)
      .b;
}

struct Want {
  std::string name;
  std::vector<Addr16> addrs;
  std::string err;  // empty: no error
  std::string country;  // empty: both zero
};

// Fields are checked even when an error is expected, because the name and addresses read before
// the failure must survive it.
void expectInfo(const DnsInfo& got, const Want& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.addrs, want.addrs);
  if (want.err.empty()) {
    EXPECT_FALSE(got.error.has_value()) << got.error->message();
  } else {
    // A failed ASSERT returns from this helper only, skipping the checks below it; the calling
    // test goes on with its next row.
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->message(), want.err);
  }
  if (want.country.empty()) {
    EXPECT_EQ(got.country[0], 0);
    EXPECT_EQ(got.country[1], 0);
  } else {
    EXPECT_EQ(std::string(got.country.data(), 2), want.country);
  }
}

// Only a response that refuses its name counts as blocked; "this name has no such record" does not.
TEST(RefusesName, RefusalsAgainstOrdinaryEmptyAnswers) {
  constexpr unsigned kA = 1, kAAAA = 28, kHTTPS = 65, kTXT = 16;
  constexpr unsigned kNoError = 0, kServFail = 2, kNxDomain = 3, kRefused = 5;
  const Buf zero4{0, 0, 0, 0};
  const Buf zero6(16, 0);
  Buf v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[15] = 1;
  struct Answer {
    unsigned type;
    Buf data;
  };
  // The response code is judged before the address list: SERVFAIL without addresses is no refusal,
  // while NXDOMAIN is one for any query type. With NOERROR, one real address among zero ones is
  // enough to clear the name.
  const struct {
    const char* name;
    unsigned qtype, rcode;
    std::vector<Answer> answers;
    bool refused;
  } cases[] = {
      {"A with an address", kA, kNoError, {{kA, a(7)}}, false},
      {"A, no data", kA, kNoError, {}, true},
      {"A answered 0.0.0.0", kA, kNoError, {{kA, zero4}}, true},
      {"A, 0.0.0.0 among real addresses", kA, kNoError, {{kA, zero4}, {kA, a(7)}}, false},
      {"A, NXDOMAIN", kA, kNxDomain, {}, true},
      {"A, REFUSED", kA, kRefused, {}, true},
      {"A, SERVFAIL", kA, kServFail, {}, false},
      {"AAAA with an address", kAAAA, kNoError, {{kAAAA, v6}}, false},
      {"AAAA, no data (an IPv4-only name)", kAAAA, kNoError, {}, false},
      {"AAAA answered ::", kAAAA, kNoError, {{kAAAA, zero6}}, true},
      {"AAAA, NXDOMAIN", kAAAA, kNxDomain, {}, true},
      {"AAAA, REFUSED", kAAAA, kRefused, {}, true},
      {"HTTPS, no data", kHTTPS, kNoError, {}, false},
      {"HTTPS, NXDOMAIN", kHTTPS, kNxDomain, {}, true},
      {"TXT, no data", kTXT, kNoError, {}, false},
  };
  for (const auto& c : cases) {
    W w;
    // The response code occupies the low four bits of the flags, which are zero in kResponse, so
    // OR puts it in place. The answer count comes from the row, keeping the message consistent.
    w.header(kResponse | c.rcode, 1, static_cast<unsigned>(c.answers.size()), 0, 0).name("x.example").u16(c.qtype).u16(1);
    for (const auto& ans : c.answers) w.ptr(12).rr(ans.type, ans.data);
    const DnsInfo got = ExtractPayloadFromDnsInfo(ipv4(17, udp(53, 1, w.b)));
    ASSERT_FALSE(got.error.has_value()) << c.name << ": " << got.error->message();
    EXPECT_EQ(got.qtype, c.qtype) << c.name;
    EXPECT_EQ(got.rcode, c.rcode) << c.name;
    EXPECT_EQ(RefusesName(got), c.refused) << c.name;
  }
  // A response that could not be read refuses nothing.
  W broken;
  // The answer stops after its type, 2 bytes where 10 are needed, so parsing ends with an error.
  // The outcome has the A type, code 0 and no addresses, which would count as a refusal if the
  // error were not tested first.
  broken.header(kResponse, 1, 1, 0, 0).name("x.example").u16(kA).u16(1).ptr(12).u16(1);
  EXPECT_FALSE(RefusesName(ExtractPayloadFromDnsInfo(ipv4(17, udp(53, 1, broken.b)))));
}

TEST(ExtractPayloadFromDnsInfo, Answers) {
  const Buf de = opt({option(kCountryOptionCode, "DE")});
  const Buf full = cnameResponse(de);
  const std::vector<Addr16> both = {V4(192, 0, 2, 1), V4(192, 0, 2, 2)};
  // Offset of the second A record's data inside the message: question ends at 33, the CNAME record is
  // 2 + 10 + 6 bytes, the first A record 2 + 10 + 4.
  const std::size_t second_rdata = 33 + 18 + 16 + 12;
  // Announces two answers, so a row built from it has to append exactly two records to parse
  // without an error.
  const W h = W{}.header(kResponse, 1, 2, 0, 0).name("v6.example").u16(28).u16(1);
  // The second A record's data begins at 79. Keeping 81 bytes of the message leaves 2 of its 4
  // data bytes, so the data check fails; keeping 76 leaves 7 of the 10 fixed bytes, so the earlier
  // check fails. Either way the first address stays in the result.
  const struct {
    const char* what;
    Buf packet;
    Want want;
  } cases[] = {
      {"cname and two A answers with a country", ipv4(17, udp(53, 40000, full)),
       {"www.example.com", both, "", "DE"}},
      {"no OPT record", ipv4(17, udp(53, 40000, [&] {
         auto m = cnameResponse({});
         m[11] = 0;  // no additional records counted
         // An OPT record without options is 11 bytes: the root name's single zero and the 10 fixed
         // bytes.
         m.resize(m.size() - 11);
         return m;
       }())),
       {"www.example.com", both, "", ""}},
      {"second A cut inside its data", cut(ipv4(17, udp(53, 40000, full)), 28 + second_rdata + 2),
       {"www.example.com", {V4(192, 0, 2, 1)}, "bad AN rdata", ""}},
      {"second A cut inside its fixed part", cut(ipv4(17, udp(53, 40000, full)), 28 + second_rdata - 3),
       {"www.example.com", {V4(192, 0, 2, 1)}, "bad AN", ""}},
      {"AAAA answers, A with a wrong length skipped",
       ipv4(17, udp(53, 1, W(h).ptr(12).rr(28, W{}.u16(0x2001).u16(0x0db8).u32(0).u32(0).u32(7).b)
                               .ptr(12).rr(1, Buf{1, 2, 3}).b)),
       {"v6.example", {V6Doc(7)}, "", ""}},
      {"dns over tcp with the length prefix",
       ipv4(6, tcp(53, 40000, W{}.u16(static_cast<unsigned>(full.size())).raw(full).b, 8)),
       {"www.example.com", both, "", "DE"}},
      // The message id 0xBEEF read as a length does not fit: the message starts right after the header.
      {"dns over tcp without a length prefix", ipv4(6, tcp(53, 40000, full)),
       {"www.example.com", both, "", "DE"}},
      // A zero length is no length: a message with id 0 starts right after the header too.
      {"dns over tcp, message id 0", ipv4(6, tcp(53, 40000, [&] {
         auto m = full;
         m[0] = m[1] = 0;
         return m;
       }())),
       {"www.example.com", both, "", "DE"}},
      {"no questions: answers start at 12",
       ipv4(17, udp(53, 1, W{}.header(kResponse, 0, 1, 0, 0).name("x").rr(1, a(9)).b)),
       {"", {V4(192, 0, 2, 9)}, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectInfo(ExtractPayloadFromDnsInfo(c.packet), c.want);
  }
}

TEST(ExtractPayloadFromDnsInfo, CountryOption) {
  // Faulty options do not make the response an error: the walk just ends and the country found
  // before it stands. An option of the wrong length is stepped over, and a later valid one
  // overwrites an earlier one.
  const struct {
    const char* what;
    Buf opt_data;
    std::string country;
  } cases[] = {
      {"only option", opt({option(kCountryOptionCode, "DE")}), "DE"},
      {"after another option", opt({option(10, "cookie12"), option(kCountryOptionCode, "NL")}), "NL"},
      {"a later one wins", opt({option(kCountryOptionCode, "DE"), option(kCountryOptionCode, "FR")}),
       "FR"},
      {"wrong length ignored", opt({option(kCountryOptionCode, "DEU")}), ""},
      {"other code ignored", opt({option(64770, "DE")}), ""},
      {"option running past the data stops the walk",
       opt({option(kCountryOptionCode, "DE"), W{}.u16(kCountryOptionCode).u16(9).str("FR").b}), "DE"},
      {"trailing bytes shorter than an option header",
       opt({option(kCountryOptionCode, "SE"), Buf{0xFD, 0x01, 0x00}}), "SE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DnsInfo got = ExtractPayloadFromDnsInfo(ipv4(17, udp(53, 1, cnameResponse(c.opt_data))));
    expectInfo(got, {"www.example.com", {V4(192, 0, 2, 1), V4(192, 0, 2, 2)}, "", c.country});
  }
}

TEST(ExtractPayloadFromDnsInfo, Errors) {
  // The name takes 11 bytes, so this message is 27 bytes long and ends right after the question,
  // where the next record would begin.
  const Buf q = W{}.header(kResponse, 1, 0, 0, 0).name("a.example").u16(1).u16(1).b;
  const Buf one_a = W{}.header(kResponse, 1, 1, 0, 0).name("a.example").u16(1).u16(1).ptr(12).rr(1, a(5)).b;
  // Sets only the low byte of each count, which suffices because the high bytes are zero here;
  // values must stay below 256. The question count is left alone.
  auto withCounts = [](Buf m, unsigned an, unsigned ns, unsigned ar) {
    m[7] = static_cast<std::uint8_t>(an), m[9] = static_cast<std::uint8_t>(ns);
    m[11] = static_cast<std::uint8_t>(ar);
    return m;
  };
  auto append = [](Buf m, const Buf& more) {
    m.insert(m.end(), more.begin(), more.end());
    return m;
  };
  const std::vector<Addr16> five = {V4(192, 0, 2, 5)};
  // Rows follow the order of the parser's checks, from the IP header to the additional records. In
  // the short TCP row 11 payload bytes remain: the id read as a length does not fit, and a bare
  // message would need 12. For the question without type and class the next offset is 27 in a
  // 23-byte message, so the missing bytes show up only when the answer is read.
  const struct {
    const char* what;
    Buf packet;
    Want want;
  } cases[] = {
      {"19 bytes", cut(ipv4(17, udp(53, 1, q)), 19), {"", {}, "not ipv4", ""}},
      {"ipv6", ipv6(17, udp(53, 1, q)), {"", {}, "not ipv4", ""}},
      {"header length below 20", [&] { auto p = ipv4(17, udp(53, 1, q)); p[0] = 0x44; return p; }(),
       {"", {}, "bad ihl", ""}},
      {"shorter than H+20", cut(ipv4(17, udp(53, 1, q)), 39), {"", {}, "bad ihl", ""}},
      {"tcp header longer than the packet", cut(ipv4(6, tcp(53, 1, q, 15)), 70),
       {"", {}, "bad tcp hdr", ""}},
      {"tcp payload without a dns header", cut(ipv4(6, tcp(53, 1, q)), 51),
       {"", {}, "no dns header tcp", ""}},
      {"icmp", ipv4(1, q), {"", {}, "not dns", ""}},
      // The length prefix fits, and the message after it is shorter than a DNS header.
      {"tcp message of 3 bytes", ipv4(6, tcp(53, 1, Buf{0, 3, 1, 2, 3})), {"", {}, "not dns", ""}},
      {"bad question name", ipv4(17, udp(53, 1, append(cut(q, 12), W{}.u8(30).str("ab").b))),
       {"", {}, "label out of range", ""}},
      {"answer counted but absent", ipv4(17, udp(53, 1, withCounts(q, 1, 0, 0))),
       {"a.example", {}, "offset out of range", ""}},
      {"question without type and class, answer counted",
       ipv4(17, udp(53, 1, withCounts(cut(q, 12 + 11), 1, 0, 0))),
       {"a.example", {}, "offset out of range", ""}},
      {"answer owner name broken", ipv4(17, udp(53, 1, append(withCounts(q, 1, 0, 0), W{}.ptr(500).b))),
       {"a.example", {}, "compression pointer out of range", ""}},
      {"authority short", ipv4(17, udp(53, 1, append(withCounts(one_a, 1, 1, 0), W{}.u8(0).u32(0).b))),
       {"a.example", five, "bad NS", ""}},
      {"authority data past the end",
       ipv4(17, udp(53, 1, append(withCounts(one_a, 1, 1, 0), W{}.u8(0).u16(2).u16(1).u32(0).u16(50).b))),
       {"a.example", five, "bad NS", ""}},
      {"authority skipped",
       ipv4(17, udp(53, 1, append(withCounts(one_a, 1, 1, 1), W{}
                                      .u8(0).rr(2, W{}.name("ns.example").b)
                                      .u8(0).rr(41, option(kCountryOptionCode, "PL")).b))),
       {"a.example", five, "", "PL"}},
      {"additional short", ipv4(17, udp(53, 1, append(withCounts(one_a, 1, 0, 1), W{}.u8(0).u16(41).b))),
       {"a.example", five, "bad AR", ""}},
      {"additional data past the end",
       ipv4(17, udp(53, 1, append(withCounts(one_a, 1, 0, 1), W{}.u8(0).u16(41).u16(1).u32(0).u16(9).b))),
       {"a.example", five, "bad AR rdata", ""}},
      {"error after the country option clears the country",
       ipv4(17, udp(53, 1, append(withCounts(one_a, 1, 0, 2), W{}
                                      .u8(0).rr(41, option(kCountryOptionCode, "DE"))
                                      .u8(0).u16(41).b))),
       {"a.example", five, "bad AR", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Failures in the later sections keep the name and the address already found, but the country
    // is reset, as the last row shows: the first OPT record sets "DE" and the broken second one
    // clears it.
    expectInfo(ExtractPayloadFromDnsInfo(c.packet), c.want);
  }
}

}  // namespace
}  // namespace veyra::helpers
