// Frames on the node link: a 2-byte big-endian payload length (1..65535) followed by the payload, back to
// back in one byte stream, the same in both directions and on every transport. A payload whose first byte
// is '{' is a JSON command; any other payload is one raw IP packet.
//
// FrameReader decodes the received stream into batches: each ReadPackets call returns every complete
// frame in its buffer, copied into one fresh block (payloads never alias the receive buffer). The
// receive buffer starts at 32768 bytes and doubles up to 131072 only when a single frame does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "framereader/packet.h"

namespace veyra::framereader {

inline constexpr std::size_t kInitialBufferSize = 32768;
inline constexpr std::size_t kMaxBufferSize = 131072;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::uint8_t kCommandByte = 0x7B;  // '{'

// The byte source's end of stream, and the end of stream inside a frame.
Error EndOfStream();        // "EOF"
Error UnexpectedEndOfStream();  // "unexpected EOF"
bool IsEndOfStream(const Error& e);

// Where the reader's bytes come from. One Read may return bytes together with an error; both count.
class ByteSource {
 public:
  struct Chunk {
    std::size_t n = 0;
    std::optional<Error> err;
  };
  virtual ~ByteSource() = default;
  // Blocks until at least one byte is read or the source has failed (EndOfStream() at its end).
  virtual Chunk Read(std::span<std::uint8_t> into) = 0;
};

struct Frames {
  PacketBatch packets;
  std::vector<Packet> commands;
  std::optional<Error> err;
};

class FrameReader {
 public:
  explicit FrameReader(ByteSource& source);

  // Blocks until at least one complete frame is buffered or the stream has failed. Either a list is
  // non-empty and err is unset, or both are empty and err is set.
  Frames ReadPackets();

  std::size_t buffer_size() const noexcept { return buf_.size(); }

 private:
  void fill();
  Frames parse();

  ByteSource& r_;
  std::vector<std::uint8_t> buf_;
  std::size_t rpos_ = 0;
  std::size_t wpos_ = 0;
  std::optional<Error> err_;  // sticky
};

inline std::span<const std::uint8_t> AsBytes(const Packet& p) { return p.bytes(); }
inline std::span<const std::uint8_t> AsBytes(std::span<const std::uint8_t> s) { return s; }
inline std::span<const std::uint8_t> AsBytes(const std::vector<std::uint8_t>& v) { return v; }

// Appends the frames of `batch` to what `out` holds. Payloads that are empty or longer than 65535 bytes are
// skipped. Returns the number of bytes appended.
template <class Batch>
std::size_t AppendBatch(const Batch& batch, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  for (const auto& payload : batch) {
    const std::span<const std::uint8_t> bytes = AsBytes(payload);
    if (bytes.empty() || bytes.size() > kMaxPayload) continue;
    out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(bytes.size() & 0xFF));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out.size() - before;
}

// The frames of `batch` in `out` (cleared first; its capacity is kept). Returns false when nothing was
// encoded: the send is a no-op.
template <class Batch>
bool EncodeBatch(const Batch& batch, std::vector<std::uint8_t>& out) {
  out.clear();
  return AppendBatch(batch, out) > 0;
}

// The batch as runs of whole frames that already lie back to back in their blocks (see Packet::frame),
// appended to `runs` (cleared first). False when some payload has no frame in front of it: then the batch
// must be encoded.
inline bool FrameRuns(const PacketBatch& batch, std::vector<std::span<const std::uint8_t>>& runs) {
  runs.clear();
  for (const Packet& p : batch) {
    const std::span<const std::uint8_t> frame = p.frame();
    if (frame.empty()) return false;
    if (!runs.empty() && runs.back().data() + runs.back().size() == frame.data()) {
      runs.back() = {runs.back().data(), runs.back().size() + frame.size()};
    } else {
      runs.push_back(frame);
    }
  }
  return true;
}

}  // namespace veyra::framereader
