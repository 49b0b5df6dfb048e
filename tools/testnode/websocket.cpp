/*
 * Handles the server side of a WebSocket as plain bytes: it recognises the request line, builds
 * the 101 reply, writes frame heads and decodes the client's frames. After the upgrade, one
 * decoder must see all bytes of a connection in order, because it remembers the current payload,
 * its mask position and any open message between calls. An incomplete frame head or control frame
 * is not remembered; it stays unconsumed, and the caller passes it again with more bytes behind
 * it.
 */
#include "testnode/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "testnode/head.h"
#include "wsclient/wsstream.h"

namespace veyra::testnode {

namespace http = boost::beast::http;

bool IsDataRequestLine(std::string_view line) {
  constexpr std::string_view kPrefix = "GET /sync/data?v=2&sId=";
  constexpr std::string_view kSuffix = " HTTP/1.1\r\n";
  // The prefix and the suffix can't overlap in a line, as the prefix neither ends in a space nor
  // contains " H", so both removals below stay inside it.
  if (!line.starts_with(kPrefix) || !line.ends_with(kSuffix)) return false;
  line.remove_prefix(kPrefix.size());
  line.remove_suffix(kSuffix.size());
  return IsUuidV4(line);
}

std::optional<std::string> UpgradeReply(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  const auto& req = parser.get();
  if (!boost::beast::websocket::is_upgrade(req) || req[http::field::sec_websocket_version] != "13") return std::nullopt;
  const auto key = req[http::field::sec_websocket_key];
  // Bounds what gets hashed. A regular key has 24 characters, the base64 form of 16 bytes.
  if (key.empty() || key.size() > 64) return std::nullopt;

  // The fixed value from RFC 6455: the answer is the base64 form of the SHA-1 of the key followed
  // by this text.
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string material(key.data(), key.size());
  material += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  // The 20 digest bytes encode to 4 * 7 = 28 characters, and EVP_EncodeBlock adds a zero byte that
  // its returned length leaves out.
  unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int len = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(accept), static_cast<std::size_t>(len)) + "\r\n\r\n";
}

// The length takes the shortest form, high byte first: 5 is one byte, 300 becomes 126, 1, 44, and
// 70000 becomes 127 and eight bytes. FrameHeadSize must keep the same limits.
void AppendFrameHead(std::vector<std::uint8_t>& out, WsOpcode opcode, std::size_t payload) {
  out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (payload < 126) {
    out.push_back(static_cast<std::uint8_t>(payload));
  } else if (payload <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(payload >> 8));
    out.push_back(static_cast<std::uint8_t>(payload & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((std::uint64_t{payload} >> shift) & 0xFF));
  }
}

// Each turn of the loop handles either payload of the current data frame or one new frame head,
// and the call returns at the first step worth reporting.
WsDecoder::Step WsDecoder::Next(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Step step;
  std::size_t pos = 0;
  for (;;) {
    if (left_ > 0) {
      const std::size_t avail = in.size() - pos;
      if (avail == 0) break;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, avail));
      // Only delivered payload is limited by the output; skipped text passes without touching it.
      // An empty output makes n zero, which ends the call as `more`.
      if (!skip_) n = std::min(n, out.size());
      if (n == 0) break;
      if (!skip_) transport::WsMask(in.subspan(pos, n), out.data(), mask_.data(), maskPos_);
      // The mask repeats every four payload bytes, however the input is split: after 5 bytes the
      // next one uses mask byte 1.
      maskPos_ = (maskPos_ + n) & 3;
      pos += n;
      left_ -= n;
      if (!skip_) {
        step.kind = Step::Kind::data;
        step.n = n;
        break;
      }
      continue;
    }

    // A frame head: 2 bytes, the extended length, the mask.
    const std::span<const std::uint8_t> h = in.subspan(pos);
    // Nothing is stored until the head is complete, so every early break leaves `pos` at the
    // frame's start and the next call parses it afresh.
    if (h.size() < 2) break;
    const bool fin = (h[0] & 0x80) != 0;
    const std::uint8_t opcode = h[0] & 0x0F;
    if ((h[0] & 0x70) != 0) return Step{Step::Kind::error, pos, 0, {}, "reserved bits set"};
    if ((h[1] & 0x80) == 0) return Step{Step::Kind::error, pos, 0, {}, "unmasked client frame"};
    std::uint64_t len = h[1] & 0x7F;
    std::size_t headLen = 2;
    if (len == 126) {
      if (h.size() < 4) break;
      len = (std::uint64_t{h[2]} << 8) | h[3];
      headLen = 4;
    } else if (len == 127) {
      if (h.size() < 10) break;
      len = 0;
      for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | h[i];
      if (len >> 63) return Step{Step::Kind::error, pos, 0, {}, "frame length out of range"};
      headLen = 10;
    }
    if (h.size() < headLen + 4) break;
    std::array<std::uint8_t, 4> mask;
    std::copy_n(h.begin() + static_cast<std::ptrdiff_t>(headLen), 4, mask.begin());
    headLen += 4;

    // Control frames may arrive between the fragments of a message, so this branch leaves the
    // message state alone. It needs the whole frame at once, at most 2 + 4 + 125 = 131 bytes, and
    // the caller's buffer must be able to hold that.
    if (opcode >= 0x8) {
      if (!fin || len > 125) return Step{Step::Kind::error, pos, 0, {}, "bad control frame"};
      if (h.size() < headLen + len) break;
      std::string payload(static_cast<std::size_t>(len), '\0');
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(h[headLen + i] ^ mask[i & 3]);
      pos += headLen + static_cast<std::size_t>(len);
      if (opcode == static_cast<std::uint8_t>(WsOpcode::pong)) continue;
      if (opcode == static_cast<std::uint8_t>(WsOpcode::ping)) return Step{Step::Kind::ping, pos, 0, payload, {}};
      if (opcode == static_cast<std::uint8_t>(WsOpcode::close)) return Step{Step::Kind::close, pos, 0, payload, {}};
      return Step{Step::Kind::error, pos, 0, {}, "unknown control opcode"};
    }

    if (opcode == static_cast<std::uint8_t>(WsOpcode::continuation)) {
      if (!inMessage_) return Step{Step::Kind::error, pos, 0, {}, "continuation without a message"};
    } else if (opcode == static_cast<std::uint8_t>(WsOpcode::text) || opcode == static_cast<std::uint8_t>(WsOpcode::binary)) {
      if (inMessage_) return Step{Step::Kind::error, pos, 0, {}, "new message inside a fragmented one"};
      // Set by a message's first frame only; continuations carry no type and inherit it.
      messageIsText_ = opcode == static_cast<std::uint8_t>(WsOpcode::text);
    } else {
      return Step{Step::Kind::error, pos, 0, {}, "unknown data opcode"};
    }
    inMessage_ = !fin;
    skip_ = messageIsText_;
    mask_ = mask;
    maskPos_ = 0;
    // An empty frame leaves this at 0, so the loop goes on to the next head without a data step.
    left_ = len;
    pos += headLen;
  }
  // Also set for `more`, since text and pongs skipped on the way are used up even when nothing is
  // reported.
  step.consumed = pos;
  return step;
}

}  // namespace veyra::testnode
