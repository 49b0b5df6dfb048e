/*
 * Feeds FrameReader scripted byte streams and compares what comes out with the payloads that went
 * in, then checks the sending side, EncodeBatch and FrameRuns. ScriptedSource plays the stream,
 * and small helpers build its chunks. Drain runs a reader to its first error and records each
 * ReadPackets call separately, because where one batch ends and the next begins is part of what is
 * checked. Payloads are compared as copies, so the recorded results do not depend on the reader.
 */
#include "framereader/framereader.h"

#include <deque>
#include <string>

#include <gtest/gtest.h>

namespace veyra::framereader {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out scripted chunks, one per Read (cut further when the reader offers less room), then an
// optional final error.
class ScriptedSource : public ByteSource {
 public:
  // Chunks should be non-empty: an empty one would make Read return 0 bytes without an error,
  // which the ByteSource contract does not allow.
  ScriptedSource(std::vector<Bytes> chunks, std::optional<Error> end) : end_(std::move(end)) {
    for (auto& c : chunks) chunks_.push_back(std::move(c));
  }
  Chunk Read(std::span<std::uint8_t> into) override {
    ++reads;
    // The error is copied, not moved out, so each Read after the last chunk reports the same
    // failure.
    if (chunks_.empty()) return {0, end_ ? end_ : EndOfStream()};
    Bytes& c = chunks_.front();
    const std::size_t n = std::min(c.size(), into.size());
    std::copy_n(c.begin(), n, into.begin());
    // What did not fit stays at the front for the next Read: with 768 bytes of room, a 1000-byte
    // chunk gives 768 bytes now and 232 later.
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) chunks_.pop_front();
    return {n, std::nullopt};
  }
  int reads = 0;

 private:
  std::deque<Bytes> chunks_;
  std::optional<Error> end_;
};

// The casts keep the high and the low byte of the size, so 300 bytes get the prefix 0x01 0x2C.
// This holds up to 65535 bytes, beyond which two bytes cannot carry the size.
Bytes Frame(const Bytes& payload) {
  Bytes out{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The last piece may be shorter. `piece` must be above zero, or the loop would not advance.
std::vector<Bytes> Split(const Bytes& all, std::size_t piece) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < all.size(); i += piece) {
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                     all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + piece)));
  }
  return out;
}

Bytes ToBytes(const Packet& p) { return Bytes(p.bytes().begin(), p.bytes().end()); }

// Everything a reader yields until its first error, one entry per ReadPackets call.
struct Call {
  std::vector<Bytes> packets, commands;
};
struct Outcome {
  std::vector<Call> calls;
  std::string err;
};

// Also checks the promise of ReadPackets on each call: an error comes with both lists empty, and a
// call without an error brings at least one payload.
Outcome Drain(ScriptedSource& src) {
  FrameReader reader(src);
  Outcome out;
  // The limit turns a reader that keeps returning batches without ever failing into a test failure
  // instead of an endless loop.
  for (int guard = 0; guard < 1000; ++guard) {
    Frames f = reader.ReadPackets();
    if (f.err) {
      EXPECT_TRUE(f.packets.empty() && f.commands.empty());
      out.err = f.err->message();
      return out;
    }
    EXPECT_FALSE(f.packets.empty() && f.commands.empty());
    Call c;
    for (auto& p : f.packets) c.packets.push_back(ToBytes(p));
    for (auto& p : f.commands) c.commands.push_back(ToBytes(p));
    out.calls.push_back(std::move(c));
  }
  ADD_FAILURE() << "reader never failed";
  return out;
}

// Each `want` entry is one expected ReadPackets call. Read in one piece, the 5-byte packet frame
// and the 4-byte command frame come out of a single call. Read byte by byte, the packet is
// complete after the fifth read and is returned at once, so the command needs a second call.
TEST(FrameReader, Streams) {
  const Bytes pkt{0x45, 0x00, 0x00};
  const Bytes cmd{'{', '}'};
  const Bytes ping{'p', 'i', 'n', 'g'};
  const struct {
    const char* name;
    std::vector<Bytes> chunks;
    std::optional<Error> end;
    std::vector<Call> want;
    const char* err;
  } cases[] = {
      {"packet and command in one read", {Concat({Frame(pkt), Frame(cmd)})}, {}, {{{pkt}, {cmd}}}, "EOF"},
      {"byte by byte", Split(Concat({Frame(pkt), Frame(cmd)}), 1), {}, {{{pkt}, {}}, {{}, {cmd}}}, "EOF"},
      {"ping is a packet", {Frame(ping)}, {}, {{{ping}, {}}}, "EOF"},
      {"eof inside the length", {{0x00}}, {}, {}, "unexpected EOF"},
      {"eof inside a payload", {Concat({Frame(pkt), {0x00, 0x05, 1, 2, 3}})}, {}, {{{pkt}, {}}}, "unexpected EOF"},
      {"zero length hides earlier frames", {Concat({Frame(pkt), {0x00, 0x00}, Frame(cmd)})}, {}, {},
       "unexpected EOF"},
      {"zero length after delivered frames", {Frame(pkt), {0x00, 0x00}}, {}, {{{pkt}, {}}}, "unexpected EOF"},
      {"read error after complete frames", {Frame(pkt)}, Error("connection reset"), {{{pkt}, {}}},
       "connection reset"},
      {"read error inside a frame", {{0x00, 0x09, 1}}, Error("connection reset"), {}, "connection reset"},
      {"empty stream", {}, {}, {}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src(c.chunks, c.end);
    const Outcome got = Drain(src);
    EXPECT_EQ(got.err, c.err);
    // The sizes must agree before the loop uses the indexes of `want` on got.calls.
    ASSERT_EQ(got.calls.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.calls[i].packets, c.want[i].packets);
      EXPECT_EQ(got.calls[i].commands, c.want[i].commands);
    }
  }
}

TEST(FrameReader, PartialFrameYieldsNothingUntilComplete) {
  // 00 05 and three payload bytes, then the last two bytes in a later read.
  ScriptedSource src({{0x00}, {0x05, 1, 2, 3}, {4, 5}}, std::nullopt);
  FrameReader reader(src);
  Frames f = reader.ReadPackets();
  ASSERT_FALSE(f.err);
  // The third read completes the 2 + 5 bytes. A fourth would mean that the reader asks for more
  // while a whole frame is waiting, which could block on a live source.
  EXPECT_EQ(src.reads, 3);
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(ToBytes(f.packets[0]), (Bytes{1, 2, 3, 4, 5}));
}

TEST(FrameReader, BufferGrowsForTheLargestFrame) {
  Bytes big(kMaxPayload, 0x45);
  // The 65537 bytes of the frame become 65 chunks of 1000 and one of 537. The buffer doubles when
  // 32768 bytes are full and again at 65536, where just the last byte of the frame is still to
  // come.
  ScriptedSource src(Split(Frame(big), 1000), std::nullopt);
  FrameReader reader(src);
  EXPECT_EQ(reader.buffer_size(), 32768u);
  Frames f = reader.ReadPackets();
  ASSERT_FALSE(f.err);
  EXPECT_EQ(reader.buffer_size(), 131072u);
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(ToBytes(f.packets[0]), big);

  // A frame is at most 65537 bytes on the wire, so the 131072-byte buffer always holds the incomplete
  // frame left after compaction: "frame buffer overflow" guards a state the format cannot reach.
  EXPECT_EQ(reader.ReadPackets().err->message(), "EOF");
}

// The first call empties the receive buffer and resets it to its start, so the second frame is
// received over the bytes of the first. A payload that pointed into the buffer would make `first`
// read 0x45, 2.
TEST(FrameReader, PayloadsOutliveLaterReads) {
  ScriptedSource src({Frame({0x45, 1}), Frame({0x45, 2})}, std::nullopt);
  FrameReader reader(src);
  Frames first = reader.ReadPackets();
  Frames second = reader.ReadPackets();
  ASSERT_EQ(first.packets.size(), 1u);
  ASSERT_EQ(second.packets.size(), 1u);
  EXPECT_EQ(ToBytes(first.packets[0]), (Bytes{0x45, 1}));
  EXPECT_EQ(ToBytes(second.packets[0]), (Bytes{0x45, 2}));
}

TEST(EncodeBatch, SkipsEmptyAndOversizedPayloads) {
  std::vector<Bytes> batch{{}, Bytes(70000, 1), {7, 8, 9}};
  Bytes out;
  // Room reserved in advance lets the capacity check below show that EncodeBatch clears the vector
  // without giving up its storage.
  out.reserve(65536);
  ASSERT_TRUE(EncodeBatch(batch, out));
  EXPECT_EQ(out, (Bytes{0x00, 0x03, 7, 8, 9}));
  EXPECT_GE(out.capacity(), 65536u);

  std::vector<Bytes> empties{{}, {}};
  // `out` still holds the five bytes of the encoding above, so finding it empty afterwards shows
  // that it is cleared even when nothing is encoded.
  EXPECT_FALSE(EncodeBatch(empties, out));
  EXPECT_TRUE(out.empty());

  PacketBatch packets{Packet::Copy(std::string_view("ping")), Packet::Copy(Bytes(kMaxPayload, 2))};
  ASSERT_TRUE(EncodeBatch(packets, out));
  // The "ping" frame takes 6 bytes and the largest allowed payload 65535 + 2, in all 65543.
  EXPECT_EQ(out.size(), 6u + kMaxPayload + 2);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x00, 0x04, 'p', 'i', 'n', 'g'}));
}

// Whatever the chunking, encode → read gives back the same payloads in order.
TEST(FrameReader, RoundTripUnderRandomChunking) {
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated. The
  // unsigned arithmetic wraps by design of the type.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 50; ++round) {
    PacketBatch batch;
    const int n = 1 + static_cast<int>(next() % 40);
    for (int i = 0; i < n; ++i) {
      Bytes p(1 + next() % 3000);
      for (auto& b : p) b = static_cast<std::uint8_t>(next());
      // A leading '{' would turn the payload into a command, and only packets are collected for
      // the comparison below.
      if (p[0] == kCommandByte) p[0] = 0x45;
      batch.push_back(Packet::Copy(p));
    }
    Bytes wire;
    ASSERT_TRUE(EncodeBatch(batch, wire));
    std::vector<Bytes> chunks;
    for (std::size_t i = 0; i < wire.size();) {
      // Chunks of 1 to 5000 bytes, cut off at the end of the stream, can split a length or a
      // payload and can also hold several frames.
      const std::size_t len = std::min<std::size_t>(wire.size() - i, 1 + next() % 5000);
      chunks.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(i),
                          wire.begin() + static_cast<std::ptrdiff_t>(i + len));
      i += len;
    }
    ScriptedSource src(chunks, std::nullopt);
    const Outcome got = Drain(src);
    EXPECT_EQ(got.err, "EOF");
    std::vector<Bytes> flat;
    for (const auto& c : got.calls) flat.insert(flat.end(), c.packets.begin(), c.packets.end());
    // Batches are joined first because the number of calls depends on the chunking; only the order
    // and content of the payloads must not.
    ASSERT_EQ(flat.size(), batch.size());
    for (std::size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(flat[i], ToBytes(batch[i]));
  }
}

}  // namespace
}  // namespace veyra::framereader

namespace veyra::framereader {
namespace {

// Packets that hold their frame length right in front are sent from their blocks: runs of adjacent frames.
TEST(FrameRuns, Table) {
  // One block: [0 3 a b c][0 2 d e][9 9][0 1 f]  (the 9 9 are not a length of what follows)
  auto block = std::make_shared<std::uint8_t[]>(16);
  const std::uint8_t bytes[] = {0, 3, 'a', 'b', 'c', 0, 2, 'd', 'e', 9, 9, 0, 1, 'f', 7, 'g'};
  std::memcpy(block.get(), bytes, sizeof bytes);
  // The offset is that of the payload, and its frame starts two bytes earlier: at(2, 3) is "abc"
  // with the frame at offsets 0 to 4.
  auto at = [&](std::size_t offset, std::size_t size) {
    return Packet(block, std::span<const std::uint8_t>(block.get() + offset, size));
  };
  struct Case {
    const char* name;
    PacketBatch batch;
    bool framed;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // offset, size
  };
  // The frames of at(2, 3) and at(7, 2) cover offsets 0-4 and 5-8, so they join into {0, 9}. The
  // frame of at(13, 1) starts at 11, not 9, and opens a new run. For at(15, 1) the two bytes in
  // front are 'f' and 7, which read as 26119 and not 1. A copied payload starts its own block and
  // has no room for a length.
  const Case cases[] = {
      {"empty batch", {}, true, {}},
      {"adjacent frames: one run", {at(2, 3), at(7, 2)}, true, {{0, 9}}},
      {"a gap: two runs", {at(2, 3), at(7, 2), at(13, 1)}, true, {{0, 9}, {11, 3}}},
      {"out of order: no merge", {at(7, 2), at(2, 3)}, true, {{5, 4}, {0, 5}}},
      {"no room in front", {at(0, 2)}, false, {}},
      {"bytes in front are not its length", {at(2, 3), at(15, 1)}, false, {}},
      {"a copied payload", {at(2, 3), Packet::Copy(std::string_view("x"))}, false, {}},
  };
  for (const Case& c : cases) {
    // The leftover run must be gone after the call, which the empty batch shows by expecting no
    // runs.
    std::vector<std::span<const std::uint8_t>> runs{{block.get(), 1}};
    EXPECT_EQ(FrameRuns(c.batch, runs), c.framed) << c.name;
    // On false, `runs` may still hold what was gathered before the refused packet, so its content
    // is not compared.
    if (!c.framed) continue;
    ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].data(), block.get() + c.runs[i].first) << c.name;
      EXPECT_EQ(runs[i].size(), c.runs[i].second) << c.name;
    }
  }
}

}  // namespace
}  // namespace veyra::framereader
