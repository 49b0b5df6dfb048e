// The NFQUEUE device's flow.
//
// TunnelUp installs the capture rule (nfqueue/rule.h): from then on the kernel queues every outgoing IPv4
// packet that is not for loopback or the node, and holds it until it gets a verdict.
// Outgoing (machine → node), all on the read task (readLoop), run to completion:
//   1. poll the queue, then take what waits, up to kReadRounds receives of up to 32 packets each (or until
//      the batch holds kBatchBytes);
//   2. judge each packet (judge): too short, not TCP or UDP, or "lock": DROP. The proxy's replies to the
//      LAN: ACCEPT untouched. "return": ACCEPT (when the kill switch is in force and the destination is new,
//      the verdict waits on the allow worker until the switch lets it through). Through the node: the
//      packet is copied into the current block behind 2 bytes for its frame length, its source becomes the
//      tunnel address, its flow is recorded, and the verdict is DROP;
//   3. every verdict goes back in one system call, the flows are recorded under one lock, and the batch
//      goes to the attached sink (the session).
// Incoming (node → machine), on the link's read task: Write judges each packet (ThinkForIn), counts DNS
// refusals, finds the flow it answers (no flow: dropped), gives it the machine's own address back as its
// destination and injects the lot through the raw socket, many per system call.
// Allow worker (allowWorker_): one thread, a bounded queue; lets a destination through the kill switch, then
// gives the held packet's ACCEPT.
//
// Locks: wmu_ serialises Write and guards the injector; qmu_ guards the queue against Wait closing it
// while the allow worker gives a verdict; allowMu_ guards the allowed destinations; the flow table has its
// own reader/writer lock. No lock is taken inside another but the flow table's and the kill switch's own.
#include "capture/nfqueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "helpers/addr.h"
#include "helpers/packet.h"
#include "log/log.h"
#include "nfqueue/rewrite.h"
#include "nfqueue/rule.h"

namespace veyra::capture {

namespace {

using nfqueue::QueuedPacket;
using nfqueue::Verdict;

constexpr std::size_t kReadRounds = 8;            // receives per wake-up of the read loop
constexpr std::size_t kReceiveSlots = 32;         // packets per receive
constexpr std::size_t kBatchBytes = 256 * 1024;   // ... or fewer, once the batch holds this much
constexpr std::size_t kFrameHead = 2;
constexpr std::size_t kBlockSize = 512 * 1024;
constexpr std::size_t kMaxPendingAllows = 64;

Error sysError(int err) { return Error(std::error_code(err, std::system_category()).message()); }

Status joinErrors(const Status& a, const Status& b) {
  if (a && b) return {};
  if (!a && !b) return Error(a.error().message() + "\n" + b.error().message());
  return a ? b : a;
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, for an IPv4 address in the 16-byte form.
bool isPrivate(const helpers::Addr16& a) {
  const std::uint8_t b0 = a[12], b1 = a[13];
  return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) || (b0 == 169 && b1 == 254);
}

}  // namespace

// What one wake-up of the read loop collects.
struct NfQueue::Judged {
  std::vector<std::pair<std::uint32_t, Verdict>> verdicts;
  std::vector<nfqueue::FlowTable::Flow> flows;
  PacketBatch out;
  std::shared_ptr<std::uint8_t[]> block;
  std::size_t used = kBlockSize;  // no block yet
  std::size_t batchBytes = 0;
  std::uint64_t dnsQueries = 0;
};

NfQueue::NfQueue(NfQueueOptions options)
    : options_(options),
      allowWorker_(kMaxPendingAllows, [this](Allow& job) { allow(job); }) {}

NfQueue::~NfQueue() {
  if (readTask_.joinable()) {
    Close();
    (void)Wait();
  }
  allowWorker_.Stop();
}

void NfQueue::Attach(BatchSink* sink) { sink_.Attach(sink); }

void NfQueue::Close() { error(std::nullopt); }

void NfQueue::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

Status NfQueue::Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, Counters counters,
                    bool proxyEnabled, std::uint16_t proxyPort) {
  ends_.Reset();
  dropped_.store(0);
  brain_ = brain;
  if (counters.input && counters.output && counters.dnsQueries && counters.dnsLockDomains) counters_ = counters;
  nodeIp_ = std::string(nodeIp);
  proxyEnabled_ = proxyEnabled;
  proxyPort_ = proxyPort;
  tunAddr_.store(0);

  wake_ = concurrency::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Error::wrap("open nfqueue error", sysError(errno));
  auto queue = nfqueue::Queue::Open(options_.queueNum);
  if (!queue) return Error::wrap("open nfqueue error", queue.error());
  auto injector = nfqueue::Injector::Open();
  if (!injector) return Error::wrap("open nfqueue error", injector.error());
  {
    std::lock_guard lock(wmu_);
    injector_.emplace(std::move(*injector));
  }
  {
    std::lock_guard lock(qmu_);
    queue_ = std::move(*queue);
    ++run_;
  }

  runStop_ = std::stop_source();
  parentHook_.reset();
  parentHook_.emplace(ctx, std::function<void()>([this] {
                        runStop_.request_stop();
                        wake();
                      }));
  readTask_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
  {
    std::lock_guard lock(ruleMu_);
    ending_ = false;
  }
  log::info("NFQUEUE opened", {{"queue", options_.queueNum}});
  return {};
}

Status NfQueue::TunnelUp(std::string_view tunnelAddr) {
  const std::string ip(tunnelAddr.substr(0, tunnelAddr.find('/')));
  const helpers::Addr16 addr = helpers::IpStrTo16uint8(ip);
  if (addr == helpers::Addr16{} || ip.find('.') == std::string::npos)
    return Error::wrap("set redirect network to veyra error", Error::format("invalid tunnel address {:?}", ip));
  std::uint32_t net;
  std::memcpy(&net, addr.data() + 12, 4);
  tunAddr_.store(net);
  {
    // A session that ends while it registers calls Wait on another thread: the rule is either installed
    // before Wait removes it, or not at all.
    std::lock_guard lock(ruleMu_);
    if (ending_) return Error::wrap("set redirect network to veyra error", Error("nfqueue device is not running"));
    if (!ruleInstalled_) {
      if (auto st = nfqueue::InstallCaptureRule(nodeIp_, options_.queueNum); !st) {
        (void)nfqueue::RemoveCaptureRule();
        return Error::wrap("set redirect network to veyra error", st.error());
      }
      ruleInstalled_ = true;
    }
  }
  log::info("Setting up NFQUEUE capture", {{"queue", options_.queueNum}, {"interfaceIp", tunnelAddr}});
  return {};
}

void NfQueue::readLoop(std::stop_token stop) {
  nfqueue::Queue& queue = *queue_;
  std::vector<QueuedPacket> got;
  Judged j;
  pollfd fds[2] = {{queue.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};

  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error(Error::wrap("read error", sysError(errno)));
      return;
    }
    if (fds[1].revents != 0) {
      if (runStop_.stop_requested()) error(Error("read loop exited by context"));
      return;  // the device is being closed
    }
    for (std::size_t round = 0; round < kReadRounds && j.batchBytes < kBatchBytes; ++round) {
      got.clear();
      if (auto st = queue.Receive(got, kReceiveSlots); !st) {
        error(Error::wrap("read error", st.error()));
        return;
      }
      if (got.empty()) break;
      for (const QueuedPacket& p : got) {
        const Verdict v = judge(p, j);
        if (v != Verdict::none) j.verdicts.emplace_back(p.id, v);
      }
    }
    if (!j.verdicts.empty()) {
      if (auto st = queue.Verdicts(j.verdicts); !st) log::error("return package error", {log::Err(st.error())});
      j.verdicts.clear();
    }
    flows_.Record(j.flows);
    j.flows.clear();
    if (j.dnsQueries > 0) counters_.dnsQueries->fetch_add(j.dnsQueries);
    j.dnsQueries = 0;
    j.batchBytes = 0;
    if (!j.out.empty()) {
      if (!deliver(j.out)) return;
      j.out.clear();
    }
  }
}

Verdict NfQueue::judge(const QueuedPacket& p, Judged& j) {
  const auto packet = p.bytes;
  if (packet.size() < 20) return Verdict::drop;
  const helpers::PacketInfo info = helpers::GetInfoFromIpPackage(packet);
  // ICMP and every other protocol stop here: they are neither sent to the node nor let go.
  if (!info.ok || info.proto == helpers::Proto::none) return Verdict::drop;
  // The local proxy's replies to the LAN go back untouched.
  if (proxyEnabled_ && info.src_port == proxyPort_ && isPrivate(info.dst)) return Verdict::accept;

  const bool isQuery = helpers::IsDNSQuery(packet);
  std::string name;
  if (isQuery) {
    name = helpers::MustExtractDomain(packet);
    ++j.dnsQueries;
  }
  const brain::Decision d =
      brain_ ? brain_->ThinkForOut(info.src_port, info.dst_port, info.proto, isQuery, name, info.src, info.dst)
             : brain::DecisionToTun;
  if (d == brain::DecisionLock) return Verdict::drop;
  if (d != brain::DecisionToTun) {
    if (options_.killSwitch && options_.killSwitch->engaged() && holdForKillSwitch(info.dst, p.id)) return Verdict::none;
    return Verdict::accept;
  }

  const std::uint32_t tunAddr = tunAddr_.load(std::memory_order_relaxed);
  if (tunAddr == 0) return Verdict::drop;
  const std::size_t need = kFrameHead + packet.size();
  if (need > kBlockSize) return Verdict::drop;
  if (kBlockSize - j.used < need) {
    j.block = std::make_shared_for_overwrite<std::uint8_t[]>(kBlockSize);
    j.used = 0;
  }
  std::uint8_t* head = j.block.get() + j.used;
  head[0] = static_cast<std::uint8_t>(packet.size() >> 8);
  head[1] = static_cast<std::uint8_t>(packet.size() & 0xFF);
  std::memcpy(head + kFrameHead, packet.data(), packet.size());
  const std::span<std::uint8_t> copy{head + kFrameHead, packet.size()};
  nfqueue::SetIpv4Source(copy, tunAddr);
  j.used += need;
  j.flows.push_back({nfqueue::FlowKey{info.dst, info.dst_port, info.src_port}, nfqueue::Ipv4Source(packet)});
  j.out.emplace_back(j.block, std::span<const std::uint8_t>(copy));
  j.batchBytes += packet.size();
  return Verdict::drop;  // it goes on through the node
}

// Called from the read task: true when the packet's verdict was handed to the allow worker.
bool NfQueue::holdForKillSwitch(const helpers::Addr16& addr, std::uint32_t id) {
  Allow job;
  job.addr = addr;
  job.id = id;
  {
    std::shared_lock lock(allowMu_);
    const auto it = allowed_.find(addr);
    if (it != allowed_.end() && it->second) return false;
  }
  {
    std::unique_lock lock(allowMu_);
    job.add = allowed_.try_emplace(addr, false).second;
    job.generation = generation_;
  }
  {
    std::lock_guard lock(qmu_);
    job.run = run_;
  }
  if (allowWorker_.Post(job)) return true;
  // The worker is busy: the packet goes on now (the switch drops it; the program sends it again) and a
  // later packet asks again.
  if (job.add) {
    std::unique_lock lock(allowMu_);
    if (generation_ == job.generation) allowed_.erase(addr);
  }
  return false;
}

// On the allow worker: lets the destination through the kill switch (jobs run in order, so a packet whose
// destination an earlier job adds waits behind it), then gives the held packet's verdict.
void NfQueue::allow(Allow& job) {
  if (job.add) {
    Status st = options_.killSwitch->AllowDirect(helpers::Ip16uint8ToStr(job.addr) + "/32");
    std::unique_lock lock(allowMu_);
    if (generation_ == job.generation) {
      if (st) {
        allowed_[job.addr] = true;
      } else {
        allowed_.erase(job.addr);
        lock.unlock();
        log::error("allow direct destination error", {log::Err(st.error())});
      }
    }
  }
  std::lock_guard lock(qmu_);
  if (!queue_ || run_ != job.run) return;
  const std::pair<std::uint32_t, Verdict> verdict{job.id, Verdict::accept};
  if (auto st = queue_->Verdicts({&verdict, 1}); !st) log::error("return package error", {log::Err(st.error())});
}

bool NfQueue::deliver(PacketBatch& batch) {
  std::uint64_t size = 0;
  for (const auto& p : batch) size += p.size();
  if (auto st = sink_.With([&](BatchSink& sink) { return sink.Take(batch); }, Status{}); !st) {
    error(Error::wrap("error from receiver calback", st.error()));
    return false;
  }
  counters_.output->fetch_add(size);
  return true;
}

Status NfQueue::Write(const PacketBatch& batch) {
  std::lock_guard lock(wmu_);
  if (!injector_) return Error::wrap("send packet error", sysError(EBADF));
  const std::uint32_t tunAddr = tunAddr_.load(std::memory_order_relaxed);
  std::uint64_t total = 0, locked = 0;
  scratch_.clear();
  scratchEnds_.clear();
  for (const auto& p : batch) {
    total += p.size();
    const auto packet = p.bytes();
    const helpers::PacketInfo info = helpers::GetInfoFromIpPackage(packet);
    if (!info.ok || info.proto == helpers::Proto::none) continue;
    const bool isResponse = helpers::IsDNSResponse(packet);
    helpers::DnsInfo dns;
    if (isResponse) {
      dns = helpers::ExtractPayloadFromDnsInfo(packet);
      if (helpers::RefusesName(dns)) ++locked;
    }
    const brain::InPacket in{info.src, info.dst, dns.addrs, dns.country};
    const brain::Decision d =
        brain_ ? brain_->ThinkForIn(info.src_port, info.dst_port, info.proto, isResponse, dns.name, in)
               : brain::DecisionToTun;
    if (d == brain::DecisionLock) continue;
    // Only a reply to a flow that went through the node, addressed to our tunnel address, goes in.
    if (tunAddr == 0 || nfqueue::Ipv4Destination(packet) != tunAddr) continue;
    const auto source = flows_.Find(nfqueue::FlowKey{info.src, info.src_port, info.dst_port});
    if (!source) continue;
    const std::size_t at = scratch_.size();
    scratch_.insert(scratch_.end(), packet.begin(), packet.end());
    nfqueue::SetIpv4Destination({scratch_.data() + at, packet.size()}, *source);
    scratchEnds_.push_back(scratch_.size());
  }
  counters_.input->fetch_add(total);
  if (locked > 0) counters_.dnsLockDomains->fetch_add(locked);

  sends_.clear();
  std::size_t begin = 0;
  for (const std::size_t end : scratchEnds_) {
    sends_.emplace_back(scratch_.data() + begin, end - begin);
    begin = end;
  }
  const auto outcome = injector_->Send(sends_);
  if (outcome.dropped > 0) dropped_.fetch_add(outcome.dropped, std::memory_order_relaxed);
  if (!outcome.status) return Error::wrap("send packet error", outcome.status.error());
  return {};
}

Status NfQueue::ClearRoutingRules() {
  {
    std::unique_lock lock(allowMu_);
    ++generation_;
    allowed_.clear();
  }
  if (options_.killSwitch) return options_.killSwitch->ClearDirect();
  return {};
}

Status NfQueue::Wait() {
  std::optional<Error> received = ends_.Take();
  runStop_.request_stop();

  // The rule goes first, so that nothing more is queued; what still waits is dropped with the queue.
  Status cleanup;
  {
    std::lock_guard lock(ruleMu_);
    ending_ = true;
    if (ruleInstalled_) {
      cleanup = nfqueue::RemoveCaptureRule();
      if (cleanup) ruleInstalled_ = false;
    }
  }
  cleanup = joinErrors(cleanup, ClearRoutingRules());
  if (readTask_.joinable()) {
    wake();
    readTask_ = {};
  }
  parentHook_.reset();
  {
    std::lock_guard lock(qmu_);
    queue_.reset();
    ++run_;
  }
  {
    std::lock_guard lock(wmu_);
    injector_.reset();
  }
  tunAddr_.store(0);
  ends_.Reset();
  log::info("NFQUEUE closed", {{"queue", options_.queueNum}, {"flows", flows_.size()}, {"dropped", dropped_.load()}});
  return joinErrors(received ? Status(*received) : Status(), cleanup);
}

Status RemoveLeftoverCapture() { return nfqueue::RemoveCaptureRule(); }

Result<std::unique_ptr<OsTun>> NewNfQueue(killswitch::KillSwitch* killSwitch) {
  if (auto st = nfqueue::ProbeIptables(); !st) return Error::wrap("probe nfqueue", st.error());
  if (auto st = nfqueue::Queue::Probe(kCaptureQueue); !st) return Error::wrap("probe nfqueue", st.error());
  NfQueueOptions options;
  options.killSwitch = killSwitch;
  return std::unique_ptr<OsTun>(std::make_unique<NfQueue>(options));
}

}  // namespace veyra::capture
