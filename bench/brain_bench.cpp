// Routing decisions on a realistic rule set (100 addresses, 1,000 domains, 10,000 ranges) and the range
// index against the plain scan. Every decision benchmark reports "allocs_per_op", counted by the global
// operator new of this program: decisions that learn nothing must not allocate.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "brain/brain.h"
#include "brain/cidr_index.h"
#include "capture/judge.h"
#include "config/config.h"
#include "log/log.h"

// ---- allocation counting --------------------------------------------------------------------------------

namespace {
// Shared by the whole program and only ever raised. A benchmark reads it before its loop and
// ReportAllocs() subtracts that value afterwards, so what matters is the difference, not the
// total. Frees are not counted.
std::atomic<std::uint64_t> g_allocs{0};

// malloc(0) may return null without having failed, so a request for zero bytes asks for one. A
// null result then means that memory ran out, and it becomes the std::bad_alloc that callers of
// operator new rely on.
void* countedAlloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t n, std::align_val_t al) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(al);
  // aligned_alloc() wants a size that is a multiple of the alignment, so n is rounded up: 100
  // bytes at alignment 64 give (100 + 63) / 64 * 64 = 128. Zero bytes would stay zero, so the next
  // line asks for one alignment unit instead.
  const std::size_t size = (n + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, size == 0 ? a : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
// The nothrow forms must report failure as null. The exception has to be caught here, because one
// that left a noexcept function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return countedAlignedAlloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return countedAlignedAlloc(n, al); }
// Memory from malloc() and from aligned_alloc() is released by the same free(), so the sized and
// aligned forms can ignore their extra arguments. A change of allocator above has to be matched in
// each of these forms.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace veyra::brain {
namespace {

using helpers::Proto;

// Takes the address as a number with the first octet on top and writes it to the last four bytes,
// leaving the first twelve zero: 0xC0A80102 becomes 192, 168, 1, 2 in a[12] to a[15].
Addr16 V4(std::uint32_t v) {
  Addr16 a{};
  a[12] = static_cast<std::uint8_t>(v >> 24);
  a[13] = static_cast<std::uint8_t>(v >> 16);
  a[14] = static_cast<std::uint8_t>(v >> 8);
  a[15] = static_cast<std::uint8_t>(v);
  return a;
}

// Random IPv4 ranges of /12 to /24 inside 20.0.0.0-99.255.255.255 (so that 1.x-19.x stay unmatched).
std::vector<ipcidr::IPCIDR> RandomRanges(std::size_t n, std::mt19937& rng) {
  std::vector<ipcidr::IPCIDR> out;
  out.reserve(n);
  std::uniform_int_distribution<std::uint32_t> base(20u << 24, (100u << 24) - 1);
  std::uniform_int_distribution<int> prefix(12, 24);
  for (std::size_t i = 0; i < n; ++i) {
    ipcidr::IPCIDR r;
    r.IsV4 = true;
    r.Prefix = static_cast<std::uint8_t>(prefix(rng));
    // Clears the host bits, so that the network is the first address of its range. For a /20 the
    // shift is 12, 1 << 12 is 4096, and the mask ~4095 keeps the upper 20 bits. Prefixes of 12 or
    // more leave the first octet as drawn, so rounding down cannot leave the 20-99 span.
    r.Network = V4(base(rng) & ~((1u << (32 - r.Prefix)) - 1));
    out.push_back(r);
  }
  return out;
}

// A storage folder, a brain with the realistic rule set, and addresses of each kind.
class Setup {
 public:
  // Built on the first call and destroyed at program exit. Benchmarks call this before they read
  // g_allocs, so the cost of the setup is in neither their time nor their count. They share one
  // brain, so whatever one of them teaches it is there for the next.
  static Setup& Get() {
    static Setup s;
    return s;
  }

  Brain& brain() { return *brain_; }
  const std::vector<Addr16>& unlearned() const { return unlearned_; }
  const std::vector<Addr16>& learned() const { return learned_; }
  const std::vector<std::string>& queries() const { return queries_; }
  const std::vector<std::string>& returnNames() const { return returnNames_; }

 private:
  Setup() {
    log::SetConsole(false);
    std::string tmpl = (std::filesystem::temp_directory_path() / "veyra-brain-bench-XXXXXX").string();
    // mkdtemp() overwrites the XXXXXX in place, so it needs a writable string, and the name is
    // copied to dir_ only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    ::setenv("APPDATA", dir_.c_str(), 1);
    store_ = std::make_unique<config::Store>("0123456789abcdef0123456789abcdef");
    if (!store_->Init()) std::abort();
    brain_ = New(*store_, std::vector<std::string>{"captive.example.net"});

    // The fixed seed gives the same ranges and addresses on each run of a build, which keeps its
    // results comparable.
    std::mt19937 rng(42);
    Rules patch;
    patch.DefaultDecision = DecisionToTun;
    // 100 addresses.
    patch.LockIpsList.emplace();
    // The lists are optional, and each must hold a value before the loop below appends through it.
    patch.ReturnIpsList.emplace();
    patch.ToTunIpsList.emplace();
    for (int i = 0; i < 100; ++i) {
      const std::string ip = "198.51." + std::to_string(100 + i / 50) + "." + std::to_string(i % 50 + 1);
      (i < 20 ? *patch.LockIpsList : i < 60 ? *patch.ReturnIpsList : *patch.ToTunIpsList).push_back(ip);
    }
    patch.ReturnCountriesList = StringList{"RU", "BY"};
    patch.LockCountriesList = StringList{"KP"};
    // 1,000 domains.
    patch.LockDomains.emplace();
    patch.ReturnDomains.emplace();
    patch.ToTunDomains.emplace();
    for (int i = 0; i < 1000; ++i) {
      const std::string d = "domain-" + std::to_string(i) + ".example";
      (i < 300 ? *patch.LockDomains : i < 700 ? *patch.ReturnDomains : *patch.ToTunDomains).insert(d);
      if (i >= 300 && i < 700) returnNames_.push_back("cdn.www." + d);
    }
    // 10,000 ranges.
    auto all = RandomRanges(10000, rng);
    // The slices hold 1,000, 8,000 and 1,000 ranges. They are cut by position from random ranges,
    // so ranges of different lists may overlap.
    patch.LockCIDRs = CIDRList(all.begin(), all.begin() + 1000);
    patch.ReturnCIDRs = CIDRList(all.begin() + 1000, all.begin() + 9000);
    patch.ToTunCIDRs = CIDRList(all.begin() + 9000, all.end());
    // Without these rules the benchmarks would time some other rule set, so a rejected patch ends
    // the program.
    if (auto s = brain_->UpdateRules(&patch); !s) {
      std::fprintf(stderr, "rules: %s\n", s.error().message().c_str());
      std::abort();
    }

    // Public addresses outside every rule (1.0.0.0-19.255.255.255 minus private ranges).
    std::uniform_int_distribution<std::uint32_t> pub(1u << 24, (20u << 24) - 1);
    // Draws that turn out private, such as 10.x, are thrown away, so the loop runs until 1024 are
    // kept. The size must stay a power of two, because the benchmarks wrap their index with &
    // 1023.
    while (unlearned_.size() < 1024) {
      const Addr16 a = V4(pub(rng));
      if (!isPrivate(a)) unlearned_.push_back(a);
    }
    // Addresses learned as return from DNS answers.
    for (std::uint32_t i = 0; i < 1024; ++i) learned_.push_back(V4((110u << 24) + i * 7919));
    // Teaches the addresses in groups of four, one DNS answer per group. 1024 divides by 4, so the
    // last group, 1020 to 1023, is full. BM_ThinkForIn_DnsResponse4Answers pairs names and groups
    // by the same arithmetic, so it repeats exactly these answers.
    for (std::size_t i = 0; i < learned_.size(); i += 4) {
      brain_->ThinkForIn(53, 40000, Proto::udp, true, returnNames_[i % returnNames_.size()],
                         InPacket{V4(0x08080808), {}, std::span(learned_).subspan(i, 4), {}});
    }
    for (int i = 0; i < 256; ++i) queries_.push_back("www.site-" + std::to_string(i) + ".example.org");
  }
  ~Setup() {
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::unique_ptr<config::Store> store_;
  // Created from *store_ and declared after it, so it is destroyed before the store.
  std::unique_ptr<Brain> brain_;
  std::vector<Addr16> unlearned_;
  std::vector<Addr16> learned_;
  std::vector<std::string> queries_;
  std::vector<std::string> returnNames_;
};

// kAvgIterations divides the count by the number of iterations: 2,000 allocations over 1,000
// iterations show as 2. The counter is global, so allocations of other threads in the same period
// are included.
void ReportAllocs(benchmark::State& state, std::uint64_t before) {
  const auto allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

const Addr16 kSrc = V4(0xC0A80102);  // 192.168.1.2

void BM_ThinkForOut_UnlearnedPublic(benchmark::State& state) {
  auto& s = Setup::Get();
  const auto& addrs = s.unlearned();
  std::size_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // The postfix increment with & 1023 walks the 1024 addresses in a circle, so successive
    // decisions concern different destinations.
    const Decision d = s.brain().ThinkForOut(40000, 443, Proto::tcp, false, {}, kSrc, addrs[i++ & 1023]);
    benchmark::DoNotOptimize(d);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_ThinkForOut_UnlearnedPublic);

// Differs from the unlearned case only in its address list, so the gap between the two results
// comes from the destinations. These lie in 110.x, outside the random ranges.
void BM_ThinkForOut_LearnedAddress(benchmark::State& state) {
  auto& s = Setup::Get();
  const auto& addrs = s.learned();
  std::size_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    const Decision d = s.brain().ThinkForOut(40000, 443, Proto::tcp, false, {}, kSrc, addrs[i++ & 1023]);
    benchmark::DoNotOptimize(d);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_ThinkForOut_LearnedAddress);

void BM_ThinkForOut_DnsQuery(benchmark::State& state) {
  auto& s = Setup::Get();
  const auto& names = s.queries();
  const Addr16 server = V4(0xC0A80101);
  std::size_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    const Decision d = s.brain().ThinkForOut(40000, 53, Proto::udp, true, names[i++ & 255], kSrc, server);
    benchmark::DoNotOptimize(d);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_ThinkForOut_DnsQuery);

// A capture device's judging of one full-sized TCP segment to a learned address, alone and with the flow table
// counting it: runs of 44 segments of one flow (a 64 KiB read), 64 flows in turn.
using Packet = std::vector<std::uint8_t>;

// Builds 20 bytes of IPv4 header, 20 of TCP header and 1460 zero bytes of payload. The length 1500
// is split into 5 and 220, since 5 * 256 + 220 = 1500. Both checksums stay zero.
Packet Segment(const Addr16& dst, std::uint16_t srcPort) {
  Packet p(1500, 0);
  p[0] = 0x45;
  p[2] = 1500 >> 8;
  p[3] = 1500 & 0xFF;
  p[8] = 64;
  p[9] = 6;
  std::copy(kSrc.begin() + 12, kSrc.end(), p.begin() + 12);
  std::copy(dst.begin() + 12, dst.end(), p.begin() + 16);
  p[20] = static_cast<std::uint8_t>(srcPort >> 8);
  p[21] = static_cast<std::uint8_t>(srcPort);
  p[22] = 443 >> 8;
  p[23] = 443 & 0xFF;
  // Byte 12 of the TCP header, at 20 + 12. Its upper half gives the header length in 32-bit words:
  // 5, or 20 bytes without options.
  p[32] = 0x50;
  return p;
}

void JudgeSegments(benchmark::State& state, bool counted) {
  auto& s = Setup::Get();
  std::vector<Packet> packets;
  for (std::uint16_t f = 0; f < 64; ++f) packets.push_back(Segment(s.learned()[f], static_cast<std::uint16_t>(40000 + f)));
  capture::Connections table;
  std::uint64_t dns = 0;
  std::size_t i = 0;
  const auto before = g_allocs.load();
  std::optional<capture::FlowCounter> flows;
  for (auto _ : state) {
    // True at i = 0 as well, so flows holds a value before &*flows is first taken below. emplace()
    // destroys the previous counter before it builds the next one.
    if (i % 44 == 0 && counted) flows.emplace(&table, capture::NowMs());  // one read: a new batch
    // Iterations 0 to 43 use packet 0 and 44 to 87 use packet 1. After 64 * 44 = 2816 iterations
    // the first flow comes round again.
    const Packet& p = packets[(i++ / 44) & 63];
    const auto info = helpers::GetInfoFromIpPackage(p);
    const Decision d = capture::JudgeOut(&s.brain(), p, info, dns, counted ? &*flows : nullptr);
    benchmark::DoNotOptimize(d);
  }
  ReportAllocs(state, before);
}
void BM_JudgeOut_Segment(benchmark::State& state) { JudgeSegments(state, false); }
BENCHMARK(BM_JudgeOut_Segment);
void BM_JudgeOut_SegmentCountedInFlowTable(benchmark::State& state) { JudgeSegments(state, true); }
BENCHMARK(BM_JudgeOut_SegmentCountedInFlowTable);

// A response for a return domain with four answers (already learned: the table does not grow).
void BM_ThinkForIn_DnsResponse4Answers(benchmark::State& state) {
  auto& s = Setup::Get();
  const auto& names = s.returnNames();
  const auto& addrs = s.learned();
  std::size_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Runs 0, 4, 8 up to 1020 and then returns to 0, so the four addresses taken from k never pass
    // the end of the list.
    const std::size_t k = (i++ * 4) & 1023;
    const Decision d = s.brain().ThinkForIn(53, 40000, Proto::udp, true, names[k % names.size()],
                                            InPacket{V4(0x08080808), kSrc, std::span(addrs).subspan(k, 4), {}});
    benchmark::DoNotOptimize(d);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_ThinkForIn_DnsResponse4Answers);

void BM_ThinkForIn_Ordinary(benchmark::State& state) {
  auto& s = Setup::Get();
  const auto& addrs = s.unlearned();
  std::size_t i = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    const Decision d = s.brain().ThinkForIn(443, 40000, Proto::tcp, false, {},
                                            InPacket{addrs[i++ & 1023], kSrc, {}, {}});
    benchmark::DoNotOptimize(d);
  }
  ReportAllocs(state, before);
}
BENCHMARK(BM_ThinkForIn_Ordinary);

// ---- range index against the scan ----------------------------------------------------------------------

struct RangeSet {
  std::vector<ipcidr::IPCIDR> ranges;
  // Optional, so that the map in Ranges() can create an empty entry before there are ranges to
  // index.
  std::optional<cidrIndex> index;
  std::vector<Addr16> probes;
};

// Builds the set for a size once and hands the same one to the index and the scan benchmark. An
// empty ranges vector marks a set not yet built, so n must be above zero. References into a
// std::map survive later insertions, so sets returned earlier stay valid.
const RangeSet& Ranges(std::size_t n) {
  static std::map<std::size_t, RangeSet> sets;
  auto& s = sets[n];
  if (s.ranges.empty()) {
    std::mt19937 rng(static_cast<unsigned>(n));
    s.ranges = RandomRanges(n, rng);
    s.index = std::move(newCIDRIndex(s.ranges).value());
    // Half the probes inside a range, half random (mostly outside).
    std::uniform_int_distribution<std::uint32_t> any;
    for (int i = 0; i < 4096; ++i) {
      if (i % 2 == 0) {
        const auto& r = s.ranges[any(rng) % s.ranges.size()];
        Addr16 a = r.Network;
        a[15] = static_cast<std::uint8_t>(any(rng));
        s.probes.push_back(a);
      } else {
        s.probes.push_back(V4(any(rng)));
      }
    }
  }
  return s;
}

void BM_CidrIndex(benchmark::State& state) {
  const auto& s = Ranges(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(matchesCIDR(s.ranges, &*s.index, s.probes[i++ & 4095]));
}
BENCHMARK(BM_CidrIndex)->Arg(8)->Arg(1000)->Arg(100000);

void BM_CidrLinearScan(benchmark::State& state) {
  const auto& s = Ranges(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  // The same ranges and probes as BM_CidrIndex, with a null index, so equal arguments can be
  // compared directly.
  for (auto _ : state) benchmark::DoNotOptimize(matchesCIDR(s.ranges, nullptr, s.probes[i++ & 4095]));
}
BENCHMARK(BM_CidrLinearScan)->Arg(8)->Arg(1000)->Arg(100000);

// ---- pinning the current record: the grace-period cell against std::atomic<std::shared_ptr> ----------

struct Record {
  int value = 7;
};

void BM_PinPublished(benchmark::State& state) {
  // Static, so the threads of a run read one shared cell, initialised once even if they arrive
  // together. Nothing replaces the record during the loop: this is the cost of reading alone.
  static Published<Record> cell(std::make_unique<Record>());
  for (auto _ : state) {
    const auto r = cell.read();
    benchmark::DoNotOptimize(r->value);
  }
}
BENCHMARK(BM_PinPublished)->Threads(1)->Threads(2);

void BM_PinAtomicSharedPtr(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const Record>> cell(std::make_shared<const Record>());
  for (auto _ : state) {
    // The load copies the shared_ptr, so each iteration raises the reference count and lowers it
    // again when r goes out of scope. With two threads both write to that one count.
    const auto r = cell.load();
    benchmark::DoNotOptimize(r->value);
  }
}
BENCHMARK(BM_PinAtomicSharedPtr)->Threads(1)->Threads(2);

}  // namespace
}  // namespace veyra::brain
