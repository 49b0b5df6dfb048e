/*
 * Checks the chunked-POST client at two levels: the text helpers on their own, then the whole
 * client over TLS on loopback. In the second part the peer script judges what the client sent and
 * prints a verdict, while the test judges what the client delivered. Commands and packets are
 * delivered while the test thread goes on, so the exchange test collects them under a mutex and
 * waits on a condition variable.
 */
#include "tcpclient/tcpclient.h"

#include <regex>

#include <gtest/gtest.h>

namespace veyra::tcpclient {
namespace {

TEST(TcpClientHead, AddressTargetAndHead) {
  EXPECT_EQ(DialAddress("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(DialAddress("192.0.2.1", 443), "192.0.2.1:443");
  EXPECT_EQ(RequestTarget("/sync/upload", "ID"), "/sync/upload?sId=ID");
  EXPECT_EQ(RequestTarget("/a?b=1", "ID"), "/a?b=1&sId=ID");
  EXPECT_EQ(RequestHead("/sync/upload?sId=ID", "n1.example"),
            "POST /sync/upload?sId=ID HTTP/1.1\r\nHost: n1.example\r\nUser-Agent: Mozilla/5.0\r\n"
            "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n");
  // The pattern fixes the two digits NewUUID forces: byte 6 becomes 4x and byte 8 becomes 8x to
  // bx. A random 0xff, for example, turns into 4f in byte 6 and bf in byte 8.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace veyra::tcpclient

// ---------------------------------------------------------------------------------------------------
// Against an independent server: Python's ssl module on loopback, with certificates made by the openssl
// command line for this test. The client trusts the test CA through SSL_CERT_FILE, which OpenSSL's default
// verify paths honour: the client code keeps using the system trust store.

#include <condition_variable>
#include <mutex>

#include "log/log.h"
#include "testpeer/testpeer.h"

namespace veyra::tcpclient {
namespace {

using testpeer::Certs;


// Serves one connection and takes the certificate, the key and the expected server name as
// arguments. The first output line is the port the system chose; after it comes OK,
// HANDSHAKE-FAILED or FAIL with a reason. Sending the reply head and two frames in one write makes
// the client keep what it read past the empty line. A frame is a two-byte big-endian length and
// its payload, and the first one must announce 4 bytes, the size of the packet the test writes.
// End of stream where a frame would start ends the loop with OK.
constexpr const char* kServer = R"PY(
import re, socket, ssl, struct, sys
cert, key, expect_name = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
seen = {}
ctx.sni_callback = lambda s, name, c: seen.__setitem__("sni", name)
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0)); srv.listen(1)
print(srv.getsockname()[1], flush=True)
srv.settimeout(20)
raw, _ = srv.accept()
raw.settimeout(20)
def fail(msg):
    print("FAIL " + msg, flush=True); sys.exit(1)
try:
    conn = ctx.wrap_socket(raw, server_side=True)
except ssl.SSLError as e:
    print("HANDSHAKE-FAILED", flush=True); sys.exit(0)
if seen.get("sni") != expect_name: fail("server name %r" % seen.get("sni"))
head = b""
while b"\r\n\r\n" not in head:
    chunk = conn.recv(4096)
    if not chunk: fail("eof in head")
    head += chunk
head, body = head.split(b"\r\n\r\n", 1)
want = re.compile(rb"POST /sync/upload\?sId=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}) HTTP/1\.1\r\n"
                  rb"Host: " + re.escape(expect_name.encode()) + rb"\r\nUser-Agent: Mozilla/5\.0\r\n"
                  rb"Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive$")
if not want.match(head): fail("head %r" % head)
# The reply head and two frames in one segment.
hello = b'{"type":2,"request_id":0,"cmd":"hello","data":null}'
conn.sendall(b"HTTP/1.1 200 OK\r\nX-Node: test\r\n\r\n" + struct.pack(">H", 3) + b"\x45\x01\x02" + struct.pack(">H", len(hello)) + hello)
# The client's first body bytes are a frame length, never a chunk size line; echo frames back.
def read_exact(n):
    global body
    while len(body) < n:
        chunk = conn.recv(65536)
        if not chunk: return None
        body += chunk
    out, body = body[:n], body[n:]
    return out
first = True
while True:
    hdr = read_exact(2)
    if hdr is None: break
    (n,) = struct.unpack(">H", hdr)
    if first and hdr != b"\x00\x04": fail("first body bytes %r" % hdr)
    first = False
    payload = read_exact(n)
    if payload is None: fail("eof in frame")
    conn.sendall(hdr + payload)
print("OK", flush=True)
)PY";

class TcpClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    // A skip in SetUp also keeps the test body from running, so a machine without Python reports a
    // skip and not a failure.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
  }
  // The callback keeps a reference to `seen` and writes it without a lock. That suits the tests
  // using it, which expect New to fail in dial, before startTasks.
  static transport::CommandCallback Commands(std::vector<std::string>& seen) {
    return [&seen](std::string_view cmd, std::string_view) -> Result<std::optional<nlohmann::json>> {
      seen.emplace_back(cmd);
      return std::optional<nlohmann::json>{};
    };
  }
  Certs certs_;
  // Built from certs_, so it must be declared after it; it is then also destroyed first.
  Certs::Trust trust_{certs_};
};

TEST_F(TcpClientPeer, ExactHeadThenFramesBothWays) {
  testpeer::PyServer server(certs_, kServer, {certs_.Path("node.pem"), certs_.Path("node.key"), "node.test"});
  ASSERT_NE(server.port, 0);
  // Declared before the client, as the sink and the command callback refer to them: if an
  // assertion leaves the test early, the client is destroyed while they still exist.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> commands, packets;
  framereader::FnSink sink([&](transport::PacketBatch& batch) {
    std::lock_guard lock(mu);
    for (auto& p : batch) packets.emplace_back(p.text());
    cv.notify_all();
    return Status{};
  });
  // New starts the read task before it returns, so the command callback may already run while
  // `client` is being assigned.
  auto client = TcpClient::New({}, "127.0.0.1", "node.test", "/sync/upload",
                               [&](std::string_view cmd, std::string_view) -> Result<std::optional<nlohmann::json>> {
                                 std::lock_guard lock(mu);
                                 commands.emplace_back(cmd);
                                 cv.notify_all();
                                 return std::optional<nlohmann::json>{};
                               },
                               {.port = server.port});
  ASSERT_TRUE(client.ok()) << client.error().message();
  (*client)->Attach(&sink);
  // The escape ends at the first z, which is no hex digit, so the packet is four bytes long. It is
  // written after Attach so that its echo finds the sink in place.
  ASSERT_TRUE((*client)->Write({transport::Packet::Copy(std::string_view("\x45zzz"))}).ok());
  {
    std::unique_lock lock(mu);
    // The server sends the hello frame before it reads any frame, so an echo that has arrived
    // implies that the command came earlier on the same stream. The checks below rely on that
    // order.
    const bool echoed = cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(packets.begin(), packets.end(), "\x45zzz") != packets.end();
    });
    ASSERT_TRUE(echoed);
    // The command that came in the same segment as the reply head reached the callback. The packet that
    // came with it may have been discarded before the sink was attached.
    EXPECT_EQ(commands, std::vector<std::string>{"hello"});
    for (const auto& p : packets) EXPECT_TRUE(p == "\x45zzz" || p == "\x45\x01\x02");
  }
  (*client)->Close();
  // An end asked for through Close must come out of Wait as success, not as a read error.
  EXPECT_TRUE((*client)->Wait().ok());
  const auto after = (*client)->Write({transport::Packet::Copy(std::string_view("\x45"))});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "use of closed network connection");
  // OK also shows that the stream did not end inside a payload, which the script would report as a
  // failure.
  EXPECT_EQ(server.Line(), "OK");
}

TEST_F(TcpClientPeer, CertificateMustVerify) {
  const struct {
    const char* leaf;
    const char* why;
  } cases[] = {{"other", "certificate for another name"}, {"stranger", "certificate from an unknown CA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string leaf = c.leaf;
    // The client asks for node.test in both cases and only the certificate presented differs, so
    // the refusal has to come from its verification.
    testpeer::PyServer server(certs_, kServer,
                              {certs_.Path(leaf + ".pem"), certs_.Path(leaf + ".key"), "node.test"});
    ASSERT_NE(server.port, 0);
    std::vector<std::string> commands;
    auto client = TcpClient::New({}, "127.0.0.1", "node.test", "/sync/upload", Commands(commands),
                                 {.port = server.port});
    ASSERT_FALSE(client.ok());
    // With position 0, rfind can match only at the start, so this checks the prefix New puts
    // before errors from dial.
    EXPECT_EQ(client.error().message().rfind("conn error: ", 0), 0u) << client.error().message();
    EXPECT_NE(client.error().message().find("verify"), std::string::npos) << client.error().message();
  }
}

TEST_F(TcpClientPeer, NothingListening) {
  std::vector<std::string> commands;
  auto client = TcpClient::New({}, "127.0.0.1", "node.test", "/sync/upload", Commands(commands), {.port = 1});
  ASSERT_FALSE(client.ok());
  // DialTls builds the same text whether connect fails at once or the error is read from SO_ERROR
  // after the poll. The exact match also proves that the address stays out of the message.
  EXPECT_EQ(client.error().message(), "conn error: dial tcp: Connection refused");
}

}  // namespace
}  // namespace veyra::tcpclient
