// Per-packet inspection cost: header parsing and DNS recognition on every captured packet, and the DNS
// answer walk on every DNS response. Each benchmark also reports "allocs_per_iter", counted by the
// replaced global operator new below: it must be 0 for the per-packet paths.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "helpers/packet.h"

namespace {

// Only differences count: a benchmark reads this before its loop and reportAllocs() subtracts that
// value.
std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// Counting allocator for the whole benchmark program. The array, nothrow and sized forms of the standard
// library forward to these. All out of line, so that the compiler does not pair malloc()/free() with
// new/delete at call sites.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null without failing, so zero bytes are raised to one and null always
  // means out of memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace veyra::helpers {
namespace {

using Buf = std::vector<std::uint8_t>;

// Appends fields to b in network byte order. Each method returns the object itself, so a header is
// written as one chain in wire order.
struct W {
  Buf b;
  W& u8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // High byte first: 0x1A2B is stored as 1A, 2B. u8() cuts its argument to eight bits, so bits
  // above the sixteenth are dropped.
  W& u16(unsigned v) { return u8(v >> 8).u8(v); }
  W& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  W& name(std::string_view dotted) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const auto label = dotted.substr(0, dot);
      u8(static_cast<unsigned>(label.size()));
      for (char c : label) u8(static_cast<std::uint8_t>(c));
      dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    return u8(0);
  }
  W& raw(const Buf& more) {
    for (std::uint8_t x : more) b.push_back(x);
    return *this;
  }
};

Buf ipv4(unsigned proto, const Buf& l4) {
  W w;
  // The total length includes this 20-byte header. 0x4000 sets "don't fragment", and the header
  // checksum is left at zero.
  w.u8(0x45).u8(0).u16(static_cast<unsigned>(20 + l4.size())).u16(1).u16(0x4000).u8(64).u8(proto).u16(0);
  w.u32(0xC000020A).u32(0xC6336435);  // 192.0.2.10 -> 198.51.100.53
  return w.raw(l4).b;
}

Buf tcpPacket1400() {
  W t;
  t.u16(51000).u16(443).u32(1).u32(1).u8(0x50).u8(0x18).u16(64240).u16(0).u16(0);
  // The resize covers the TCP header already written and pads it to 1380 bytes; ipv4() adds the
  // other 20.
  t.b.resize(1400 - 20, 0x5A);
  return ipv4(6, t.b);
}

Buf udp(unsigned sport, unsigned dport, const Buf& payload) {
  // The UDP length counts its own 8-byte header, and a zero checksum means "none" over IPv4. The
  // result is copied out before the temporary writer is destroyed.
  return W{}.u16(sport).u16(dport).u16(static_cast<unsigned>(8 + payload.size())).u16(0).raw(payload).b;
}

Buf queryPacket() {
  W m;
  m.u16(0x1A2B).u16(0x0100).u16(1).u16(0).u16(0).u16(0).name("www.example.com").u16(1).u16(1);
  return ipv4(17, udp(40000, 53, m.b));
}

Buf responseWith4A() {
  W m;
  m.u16(0x1A2B).u16(0x8180).u16(1).u16(4).u16(0).u16(1).name("images.cdn.example.com").u16(1).u16(1);
  for (unsigned i = 1; i <= 4; ++i) m.u16(0xC00C).u16(1).u16(1).u32(60).u16(4).u32(0xC6336400 + i);
  // The EDNS OPT record announced by the additional count of 1. Its data length of 6 is the
  // option's code and length, two bytes each, plus the two letters.
  m.u8(0).u16(41).u16(1232).u32(0).u16(6).u16(kCountryOptionCode).u16(2).u8('D').u8('E');
  return ipv4(17, udp(53, 40000, m.b));
}

void reportAllocs(benchmark::State& state, std::uint64_t before) {
  const auto allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void perPacket(benchmark::State& state, const Buf& packet) {
  const Bytes bytes(packet);
  // Read once the packet exists, so building it is not counted.
  const auto before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    PacketInfo info = GetInfoFromIpPackage(bytes);
    bool query = IsDNSQuery(bytes);
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(query);
  }
  reportAllocs(state, before);
}

void BM_InfoAndIsDNSQuery_Tcp1400(benchmark::State& state) { perPacket(state, tcpPacket1400()); }
BENCHMARK(BM_InfoAndIsDNSQuery_Tcp1400);

void BM_InfoAndIsDNSQuery_DnsQuery(benchmark::State& state) { perPacket(state, queryPacket()); }
BENCHMARK(BM_InfoAndIsDNSQuery_DnsQuery);

void BM_IsDNSResponse(benchmark::State& state) {
  const Buf packet = responseWith4A();
  const Bytes bytes(packet);
  const auto before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    bool response = IsDNSResponse(bytes);
    benchmark::DoNotOptimize(response);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_IsDNSResponse);

void BM_MustExtractDomain(benchmark::State& state) {
  const Buf packet = queryPacket();
  const auto before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    std::string domain = MustExtractDomain(packet);
    benchmark::DoNotOptimize(domain);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_MustExtractDomain);

void BM_ExtractPayloadFromDnsInfo_4A(benchmark::State& state) {
  const Buf packet = responseWith4A();
  const auto before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    DnsInfo info = ExtractPayloadFromDnsInfo(packet);
    benchmark::DoNotOptimize(info);
  }
  reportAllocs(state, before);
  // Parses once more after the count is reported, so this call does not alter it. Timings of a
  // walk that missed answers would mean little, hence the error.
  if (ExtractPayloadFromDnsInfo(packet).addrs.size() != 4) state.SkipWithError("expected 4 addresses");
}
BENCHMARK(BM_ExtractPayloadFromDnsInfo_4A);

}  // namespace
}  // namespace veyra::helpers
