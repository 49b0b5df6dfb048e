#include "wsclient/wsstream.h"

#include <cstring>

#include <fmt/format.h>

namespace veyra::transport {

framereader::ByteSource::Chunk WsStream::Read(std::span<std::uint8_t> into) {
  if (into.empty()) return {};
  for (;;) {
    MessagePiece piece = conn_.ReadSome(into);
    if (piece.err) return {piece.binary ? piece.n : 0, std::move(piece.err)};
    // A text message is read to its end into the caller's free space and forgotten.
    if (!piece.binary) continue;
    if (piece.n > 0) return {piece.n, std::nullopt};
    // An empty read at the end of a message (or an empty message): on to the next one.
  }
}

std::string WsTarget(std::string_view path, std::string_view sid) {
  const char sep = path.find('?') != std::string_view::npos ? '&' : '?';
  return fmt::format("{}{}v=2&sId={}", path, sep, sid);
}

std::string WsHost(std::string_view ip) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]", ip);
  return std::string(ip);
}

void WsMask(std::span<const std::uint8_t> in, std::uint8_t* out, const std::uint8_t key[4], std::size_t phase) {
  std::uint8_t rotated[8];
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(phase + i) & 3];
  std::uint64_t key8;
  std::memcpy(&key8, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    w ^= key8;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < in.size(); ++i) out[i] = in[i] ^ rotated[i & 3];
}

}  // namespace veyra::transport
