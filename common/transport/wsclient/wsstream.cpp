#include "wsclient/wsstream.h"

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

}  // namespace veyra::transport
