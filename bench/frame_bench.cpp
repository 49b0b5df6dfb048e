// Frame encode and decode throughput for 1400-byte packets in batches of 64, beside memcpy of the same
// bytes on the same machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "framereader/framereader.h"

namespace {

using veyra::framereader::ByteSource;
using veyra::framereader::FrameReader;
using veyra::framereader::Packet;
using veyra::framereader::PacketBatch;

constexpr std::size_t kPacket = 1400;
constexpr std::size_t kBatch = 64;

// Makes 64 equal packets, 89,600 bytes in total. The first byte is set to 0x45, the start of an
// IPv4 header without options; the rest is filler.
PacketBatch MakeBatch() {
  PacketBatch batch;
  std::vector<std::uint8_t> p(kPacket, 0xAB);
  p[0] = 0x45;
  for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(Packet::Copy(p));
  return batch;
}

void BM_EncodeBatch(benchmark::State& state) {
  const PacketBatch batch = MakeBatch();
  // Lives outside the loop, so its memory can be reused from one iteration to the next.
  std::vector<std::uint8_t> wbuf;
  wbuf.reserve(65536);
  for (auto _ : state) {
    veyra::framereader::EncodeBatch(batch, wbuf);
    benchmark::DoNotOptimize(wbuf.data());
  }
  // Counts packet bytes without framing, as BM_MemcpyBatch does, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
}
BENCHMARK(BM_EncodeBatch);

// Replays one encoded batch forever, in reads of up to 16 KiB (a TLS record's worth).
class Replay : public ByteSource {
 public:
  explicit Replay(std::vector<std::uint8_t> wire) : wire_(std::move(wire)) {}
  Chunk Read(std::span<std::uint8_t> into) override {
    // A read stops at the end of the wire and the next starts at 0: a wire of 40,000 bytes gives
    // 16,384, 16,384 and 7,232. The wire must not be empty, since pos_ is taken modulo its size.
    const std::size_t n = std::min({into.size(), wire_.size() - pos_, std::size_t{16384}});
    std::memcpy(into.data(), wire_.data() + pos_, n);
    pos_ = (pos_ + n) % wire_.size();
    return {n, std::nullopt};
  }

 private:
  std::vector<std::uint8_t> wire_;
  std::size_t pos_ = 0;
};

void BM_ReadPackets(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  veyra::framereader::EncodeBatch(MakeBatch(), wire);
  Replay source(wire);
  FrameReader reader(source);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frames = reader.ReadPackets();
    // A call may return any number of packets, so the bytes are added up instead of derived from
    // the iterations.
    for (const auto& p : frames.packets) bytes += p.size();
    benchmark::DoNotOptimize(frames.packets.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadPackets);

void BM_MemcpyBatch(benchmark::State& state) {
  const PacketBatch batch = MakeBatch();
  std::vector<std::uint8_t> dst(kBatch * kPacket);
  for (auto _ : state) {
    std::uint8_t* out = dst.data();
    for (const auto& p : batch) {
      std::memcpy(out, p.data(), p.size());
      out += p.size();
    }
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as read, so it cannot drop the copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
}
BENCHMARK(BM_MemcpyBatch);

}  // namespace
