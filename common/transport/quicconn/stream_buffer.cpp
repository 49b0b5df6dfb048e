/*
 * Holds stream bytes between the connection and its user in both directions. Received bytes are
 * appended to one vector and read off its front through an index, so a read shifts nothing. Bytes
 * to send are tracked by four offsets that keep base_ <= acked_ <= sent_ <= end_: Append raises
 * end_, MarkSent raises sent_, and Ack raises acked_ and then frees chunks from base_ up.
 */
#include "quicconn/stream_buffer.h"

#include <algorithm>
#include <cstring>

namespace veyra::quicconn {

void RecvBuffer::Push(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (rpos_ == buf_.size()) {
    buf_.clear();
    rpos_ = 0;
  } else if (rpos_ >= 64 * 1024 && rpos_ * 2 >= buf_.size()) {
    // The unread tail is moved down only when at least half of the buffer has been read, so a move
    // never copies more bytes than it drops.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(rpos_));
    rpos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::size_t RecvBuffer::Take(std::span<std::uint8_t> into) {
  const std::size_t n = std::min(into.size(), Size());
  if (n == 0) return 0;
  std::memcpy(into.data(), buf_.data() + rpos_, n);
  rpos_ += n;
  if (rpos_ == buf_.size()) {
    buf_.clear();
    rpos_ = 0;
  }
  return n;
}

void SendBuffer::Append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      if (spare_.empty()) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunk);
      } else {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    std::vector<std::uint8_t>& last = chunks_.back();
    const std::size_t n = std::min(bytes.size(), last.capacity() - last.size());
    // Within the capacity: the bytes already stored (and handed out) stay where they are.
    last.insert(last.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    end_ += n;
  }
}

std::size_t SendBuffer::Unsent(std::span<ngtcp2_vec> out) const {
  std::size_t count = 0;
  std::uint64_t at = base_;
  for (const auto& chunk : chunks_) {
    if (count == out.size()) break;
    const std::uint64_t chunkEnd = at + chunk.size();
    if (chunkEnd > sent_) {
      // Only the chunk that sent_ falls into is entered part way: with at = 65536 and sent_ =
      // 70000, skip is 4464.
      const std::size_t skip = sent_ > at ? static_cast<std::size_t>(sent_ - at) : 0;
      out[count].base = const_cast<std::uint8_t*>(chunk.data() + skip);
      out[count].len = chunk.size() - skip;
      ++count;
    }
    at = chunkEnd;
  }
  return count;
}

void SendBuffer::MarkSent(std::size_t n) { sent_ += std::min<std::uint64_t>(n, end_ - sent_); }

bool SendBuffer::Ack(std::uint64_t offset, std::uint64_t len) {
  // Testing len > sent_ first keeps sent_ - len from wrapping. With sent_ = 100, offset 90 and len
  // 20 give 90 > 80 and are refused.
  if (offset < acked_ || len > sent_ || offset > sent_ - len) return false;
  acked_ = offset + len;
  // Whole chunks below the acknowledged offset go; a chunk that still takes writes stays until full.
  while (!chunks_.empty()) {
    const std::vector<std::uint8_t>& front = chunks_.front();
    const bool full = front.size() == front.capacity();
    if (base_ + front.size() > acked_ || (!full && chunks_.size() == 1)) break;
    base_ += front.size();
    if (spare_.size() < kSpareChunks) {
      spare_.push_back(std::move(chunks_.front()));
      spare_.back().clear();  // the capacity stays
    }
    chunks_.pop_front();
  }
  return true;
}

}  // namespace veyra::quicconn
