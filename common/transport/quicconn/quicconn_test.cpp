/*
 * Checks the stream buffers, the token store and the UDP layer one at a time, with no QUIC
 * connection involved. The buffer tests compare whole byte sequences built from a running count,
 * so a lost, repeated or swapped byte shows up. The token store test goes through the limit per
 * server and the limit on servers in one run, each step relying on the state the last one left.
 * The UDP test sends over real loopback sockets and so has to poll for what arrives.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "concurrency/fd.h"
#include "quicconn/stream_buffer.h"
#include "quicconn/token_store.h"
#include "quicconn/udpio.h"

namespace veyra::quicconn {
namespace {

// Counts up from `first` and wraps at 256: Bytes(3, 254) is 254, 255, 0.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// What the library would send: the unsent pieces, joined.
std::vector<std::uint8_t> UnsentBytes(const SendBuffer& b) {
  ngtcp2_vec vecs[64];
  const std::size_t n = b.Unsent(vecs);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), vecs[i].base, vecs[i].base + vecs[i].len);
  return out;
}

TEST(SendBuffer, KeepsUnacknowledgedBytesInPlace) {
  SendBuffer b;
  // Ten bytes short of a chunk, so the next Append has to fill this chunk and open another.
  const auto first = Bytes(SendBuffer::kChunk - 10, 1);
  b.Append(first);
  ngtcp2_vec before[4];
  // ASSERT, because the next line reads before[0], which is unset when no piece is returned.
  ASSERT_EQ(b.Unsent(before), 1u);
  const std::uint8_t* handedOut = before[0].base;
  b.MarkSent(first.size());
  // More bytes fill the chunk and spill into a second one; what was handed out does not move.
  const auto second = Bytes(100, 7);
  b.Append(second);
  EXPECT_EQ(UnsentBytes(b), second);
  ngtcp2_vec after[4];
  // The 100 bytes of `second` are split 10 and 90 across the chunk boundary.
  EXPECT_EQ(b.Unsent(after), 2u);
  EXPECT_EQ(after[0].len, 10u);
  EXPECT_EQ(handedOut[0], first[0]);
  EXPECT_EQ(b.EndOffset(), first.size() + second.size());
  EXPECT_EQ(b.UnsentBytes(), second.size());

  // Acknowledging the first chunk's range frees it; the rest stays.
  b.MarkSent(second.size());
  EXPECT_TRUE(b.Ack(0, SendBuffer::kChunk));
  // (kChunk - 10) + 100 - kChunk leaves 90 bytes.
  EXPECT_EQ(b.Stored(), first.size() + second.size() - SendBuffer::kChunk);
  EXPECT_TRUE(b.Ack(SendBuffer::kChunk, b.EndOffset() - SendBuffer::kChunk));
  EXPECT_EQ(b.AckedOffset(), b.EndOffset());
}

// The limit is what was sent (100), not what was appended (200). In the last two cases offset +
// len overflows 64 bits and comes to 4, which a check on the plain sum would take for a valid end.
TEST(SendBuffer, RefusesImpossibleAcknowledgements) {
  const struct {
    std::uint64_t offset, len;
    const char* why;
  } cases[] = {
      {0, 101, "beyond what was sent"},
      {90, 20, "ends beyond what was sent"},
      {~std::uint64_t{0} - 5, 10, "wraps around"},
      {5, ~std::uint64_t{0}, "huge length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SendBuffer b;
    b.Append(Bytes(200));
    b.MarkSent(100);
    EXPECT_FALSE(b.Ack(c.offset, c.len));
    EXPECT_EQ(b.AckedOffset(), 0u);
    EXPECT_EQ(b.Stored(), 200u);
  }
  SendBuffer b;
  b.Append(Bytes(200));
  b.MarkSent(200);
  EXPECT_TRUE(b.Ack(0, 50));
  EXPECT_FALSE(b.Ack(10, 5)) << "goes back";
  EXPECT_TRUE(b.Ack(50, 0)) << "an empty range at the acknowledged offset (a bare FIN)";
}

// 25 bytes are marked but only 10 exist: the offset stops at the end of the stored bytes.
TEST(SendBuffer, MarkSentStopsAtTheEnd) {
  SendBuffer b;
  b.Append(Bytes(10));
  b.MarkSent(25);
  EXPECT_EQ(b.SentOffset(), 10u);
  EXPECT_TRUE(UnsentBytes(b).empty());
}

TEST(RecvBuffer, BytesComeOutInOrderAcrossCompaction) {
  RecvBuffer r;
  std::vector<std::uint8_t> expected, got;
  std::uint8_t next = 0;
  // Each round pushes at least 7000 bytes and takes 5000, so unread bytes pile up behind a moving
  // read position; 90140 are left for the final Take.
  for (int round = 0; round < 40; ++round) {
    auto chunk = Bytes(7000 + static_cast<std::size_t>(round) * 13, next);
    // Carries the count on from chunk to chunk: 7000 mod 256 is 88, so the second chunk starts at
    // 88.
    next = static_cast<std::uint8_t>(next + chunk.size());
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    r.Push(chunk);
    std::vector<std::uint8_t> out(5000);
    // Take sees `out` at its full 5000 bytes; resize then trims it to what was delivered.
    out.resize(r.Take(out));
    got.insert(got.end(), out.begin(), out.end());
  }
  std::vector<std::uint8_t> rest(r.Size());
  EXPECT_EQ(r.Take(rest), rest.size());
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.Size(), 0u);
}

TEST(TokenStore, KeepsFiftyTokensForFiveServers) {
  TokenStore s;
  // Each token is its own index, so the value taken below tells its age.
  for (int i = 0; i < 60; ++i) s.Put("a", {static_cast<std::uint8_t>(i)});
  EXPECT_EQ(s.Count("a"), TokenStore::kPerServer);
  EXPECT_EQ(s.Take("a"), std::vector<std::uint8_t>{59}) << "newest first";
  for (const char* server : {"b", "c", "d", "e"}) s.Put(server, {1});
  // This also replaces the token taken above, which brings "a" back to kPerServer for the check
  // below.
  s.Put("a", {1});  // "a" is now the most recently used
  s.Put("f", {1});  // the sixth server pushes out the least recently used: "b"
  EXPECT_EQ(s.Servers(), TokenStore::kServers);
  EXPECT_EQ(s.Count("b"), 0u);
  EXPECT_EQ(s.Count("a"), TokenStore::kPerServer);
  EXPECT_FALSE(s.Take("nobody").has_value());
}

// A UDP socket on loopback with a free port.
concurrency::Fd LoopbackSocket(sockaddr_in& addr) {
  concurrency::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The bind was to port 0, so the kernel chose one; this reads it back into `addr` for the sender
  // to aim at.
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return fd;
}

// A run sent in one call arrives as the datagrams it was made of, whether the receiver takes the kernel's
// coalesced runs (UdpIo) or one datagram a call (a plain socket).
TEST(UdpIo, RunsKeepTheirDatagramBoundaries) {
  // {1452, 20, 77} makes 21 datagrams and a run of 20 * 1452 + 77 = 29117 bytes.
  struct Case {
    std::string name;
    std::size_t segment, count, last;  // `count` datagrams of `segment` bytes, then one of `last` (0: none)
  };
  const std::vector<Case> cases = {
      {"one datagram", 1200, 1, 0},
      {"equal run", 1200, 10, 0},
      {"run and a shorter last", 1452, 20, 77},
      {"longest run", 1000, kMaxSegments, 0},
  };
  for (bool plainReceiver : {false, true}) {
    for (const Case& c : cases) {
      sockaddr_in to{}, from{};
      concurrency::Fd receiver = LoopbackSocket(to);
      concurrency::Fd sender = LoopbackSocket(from);
      std::optional<UdpIo> in;
      if (!plainReceiver) in.emplace(receiver.get());
      UdpIo out(sender.get());
      std::vector<std::vector<std::uint8_t>> sent;
      std::vector<std::uint8_t> run;
      for (std::size_t i = 0; i < c.count + (c.last > 0 ? 1 : 0); ++i) {
        // The first byte is the datagram's index, so two datagrams of equal size that change
        // places are noticed.
        sent.push_back(Bytes(i < c.count ? c.segment : c.last, static_cast<std::uint8_t>(i)));
        run.insert(run.end(), sent.back().begin(), sent.back().end());
      }
      out.Send(run, c.segment, reinterpret_cast<const sockaddr*>(&to), sizeof to);

      std::vector<std::vector<std::uint8_t>> got;
      // At most 100 waits of 20 ms: a lost datagram ends in a failed comparison after about two
      // seconds, not in a hang.
      for (int round = 0; round < 100 && got.size() < sent.size(); ++round) {
        pollfd pfd{receiver.get(), POLLIN, 0};
        ::poll(&pfd, 1, 20);
        if (in) {
          in->Receive(64, [&](std::span<const std::uint8_t> d, const sockaddr_storage&, socklen_t) {
            got.emplace_back(d.begin(), d.end());
          });
        } else {
          std::vector<std::uint8_t> buf(kMaxBatchBytes);
          // An empty queue makes recv return -1 and ends the loop; 0 is an empty datagram and
          // counts as received.
          for (ssize_t n; (n = ::recv(receiver.get(), buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;) {
            got.emplace_back(buf.begin(), buf.begin() + n);
          }
        }
      }
      EXPECT_EQ(got, sent) << c.name << (plainReceiver ? ", plain receiver" : ", coalescing receiver");
    }
  }
}

}  // namespace
}  // namespace veyra::quicconn
