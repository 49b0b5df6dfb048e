// Packet and DNS inspection. Every read below is preceded by a length check; the per-packet functions
// (GetInfoFromIpPackage, IsDNSQuery, IsDNSResponse) work on fixed offsets and never allocate.
#include "helpers/packet.h"

#include <algorithm>
#include <cstring>

namespace veyra::helpers {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::size_t kDnsHeaderLen = 12;
constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kTypeOPT = 41;
constexpr int kMaxNameDepth = 10;
constexpr std::size_t kMaxLabels = 64;

inline std::uint16_t be16(Bytes b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

inline Proto protoFrom(std::uint8_t p) noexcept {
  if (p == kProtoTcp) return Proto::tcp;
  if (p == kProtoUdp) return Proto::udp;
  return Proto::none;
}

// The UDP payload of an IPv4 UDP packet, with the checks shared by IsDNSQuery and IsDNSResponse (port
// aside). False when the packet does not qualify; `port_at` is 0 for the source port, 2 for the destination.
inline bool udpDnsPayload(Bytes p, std::size_t port_at, Bytes& payload) noexcept {
  if (p.size() < 28) return false;
  if ((p[0] >> 4) != 4) return false;
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (h < 20) return false;
  if (p.size() < h + 8) return false;
  if (p[9] != kProtoUdp) return false;
  if (be16(p, h + port_at) != kDnsPort) return false;
  payload = p.subspan(h + 8);
  return payload.size() >= kDnsHeaderLen;
}

// Name reader shared by readDNSNameSafeDepth (collecting into `out`) and the record walk of
// ExtractPayloadFromDnsInfo (out == nullptr: the owner names are only skipped, nothing is allocated).
// Returns nullptr on success with `next` set, otherwise the error text.
const char* readName(Bytes msg, std::size_t offset, int depth, std::string* out, std::size_t& next) {
  if (offset >= msg.size()) return "offset out of range";
  if (depth > kMaxNameDepth) return "dns name too deep (compression loop)";
  std::size_t pos = offset;
  std::size_t elements = 0;
  for (;;) {
    if (pos >= msg.size()) return "dns name out of range";
    const std::uint8_t b = msg[pos];
    if (b == 0) {
      next = pos + 1;
      return nullptr;
    }
    if (b < 192) {
      const std::size_t len = b;
      if (len > msg.size() - pos - 1) return "label out of range";
      if (out != nullptr) {
        if (elements > 0) out->push_back('.');
        out->append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
      }
      ++elements;
      if (elements > kMaxLabels) return "too many labels";
      pos += 1 + len;
      continue;
    }
    // Compression pointer: the rest of the name is the name at the target, joined as one more element.
    if (pos + 1 >= msg.size()) return "bad compression pointer";
    const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | msg[pos + 1];
    if (target >= msg.size()) return "compression pointer out of range";
    if (out != nullptr && elements > 0) out->push_back('.');
    std::size_t ignored = 0;
    if (const char* err = readName(msg, target, depth + 1, out, ignored)) return err;
    next = pos + 2;
    return nullptr;
  }
}

}  // namespace

PacketInfo GetInfoFromIpPackage(Bytes p) noexcept {
  PacketInfo info;
  if (p.size() < 20) return info;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    if (p.size() < h + 4) return info;
    std::memcpy(info.src.data() + 12, p.data() + 12, 4);
    std::memcpy(info.dst.data() + 12, p.data() + 16, 4);
    info.proto = protoFrom(p[9]);
    if (info.proto == Proto::none) return info;
    info.src_port = be16(p, h);
    info.dst_port = be16(p, h + 2);
    info.ok = true;
    return info;
  }
  if (version == 6 && p.size() >= 40) {
    std::memcpy(info.src.data(), p.data() + 8, 16);
    std::memcpy(info.dst.data(), p.data() + 24, 16);
    info.proto = protoFrom(p[6]);
    if (info.proto == Proto::none) return info;
    if (p.size() < 44) return info;
    info.src_port = be16(p, 40);
    info.dst_port = be16(p, 42);
    info.ok = true;
  }
  return info;
}

bool IsDNSQuery(Bytes p) noexcept {
  Bytes m;
  if (!udpDnsPayload(p, 2, m)) return false;
  if ((m[2] & 0x80) != 0) return false;  // QR set: a response
  if (be16(m, 4) == 0) return false;
  // The first question name must end inside the payload, with plain labels only.
  std::size_t pos = kDnsHeaderLen;
  while (pos < m.size()) {
    const std::uint8_t len = m[pos];
    if (len == 0) return true;
    if (len > 63) return false;
    pos += 1 + static_cast<std::size_t>(len);
  }
  return false;
}

bool IsDNSResponse(Bytes p) noexcept {
  Bytes m;
  if (!udpDnsPayload(p, 0, m)) return false;
  if ((m[2] & 0x80) == 0) return false;
  return be16(m, 4) != 0;
}

std::string MustExtractDomain(Bytes p) {
  if (p.empty()) return {};
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (p.size() <= h + 8) return {};
  const Bytes m = p.subspan(h + 8);
  if (m.size() <= kDnsHeaderLen) return {};

  // Offsets reached through pointers (14 bits). A pointer to an offset seen before ends the name, so a
  // looping name yields the labels read before the loop. Following a pointer always ends the name at this
  // level, so the walk is a loop rather than a recursion. The set is cleared only when a name actually
  // holds a pointer, and only as far as the message reaches: a target past the end ends the name at once.
  constexpr std::size_t kOffsets = std::size_t{1} << 14;
  std::array<std::uint64_t, kOffsets / 64> visited;
  bool visited_clear = false;
  std::string out;
  std::size_t pos = kDnsHeaderLen;
  while (pos < m.size()) {
    const std::uint8_t b = m[pos];
    if (b == 0) break;
    if (b < 192) {
      const std::size_t len = b;
      if (len > m.size() - pos - 1) break;
      out.append(reinterpret_cast<const char*>(m.data() + pos + 1), len);
      out.push_back('.');
      pos += 1 + len;
      continue;
    }
    if (pos + 1 >= m.size()) break;
    const std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | m[pos + 1];
    if (target >= m.size()) break;
    if (!visited_clear) {
      std::fill_n(visited.begin(), (std::min(m.size(), kOffsets) + 63) / 64, std::uint64_t{0});
      visited_clear = true;
    }
    const std::uint64_t bit = std::uint64_t{1} << (target % 64);
    if ((visited[target / 64] & bit) != 0) break;
    visited[target / 64] |= bit;
    pos = target;
  }

  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

Result<DnsName> readDNSNameSafeDepth(Bytes message, std::size_t offset, int depth) {
  DnsName name;
  if (const char* err = readName(message, offset, depth, &name.name, name.next)) {
    return Error(err);
  }
  return name;
}

DnsInfo ExtractPayloadFromDnsInfo(Bytes p) {
  DnsInfo info;
  auto fail = [&info](const char* text) -> DnsInfo {
    info.error = Error(text);
    info.country = {};
    return std::move(info);
  };

  if (p.size() < 20 || (p[0] >> 4) != 4) return fail("not ipv4");
  const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (h < 20 || p.size() < h + 20) return fail("bad ihl");

  Bytes m;
  bool have_message = false;
  if (p[9] == kProtoUdp) {
    if (p.size() - h < 8) return fail("udp too short");
    m = p.subspan(h + 8);
    have_message = true;
  } else if (p[9] == kProtoTcp) {
    if (p.size() - h < 20) return fail("tcp too short");
    const std::size_t t = static_cast<std::size_t>(p[h + 12] >> 4) * 4;
    if (p.size() - h < t) return fail("bad tcp hdr");
    const std::size_t payload = h + t;
    // DNS over TCP carries a two-byte length before the message.
    std::size_t n = 0;
    if (p.size() - payload >= 2) n = be16(p, payload);
    if (n != 0 && p.size() - payload - 2 >= n) {
      m = p.subspan(payload + 2);
    } else {
      if (p.size() < payload + kDnsHeaderLen) return fail("no dns header tcp");
      m = p.subspan(payload);
    }
    have_message = true;
  }
  if (!have_message || m.size() < kDnsHeaderLen) return fail("not dns");

  info.rcode = static_cast<std::uint8_t>(m[3] & 0x0F);
  const std::uint16_t qd = be16(m, 4);
  const std::uint16_t an = be16(m, 6);
  const std::uint16_t ns = be16(m, 8);
  const std::uint16_t ar = be16(m, 10);

  std::size_t off = kDnsHeaderLen;
  if (qd != 0) {
    std::size_t next = 0;
    std::string name;
    if (const char* err = readName(m, off, 0, &name, next)) return fail(err);
    info.name = std::move(name);
    if (m.size() - next >= 2) info.qtype = be16(m, next);
    off = next + 4;  // type and class
  }

  // Fixed part of a resource record after its owner name: type, class, TTL, data length.
  constexpr std::size_t kFixed = 10;

  // One allocation for the addresses: an address record takes at least 15 bytes (root owner name, fixed
  // part, 4 data bytes), so a made-up count cannot make this reserve more than the message could hold.
  if (an != 0 && off < m.size()) {
    info.addrs.reserve(std::min<std::size_t>(an, (m.size() - off) / (1 + kFixed + 4)));
  }
  for (unsigned i = 0; i < an; ++i) {
    std::size_t n = 0;
    if (const char* err = readName(m, off, 0, nullptr, n)) return fail(err);
    if (m.size() - n < kFixed) return fail("bad AN");
    const std::uint16_t type = be16(m, n);
    const std::size_t rdlen = be16(m, n + 8);
    const std::size_t rdata = n + kFixed;
    if (rdlen > m.size() - rdata) return fail("bad AN rdata");
    if (type == kTypeA && rdlen == 4) {
      Addr16 a{};
      std::memcpy(a.data() + 12, m.data() + rdata, 4);
      info.addrs.push_back(a);
    } else if (type == kTypeAAAA && rdlen == 16) {
      Addr16 a{};
      std::memcpy(a.data(), m.data() + rdata, 16);
      info.addrs.push_back(a);
    }
    off = rdata + rdlen;
  }

  for (unsigned i = 0; i < ns; ++i) {
    std::size_t n = 0;
    if (const char* err = readName(m, off, 0, nullptr, n)) return fail(err);
    if (m.size() - n < kFixed) return fail("bad NS");
    const std::size_t rdlen = be16(m, n + 8);
    // A record whose data runs past the message is as broken as a short one.
    if (rdlen > m.size() - n - kFixed) return fail("bad NS");
    off = n + kFixed + rdlen;
  }

  for (unsigned i = 0; i < ar; ++i) {
    std::size_t n = 0;
    if (const char* err = readName(m, off, 0, nullptr, n)) return fail(err);
    if (m.size() - n < kFixed) return fail("bad AR");
    const std::uint16_t type = be16(m, n);
    const std::size_t rdlen = be16(m, n + 8);
    const std::size_t rdata = n + kFixed;
    if (rdlen > m.size() - rdata) return fail("bad AR rdata");
    if (type == kTypeOPT) {
      // EDNS0 options: code, length, data. The country option carries two letters.
      std::size_t o = rdata;
      const std::size_t end = rdata + rdlen;
      while (end - o >= 4) {
        const std::uint16_t code = be16(m, o);
        const std::size_t len = be16(m, o + 2);
        if (len > end - o - 4) break;
        if (code == kCountryOptionCode && len == 2) {
          info.country = {static_cast<char>(m[o + 4]), static_cast<char>(m[o + 5])};
        }
        o += 4 + len;
      }
    }
    off = rdata + rdlen;
  }

  return info;
}

bool RefusesName(const DnsInfo& dns) {
  constexpr std::uint8_t kNoError = 0, kNxDomain = 3, kRefused = 5;
  if (dns.error) return false;
  if (dns.rcode == kNxDomain || dns.rcode == kRefused) return true;
  if (dns.rcode != kNoError) return false;
  if (dns.addrs.empty()) return dns.qtype == kTypeA;
  return std::all_of(dns.addrs.begin(), dns.addrs.end(),
                     [](const Addr16& a) { return std::all_of(a.begin(), a.end(), [](auto b) { return b == 0; }); });
}

}  // namespace veyra::helpers
