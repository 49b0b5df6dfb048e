// The test node's side of the WebSocket transport: the upgrade of "/sync/data" on the same TLS port as the
// chunked POST (the request head tells them apart), and the client's frames decoded without I/O, so that the
// connection's reading thread feeds it raw bytes and gets back the joined payloads of binary messages.
// Frames to the client are unmasked binary messages, one per send, laid out by AppendFrameHead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::testnode {

inline constexpr std::string_view kDataPath = "/sync/data";

enum class WsOpcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// True only for "GET /sync/data?v=2&sId=<uuid v4> HTTP/1.1\r\n".
bool IsDataRequestLine(std::string_view line);

// The 101 reply to a WebSocket upgrade request head (version 13, with a key), or none when the head is not
// one. No extension and no subprotocol is ever accepted.
std::optional<std::string> UpgradeReply(std::string_view head);

// Appends the head of one unmasked frame with FIN set.
void AppendFrameHead(std::vector<std::uint8_t>& out, WsOpcode opcode, std::size_t payload);
inline std::size_t FrameHeadSize(std::size_t payload) { return payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10; }

class WsDecoder {
 public:
  struct Step {
    enum class Kind {
      data,       // `n` payload bytes of a binary message are in `out`
      more,       // `in` holds no complete step: feed more bytes (keeping the unconsumed ones)
      ping,       // `control` holds the ping's payload, to be answered with a pong
      close,      // the client closed; `control` holds its close payload
      error,      // a protocol violation; `error` says which
    } kind = Kind::more;
    std::size_t consumed = 0;  // bytes of `in` used up
    std::size_t n = 0;
    std::string control;
    std::string error;
  };

  // Decodes from the start of `in`. Text messages and pongs are skipped on the way.
  Step Next(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  std::uint64_t left_ = 0;  // payload bytes left in the current data frame
  std::array<std::uint8_t, 4> mask_{};
  std::size_t maskPos_ = 0;
  bool skip_ = false;            // the current data frame belongs to a text message
  bool inMessage_ = false;       // a fragmented message is under way
  bool messageIsText_ = false;
};

}  // namespace veyra::testnode
