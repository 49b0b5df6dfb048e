// The two byte buffers of a QUIC stream (see QuicConn). Neither locks: the connection guards them.
//
// RecvBuffer: bytes the library delivered in stream order, waiting for the reader.
// SendBuffer: bytes written to the stream, from the oldest byte the peer has not yet acknowledged to the
// newest. The library is handed the unsent part as pointers and keeps them until the peer acknowledges
// that range, so stored bytes never move: they live in fixed-capacity chunks that are only appended to and
// dropped from the front once acknowledged.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace veyra::quicconn {

class RecvBuffer {
 public:
  void Push(std::span<const std::uint8_t> bytes);
  // Moves up to into.size() bytes out; the count.
  std::size_t Take(std::span<std::uint8_t> into);
  std::size_t Size() const noexcept { return buf_.size() - rpos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t rpos_ = 0;
};

class SendBuffer {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kSpareChunks = 8;

  void Append(std::span<const std::uint8_t> bytes);
  // The unsent bytes as up to out.size() pieces; the number of pieces.
  std::size_t Unsent(std::span<ngtcp2_vec> out) const;
  // The library took `n` of the unsent bytes.
  void MarkSent(std::size_t n);
  // The peer acknowledged [offset, offset + len). Ranges come in increasing order; a range beyond what
  // was sent, or one that goes back, is refused (false) and changes nothing.
  bool Ack(std::uint64_t offset, std::uint64_t len);

  std::uint64_t UnsentBytes() const noexcept { return end_ - sent_; }
  std::uint64_t Stored() const noexcept { return end_ - base_; }
  std::uint64_t SentOffset() const noexcept { return sent_; }
  std::uint64_t AckedOffset() const noexcept { return acked_; }
  std::uint64_t EndOffset() const noexcept { return end_; }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;  // each keeps the capacity kChunk it was given
  // Acknowledged chunks kept (emptied) for the next ones, a few at most: their memory is already mapped.
  std::vector<std::vector<std::uint8_t>> spare_;
  std::uint64_t base_ = 0;   // stream offset of chunks_.front()[0]
  std::uint64_t acked_ = 0;  // everything below was acknowledged
  std::uint64_t sent_ = 0;   // everything below was handed to the library
  std::uint64_t end_ = 0;    // everything below was written
};

}  // namespace veyra::quicconn
