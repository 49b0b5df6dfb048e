/*
 * Checks the splitting of super-packets and the merging of TCP segments against hand-built
 * packets, with checksums computed by a separate slow routine so that an error in Sum cannot hide
 * itself. Make turns a Shape into a complete IP packet; AsRead rewrites its checksum field and
 * supplies the header that a read would carry, and RunSplit cuts it and copies the segments out.
 * Burst chains Make into consecutive segments of one flow, and Plan runs a batch through a
 * Coalescer. The two halves meet in the round-trip test, where a merged write passes through
 * RunSplit and must give back the input packets. No state is shared between the tests.
 */
#include "tunoffload/tunoffload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace veyra::tunoffload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The checksum written the slow way, 16-bit big-endian words one at a time, independent of Sum.
std::uint32_t NaiveSum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  // Carries collect in the upper half of acc and are folded at the end. Even 65535 bytes of 0xFF
  // add up to about 2^31, so 32 bits are enough for any IP packet.
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte is the high half of a word padded with zero: 0xAB counts as 0xAB00. When sums
  // are chained through acc, every piece but the last must therefore have an even length.
  if (n % 2) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  // Left uncomplemented so that the result can be passed on as acc for the next piece;
  // FixChecksums complements it when storing.
  return acc;
}

std::uint16_t Get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Drops everything above bit 15, which Put32 relies on for its second half: 0x12345678 is written
// as 0x1234 and then 0x5678.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v);
}

// The IPv4 header length is counted in 4-byte words, so a first byte of 0x47 gives 28. Any other
// version is taken as IPv6 with no extension headers, which is all that Make builds.
std::size_t L4Of(const Bytes& p) { return p[0] >> 4 == 4 ? (p[0] & 0x0Fu) * 4u : 40; }

// The transport checksum of `p` computed from scratch; true when the stored one is right.
bool TransportChecksumOk(const Bytes& p) {
  const std::size_t l4 = L4Of(p);
  const std::uint8_t proto = p[0] >> 4 == 4 ? p[9] : p[6];
  // The length comes from the size of the vector, not from a header field, so stray bytes after
  // the packet would make the check fail.
  const std::size_t len = p.size() - l4;
  // Addition order does not matter to this sum, so protocol and length go in ahead of the
  // addresses. The length is added as two 16-bit words, as the pseudo-header lays it out.
  std::uint32_t acc = proto + static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xFFFF);
  acc = p[0] >> 4 == 4 ? NaiveSum(&p[12], 8, acc) : NaiveSum(&p[8], 32, acc);
  // The stored checksum is part of the summed bytes. Being the complement of the sum of everything
  // else, it brings the total to 0xFFFF when it is right.
  return NaiveSum(&p[l4], len, acc) == 0xFFFF;
}
// IPv6 has no header checksum, so such a packet passes without a look at its header.
bool IpChecksumOk(const Bytes& p) { return p[0] >> 4 != 4 || NaiveSum(p.data(), L4Of(p)) == 0xFFFF; }

void FixChecksums(Bytes& p) {
  const std::size_t l4 = L4Of(p);
  const bool tcp = (p[0] >> 4 == 4 ? p[9] : p[6]) == 6;
  const std::size_t at = l4 + (tcp ? 16 : 6);
  if (p[0] >> 4 == 4) {
    // The field lies inside the range being summed, so it must be zero first; otherwise the old
    // checksum would be counted into the new one. The same goes for the transport checksum below.
    Put16(p, 10, 0);
    Put16(p, 10, static_cast<std::uint16_t>(~NaiveSum(p.data(), l4)));
  }
  Put16(p, at, 0);
  const std::size_t len = p.size() - l4;
  std::uint32_t acc = (tcp ? 6u : 17u) + static_cast<std::uint32_t>(len);
  acc = p[0] >> 4 == 4 ? NaiveSum(&p[12], 8, acc) : NaiveSum(&p[8], 32, acc);
  Put16(p, at, static_cast<std::uint16_t>(~NaiveSum(&p[l4], len, acc)));
}

// Builds test packets: IPv4 or IPv6, TCP or UDP, with optional IP and TCP options.
struct Shape {
  // Any value but 4 builds IPv6, and then ipOptions, id and df have no effect. The tests set these
  // fields with designated initializers, which must follow declaration order, so reordering the
  // fields breaks them.
  int version = 4;
  // When set, tcpOptions, seq, ack, flags and window are ignored.
  bool udp = false;
  std::size_t ipOptions = 0;   // IPv4 option bytes (multiple of 4)
  std::size_t tcpOptions = 0;  // TCP option bytes (multiple of 4)
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = 0x10;   // ACK
  std::uint16_t id = 0xFFFE;   // wraps inside a split
  bool df = true;
  std::uint16_t window = 500;
  std::uint16_t srcPort = 40000;
  std::size_t payload = 100;
  std::uint8_t fill = 0;       // payload bytes are fill + index
};

Bytes Make(const Shape& s) {
  const std::size_t ipHdr = s.version == 4 ? 20 + s.ipOptions : 40;
  const std::size_t l4Hdr = s.udp ? 8 : 20 + s.tcpOptions;
  Bytes p(ipHdr + l4Hdr + s.payload, 0);
  const std::uint8_t proto = s.udp ? 17 : 6;
  if (s.version == 4) {
    // The low half is the header length in 4-byte words: 8 option bytes make ipHdr 28 and the byte
    // 0x47. This is why ipOptions must be a multiple of 4.
    p[0] = static_cast<std::uint8_t>(0x40 | ipHdr / 4);
    Put16(p, 2, static_cast<std::uint32_t>(p.size()));
    Put16(p, 4, s.id);
    p[6] = s.df ? 0x40 : 0;
    p[8] = 64;
    p[9] = proto;
    const std::uint8_t addrs[8] = {10, 77, 0, 2, 192, 0, 2, 80};
    std::copy(addrs, addrs + 8, p.begin() + 12);
    for (std::size_t k = 20; k < ipHdr; ++k) p[k] = 1;  // NOP options
  } else {
    p[0] = 0x60;
    // IPv6 counts what follows its fixed 40-byte header, whereas the IPv4 total length above
    // includes the header.
    Put16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
    p[6] = proto;
    p[7] = 64;
    for (std::size_t k = 8; k < 40; ++k) p[k] = static_cast<std::uint8_t>(k);
  }
  const std::size_t l4 = ipHdr;
  Put16(p, l4, s.srcPort);
  Put16(p, l4 + 2, 5201);
  if (s.udp) {
    Put16(p, l4 + 4, static_cast<std::uint32_t>(l4Hdr + s.payload));
  } else {
    Put32(p, l4 + 4, s.seq);
    Put32(p, l4 + 8, s.ack);
    // The TCP header length sits in the upper four bits, again in 4-byte words: 12 option bytes
    // make l4Hdr 32 and the byte 0x80.
    p[l4 + 12] = static_cast<std::uint8_t>((l4Hdr / 4) << 4);
    p[l4 + 13] = s.flags;
    Put16(p, l4 + 14, s.window);
    // A repeating pattern of 8, 1, 1, 1 that serves to be copied and compared, not a well-formed
    // option list.
    for (std::size_t k = 0; k < s.tcpOptions; ++k) p[l4 + 20 + k] = static_cast<std::uint8_t>(k % 4 == 0 ? 8 : 1);
  }
  for (std::size_t k = 0; k < s.payload; ++k) p[ipHdr + l4Hdr + k] = static_cast<std::uint8_t>(s.fill + k);
  // Has to come last, because the checksums cover every byte written above.
  FixChecksums(p);
  return p;
}

TEST(SumTest, MatchesTheWordByWordChecksumAtEverySize) {
  // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 1500u, 1501u, 65535u}) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Sizes divisible by 3 start from zero and the others from 0xBEEF, so both an empty and a
    // non-zero start value are covered.
    const std::uint32_t initial = n % 3 == 0 ? 0 : 0xBEEF;
    std::uint32_t want = NaiveSum(b.data(), b.size(), initial);
    if (want == 0 && n == 0 && initial == 0) want = 0;
    EXPECT_EQ(Sum(b, initial), want) << "size " << n;
  }
}

TEST(VnetHdrTest, RoundTrips) {
  // The six values all differ, so a field decoded into the wrong place shows up. The type combines
  // two constants, 4 and 0x80, into 0x84.
  const VnetHdr h{kNeedsCsum, kGsoTcp6 | kGsoEcn, 74, 1428, 40, 16};
  std::uint8_t raw[kVnetHdrLen];
  h.Encode(raw);
  const VnetHdr back = VnetHdr::Decode(raw);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.gsoType, h.gsoType);
  EXPECT_EQ(back.hdrLen, h.hdrLen);
  EXPECT_EQ(back.gsoSize, h.gsoSize);
  EXPECT_EQ(back.csumStart, h.csumStart);
  EXPECT_EQ(back.csumOffset, h.csumOffset);
}

// What the kernel hands over for a super-packet: lengths of the whole, the checksum field holding the
// pseudo-header sum only.
VnetHdr AsRead(Bytes& p, std::uint16_t segSize, bool ecn = false) {
  const std::size_t l4 = L4Of(p);
  const bool udp = (p[0] >> 4 == 4 ? p[9] : p[6]) == 17;
  const std::size_t at = l4 + (udp ? 6 : 16);
  const std::size_t len = p.size() - l4;
  std::uint32_t acc = (udp ? 17u : 6u) + static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xFFFF);
  acc = p[0] >> 4 == 4 ? NaiveSum(&p[12], 8, acc) : NaiveSum(&p[8], 32, acc);
  // Stored uncomplemented. Whoever finishes the checksum sums from csumStart to the end with this
  // value still in the field, which brings the pseudo-header in, and then stores the complement.
  Put16(p, at, acc);
  std::uint8_t type = udp ? kGsoUdpL4 : (p[0] >> 4 == 4 ? kGsoTcp4 : kGsoTcp6);
  if (ecn) type |= kGsoEcn;
  // hdrLen is left at 0, so the split tests pass only if Split finds the header lengths in the
  // packet itself.
  return VnetHdr{kNeedsCsum, type, 0, segSize, static_cast<std::uint16_t>(l4), static_cast<std::uint16_t>(udp ? 6 : 16)};
}

std::vector<Bytes> RunSplit(const VnetHdr& h, const Bytes& p, std::size_t gap = 2) {
  const std::size_t size = SplitSize(h, p, gap);
  EXPECT_GT(size, 0u);
  // The 16 extra bytes hold a marker value; the first of them is checked at the end to catch a
  // write beyond the size that SplitSize announced.
  Bytes out(size + 16, 0xEE);
  std::vector<std::span<const std::uint8_t>> segs;
  const Status st = Split(h, p, gap, out, segs);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  std::vector<Bytes> result;
  // Each segment must start exactly `gap` bytes after the end of the one before. With a gap of 2,
  // a first segment of 1488 bytes starts at offset 2 and the next at 1492.
  const std::uint8_t* expect = out.data() + gap;
  for (const auto& s : segs) {
    EXPECT_EQ(s.data(), expect) << "segments lie back to back behind their gaps";
    expect = s.data() + s.size() + gap;
    // The spans point into `out`, which ends with this function, so the bytes are copied.
    result.emplace_back(s.begin(), s.end());
  }
  EXPECT_EQ(out[size], 0xEE) << "nothing written past SplitSize";
  return result;
}

TEST(SplitTest, CutsSuperPacketsAsTheKernelWould) {
  struct Case {
    std::string name;
    Shape shape;
    std::uint16_t segSize;
    std::vector<std::size_t> sizes;  // payload bytes per segment
    bool ecn = false;
  };
  const std::vector<Case> cases = {
      {"v4, short last", {.flags = 0x10 | 0x08 | 0x01, .payload = 4000}, 1448, {1448, 1448, 1104}},
      {"v4, exact multiple", {.payload = 2896}, 1448, {1448, 1448}},
      {"v4, one segment", {.payload = 1000}, 1448, {1000}},
      {"v4 options, TCP timestamps", {.ipOptions = 8, .tcpOptions = 12, .payload = 3001}, 1000, {1000, 1000, 1000, 1}},
      {"v4 ECN: CWR on the first only", {.flags = 0x10 | 0x80, .payload = 3000}, 1400, {1400, 1400, 200}, true},
      {"v4, no DF", {.df = false, .payload = 2000}, 1448, {1448, 552}},
      {"v6", {.version = 6, .tcpOptions = 12, .flags = 0x18, .payload = 65000}, 1428, {}},
      {"v4 UDP", {.udp = true, .payload = 3500}, 1200, {1200, 1200, 1100}},
      {"v6 UDP", {.version = 6, .udp = true, .payload = 2401}, 1200, {1200, 1200, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = Make(c.shape);
    // AsRead overwrites the checksum field, so it works on a copy and `original` stays as the
    // reference for options and payload.
    Bytes wire = original;
    const VnetHdr h = AsRead(wire, c.segSize, c.ecn);
    const std::vector<Bytes> segs = RunSplit(h, wire);
    std::vector<std::size_t> sizes = c.sizes;
    // The 65000-byte IPv6 case leaves its list empty: 45 segments of 1428 bytes make 64260, and a
    // 46th carries the remaining 740.
    if (sizes.empty()) {  // every segment full but the last
      for (std::size_t left = c.shape.payload; left > 0; left -= std::min<std::size_t>(left, c.segSize))
        sizes.push_back(std::min<std::size_t>(left, c.segSize));
    }
    ASSERT_EQ(segs.size(), sizes.size());
    const std::size_t l4 = L4Of(original);
    const std::size_t head = l4 + (c.shape.udp ? 8 : 20 + c.shape.tcpOptions);
    Bytes payload;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const Bytes& s = segs[i];
      ASSERT_EQ(s.size(), head + sizes[i]);
      EXPECT_TRUE(IpChecksumOk(s));
      EXPECT_TRUE(TransportChecksumOk(s));
      if (c.shape.version == 4) {
        EXPECT_EQ(Get16(s, 2), s.size());
        // The cast makes the expected id wrap like the 16-bit field: from 0xFFFE the segments get
        // 0xFFFE, 0xFFFF, 0 and so on.
        EXPECT_EQ(Get16(s, 4), static_cast<std::uint16_t>(c.shape.id + i));
        EXPECT_TRUE(std::equal(s.begin() + 20, s.begin() + static_cast<long>(l4), original.begin() + 20));
      } else {
        EXPECT_EQ(Get16(s, 4), s.size() - 40);
      }
      if (c.shape.udp) {
        EXPECT_EQ(Get16(s, l4 + 4), s.size() - l4);
      } else {
        // Each segment's sequence number advances by the payload already sent. In the first case
        // that gives 1000, 2448 and 3896.
        EXPECT_EQ(Get32(s, l4 + 4), c.shape.seq + offset);
        const bool last = i + 1 == segs.size();
        std::uint8_t flags = c.shape.flags;
        // With flags 0x19 (ACK, PSH, FIN), the earlier segments must show 0x10 and the last one
        // 0x19.
        if (!last) flags &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH only on the last
        if (i > 0) flags &= static_cast<std::uint8_t>(~0x80);  // CWR only on the first
        EXPECT_EQ(s[l4 + 13], flags);
        EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(l4) + 20, s.begin() + static_cast<long>(head),
                               original.begin() + static_cast<long>(l4) + 20));
      }
      payload.insert(payload.end(), s.begin() + static_cast<long>(head), s.end());
      offset += sizes[i];
    }
    // Given both end points, std::equal also fails when the lengths differ, so lost or repeated
    // payload is caught as well as changed bytes.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), original.begin() + static_cast<long>(head),
                           original.end()));
  }
}

TEST(SplitTest, FinishesTheChecksumOfAPlainPacketOnlyWhenAsked) {
  const Bytes original = Make({.udp = true, .payload = 333});
  Bytes partial = original;
  // Only the segmentation type is cleared afterwards. The request to finish the checksum stays,
  // with csumStart 20 and csumOffset 6, and the result must equal the packet as Make completed it.
  VnetHdr h = AsRead(partial, 0);
  h.gsoType = kGsoNone;
  EXPECT_EQ(RunSplit(h, partial), std::vector<Bytes>{original});
  // With an empty header the packet must come through untouched, its checksum included.
  EXPECT_EQ(RunSplit(VnetHdr{}, original), std::vector<Bytes>{original});
}

TEST(SplitTest, RefusesWhatItCannotCut) {
  Bytes p = Make({.payload = 3000});
  const VnetHdr good = AsRead(p, 1448);
  struct Case {
    std::string name;
    VnetHdr h;
    Bytes packet;
  };
  // Takes a copy of the valid header and applies one change, so `good` stays usable for the cases
  // that damage the packet instead.
  auto with = [&](auto change) {
    VnetHdr h = good;
    change(h);
    return h;
  };
  const Bytes v6 = Make({.version = 6, .payload = 3000});
  const std::vector<Case> cases = {
      {"segment size 0", with([](VnetHdr& h) { h.gsoSize = 0; }), p},
      {"headers only", good, Bytes(p.begin(), p.begin() + 40)},
      {"truncated header", good, Bytes(p.begin(), p.begin() + 30)},
      {"empty", VnetHdr{}, {}},
      {"version 5", good, [&] { Bytes b = p; b[0] = 0x55; return b; }()},
      {"UDP type on TCP", with([](VnetHdr& h) { h.gsoType = kGsoUdpL4; }), p},
      {"v6 type on v4", with([](VnetHdr& h) { h.gsoType = kGsoTcp6; }), p},
      {"v4 type on v6", good, v6},
      {"checksum start past the end", with([](VnetHdr& h) { h.csumStart = 4000; }), p},
      {"checksum start odd", with([](VnetHdr& h) { h.csumStart = 21; }), p},
      {"checksum start not the TCP header", with([](VnetHdr& h) { h.csumStart = 24; }), p},
      {"TCP header length below 20", good, [&] { Bytes b = p; b[32] = 0x40; return b; }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitSize(c.h, c.packet, 2), 0u);
    // Ample room for the 3000-byte packet and its headers, so a refusal cannot come from lack of
    // space.
    Bytes out(70000);
    std::vector<std::span<const std::uint8_t>> segs;
    EXPECT_FALSE(Split(c.h, c.packet, 2, out, segs));
    EXPECT_TRUE(segs.empty());
  }
}

// Coalesces `packets` and returns each write as (header, bytes after the header).
struct Planned {
  VnetHdr h;
  Bytes packet;
  std::size_t count;
};
std::vector<Planned> Plan(const std::vector<Bytes>& packets, bool enabled = true) {
  // The views, and the writes planned from them, point into `packets`, which the caller keeps
  // alive for the whole call. Flatten then copies, so the results outlive the Coalescer.
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  Coalescer c(enabled);
  c.Build(views);
  std::vector<Planned> out;
  for (const auto& w : c.writes()) {
    const Bytes flat = c.Flatten(w);
    out.push_back({VnetHdr::Decode(std::span<const std::uint8_t, kVnetHdrLen>(flat.data(), kVnetHdrLen)),
                   Bytes(flat.begin() + kVnetHdrLen, flat.end()), w.packets});
  }
  return out;
}

// A run of consecutive segments of one flow, each `size` bytes of payload (the last `last`).
std::vector<Bytes> Burst(Shape s, std::size_t n, std::size_t size, std::size_t last = 0) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    // A `last` of 0 means that the final segment is full-sized too.
    s.payload = i + 1 == n && last ? last : size;
    out.push_back(Make(s));
    // Sequence number and id move on as a sender's would, which makes the segments mergeable. The
    // changing fill gives each packet a different payload, so swapped segments would be noticed.
    s.seq += static_cast<std::uint32_t>(s.payload);
    s.id = static_cast<std::uint16_t>(s.id + 1);
    s.fill = static_cast<std::uint8_t>(s.fill + 7);
  }
  return out;
}

TEST(CoalescerTest, MergedWritesSplitBackIntoTheOriginalPackets) {
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
  };
  std::vector<Bytes> psh = Burst({}, 3, 1448, 500);
  // Rebuilds the third packet with the values Burst gave it, plus PSH: the id 0xFFFE has wrapped
  // to 0 after two steps, and the fill is 2 * 7 = 14.
  psh.back() = Make({.seq = 1000 + 2 * 1448, .flags = 0x18, .id = 0, .payload = 500, .fill = 14});
  const std::vector<Case> cases = {
      {"v4, short last", Burst({}, 4, 1448, 17)},
      {"v4 timestamps, no DF, ids in sequence", Burst({.tcpOptions = 12, .df = false}, 5, 1436)},
      {"v6", Burst({.version = 6, .tcpOptions = 12}, 6, 1416, 1000)},
      {"v4, PSH on the last", psh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Planned> writes = Plan(c.packets);
    ASSERT_EQ(writes.size(), 1u);
    const Planned& w = writes[0];
    EXPECT_EQ(w.count, c.packets.size());
    EXPECT_EQ(w.h.flags, kNeedsCsum);
    EXPECT_EQ(w.h.gsoType, c.packets[0][0] >> 4 == 4 ? kGsoTcp4 : kGsoTcp6);
    EXPECT_EQ(w.h.csumStart, L4Of(c.packets[0]));
    EXPECT_EQ(w.h.csumOffset, 16);
    // The kernel cuts a merged write with the segment size of the first packet; doing the same must give
    // back the packets that were merged, byte for byte.
    const std::vector<Bytes> back = RunSplit(w.h, w.packet, 0);
    ASSERT_EQ(back.size(), c.packets.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      EXPECT_EQ(back[i], c.packets[i]) << "packet " << i;
    }
  }
}

TEST(CoalescerTest, KeepsApartWhatMustNotBeMerged) {
  const Shape base{.tcpOptions = 12};
  auto run = [&](std::size_t n) { return Burst(base, n, 1436); };
  // Rebuilds packet `which` exactly as Burst made it before applying the change: for 2 that is
  // sequence number 3872, id 0 and fill 14. Make computes fresh checksums, so the packet is kept
  // apart because of the change and not because of a bad checksum.
  auto changed = [&](std::size_t n, std::size_t which, auto change) {
    std::vector<Bytes> ps = run(n);
    Shape s = base;
    s.seq = base.seq + static_cast<std::uint32_t>(which * 1436);
    s.id = static_cast<std::uint16_t>(base.id + which);
    s.payload = 1436;
    s.fill = static_cast<std::uint8_t>(which * 7);
    change(s);
    ps[which] = Make(s);
    return ps;
  };
  auto badChecksum = [&] {
    std::vector<Bytes> ps = run(3);
    // The payload starts at 20 + 32 = 52, so byte 60 lies inside it. The checksums are
    // deliberately not recomputed here.
    ps[1][60] ^= 0xFF;  // payload corrupted after the checksum was computed
    return ps;
  };
  auto pureAck = [&] {
    std::vector<Bytes> ps = run(3);
    Shape s = base;
    // The ACK carries the sequence number of the data that follows it. It must end the first write
    // without joining it, and the two later segments then form a write of their own: 1, 1, 2.
    s.seq = base.seq + 1436;
    s.payload = 0;
    ps.insert(ps.begin() + 1, Make(s));
    return ps;
  };
  auto interleaved = [&] {
    const std::vector<Bytes> a = run(3);
    // Differs from the first flow in the source port alone, so the ports have to take part in
    // telling flows apart. Both runs stay open side by side, giving 3 and 3.
    const std::vector<Bytes> b = Burst({.tcpOptions = 12, .srcPort = 40001}, 3, 1436);
    return std::vector<Bytes>{a[0], b[0], a[1], b[1], a[2], b[2]};
  };
  auto udp = [&] {
    std::vector<Bytes> ps = run(3);
    // A packet of another flow does not close the open TCP run: the three segments still merge,
    // and the UDP packet becomes the second write.
    ps.insert(ps.begin() + 1, Make({.udp = true, .payload = 50}));
    return ps;
  };
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> counts;  // packets per write, in order
  };
  // A change to the middle packet often leaves three single writes: it cannot join the first, and
  // the third cannot skip over it because its sequence number does not follow the first packet's.
  const std::vector<Case> cases = {
      {"gap in the sequence", changed(3, 2, [](Shape& s) { s.seq += 1; }), {2, 1}},
      {"overlap (retransmission)", changed(3, 2, [](Shape& s) { s.seq -= 100; }), {2, 1}},
      {"reordered", [&] { auto ps = run(3); std::swap(ps[1], ps[2]); return ps; }(), {1, 1, 1}},
      {"FIN", changed(3, 1, [](Shape& s) { s.flags = 0x11; }), {1, 1, 1}},
      {"RST", changed(3, 1, [](Shape& s) { s.flags = 0x14; }), {1, 1, 1}},
      {"SYN", changed(3, 0, [](Shape& s) { s.flags = 0x12; }), {1, 2}},
      {"URG", changed(3, 1, [](Shape& s) { s.flags = 0x30; }), {1, 1, 1}},
      {"PSH in the middle ends the write", changed(4, 1, [](Shape& s) { s.flags = 0x18; }), {2, 2}},
      {"other ack", changed(3, 1, [](Shape& s) { s.ack += 1; }), {1, 1, 1}},
      {"other window", changed(3, 1, [](Shape& s) { s.window += 1; }), {1, 1, 1}},
      {"other options", changed(3, 1, [](Shape& s) { s.tcpOptions = 8; }), {1, 1, 1}},
      {"short segment in the middle", changed(3, 1, [](Shape& s) { s.payload = 1000; }), {2, 1}},
      {"larger segment after the first", changed(3, 1, [](Shape& s) { s.payload = 1437; }), {1, 1, 1}},
      {"IP options", changed(3, 1, [](Shape& s) { s.ipOptions = 4; }), {1, 1, 1}},
      {"no DF, id out of sequence", [&] {
         std::vector<Bytes> ps = Burst({.tcpOptions = 12, .df = false}, 3, 1436);
         // Flips the low bit of the IPv4 id, turning the expected 0 into 1, with DF clear.
         ps[2][5] ^= 1;
         FixChecksums(ps[2]);
         return ps;
       }(), {2, 1}},
      {"other urgent pointer (no URG)", [&] {
         std::vector<Bytes> ps = Burst(base, 3, 1436);
         // Byte 39 is the low half of the urgent pointer: 20 bytes of IP header plus offset 19 in
         // the TCP header.
         ps[1][39] = 1;
         FixChecksums(ps[1]);
         return ps;
       }(), {1, 1, 1}},
      {"bad checksum", badChecksum(), {1, 1, 1}},
      {"pure ACK of the same flow between", pureAck(), {1, 1, 2}},
      {"two flows interleaved", interleaved(), {3, 3}},
      {"UDP between", udp(), {3, 1}},
      {"64 KiB bound", Burst(base, 50, 1436), {45, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Planned> writes = Plan(c.packets);
    std::vector<std::size_t> counts;
    std::size_t bytes = 0, total = 0;
    for (const auto& w : writes) {
      counts.push_back(w.count);
      bytes += w.packet.size();
      if (w.count == 1) {
        EXPECT_EQ(w.h.gsoType, kGsoNone);
        EXPECT_EQ(w.h.flags, 0);
      }
      // A merged packet must fit the 16-bit IPv4 total length. Of the 50 segments in the last
      // case, 45 make 45 * 1436 + 52 = 64672 bytes and a 46th would pass 65535. The batch is below
      // kMaxSegments, so it is the byte limit that cuts it.
      EXPECT_LE(w.packet.size(), 65535u);
    }
    for (const auto& p : c.packets) total += p.size();
    EXPECT_EQ(counts, c.counts);
    // Merging drops the repeated headers, so the byte totals can be compared only when every
    // packet got its own write.
    if (writes.size() == c.packets.size()) {
      EXPECT_EQ(bytes, total);
    }
  }
}

TEST(CoalescerTest, LeavesTheOrderOfOneFlowAndEverythingAloneWhenOff) {
  const std::vector<Bytes> ps = Burst({}, 4, 1448);
  // This burst consists of consecutive segments that could be merged, so four separate writes show
  // that the switch is obeyed.
  const std::vector<Planned> off = Plan(ps, false);
  ASSERT_EQ(off.size(), ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i) EXPECT_EQ(off[i].packet, ps[i]);
  // An empty batch must yield no writes at all.
  EXPECT_TRUE(Plan({}).empty());
}

}  // namespace
}  // namespace veyra::tunoffload
