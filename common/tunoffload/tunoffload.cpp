/*
 * Converts between the large packets a TUN device exchanges when offloads are on and ordinary IP
 * packets. On the way in, Unwrap takes the virtio-net header off a read and Split cuts the rest
 * into packets with lengths, sequence numbers and checksums of their own; SplitSize gives the room
 * this needs, and both rest on the same Plan. On the way out, Coalescer::Build joins consecutive
 * TCP segments of a flow and describes each write as a run of iovecs. Those iovecs point into the
 * caller's packets and the coalescer's header buffer, so both must stay untouched until the writes
 * are done.
 */
#include "tunoffload/tunoffload.h"

#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace veyra::tunoffload {

namespace {

// Newer than the kernel headers this is built against; the running kernel says whether it takes them.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr std::size_t kTcpCsumOffset = 16;
constexpr std::size_t kUdpCsumOffset = 6;
constexpr std::size_t kMaxIpPacket = 65535;
// A TCP header is at most 15 * 4 = 60 bytes and the IPv6 header in front of it 40, which leaves 12
// bytes for the virtio-net header.
constexpr std::size_t kHeadSlot = 112;  // virtio-net header + the largest merged IPv6 + TCP header (100)
// Bounds the linear search that Build makes for each mergeable segment. Beyond it the flow opened
// first stops growing; none of its packets is lost.
constexpr std::size_t kMaxOpenFlows = 16;
// Ends a chain in next_.
constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

std::uint16_t Be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void PutBe16(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Adds the carries back in until none is left. One round may not do: 0x1FFFF gives 0x10000, which
// gives 1.
std::uint16_t Fold(std::uint64_t sum) noexcept {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Where one read's packet is cut: the transport header and the segment size.
struct Cut {
  // When false the packet goes out whole and the fields below keep their defaults.
  bool gso = false;
  std::size_t l4 = 0;     // offset of the transport header
  std::size_t l4Hdr = 0;  // its length
  std::uint8_t proto = 0;
  std::size_t payload = 0;
  std::size_t segSize = 0;
  std::size_t segments = 1;
};

// Checks the header against the packet before its offsets are used to read or write. False means
// malformed. Without segmentation the packet only has to be non-empty and its IP header is not
// looked at.
bool Plan(const VnetHdr& hdr, std::span<const std::uint8_t> p, Cut& cut) noexcept {
  const bool csum = (hdr.flags & kNeedsCsum) != 0;
  // Keeps the two checksum bytes inside the packet: a start of 20 and an offset of 16 need at
  // least 38 bytes. It also keeps the later size - start from going below zero.
  if (csum && (hdr.csumStart % 2 != 0 || std::size_t{hdr.csumStart} + hdr.csumOffset + 2 > p.size())) return false;
  if (hdr.gsoType == kGsoNone) return !p.empty();

  if (p.size() < 20) return false;
  const unsigned version = p[0] >> 4;
  // The ECN bit only qualifies a TCP type, so it is masked off before the types are compared.
  const unsigned type = hdr.gsoType & ~kGsoEcn;
  if (version == 4) {
    cut.l4 = (p[0] & 0x0Fu) * 4u;
    if (cut.l4 < 20 || (type != kGsoTcp4 && type != kGsoUdpL4)) return false;
    if (csum && hdr.csumStart != cut.l4) return false;
  } else if (version == 6) {
    cut.l4 = csum ? hdr.csumStart : 40;  // the kernel says where the transport header starts
    if (cut.l4 < 40 || (type != kGsoTcp6 && type != kGsoUdpL4)) return false;
  } else {
    return false;
  }
  cut.proto = type == kGsoUdpL4 ? kProtoUdp : kProtoTcp;
  if (version == 4 && p[9] != cut.proto) return false;
  // With extension headers, when l4 is beyond 40, byte 6 names the first of them and not the
  // transport, so it can be compared only at 40.
  if (version == 6 && cut.l4 == 40 && p[6] != cut.proto) return false;
  if (cut.proto == kProtoTcp) {
    if (cut.l4 + 20 > p.size()) return false;
    cut.l4Hdr = (p[cut.l4 + 12] >> 4) * 4u;
    if (cut.l4Hdr < 20) return false;
  } else {
    cut.l4Hdr = 8;
  }
  // At least one payload byte must follow the headers, which keeps the subtraction below from
  // wrapping and the segment count above zero. A segment size of zero would divide by zero.
  if (cut.l4 + cut.l4Hdr >= p.size() || hdr.gsoSize == 0) return false;
  cut.gso = true;
  cut.payload = p.size() - cut.l4 - cut.l4Hdr;
  cut.segSize = hdr.gsoSize;
  // Rounds up: 3000 bytes at 1400 give 4399 / 1400 = 3 segments, of 1400, 1400 and 200.
  cut.segments = (cut.payload + cut.segSize - 1) / cut.segSize;
  return true;
}

// Finishes the transport checksum of one packet whose checksum field already holds the pseudo-header sum.
void FinishChecksum(std::uint8_t* p, std::size_t size, std::size_t start, std::size_t offset) noexcept {
  // The sum runs over the checksum field too, and so takes in the pseudo-header sum stored there.
  std::uint16_t c = static_cast<std::uint16_t>(~Sum({p + start, size - start}));
  // In UDP a zero checksum means that none was computed, so a computed zero is sent as 0xFFFF, its
  // equal in ones' complement.
  if (c == 0 && offset == kUdpCsumOffset) c = 0xFFFF;
  PutBe16(p + start + offset, c);
}

// A TCP segment the coalescer may merge: its layout and the fields it compares.
struct Segment {
  bool v4 = false;
  std::size_t l4 = 0;
  std::size_t l4Hdr = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

// The TCP flow a packet belongs to, as addresses and ports; empty for anything else.
struct Flow {
  // Views into the packet, not copies: a Flow is valid only as long as its packet's bytes are.
  std::span<const std::uint8_t> addrs;
  std::span<const std::uint8_t> ports;
  bool operator==(const Flow& o) const noexcept {
    // Addresses are 8 bytes for IPv4 and 32 for IPv6, so the length check keeps the families
    // apart. FlowOf fills addresses and ports together or not at all, so equal address lengths
    // also mean equal port lengths.
    return addrs.size() == o.addrs.size() && std::equal(addrs.begin(), addrs.end(), o.addrs.begin()) &&
           std::equal(ports.begin(), ports.end(), o.ports.begin());
  }
  bool empty() const noexcept { return ports.empty(); }
};

// Accepts more than Mergeable does, such as segments with a FIN or IPv4 options, because Build
// must also recognise the packets that interrupt a flow.
Flow FlowOf(std::span<const std::uint8_t> p) noexcept {
  if (p.size() < 20) return {};
  if (p[0] >> 4 == 4) {
    const std::size_t l4 = (p[0] & 0x0Fu) * 4u;
    if (p[9] != kProtoTcp || l4 < 20 || l4 + 4 > p.size()) return {};
    return {p.subspan(12, 8), p.subspan(l4, 4)};
  }
  if (p[0] >> 4 == 6 && p.size() >= 44 && p[6] == kProtoTcp) return {p.subspan(8, 32), p.subspan(40, 4)};
  return {};
}

// Whether `p` is a data segment that may be merged with its neighbours: no IP options or extension
// headers, not a fragment, lengths consistent, only ACK (and PSH), some payload, checksums right.
bool Mergeable(std::span<const std::uint8_t> p, Segment& s) noexcept {
  if (p.size() < 40) return false;
  if (p[0] == 0x45) {
    // The mask drops the reserved and "don't fragment" bits and keeps "more fragments" and the
    // offset, so a packet with only DF set still qualifies.
    if (Be16(&p[2]) != p.size() || (Be16(&p[6]) & 0x3FFF) != 0 || p[9] != kProtoTcp) return false;
    // A header summed together with its own correct checksum gives 0xFFFF.
    if (Sum(p.first(20)) != 0xFFFF) return false;
    s.v4 = true;
    s.l4 = 20;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < 60 || p[6] != kProtoTcp || Be16(&p[4]) + 40u != p.size()) return false;
    s.v4 = false;
    s.l4 = 40;
  } else {
    return false;
  }
  s.l4Hdr = (p[s.l4 + 12] >> 4) * 4u;
  // Also turns away a bare acknowledgement, which has no payload to merge.
  if (s.l4Hdr < 20 || s.l4 + s.l4Hdr >= p.size()) return false;
  s.payload = p.size() - s.l4 - s.l4Hdr;
  s.flags = p[s.l4 + 13];
  if ((s.flags & ~(kTcpAck | kTcpPsh)) != 0 || (s.flags & kTcpAck) == 0) return false;
  s.seq = Be32(&p[s.l4 + 4]);
  const std::size_t l4Len = p.size() - s.l4;
  // Has to be checked here: a merged packet gets a new checksum, which would make a damaged
  // segment look intact.
  return Sum(p.subspan(s.l4), PseudoHeaderSum(p, kProtoTcp, static_cast<std::uint32_t>(l4Len))) == 0xFFFF;
}

}  // namespace

VnetHdr VnetHdr::Decode(std::span<const std::uint8_t, kVnetHdrLen> b) noexcept {
  // The device uses the machine's byte order for the header's 16-bit fields.
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  return {b[0], b[1], u16(2), u16(4), u16(6), u16(8)};
}

void VnetHdr::Encode(std::span<std::uint8_t, kVnetHdrLen> out) const noexcept {
  out[0] = flags;
  out[1] = gsoType;
  std::memcpy(out.data() + 2, &hdrLen, 2);
  std::memcpy(out.data() + 4, &gsoSize, 2);
  std::memcpy(out.data() + 6, &csumStart, 2);
  std::memcpy(out.data() + 8, &csumOffset, 2);
}

// The packet in the result is a view into `read`, so the buffer must outlive it. A read with
// nothing after the header gives nullopt.
std::optional<Read> Unwrap(std::span<const std::uint8_t> read) noexcept {
  if (read.size() <= kVnetHdrLen) return std::nullopt;
  return Read{VnetHdr::Decode(read.first<kVnetHdrLen>()), read.subspan(kVnetHdrLen)};
}

// Tries the richest set first and falls back, since a kernel that does not know a flag refuses the
// whole call. Only a failure of the last attempt, which turns the offloads off, is an error; the
// header size set first stays in force even then.
Result<Offloads> EnableOffloads(int fd) {
  int size = static_cast<int>(kVnetHdrLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0)
    return Error::wrap("set virtio-net header size", Error(std::error_code(errno, std::system_category()).message()));
  const unsigned tso = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, tso | kTunUso4 | kTunUso6) == 0) return Offloads{true, true};
  if (::ioctl(fd, TUNSETOFFLOAD, tso) == 0) return Offloads{true, false};
  if (::ioctl(fd, TUNSETOFFLOAD, 0u) < 0)
    return Error::wrap("set offloads", Error(std::error_code(errno, std::system_category()).message()));
  return Offloads{};
}

// Returns the sum without the final complement, as a host-order value: the bytes 45 00 give
// 0x4500. `initial` is a host-order value as well, so a pseudo-header sum can be passed in
// directly.
std::uint16_t Sum(std::span<const std::uint8_t> bytes, std::uint32_t initial) noexcept {
  // Native-order words summed in 64 bits; the ones' complement sum is the same in either byte order up to
  // a final swap.
  std::uint64_t acc = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Adding the two halves apart puts less than 2^33 into the accumulator per round, so it cannot
    // overflow at packet sizes.
    acc += (w & 0xFFFFFFFFu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // An odd last byte counts as the high half of a word padded with zero: AB is summed as 0xAB00.
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  std::uint16_t folded = Fold(acc);
  // Only the data's sum needs the swap, so it is done before `initial` is added.
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  return Fold(std::uint64_t{folded} + initial);
}

// Any version other than 4 is read as IPv6, so the caller must have checked the version and that
// the addresses are present. The length goes in as two 16-bit halves: 70000 is 0x11170 and adds 1
// + 0x1170.
std::uint16_t PseudoHeaderSum(std::span<const std::uint8_t> p, std::uint8_t proto, std::uint32_t length) noexcept {
  const std::uint64_t tail = std::uint64_t{proto} + (length >> 16) + (length & 0xFFFF);
  if (p[0] >> 4 == 4) return Sum(p.subspan(12, 8), Fold(tail));
  return Sum(p.subspan(8, 32), Fold(tail));
}

// Zero means malformed, since a valid packet needs at least one byte. For the 3000-byte example
// with 40 bytes of headers and no gap the result is 3 * 40 + 3000 = 3120.
std::size_t SplitSize(const VnetHdr& hdr, std::span<const std::uint8_t> packet, std::size_t gap) noexcept {
  Cut cut;
  if (!Plan(hdr, packet, cut)) return 0;
  if (!cut.gso) return gap + packet.size();
  return cut.segments * (gap + cut.l4 + cut.l4Hdr) + cut.payload;
}

// Each segment in `out` has `gap` bytes in front that are skipped and left as they were. The spans
// handed back point into `out`. An error leaves `segments` empty.
Status Split(const VnetHdr& hdr, std::span<const std::uint8_t> p, std::size_t gap, std::span<std::uint8_t> out,
             std::vector<std::span<const std::uint8_t>>& segments) {
  segments.clear();
  Cut cut;
  if (!Plan(hdr, p, cut)) return Error("malformed packet");
  // Must stay the same formula as in SplitSize, or a buffer sized by it would be refused here or
  // overrun below.
  const std::size_t need = cut.gso ? cut.segments * (gap + cut.l4 + cut.l4Hdr) + cut.payload : gap + p.size();
  if (out.size() < need) return Error("no room for the segments");

  if (!cut.gso) {
    std::uint8_t* at = out.data() + gap;
    std::memcpy(at, p.data(), p.size());
    if ((hdr.flags & kNeedsCsum) != 0) FinishChecksum(at, p.size(), hdr.csumStart, hdr.csumOffset);
    segments.emplace_back(at, p.size());
    return {};
  }

  const bool v4 = p[0] >> 4 == 4;
  const std::size_t head = cut.l4 + cut.l4Hdr;
  const std::uint16_t id = v4 ? Be16(&p[4]) : 0;
  const std::uint32_t seq = cut.proto == kProtoTcp ? Be32(&p[cut.l4 + 4]) : 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < cut.segments; ++i) {
    const std::size_t from = i * cut.segSize;
    // The last segment takes what is left, which may be less than a full one.
    const std::size_t len = std::min(cut.segSize, cut.payload - from);
    const std::size_t size = head + len;
    std::uint8_t* s = out.data() + pos + gap;
    std::memcpy(s, p.data(), head);
    std::memcpy(s + head, p.data() + head + from, len);
    if (v4) {
      PutBe16(s + 2, static_cast<std::uint32_t>(size));
      // Numbers the segments upwards from the original's identification; PutBe16 keeps the low 16
      // bits, so 0xFFFF is followed by 0.
      PutBe16(s + 4, static_cast<std::uint32_t>(id + i));
      // The checksum field must be zero while the header is summed.
      PutBe16(s + 10, 0);
      PutBe16(s + 10, static_cast<std::uint16_t>(~Sum({s, cut.l4})));
    } else {
      // The IPv6 length leaves out the fixed 40-byte header but counts extension headers.
      PutBe16(s + 4, static_cast<std::uint32_t>(size - 40));
    }
    std::uint8_t* l4 = s + cut.l4;
    const auto l4Len = static_cast<std::uint32_t>(size - cut.l4);
    std::size_t csumAt;
    if (cut.proto == kProtoTcp) {
      // Unsigned addition wraps as TCP sequence numbers do: 0xFFFFFF00 + 1400 becomes 0x478.
      PutBe32(l4 + 4, seq + static_cast<std::uint32_t>(from));
      // FIN and PSH belong after the last byte of data, so only the last segment keeps them; CWR
      // is a one-time signal and stays on the first alone.
      if (i + 1 < cut.segments) l4[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) l4[13] &= static_cast<std::uint8_t>(~kTcpCwr);
      csumAt = kTcpCsumOffset;
    } else {
      PutBe16(l4 + 4, l4Len);
      csumAt = kUdpCsumOffset;
    }
    // Overwrites whatever the copied header held, giving FinishChecksum the start value it
    // expects. It is worked out per segment because the length in it can differ for the last one.
    PutBe16(l4 + csumAt, PseudoHeaderSum({s, size}, cut.proto, l4Len));
    FinishChecksum(s, size, cut.l4, csumAt);
    segments.emplace_back(s, size);
    pos += gap + size;
  }
  return {};
}

// One write in the making: a chain of packets from `first` to `last`, linked through next_. The
// last* fields and nextSeq describe the chain's newest segment, against which the next candidate
// is tested.
struct Coalescer::Item {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t count = 1;
  Segment head;               // the first segment's layout
  Flow flow;
  std::uint32_t nextSeq = 0;
  std::uint16_t lastId = 0;
  std::size_t lastPayload = 0;
  std::uint8_t lastFlags = 0;
  std::size_t total = 0;      // bytes of the merged packet
};

Coalescer::Coalescer(bool enabled) : enabled_(enabled) {}
// Defined here because Item is complete only in this file.
Coalescer::~Coalescer() = default;

// First groups the packets into items, then lays out the writes. Items keep the order of their
// first packets, so A1 B1 A2 becomes A1+A2, then B1: flows may pass each other, but the segments
// of one flow stay in order. Each call discards the previous result.
void Coalescer::Build(std::span<const std::span<const std::uint8_t>> packets) {
  items_.clear();
  open_.clear();
  writes_.clear();
  iov_.clear();
  next_.assign(packets.size(), npos);

  // Only stops the item from growing; it stays in items_ and is still written.
  auto closeFlow = [&](const Flow& flow) {
    std::erase_if(open_, [&](std::size_t k) { return items_[k].flow == flow; });
  };
  // Whether `s` (packet `p`) continues item `it` as its next segment.
  auto continues = [&](const Item& it, std::span<const std::uint8_t> p, const Segment& s) {
    const std::span<const std::uint8_t> f = packets[it.first];
    if (s.v4 != it.head.v4 || s.l4Hdr != it.head.l4Hdr || s.seq != it.nextSeq) return false;
    // A segment shorter than the first can only end a chain, because the kernel cuts at one fixed
    // size: 1400, 1400, 200 merge, and whatever follows starts anew. A PSH ends the chain too.
    if ((it.lastFlags & kTcpPsh) != 0 || it.lastPayload != it.head.payload || s.payload > it.head.payload) return false;
    if (it.count >= kMaxSegments || it.total + s.payload > kMaxIpPacket) return false;
    if (s.v4) {
      if (f[1] != p[1] || f[8] != p[8] || f[6] != p[6]) return false;  // TOS, TTL, the flags (DF)
      // Without DF the identifications must run on by one, as they will when the merged packet is
      // cut again. The cast lets 0xFFFF be followed by 0.
      if ((p[6] & 0x40) == 0 && Be16(&p[4]) != static_cast<std::uint16_t>(it.lastId + 1)) return false;
    } else {
      if (!std::equal(f.begin(), f.begin() + 4, p.begin()) || f[7] != p[7]) return false;  // class, label, hops
    }
    // Acknowledgement, header length, window, urgent pointer and options equal (the kernel cuts the merged
    // packet with the first one's); only PSH may differ among the flags.
    const std::size_t l4 = s.l4;
    // The gaps between the three ranges are the flags at 13, which Mergeable has limited, and the
    // checksum at 16 and 17, which differs from segment to segment.
    return std::equal(f.begin() + l4 + 8, f.begin() + l4 + 13, p.begin() + l4 + 8) &&
           std::equal(f.begin() + l4 + 14, f.begin() + l4 + 16, p.begin() + l4 + 14) &&
           std::equal(f.begin() + l4 + 18, f.begin() + l4 + s.l4Hdr, p.begin() + l4 + 18);
  };

  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::span<const std::uint8_t> p = packets[i];
    Segment s;
    // A disabled coalescer sees no flows, so each packet becomes an item of its own.
    const Flow flow = enabled_ ? FlowOf(p) : Flow{};
    if (flow.empty() || !Mergeable(p, s)) {
      if (!flow.empty()) closeFlow(flow);  // later segments of the flow must not overtake this packet
      Item lone;
      lone.first = lone.last = i;
      items_.push_back(lone);
      continue;
    }
    const auto open = std::find_if(open_.begin(), open_.end(), [&](std::size_t k) { return items_[k].flow == flow; });
    if (open != open_.end()) {
      Item& it = items_[*open];
      if (continues(it, p, s)) {
        next_[it.last] = i;
        it.last = i;
        ++it.count;
        it.nextSeq = s.seq + static_cast<std::uint32_t>(s.payload);
        it.lastId = s.v4 ? Be16(&p[4]) : 0;
        it.lastPayload = s.payload;
        it.lastFlags = s.flags;
        it.total += s.payload;
        continue;
      }
      // The segment does not fit, so the old item is closed and a new one begun. This keeps one
      // open item per flow, and later segments cannot join the older one and overtake this packet.
      open_.erase(open);
    }
    if (open_.size() >= kMaxOpenFlows) open_.erase(open_.begin());
    Item it;
    it.first = it.last = i;
    it.head = s;
    it.flow = flow;
    it.nextSeq = s.seq + static_cast<std::uint32_t>(s.payload);
    it.lastId = static_cast<std::uint16_t>(s.v4 ? Be16(&p[4]) : 0);
    it.lastPayload = s.payload;
    it.lastFlags = s.flags;
    it.total = p.size();
    items_.push_back(it);
    open_.push_back(items_.size() - 1);
  }

  // The writes: a header of "nothing to do" in front of a lone packet; a merged header (in heads_) and the
  // payloads where packets were merged.
  static constexpr std::uint8_t kPlain[kVnetHdrLen] = {};
  const auto merged = static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), [](const Item& it) { return it.count > 1; }));
  // Sized once, before pointers into it are put in iov_; growing it later could move the buffer
  // and leave them dangling.
  heads_.resize(merged * kHeadSlot);
  std::size_t slot = 0;
  auto push = [&](const void* base, std::size_t len) { iov_.push_back({const_cast<void*>(base), len}); };
  for (const Item& it : items_) {
    // Holds an index rather than a pointer, since iov_ may still move as it grows.
    Write w{iov_.size(), 0, it.count};
    const std::span<const std::uint8_t> f = packets[it.first];
    if (it.count == 1) {
      // kPlain is static because the iovec is used after Build has returned.
      push(kPlain, kVnetHdrLen);
      push(f.data(), f.size());
    } else {
      const std::size_t headLen = it.head.l4 + it.head.l4Hdr;
      std::uint8_t* h = heads_.data() + slot++ * kHeadSlot;
      std::uint8_t* ip = h + kVnetHdrLen;
      std::memcpy(ip, f.data(), headLen);
      if (it.head.v4) {
        PutBe16(ip + 2, static_cast<std::uint32_t>(it.total));
        PutBe16(ip + 10, 0);
        PutBe16(ip + 10, static_cast<std::uint16_t>(~Sum({ip, 20})));
      } else {
        PutBe16(ip + 4, static_cast<std::uint32_t>(it.total - 40));
      }
      std::uint8_t* tcp = ip + it.head.l4;
      // Only the last segment can carry PSH, as one earlier would have ended the chain.
      tcp[13] = static_cast<std::uint8_t>(tcp[13] | (it.lastFlags & kTcpPsh));
      // Only the pseudo-header sum, not complemented: kNeedsCsum below leaves the rest to the
      // kernel. The length covers the merged payload although the span holds just the headers.
      PutBe16(tcp + kTcpCsumOffset,
              PseudoHeaderSum({ip, headLen}, kProtoTcp, static_cast<std::uint32_t>(it.total - it.head.l4)));
      // For 1400, 1400 and 200 bytes behind 40 bytes of IPv4 and TCP headers, total is 3040, the
      // header length 40 and the segment size 1400.
      const VnetHdr vh{kNeedsCsum, it.head.v4 ? kGsoTcp4 : kGsoTcp6, static_cast<std::uint16_t>(headLen),
                       static_cast<std::uint16_t>(it.head.payload), static_cast<std::uint16_t>(it.head.l4),
                       static_cast<std::uint16_t>(kTcpCsumOffset)};
      vh.Encode(std::span<std::uint8_t, kVnetHdrLen>(h, kVnetHdrLen));
      // Both headers lie next to each other in the slot and share one iovec, so three merged
      // segments take four entries.
      push(h, kVnetHdrLen + headLen);
      for (std::size_t k = it.first; k != npos; k = next_[k]) {
        const std::span<const std::uint8_t> part = packets[k];
        // headLen fits each part, since a chain holds one IP version and one TCP header length.
        push(part.data() + headLen, part.size() - headLen);
      }
    }
    w.iovCount = iov_.size() - w.firstIov;
    writes_.push_back(w);
  }
}

// Copies the iovecs of one write into a single buffer, in the order a gathered write would send
// them.
std::vector<std::uint8_t> Coalescer::Flatten(const Write& w) const {
  std::vector<std::uint8_t> out;
  for (std::size_t k = w.firstIov; k < w.firstIov + w.iovCount; ++k) {
    const auto* b = static_cast<const std::uint8_t*>(iov_[k].iov_base);
    out.insert(out.end(), b, b + iov_[k].iov_len);
  }
  return out;
}

}  // namespace veyra::tunoffload
