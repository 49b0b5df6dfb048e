/*
 * Tests the WebSocket client from the inside out: first the pure helpers for the request target,
 * the Host and the masking, then the joining of messages into one frame stream, then a whole link
 * over TLS on loopback. The stream tests feed WsStream from a scripted reader, so message and read
 * boundaries are chosen exactly. The link tests start a Python server that prints one line per
 * event, and the test reads those lines in the order the script prints them while Seen gathers
 * what the client delivers. An assertion moved across a Line call therefore compares against the
 * wrong event.
 */
#include "wsclient/wsclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "concurrency/fd.h"
#include "log/log.h"
#include "testpeer/testpeer.h"

namespace veyra::transport {
namespace {

TEST(WsClientUrl, TargetAndHost) {
  EXPECT_EQ(WsTarget("/sync/data", "ID"), "/sync/data?v=2&sId=ID");
  EXPECT_EQ(WsTarget("/a?b=1", "ID"), "/a?b=1&v=2&sId=ID");
  EXPECT_EQ(WsHost("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(WsHost("2001:db8::1"), "[2001:db8::1]");
}

// Lengths 0 to 19 run the eight-byte loop zero, one and two times and leave tails of 0 to 7 bytes.
// With phase 3 the first byte is masked with key[3] and the second with key[0], so a wrong
// rotation shows at once.
TEST(WsMask, MatchesTheBytewiseRuleForEveryLengthAndPhase) {
  const std::uint8_t key[4] = {0x12, 0x9a, 0xff, 0x01};
  for (std::size_t len = 0; len <= 19; ++len) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      std::vector<std::uint8_t> in(len), want(len), out(len);
      for (std::size_t i = 0; i < len; ++i) {
        // Neighbouring bytes differ (5, 42, 79, ...), so a shifted or swapped byte cannot go
        // unnoticed.
        in[i] = static_cast<std::uint8_t>(i * 37 + 5);
        want[i] = in[i] ^ key[(phase + i) & 3];
      }
      WsMask(in, out.data(), key, phase);
      EXPECT_EQ(out, want) << "length " << len << ", phase " << phase;
      // This run overwrites `in`, so it has to come after the separate-output run; `want` was
      // worked out beforehand.
      WsMask(in, in.data(), key, phase);  // in place
      EXPECT_EQ(in, want) << "in place, length " << len << ", phase " << phase;
    }
  }
}

// Messages given as (binary?, payload) and handed out in pieces of at most `piece` bytes.
class ScriptedMessages final : public MessageReader {
 public:
  ScriptedMessages(std::vector<std::pair<bool, std::string>> messages, std::size_t piece)
      : messages_(messages.begin(), messages.end()), piece_(piece) {}
  // Takes from the front message until it is used up. An empty message still gives one piece, with
  // n = 0 and last set, which is the case WsStream has to step over without reporting an empty
  // read.
  MessagePiece ReadSome(std::span<std::uint8_t> into) override {
    // Once the script has run out, each further read reports the end of the stream, which WsStream
    // passes on unchanged.
    if (messages_.empty()) return {0, true, true, framereader::EndOfStream()};
    auto& [binary, rest] = messages_.front();
    const std::size_t n = std::min({into.size(), piece_, rest.size()});
    std::memcpy(into.data(), rest.data(), n);
    // The bytes are removed before `out` is built, so rest.empty() tells whether this piece ended
    // the message.
    rest.erase(0, n);
    MessagePiece out{n, binary, rest.empty(), std::nullopt};
    // `binary` and `rest` refer into the front element, so it is popped only after `out` has taken
    // its values.
    if (rest.empty()) messages_.pop_front();
    return out;
  }

 private:
  std::deque<std::pair<bool, std::string>> messages_;
  std::size_t piece_;
};

// Two length bytes, high byte first, then the payload: six bytes of payload are preceded by 00 06.
// The length field holds at most 65535.
std::string frame(std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.append(payload);
  return out;
}

TEST(WsStream, JoinsBinaryMessagesAndSkipsTheRest) {
  // The literals are split after \x45 because a C++ hex escape takes in all hex digits that
  // follow: "\x45first" would swallow the f.
  const std::string a = frame("\x45" "first"), b = frame("\x45" "second"), cmd = frame(R"({"cmd":"x"})");
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> messages;
  };
  // The same 30 bytes each time (8 + 9 + 13), cut differently, so one expected result serves all
  // cases. substr(0, 3) cuts inside a payload, while substr(0, 1) cuts between the two length
  // bytes.
  const std::vector<Case> cases = {
      {"one message, three frames", {{true, a + b + cmd}}},
      {"a frame split across two messages", {{true, a + b.substr(0, 3)}, {true, b.substr(3) + cmd}}},
      {"a text message between the halves", {{true, a.substr(0, 1)}, {false, "noise"}, {true, a.substr(1) + b + cmd}}},
      {"empty binary messages", {{true, ""}, {true, a}, {true, ""}, {true, b + cmd}}},
      {"one byte per message", [&] {
         std::vector<std::pair<bool, std::string>> m;
         for (char ch : a + b + cmd) m.push_back({true, std::string(1, ch)});
         return m;
       }()},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 4 bytes make a message span several reads; 65536 is larger than any message
    // here, so then the script's own limit never cuts one.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 16}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      ScriptedMessages messages(c.messages, piece);
      WsStream stream(messages);
      framereader::FrameReader reader(stream);
      std::vector<std::string> packets, commands;
      for (;;) {
        auto frames = reader.ReadPackets();
        // Frames returned together with an error are not collected, so the reader has to hand out
        // the last frame before it reports the end of the stream.
        if (frames.err) {
          EXPECT_TRUE(framereader::IsEndOfStream(*frames.err)) << frames.err->message();
          break;
        }
        for (auto& p : frames.packets) packets.emplace_back(p.text());
        for (auto& p : frames.commands) commands.emplace_back(p.text());
      }
      EXPECT_EQ(packets, (std::vector<std::string>{"\x45" "first", "\x45" "second"}));
      EXPECT_EQ(commands, (std::vector<std::string>{R"({"cmd":"x"})"}));
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Against an independent server: Python's websockets package over its ssl module, on loopback. It checks
// the upgrade request (path and query, Host, no extension or subprotocol offered) and the message layout,
// and prints what it saw.

constexpr const char* kServer = R"PY(
import asyncio, re, ssl, struct, sys, websockets
cert, key, bind, host, mode = sys.argv[1:6]
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
def out(*a): print(*a, flush=True)
def frames(data):
    got, i = [], 0
    while i < len(data):
        (n,) = struct.unpack(">H", data[i:i + 2]); got.append(data[i + 2:i + 2 + n]); i += 2 + n
    return got
def frame(p): return struct.pack(">H", len(p)) + p
async def check(path, headers):
    problems = []
    p, _, q = path.partition("?")
    m = re.fullmatch(r"v=2&sId=(.*)", q)
    if p != "/sync/data": problems.append("path " + p)
    if not m or not UUID.fullmatch(m.group(1)): problems.append("query " + q)
    if headers.get("Host") != host: problems.append("host %r" % headers.get("Host"))
    for h in ("Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "User-Agent", "Cookie"):
        if h in headers: problems.append("header " + h)
    out("request", " ".join(problems) if problems else "ok")
    if mode == "decline": return (403, [], b"")
    return None
done = None
async def session(ws, path=None):
    try:
        if mode == "close":
            await ws.close(); out("sent close"); return
        if mode == "big":
            await ws.send(bytes(8 * 1024 * 1024 + 1)); await ws.wait_closed(); return
        msg = await ws.recv()
        out("message", "binary" if isinstance(msg, bytes) else "text", ",".join(f.hex() for f in frames(msg)))
        # A ping, to be answered while the client reads; a packet in a message of three fragments.
        pong = await ws.ping(b"hi"); await asyncio.wait_for(pong, 5); out("pong")
        frag = frame(b"\x45fragments")
        await ws.send([frag[:2], frag[2:5], frag[5:]])
        # A packet split across two binary messages with a text message between, then a request.
        pkt = frame(b"\x45split")
        await ws.send(pkt[:3]); await ws.send("noise"); await ws.send(pkt[3:])
        await ws.send(frame(b'{"type":1,"request_id":7,"cmd":"status","data":{}}'))
        out("reply", frames(await ws.recv())[0].decode())
        try:
            out("after close", frames(await ws.recv())[0].hex())
        except websockets.ConnectionClosed as e:
            out("closed", e.rcvd is None)
    finally:
        done.set_result(None)
async def main():
    global done
    done = asyncio.get_running_loop().create_future()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
    async with websockets.serve(session, bind, 0, ssl=ctx, process_request=check, compression=None,
                                ping_interval=None, max_size=None) as srv:
        out(srv.sockets[0].getsockname()[1])
        await asyncio.wait_for(done, 20)
asyncio.run(main())
)PY";

// trust_ is built from certs_, so certs_ must stay declared first; it is then also destroyed last.
class WsClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
      GTEST_SKIP() << "needs python3-websockets";
  }
  // The argument order must match the script's sys.argv[1:6]. `leaf` picks the certificate and key
  // the server presents, and `host` is the Host header it demands.
  testpeer::PyServer Server(const std::string& leaf, const std::string& bind, const std::string& host,
                            const std::string& mode) {
    return testpeer::PyServer(certs_, kServer,
                              {certs_.Path(leaf + ".pem"), certs_.Path(leaf + ".key"), bind, host, mode});
  }
  // Packets and commands from the node, waited for by the test.
  struct Seen {
    // The sink and the command callback run on the link's side while the test thread waits, so
    // both lists are touched only under this mutex.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> packets, commands;
    framereader::FnSink sink{[this](PacketBatch& batch) {
      std::lock_guard lock(mu);
      for (auto& p : batch) packets.emplace_back(p.text());
      cv.notify_all();
      return Status{};
    }};
    CommandCallback callback() {
      // Answers with no data, which the node sees as "data":null in the reply.
      return [this](std::string_view cmd, std::string_view) -> Result<std::optional<nlohmann::json>> {
        std::lock_guard lock(mu);
        commands.emplace_back(cmd);
        cv.notify_all();
        return std::optional<nlohmann::json>{};
      };
    }
    std::vector<std::string> Commands() {
      std::lock_guard lock(mu);
      return commands;
    }
    // A packet that came before the call is found at once, because the predicate is checked before
    // sleeping. False means that ten seconds passed without it.
    bool WaitPacket(const std::string& p) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(10),
                         [&] { return std::find(packets.begin(), packets.end(), p) != packets.end(); });
    }
  };
  testpeer::Certs certs_;
  testpeer::Certs::Trust trust_{certs_};
};

TEST_F(WsClientPeer, UpgradeMessagesAndTeardown) {
  struct Case {
    std::string bind, host;
  };
  // The two address families differ in the Host header: the IPv6 address must arrive in square
  // brackets.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"}}) {
    SCOPED_TRACE(c.bind);
    auto server = Server("node", c.bind, c.host, "session");
    ASSERT_NE(server.port, 0);
    // Declared before the client, so it is destroyed after it: the link holds a pointer to the
    // sink and a callback that captures this object.
    Seen seen;
    auto client = WsClient::New({}, c.bind, "node.test", "/sync/data", seen.callback(), {.port = server.port});
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(server.Line(), "request ok");
    (*client)->Attach(&seen.sink);

    // One Write of three packets: one binary message holding three frames.
    ASSERT_TRUE((*client)->Write({Packet::Copy(std::string_view("\x45" "a")), Packet::Copy(std::string_view("\x45" "bb")),
                                  Packet::Copy(std::string_view("\x45" "ccc"))})
                    .ok());
    // The script strips the length prefixes and prints each frame in hex, so 45 61 is the first
    // packet. It sends nothing before this message arrives, so the sink attached above misses no
    // packet.
    EXPECT_EQ(server.Line(), "message binary 4561,456262,45636363");
    // The ping was answered; the fragmented message and the split packet came whole, the text message was
    // skipped, the request was answered.
    EXPECT_EQ(server.Line(), "pong");
    EXPECT_TRUE(seen.WaitPacket("\x45" "fragments"));
    EXPECT_TRUE(seen.WaitPacket("\x45split"));
    EXPECT_EQ(server.Line(), R"(reply {"type":2,"request_id":7,"cmd":"status","data":null})");
    // No wait is needed: the reply printed above could be sent only after the callback had
    // returned.
    EXPECT_EQ(seen.Commands(), std::vector<std::string>{"status"});

    // Close shuts the connection at once, without a close message: the node sees it end before anyone
    // waits, a write fails, and Wait reports a normal end.
    (*client)->Close();
    const Status after = (*client)->Write({Packet::Copy(std::string_view("\x45" "z"))});
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "use of closed network connection");
    // True means that the server received no close frame. The line would start with "after close"
    // had the last packet still reached it.
    EXPECT_EQ(server.Line(), "closed True");
    EXPECT_TRUE((*client)->Wait().ok());
  }
}

TEST_F(WsClientPeer, NodeEndsTheLink) {
  struct Case {
    const char* mode;
    const char* want;  // the start of what Wait returns
  };
  // The "big" message is 8388609 bytes, one more than the default maxMessage. No sink is attached,
  // yet Wait must report the end. Only the start of the text is compared, since the rest depends
  // on the cause.
  for (const Case& c : {Case{"close", "read error: "}, Case{"big", "read error: "}}) {
    SCOPED_TRACE(c.mode);
    auto server = Server("node", "127.0.0.1", "127.0.0.1", c.mode);
    Seen seen;
    auto client = WsClient::New({}, "127.0.0.1", "node.test", "/sync/data", seen.callback(), {.port = server.port});
    ASSERT_TRUE(client.ok()) << client.error().message();
    const Status st = (*client)->Wait();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
  }
  // A cancelled session context ends the link without an error.
  auto server = Server("node", "127.0.0.1", "127.0.0.1", "session");
  Seen seen;
  std::stop_source stop;
  auto client = WsClient::New(stop.get_token(), "127.0.0.1", "node.test", "/sync/data", seen.callback(),
                              {.port = server.port});
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The server is still waiting for a first message at this point, so the stop request is what
  // ends the link.
  stop.request_stop();
  EXPECT_TRUE((*client)->Wait().ok());
}

TEST_F(WsClientPeer, DialFailures) {
  struct Case {
    const char* leaf;
    const char* mode;
  };
  // With the first two leaves the mode would allow a session, so the certificate alone makes the
  // dial fail. With the last one TLS succeeds and the upgrade is answered with 403.
  for (const Case& c : {Case{"other", "session"}, Case{"stranger", "session"}, Case{"node", "decline"}}) {
    SCOPED_TRACE(std::string(c.leaf) + " " + c.mode);
    auto server = Server(c.leaf, "127.0.0.1", "127.0.0.1", c.mode);
    Seen seen;
    auto client = WsClient::New({}, "127.0.0.1", "node.test", "/sync/data", seen.callback(), {.port = server.port});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message().rfind("dial error: ", 0), 0u) << client.error().message();
  }
  // Nothing listening, and a listener that never answers the TLS hello.
  Seen seen;
  // Relies on nothing listening on port 1 of the loopback address.
  auto refused = WsClient::New({}, "127.0.0.1", "node.test", "/sync/data", seen.callback(), {.port = 1});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "dial error: dial tcp: Connection refused");

  // The kernel completes TCP connections for a listening socket even though nobody calls accept,
  // so the dial gets past the connect and hangs in the TLS handshake.
  concurrency::Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 1), 0);
  // The bind was made with port 0, which lets the kernel pick a free one; this reads the choice
  // back.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The short timeout replaces the default of ten seconds, so the test waits only 300 ms for the
  // failure.
  auto late = WsClient::New({}, "127.0.0.1", "node.test", "/sync/data", seen.callback(),
                            {.port = ntohs(addr.sin_port), .dialTimeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "dial error: tls handshake: i/o timeout");
}

}  // namespace
}  // namespace veyra::transport
