// The shared link machinery over a socketpair: the far end plays the node.
#include "transport/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <future>

#include <gtest/gtest.h>

#include "log/log.h"
#include "transport/command.h"

namespace veyra::transport {
namespace {

using framereader::ByteSource;
using framereader::FrameReader;

class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Chunk Read(std::span<std::uint8_t> into) override {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (n == 0) return {0, framereader::EndOfStream()};
    return {0, Error("read failed")};
  }

 private:
  int fd_;
};

// A link over one end of a socketpair.
class SocketLink final : public LinkBase {
 public:
  SocketLink(int fd, std::stop_token ctx, CommandCallback cb)
      : LinkBase(std::move(ctx), std::move(cb), {.readErrorPhrase = {}}),
        fd_(fd),
        source_(fd) {
    startTasks(source_);
  }
  ~SocketLink() override {
    teardown();
    ::close(fd_);
  }

 private:
  void shutConnection() noexcept override { ::shutdown(fd_, SHUT_RDWR); }
  Status connWrite(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return Error("write failed");
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  int fd_;
  FdSource source_;
};

struct Pair {
  int client = -1, node = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = fds[0];
    node = fds[1];
  }
};

// The node's side: writes frames, reads what the client sends.
struct Node {
  explicit Node(int fd) : fd(fd), source(fd), reader(source) {}
  void Send(std::initializer_list<std::string_view> payloads) {
    PacketBatch batch;
    for (auto p : payloads) batch.push_back(Packet::Copy(p));
    std::vector<std::uint8_t> wire;
    framereader::EncodeBatch(batch, wire);
    ASSERT_EQ(::write(fd, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  }
  // The next payload the client sent, in wire order within each read (commands of a read first).
  std::string Next() {
    while (pending.empty()) {
      framereader::Frames f = reader.ReadPackets();
      if (f.err) return "<" + f.err->message() + ">";
      for (auto& c : f.commands) pending.emplace_back(c.text());
      for (auto& p : f.packets) pending.emplace_back(p.text());
    }
    std::string out = std::move(pending.front());
    pending.pop_front();
    return out;
  }
  std::deque<std::string> pending;
  int fd;
  FdSource source;
  FrameReader reader;
};

CommandCallback Recorder(std::vector<std::pair<std::string, std::string>>& seen, std::optional<Error> fail = {}) {
  return [&seen, fail](std::string_view cmd, std::string_view data) -> Result<std::optional<nlohmann::json>> {
    seen.emplace_back(cmd, data);
    if (fail && cmd != "marker") return *fail;
    return std::optional<nlohmann::json>{};
  };
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetConsole(false); }
};

TEST_F(LinkTest, CallNumbersRequestsFromOne) {
  Pair p;
  std::vector<std::pair<std::string, std::string>> seen;
  SocketLink link(p.client, {}, Recorder(seen));
  Node node(p.node);
  ASSERT_TRUE(link.Call("welcome", nlohmann::json{{"a", 1}}).ok());
  ASSERT_TRUE(link.Call("status").ok());
  EXPECT_EQ(node.Next(), R"({"type":1,"request_id":1,"cmd":"welcome","data":{"a":1}})");
  EXPECT_EQ(node.Next(), R"({"type":1,"request_id":2,"cmd":"status","data":null})");
  // Raw JSON that is not one JSON value fails before anything is written.
  EXPECT_FALSE(link.Call("x", helpers::RawJson{"{bad"}).ok());
  // A command too long for one frame is skipped by the encoder: nothing is sent, no error.
  EXPECT_TRUE(link.Call("big", std::string(70000, 'a')).ok());
  ASSERT_TRUE(link.Call("after").ok());
  EXPECT_EQ(node.Next(), R"({"type":1,"request_id":5,"cmd":"after","data":null})");
  link.Close();
  EXPECT_TRUE(link.Wait().ok());
}

// Packets laid out with their frame lengths in front (as the capture device reads them) go out from their
// blocks; gaps, a second block and a packet without room in front all arrive as the same payloads.
TEST_F(LinkTest, FramesLaidOutInPlaceArriveIntact) {
  Pair p;
  std::vector<std::pair<std::string, std::string>> seen;
  SocketLink link(p.client, {}, Recorder(seen));
  Node node(p.node);
  auto laidOut = [](std::initializer_list<std::string_view> payloads, std::size_t gap) {
    std::size_t size = 0;
    for (auto t : payloads) size += 2 + t.size() + gap;
    auto block = std::make_shared<std::uint8_t[]>(size);
    PacketBatch out;
    std::size_t at = 0;
    for (auto t : payloads) {
      block[at] = static_cast<std::uint8_t>(t.size() >> 8);
      block[at + 1] = static_cast<std::uint8_t>(t.size());
      std::memcpy(block.get() + at + 2, t.data(), t.size());
      out.emplace_back(block, std::span<const std::uint8_t>(block.get() + at + 2, t.size()));
      at += 2 + t.size() + gap;
    }
    return out;
  };
  const std::vector<PacketBatch> batches = {
      laidOut({"Eone", "Etwo", "Ethree"}, 0),  // one run
      laidOut({"Efour", "Efive"}, 3),            // a gap after each
  };
  PacketBatch all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  ASSERT_TRUE(link.Write(all).ok());
  all.push_back(Packet::Copy(std::string_view("Ecopied")));  // no frame in front: the batch is encoded
  ASSERT_TRUE(link.Write(all).ok());
  for (int round = 0; round < 2; ++round) {
    for (std::string_view want : {"Eone", "Etwo", "Ethree", "Efour", "Efive"}) EXPECT_EQ(node.Next(), want);
  }
  EXPECT_EQ(node.Next(), "Ecopied");
  link.Close();
  ::close(p.node);
}

TEST_F(LinkTest, IncomingCommands) {
  const struct {
    const char* name;
    const char* in;
    std::optional<Error> callback_error;
    const char* want_reply;  // nullptr: no reply
  } cases[] = {
      {"request answered with null", R"({"type":1,"request_id":7,"cmd":"status","data":{}})", {},
       R"({"type":2,"request_id":7,"cmd":"status","data":null})"},
      {"callback error in the reply", R"({"type":1,"request_id":7,"cmd":"status","data":{}})", Error("no way"),
       R"({"type":2,"request_id":7,"cmd":"status","data":null,"error":"no way"})"},
      {"unknown type answered like a request", R"({"type":5,"request_id":9,"cmd":"x","extra":1})", {},
       R"({"type":2,"request_id":9,"cmd":"x","data":null})"},
      {"response never answered", R"({"type":2,"request_id":1,"cmd":"welcome","data":{"interface_ip":"10.0.0.2"}})",
       {}, nullptr},
      {"undecodable command dropped", R"({"type":"one"})", {}, nullptr},
      {"not json dropped", "{oops", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::vector<std::pair<std::string, std::string>> seen;
    SocketLink link(p.client, {}, Recorder(seen, c.callback_error));
    Node node(p.node);
    node.Send({c.in});
    // A marker request after the case shows the link kept running and whether a reply came first.
    node.Send({R"({"type":1,"request_id":100,"cmd":"marker"})"});
    std::vector<std::string> got;
    while (got.empty() || got.back().find("marker") == std::string::npos) got.push_back(node.Next());
    std::vector<std::string> want;
    if (c.want_reply) want.emplace_back(c.want_reply);
    want.emplace_back(R"({"type":2,"request_id":100,"cmd":"marker","data":null})");
    EXPECT_EQ(got, want);
    link.Close();
    EXPECT_TRUE(link.Wait().ok());
  }
}

TEST_F(LinkTest, CallbackResultEncodedIntoReply) {
  Pair p;
  SocketLink link(p.client, {}, [](std::string_view, std::string_view data) -> Result<std::optional<nlohmann::json>> {
    if (data == R"("bad")") return std::optional<nlohmann::json>(std::string("\xff\xfe"));  // not UTF-8
    return std::optional<nlohmann::json>(nlohmann::json{{"ok", true}});
  });
  Node node(p.node);
  node.Send({R"({"type":1,"request_id":3,"cmd":"q","data":"good"})", R"({"type":1,"request_id":4,"cmd":"q","data":"bad"})"});
  std::vector<std::string> got;
  got.push_back(node.Next());
  got.push_back(node.Next());
  EXPECT_EQ(got[0], R"({"type":2,"request_id":3,"cmd":"q","data":{"ok":true}})");
  EXPECT_EQ(got[1].rfind(R"({"type":2,"request_id":4,"cmd":"q","data":null,"error":"marshal response error: )", 0), 0u)
      << got[1];
}

TEST_F(LinkTest, EndReports) {
  {  // the node closes at a frame boundary: plain end of stream
    Pair p;
    std::vector<std::pair<std::string, std::string>> seen;
    SocketLink link(p.client, {}, Recorder(seen));
    ::close(p.node);
    auto r = link.Wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "EOF");
  }
  {  // a zero-length frame
    Pair p;
    std::vector<std::pair<std::string, std::string>> seen;
    SocketLink link(p.client, {}, Recorder(seen));
    const std::uint8_t zero[2] = {0, 0};
    ASSERT_EQ(::write(p.node, zero, 2), 2);
    auto r = link.Wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unexpected EOF");
    ::close(p.node);
  }
  {  // a receiver that fails ends the link
    Pair p;
    std::vector<std::pair<std::string, std::string>> seen;
    framereader::FnSink failing([](PacketBatch&) { return Status(Error("tun closed")); });
    SocketLink link(p.client, {}, Recorder(seen));
    link.Attach(&failing);
    Node node(p.node);
    node.Send({"\x45pkt"});
    auto r = link.Wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "transport error from receiver callback: tun closed");
    ::close(p.node);
  }
  {  // cancelling the session context: a normal end
    Pair p;
    std::vector<std::pair<std::string, std::string>> seen;
    std::stop_source ctx;
    SocketLink link(p.client, ctx.get_token(), Recorder(seen));
    ctx.request_stop();  // shuts the connection: the blocked read wakes
    EXPECT_TRUE(link.Wait().ok());
    ::close(p.node);
  }
}

// Close ends the link at once whatever the read task is doing: commands and packets it had already read
// are dropped, writes fail, and Wait reports a normal end without anything from the node.
TEST_F(LinkTest, CloseDropsWhatWasAlreadyRead) {
  Pair p;
  std::promise<void> inCallback, release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> seen;  // written by the read task only; read after Wait joined it
  SocketLink link(p.client, {}, [&](std::string_view cmd, std::string_view) -> Result<std::optional<nlohmann::json>> {
    seen.emplace_back(cmd);
    if (cmd == "first") {
      inCallback.set_value();
      released.wait();
    }
    return std::optional<nlohmann::json>{};
  });
  std::atomic<int> delivered{0};
  framereader::FnSink sink([&](PacketBatch& batch) {
    delivered += static_cast<int>(batch.size());
    return Status{};
  });
  link.Attach(&sink);
  Node node(p.node);
  // One write: the read task takes both commands and the packet in one read.
  node.Send({R"({"type":1,"request_id":1,"cmd":"first"})", R"({"type":1,"request_id":2,"cmd":"second"})", "\x45pkt"});
  inCallback.get_future().wait();
  link.Close();
  const Status after = link.Write({Packet::Copy(std::string_view("\x45late"))});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "use of closed network connection");
  release.set_value();
  EXPECT_TRUE(link.Wait().ok());
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_EQ(delivered.load(), 0);
  // Nothing was answered: the reply to "first" was written after Close.
  char byte;
  EXPECT_EQ(::read(p.node, &byte, 1), 0);
  ::close(p.node);
}

// With the receiver blocked the link reads nothing more, so the node is held back by TCP itself (nothing
// piles up in the link), and everything arrives once the receiver returns. Writes keep working meanwhile.
TEST_F(LinkTest, ASlowReceiverHoldsTheNodeBack) {
  Pair p;
  std::vector<std::pair<std::string, std::string>> seen;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> delivered{0};
  std::atomic<int> batches{0};
  framereader::FnSink holding([&](PacketBatch& batch) {
    if (batches++ == 0) released.wait();
    delivered += batch.size();
    return Status{};
  });
  SocketLink link(p.client, {}, Recorder(seen));
  link.Attach(&holding);
  Node node(p.node);
  // 64 single-packet frames per write; 2000 writes = 128000 packets, far more than the socket buffers hold.
  constexpr int kWrites = 2000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    ::fcntl(p.node, F_SETFL, ::fcntl(p.node, F_GETFL) | O_NONBLOCK);
    PacketBatch batch;
    for (int i = 0; i < 64; ++i) batch.push_back(Packet::Copy(std::string_view("\x45" "0123456789")));
    std::vector<std::uint8_t> wire;
    framereader::EncodeBatch(batch, wire);
    for (int w = 0; w < kWrites; ++w) {
      std::size_t done = 0;
      for (int tries = 0; done < wire.size() && tries < 20000; ++tries) {
        const ssize_t n = ::write(p.node, wire.data() + done, wire.size() - done);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          return;
        }
      }
      if (done < wire.size()) return;
      ++written;
    }
  });
  // While held, the writer stalls on full socket buffers.
  int before = -1;
  for (int i = 0; i < 100 && written.load() != before; ++i) {
    before = written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(written.load(), kWrites);
  EXPECT_EQ(delivered.load(), 0u);
  // The write side is not held by the stopped read side.
  EXPECT_TRUE(link.Call("ping-while-held").ok());
  release.set_value();
  writer.join();
  EXPECT_EQ(written.load(), kWrites);
  for (int i = 0; i < 500 && delivered.load() < 64u * kWrites; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(delivered.load(), 64u * kWrites);
  link.Close();
  EXPECT_TRUE(link.Wait().ok());
}

}  // namespace
}  // namespace veyra::transport
