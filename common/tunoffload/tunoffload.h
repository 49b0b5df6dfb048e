// Large packets on a TUN device opened with the virtio-net header (IFF_VNET_HDR).
//
// With the offloads on, one read can return a TCP (or UDP) "super-packet" of up to 64 KiB that the kernel
// has not cut into segments, with its checksum left for us to finish; and one write can hand the kernel
// many consecutive segments of one TCP flow as one such packet. Every read and write starts with the
// 10-byte header that says which.
//
// Split turns what one read returned into the packets that would have crossed the wire (no larger than the
// adapter's MTU, sequence numbers, IP ids, lengths and checksums set as the kernel's own segmentation sets
// them). Coalescer does the reverse for a batch about to be written: runs of in-order TCP segments of one
// flow become one write; everything else is written as it is, one packet per write.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace veyra::tunoffload {

inline constexpr std::size_t kVnetHdrLen = 10;

inline constexpr std::uint8_t kNeedsCsum = 1;  // flags: finish the checksum at csumStart + csumOffset

enum GsoType : std::uint8_t {
  kGsoNone = 0,
  kGsoTcp4 = 1,
  kGsoTcp6 = 4,
  kGsoUdpL4 = 5,
  kGsoEcn = 0x80,  // or-ed into a TCP type: the segments carry ECN (CWR only on the first)
};

// The header in front of every packet on the device (fields in host order).
struct VnetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;

  static VnetHdr Decode(std::span<const std::uint8_t, kVnetHdrLen> bytes) noexcept;
  void Encode(std::span<std::uint8_t, kVnetHdrLen> out) const noexcept;
};

// What one read from the device returned: its header and the packet behind it.
struct Read {
  VnetHdr hdr;
  std::span<const std::uint8_t> packet;
};
// Empty when the read holds no packet behind the header.
std::optional<Read> Unwrap(std::span<const std::uint8_t> read) noexcept;

// What the kernel accepted for a device.
struct Offloads {
  bool tso = false;  // TCP segmentation, IPv4 and IPv6 (with checksum offload)
  bool uso = false;  // UDP segmentation as well
};

// Asks the kernel for checksum, TSO (and, when it takes it, USO) offloads on `fd`, a TUN device opened
// with IFF_VNET_HDR, and sets the header size to kVnetHdrLen. A kernel that refuses keeps one packet per
// read with a header of "nothing to do": the same code path still works.
Result<Offloads> EnableOffloads(int fd);

// The Internet checksum (RFC 1071) of `bytes`: the folded 16-bit ones' complement sum, not complemented,
// added to `initial`. `bytes` must start at an even offset of the checksummed data.
std::uint16_t Sum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0) noexcept;
// The sum of the IPv4 or IPv6 pseudo-header of `packet` (an IP packet) for a transport part of `length`
// bytes of protocol `proto`.
std::uint16_t PseudoHeaderSum(std::span<const std::uint8_t> packet, std::uint8_t proto, std::uint32_t length) noexcept;

// The bytes Split needs for what one read returned: every segment with `gap` bytes in front. 0 when the
// packet cannot be split (too short, an unknown type, inconsistent headers): drop it.
std::size_t SplitSize(const VnetHdr& hdr, std::span<const std::uint8_t> packet, std::size_t gap) noexcept;

// Writes the segments of `packet` into `out` (at least SplitSize bytes), each behind `gap` bytes, and
// lists them in `segments` (cleared first). A packet without segmentation is one segment, its checksum
// finished when the header asks for it. Errors for packets SplitSize refuses.
Status Split(const VnetHdr& hdr, std::span<const std::uint8_t> packet, std::size_t gap, std::span<std::uint8_t> out,
             std::vector<std::span<const std::uint8_t>>& segments);

// Plans the writes of one batch of IP packets into the device, keeping their order within each flow.
// TCP segments (ACK, optionally PSH on the last) of one flow that follow each other in sequence, have
// equal headers apart from lengths, ids and checksums, correct checksums, and (but for the last) the
// same size become one write with a TCPv4/TCPv6 segmentation header, up to 64 KiB; every other packet is
// one write behind a header of "nothing to do". The writes point into the packets themselves (only the
// merged headers are new), so the packets must outlive the writes.
class Coalescer {
 public:
  struct Write {
    std::size_t firstIov = 0;  // into iovecs()
    std::size_t iovCount = 0;
    std::size_t packets = 0;   // how many of the batch's packets it carries
  };

  explicit Coalescer(bool enabled = true);
  ~Coalescer();

  void Build(std::span<const std::span<const std::uint8_t>> packets);
  std::span<const Write> writes() const noexcept { return writes_; }
  std::span<const iovec> iovecs() const noexcept { return iov_; }
  // The bytes of one write as one buffer (for tests and tools that do not write with writev).
  std::vector<std::uint8_t> Flatten(const Write& w) const;

  static constexpr std::size_t kMaxSegments = 64;

 private:
  struct Item;
  const bool enabled_;
  std::vector<Item> items_;
  std::vector<std::size_t> next_;   // the next packet of the same write, or npos
  std::vector<std::size_t> open_;   // items that may still grow
  std::vector<std::uint8_t> heads_;  // merged headers: virtio-net header + IP + TCP, one slot per item
  std::vector<Write> writes_;
  std::vector<iovec> iov_;
};

}  // namespace veyra::tunoffload
