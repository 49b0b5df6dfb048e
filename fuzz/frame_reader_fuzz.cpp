// FrameReader over a byte source that hands the input out in chunks whose sizes the input itself picks:
// the first byte seeds the chunk sizes, the rest is the stream. Checks that every returned result is
// either frames or an error, that payloads are never empty or longer than a frame allows, that commands
// start with '{' and packets do not, and that the payloads are exactly the stream's frames in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framereader/framereader.h"

namespace {

using veyra::framereader::ByteSource;

class ChunkingSource : public ByteSource {
 public:
  ChunkingSource(const std::uint8_t* data, std::size_t size, std::uint8_t seed)
      : data_(data), size_(size), state_(seed | 1u) {}
  Chunk Read(std::span<std::uint8_t> into) override {
    if (pos_ >= size_) return {0, veyra::framereader::EndOfStream()};
    state_ = state_ * 1103515245u + 12345u;
    std::size_t n = 1 + (state_ >> 16) % 700;
    n = std::min({n, into.size(), size_ - pos_});
    std::memcpy(into.data(), data_ + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* stream = data + 1;
  const std::size_t len = size - 1;
  ChunkingSource source(stream, len, data[0]);
  veyra::framereader::FrameReader reader(source);

  // Reference walk over the whole stream: the payloads the reader must return, in order.
  std::size_t ref = 0;
  for (int calls = 0; calls < 100000; ++calls) {
    auto frames = reader.ReadPackets();
    if (frames.err) {
      if (!frames.packets.empty() || !frames.commands.empty()) std::abort();
      return 0;
    }
    if (frames.packets.empty() && frames.commands.empty()) std::abort();
    // Commands and packets of one call come from consecutive frames; check their bytes against the
    // stream in wire order by merging the two lists back.
    std::size_t pi = 0, ci = 0;
    while (pi < frames.packets.size() || ci < frames.commands.size()) {
      if (ref + 2 > len) std::abort();
      const std::size_t n = static_cast<std::size_t>(stream[ref]) << 8 | stream[ref + 1];
      if (n == 0 || ref + 2 + n > len) std::abort();
      const bool is_command = stream[ref + 2] == 0x7B;
      const auto& list = is_command ? frames.commands : frames.packets;
      std::size_t& index = is_command ? ci : pi;
      if (index >= list.size()) std::abort();
      const auto& payload = list[index++];
      if (payload.size() != n || std::memcmp(payload.data(), stream + ref + 2, n) != 0) std::abort();
      ref += 2 + n;
    }
  }
  return 0;
}
