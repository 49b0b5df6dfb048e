// The byte source of the WebSocket transport: the payloads of the binary messages of one connection,
// joined in order into one stream for the frame reader. Frame boundaries need not fall on message
// boundaries; text messages are read to their end and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framereader/framereader.h"

namespace veyra::transport {

// What one read of a WebSocket connection gives: some payload bytes of the current message, its kind and
// whether the message ended with them.
struct MessagePiece {
  std::size_t n = 0;
  bool binary = true;
  bool last = false;  // the message is complete
  std::optional<Error> err;
};

// The message side of a connection: reads the next bytes of the current message, starting a new message
// when the last one has ended. One reader at a time.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual MessagePiece ReadSome(std::span<std::uint8_t> into) = 0;
};

class WsStream final : public framereader::ByteSource {
 public:
  explicit WsStream(MessageReader& conn) : conn_(conn) {}

  // At least one byte of a binary message, or the connection's error as it is.
  Chunk Read(std::span<std::uint8_t> into) override;

 private:
  MessageReader& conn_;
};

// The request target of the upgrade: `path`, "?" (or "&" when it holds a query already), "v=2&sId=" and
// the connection id.
std::string WsTarget(std::string_view path, std::string_view sid);
// The Host of the upgrade: the node's IP address, an IPv6 one in square brackets.
std::string WsHost(std::string_view ip);

// out[i] = in[i] XOR key[(phase + i) % 4], eight bytes at a time; `out` may be `in` itself.
void WsMask(std::span<const std::uint8_t> in, std::uint8_t* out, const std::uint8_t key[4], std::size_t phase = 0);

}  // namespace veyra::transport
