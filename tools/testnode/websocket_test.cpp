/*
 * Checks the decoder and the upgrade against frames and heads built in memory. clientFrame makes
 * the bytes a client would send, and decode plays the connection's part: it buffers input, drops
 * what each step consumed and feeds more only when asked. Running every case with several piece
 * sizes shows that the result doesn't depend on where the input is cut.
 */
#include "testnode/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::testnode {
namespace {

// A masked client frame.
std::string clientFrame(std::uint8_t first, std::string_view payload) {
  std::vector<std::uint8_t> head;
  // Borrows the length encoding from the server's function, then replaces the first byte and sets
  // the mask bit. `first` is the raw FIN bit and opcode: 0x82 is a whole binary message, 0x02 its
  // first fragment and 0x80 the last continuation.
  AppendFrameHead(head, WsOpcode::binary, payload.size());
  head[0] = first;
  head[1] |= 0x80;
  std::string out(head.begin(), head.end());
  // Four different bytes, so that a wrong mask position garbles the payload.
  const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
  return out;
}

// Feeds `wire` in pieces of `piece` bytes into an 8-byte output; returns the data joined and the other steps
// in order ("ping:x", "close", "error:...").
std::pair<std::string, std::vector<std::string>> decode(const std::string& wire, std::size_t piece) {
  WsDecoder d;
  std::string data, buffered;
  std::vector<std::string> events;
  std::size_t fed = 0;
  std::uint8_t out[8];
  // Stops a decoder that makes no progress. The longest case, some 70300 bytes fed singly, takes
  // about two turns per byte and stays far below the limit.
  for (int guard = 0; guard < 1000000; ++guard) {
    auto step = d.Next({reinterpret_cast<const std::uint8_t*>(buffered.data()), buffered.size()}, out);
    // Unconsumed bytes must stay at the front, because the decoder parses an incomplete head again
    // from its start.
    buffered.erase(0, step.consumed);
    using K = WsDecoder::Step::Kind;
    if (step.kind == K::data) data.append(reinterpret_cast<const char*>(out), step.n);
    if (step.kind == K::ping) events.push_back("ping:" + step.control);
    if (step.kind == K::close) events.push_back("close");
    if (step.kind == K::error) {
      events.push_back("error:" + step.error);
      break;
    }
    if (step.kind == K::more) {
      // Once everything has been fed, another request for more means that the wire is used up.
      if (fed == wire.size()) break;
      const std::size_t n = std::min(piece, wire.size() - fed);
      buffered.append(wire, fed, n);
      fed += n;
    }
  }
  return {data, events};
}

TEST(WsDecoder, JoinsBinaryMessagesWhateverTheSplits) {
  // Larger than 65535, so its frame needs the 64-bit length; the 300-byte one beside it needs the
  // 16-bit form.
  const std::string big(70000, 'x');
  struct Case {
    const char* name;
    std::string wire;
    std::string data;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"two binary messages", clientFrame(0x82, "hello") + clientFrame(0x82, " world"), "hello world", {}},
      {"text skipped, ping reported, pong ignored",
       clientFrame(0x82, "a") + clientFrame(0x81, "text") + clientFrame(0x89, "p") + clientFrame(0x8A, "q") +
           clientFrame(0x82, "b"),
       "ab", {"ping:p"}},
      {"fragments of binary and of text",
       clientFrame(0x02, "ab") + clientFrame(0x80, "cd") + clientFrame(0x01, "no") + clientFrame(0x80, "pe") +
           clientFrame(0x82, "e"),
       "abcde", {}},
      {"16- and 64-bit lengths", clientFrame(0x82, std::string(300, 'y')) + clientFrame(0x82, big),
       std::string(300, 'y') + big, {}},
      {"close", clientFrame(0x82, "z") + clientFrame(0x88, "\x03\xe8"), "z", {"close"}},
      {"unmasked frame", "\x82\x01z", "", {"error:unmasked client frame"}},
      {"continuation first", clientFrame(0x80, "z"), "", {"error:continuation without a message"}},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), "", {"error:bad control frame"}},
  };
  for (const auto& c : cases) {
    // Single bytes cut every head at every place, pieces of 3 straddle the fields, and the largest
    // size delivers all frames in one buffer, so the 8-byte output has to be filled repeatedly.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto [data, events] = decode(c.wire, piece);
      // Compares with EXPECT_TRUE so that a failure prints two sizes instead of 70000 characters.
      EXPECT_TRUE(data == c.data) << "got " << data.size() << " bytes, want " << c.data.size();
      EXPECT_EQ(events, c.events);
    }
  }
}

TEST(WsUpgrade, RequestLineAndReply) {
  EXPECT_TRUE(IsDataRequestLine("GET /sync/data?v=2&sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\n"));
  // This line lacks v=2, and the next has an id of version 1 where 4 is required.
  EXPECT_FALSE(IsDataRequestLine("GET /sync/data?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\n"));
  EXPECT_FALSE(IsDataRequestLine("GET /sync/data?v=2&sId=0f8e3c1a-5b2d-1c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\n"));
  // The key and answer of the example in RFC 6455, section 1.3.
  const std::string head =
      "GET /sync/data?v=2&sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\nHost: 192.0.2.1\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  const auto reply = UpgradeReply(head);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << *reply;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reply->rfind("HTTP/1.1 101 ", 0), 0u);
  // A valid HTTP request without the upgrade fields gets no reply.
  EXPECT_FALSE(UpgradeReply("GET /sync/data HTTP/1.1\r\nHost: a\r\n\r\n"));
}

}  // namespace
}  // namespace veyra::testnode
