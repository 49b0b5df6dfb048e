/*
 * Turns a byte stream into batches of length-prefixed payloads. ReadPackets alternates parse,
 * which hands over the complete frames already buffered, with fill, which fetches more bytes when
 * there are none. Both work on buf_, where the unread bytes lie in [rpos_, wpos_), and fill keeps
 * the source's failure in err_. Because parse runs before err_ is looked at, frames that arrived
 * together with an error are delivered first and the error comes on a later call.
 */
#include "framereader/framereader.h"

#include <algorithm>
#include <cstring>

namespace veyra::framereader {

Error EndOfStream() { return Error("EOF"); }
Error UnexpectedEndOfStream() { return Error("unexpected EOF"); }
bool IsEndOfStream(const Error& e) { return e.message() == "EOF"; }

FrameReader::FrameReader(ByteSource& source) : r_(source), buf_(kInitialBufferSize) {}

Frames FrameReader::ReadPackets() {
  for (;;) {
    Frames frames = parse();
    if (frames.err || !frames.packets.empty() || !frames.commands.empty()) return frames;
    if (err_) break;
    fill();
  }
  Frames failed;
  // Bytes of an incomplete frame left at the end of the stream make it an unexpected end.
  if (IsEndOfStream(*err_) && rpos_ < wpos_) {
    failed.err = UnexpectedEndOfStream();
  } else {
    failed.err = err_;
  }
  return failed;
}

void FrameReader::fill() {
  if (rpos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
    wpos_ -= rpos_;
    rpos_ = 0;
  }
  // Full even after compaction means that one unfinished frame fills the whole buffer. A
  // 65537-byte frame takes two doublings: 32768, 65536, 131072.
  if (wpos_ == buf_.size()) {
    if (buf_.size() >= kMaxBufferSize) {
      err_ = Error("frame buffer overflow");
      return;
    }
    buf_.resize(buf_.size() * 2);
  }
  ByteSource::Chunk chunk = r_.Read(std::span<std::uint8_t>(buf_).subspan(wpos_));
  wpos_ += std::min(chunk.n, buf_.size() - wpos_);
  if (chunk.err) err_ = std::move(chunk.err);
}

Frames FrameReader::parse() {
  const std::uint8_t* base = buf_.data() + rpos_;
  const std::size_t avail = wpos_ - rpos_;

  // Counting pass: how many complete frames, and how many payload bytes in all.
  std::size_t off = 0;
  std::size_t count = 0;
  std::size_t total = 0;
  while (avail - off >= 2) {
    const std::size_t len = static_cast<std::size_t>(base[off]) << 8 | base[off + 1];
    // A zero length returns before rpos_ moves, so complete frames ahead of it in the buffer are
    // withheld and each later call meets the same error.
    if (len == 0) return Frames{{}, {}, UnexpectedEndOfStream()};
    if (avail - off < len + 2) break;
    ++count;
    total += len;
    off += len + 2;
  }
  Frames out;
  if (count == 0) return out;

  // One block for every payload of this call.
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  std::uint8_t* dst = block.get();
  out.packets.reserve(count);
  for (std::size_t pos = 0; pos < off;) {
    const std::size_t len = static_cast<std::size_t>(base[pos]) << 8 | base[pos + 1];
    std::memcpy(dst, base + pos + 2, len);
    Packet payload(block, {dst, len});
    // The counting pass has refused zero lengths, so dst[0] exists.
    if (dst[0] == kCommandByte) {
      out.commands.push_back(std::move(payload));
    } else {
      out.packets.push_back(std::move(payload));
    }
    dst += len;
    pos += len + 2;
  }
  rpos_ += off;
  if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  return out;
}

}  // namespace veyra::framereader
