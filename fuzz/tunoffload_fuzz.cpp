// TUN offloads: the super-packet splitter and the write coalescer, on whatever the kernel (or a node)
// could hand them.
//
// Input: one byte of mode, then either a virtio-net header and a packet (split), or packets, each behind a
// 2-byte length (coalesce).
// Split: SplitSize and Split agree; segments lie inside the output, back to back behind their gaps.
// Coalesce: every packet is written exactly once, in order within its write, the writes in the order of
// their first packets; a merged write is at most 64 KiB, and cut again by Split it gives back the packets
// that were merged, byte for byte but for the IPv4 id and header checksum, with every checksum right.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tunoffload/tunoffload.h"

using namespace veyra::tunoffload;

namespace {

void FuzzSplit(std::span<const std::uint8_t> in) {
  const auto read = Unwrap(in);
  if (!read) return;
  const VnetHdr& hdr = read->hdr;
  const auto packet = read->packet;
  const std::size_t gap = in[0] % 3;
  const std::size_t size = SplitSize(hdr, packet, gap);
  std::vector<std::uint8_t> out(size + 1, 0xA5);
  std::vector<std::span<const std::uint8_t>> segments;
  const bool ok = static_cast<bool>(Split(hdr, packet, gap, {out.data(), size}, segments));
  if (ok != (size > 0)) std::abort();
  if (!ok) return;
  const std::uint8_t* next = out.data() + gap;
  for (const auto& s : segments) {
    if (s.data() != next || s.empty()) std::abort();
    next = s.data() + s.size() + gap;
  }
  if (next - gap != out.data() + size || out[size] != 0xA5) std::abort();
}

bool ChecksumsRight(std::span<const std::uint8_t> p) {
  if (p[0] >> 4 == 4 && Sum(p.first((p[0] & 0x0Fu) * 4u)) != 0xFFFF) return false;
  const std::size_t l4 = p[0] >> 4 == 4 ? (p[0] & 0x0Fu) * 4u : 40;
  const auto len = static_cast<std::uint32_t>(p.size() - l4);
  return Sum(p.subspan(l4), PseudoHeaderSum(p, 6, len)) == 0xFFFF;
}

// Which of `packets` holds the byte at `at` (the writes point into the packets they carry).
std::size_t Owner(const std::vector<std::span<const std::uint8_t>>& packets, const void* at) {
  const auto* p = static_cast<const std::uint8_t*>(at);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    if (p >= packets[k].data() && p < packets[k].data() + packets[k].size()) return k;
  }
  std::abort();
}

void FuzzCoalesce(std::span<const std::uint8_t> in) {
  std::vector<std::span<const std::uint8_t>> packets;
  while (in.size() >= 3 && packets.size() < 256) {
    const std::size_t len = std::min<std::size_t>(in[0] << 8 | in[1], in.size() - 2);
    if (len == 0) break;
    packets.push_back(in.subspan(2, len));
    in = in.subspan(2 + len);
  }
  Coalescer coalescer;
  coalescer.Build(packets);
  const auto iov = coalescer.iovecs();
  std::vector<int> seen(packets.size(), 0);
  std::size_t lastFirst = 0;
  bool any = false;
  for (const auto& w : coalescer.writes()) {
    if (w.iovCount != w.packets + 1) std::abort();
    std::vector<std::size_t> members;
    for (std::size_t k = 1; k < w.iovCount; ++k) members.push_back(Owner(packets, iov[w.firstIov + k].iov_base));
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (seen[members[k]]++ != 0 || (k > 0 && members[k] <= members[k - 1])) std::abort();  // once, in order
    }
    if (any && members[0] <= lastFirst) std::abort();  // writes in the order of their first packet
    lastFirst = members[0];
    any = true;

    const std::vector<std::uint8_t> bytes = coalescer.Flatten(w);
    const VnetHdr hdr = VnetHdr::Decode(std::span<const std::uint8_t, kVnetHdrLen>(bytes.data(), kVnetHdrLen));
    const std::span<const std::uint8_t> packet(bytes.data() + kVnetHdrLen, bytes.size() - kVnetHdrLen);
    if (w.packets == 1) {
      const auto& o = packets[members[0]];
      if (hdr.gsoType != kGsoNone || packet.size() != o.size() || !std::equal(packet.begin(), packet.end(), o.begin()))
        std::abort();
      continue;
    }
    if (packet.size() > 65535 || w.packets > Coalescer::kMaxSegments) std::abort();
    std::vector<std::uint8_t> out(SplitSize(hdr, packet, 0));
    std::vector<std::span<const std::uint8_t>> segments;
    if (!Split(hdr, packet, 0, out, segments) || segments.size() != w.packets) std::abort();
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const auto& s = segments[k];
      const auto& o = packets[members[k]];
      if (s.size() != o.size()) std::abort();
      for (std::size_t i = 0; i < s.size(); ++i) {
        const bool idOrChecksum = s[0] >> 4 == 4 && (i == 4 || i == 5 || i == 10 || i == 11);
        if (!idOrChecksum && s[i] != o[i]) std::abort();
      }
      if (!ChecksumsRight(s)) std::abort();
    }
  }
  for (const int n : seen) {
    if (n != 1) std::abort();  // every packet written
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    FuzzCoalesce(in);
  } else {
    FuzzSplit(in);
  }
  return 0;
}
