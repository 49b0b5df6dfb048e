// The NFQUEUE device's flow.
//
// TunnelUp installs the capture rule (nfqueue/rule.h): from then on the kernel queues every outgoing IPv4
// packet that is not for loopback or the node, and holds it until it gets a verdict.
// Outgoing (machine → node), all on the read task (readLoop), run to completion:
//   1. poll the two queues (TCP, whose large packets come whole, and the rest), then take what waits, up to
//      kReadRounds receives of up to 32 packets from each (or until the batch holds kBatchBytes);
//   2. judge each packet (judge): too short, not TCP or UDP, or "lock": DROP. The proxy's replies to the
//      LAN: ACCEPT untouched. "return": ACCEPT (when the kill switch is in force and the destination is new,
//      the verdict waits on the allow worker until the switch lets it through). Through the node: the
//      packet is copied into the current block behind 2 bytes for its frame length (a large TCP packet is
//      cut into the segments the sender would have sent, tunoffload::Split, no larger than the route's MTU
//      and the other end's announced segment size), its source becomes the tunnel address, its flow is
//      recorded, and the verdict is DROP;
//   3. every verdict goes back in one system call, the flows are recorded under one lock, and the batch
//      goes to the attached sink (the session).
// Incoming (node → machine), on the link's read task: Write judges each packet (ThinkForIn), counts DNS
// refusals, finds the flow it answers (no flow: dropped), gives it the machine's own address back as its
// destination and injects the lot through the raw socket, many per system call; a SYN-ACK's segment size
// is noted in its flow.
// Allow worker (allowWorker_): one thread, a bounded queue; lets a destination through the kill switch, then
// gives the held packet's ACCEPT.
// New routing rules (PruneRoutingRules, from the command API) apply to the next packet; the destinations let
// through the kill switch that the new rules no longer send around the tunnel are forgotten.
//
// Locks: wmu_ serialises Write and guards the injector; qmu_ guards the queue against Wait closing it
// while the allow worker gives a verdict; allowMu_ orders the changes of the kill switch's direct
// destinations; the allowed destinations (allowed_, a PendingSet) and the flow table have locks of their own.
// No lock is taken inside another but the flow table's, allowed_'s, the kill switch's own and the brain's
// learned table's (inside allowMu_).
#include "capture/nfqueue.h"

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "capture/judge.h"
#include "capture/kit.h"
#include "helpers/addr.h"
#include "helpers/packet.h"
#include "log/log.h"
#include "nfqueue/rewrite.h"
#include "nfqueue/rule.h"
#include "tunoffload/tunoffload.h"

namespace veyra::capture {

namespace {

using nfqueue::QueuedPacket;
using nfqueue::Verdict;

constexpr std::size_t kReadRounds = 8;            // receives per wake-up of the read loop
constexpr std::size_t kReceiveSlots = 32;         // packets per receive
constexpr std::size_t kBatchBytes = 256 * 1024;   // ... or fewer, once the batch holds this much
constexpr std::size_t kMaxPendingAllows = 64;


constexpr std::uint16_t kDefaultMtu = 1500;

// The MTU of an interface (kDefaultMtu when it cannot be read).
std::uint16_t interfaceMtu(std::uint32_t ifindex) {
  char name[IF_NAMESIZE];
  if (ifindex == 0 || ::if_indextoname(ifindex, name) == nullptr) return kDefaultMtu;
  concurrency::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, ::strnlen(name, IFNAMSIZ - 1));  // ifr is zeroed: the name stays terminated
  if (!sock || ::ioctl(sock.get(), SIOCGIFMTU, &ifr) < 0 || ifr.ifr_mtu < 576 || ifr.ifr_mtu > 65535) return kDefaultMtu;
  return static_cast<std::uint16_t>(ifr.ifr_mtu);
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, for an IPv4 address in the 16-byte form.
bool isPrivate(const helpers::Addr16& a) {
  const std::uint8_t b0 = a[12], b1 = a[13];
  return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) || (b0 == 169 && b1 == 254);
}

}  // namespace

// What one wake-up of the read loop collects.
struct NfQueue::Judged {
  std::vector<std::pair<std::uint32_t, Verdict>> verdicts[2];  // per queue
  std::vector<std::span<const std::uint8_t>> segments;
  std::unordered_map<std::uint32_t, std::uint16_t> mtus;  // per interface index, read once per run
  std::vector<nfqueue::FlowTable::Flow> replies;  // flows through the node, for their replies
  PacketBatch out;
  FrameBlocks blocks;
  std::size_t batchBytes = 0;
  std::uint64_t dnsQueries = 0;
  FlowCounter flows;  // the wake-up's packets into the flow table, flow by flow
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
  conns_.ExcludeNode(nodeIp_);
  proxyEnabled_ = proxyEnabled;
  proxyPort_ = proxyPort;
  tunAddr_.store(0);

  wake_ = concurrency::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Error::wrap("open nfqueue error", SysError(errno));
  auto tcpQueue = nfqueue::Queue::Open(options_.queueNum, /*whole=*/true);
  if (!tcpQueue) return Error::wrap("open nfqueue error", tcpQueue.error());
  auto otherQueue = nfqueue::Queue::Open(static_cast<std::uint16_t>(options_.queueNum + 1));
  if (!otherQueue) return Error::wrap("open nfqueue error", otherQueue.error());
  auto injector = nfqueue::Injector::Open();
  if (!injector) return Error::wrap("open nfqueue error", injector.error());
  {
    std::lock_guard lock(wmu_);
    injector_.emplace(std::move(*injector));
  }
  {
    std::lock_guard lock(qmu_);
    queues_[0] = std::move(*tcpQueue);
    queues_[1] = std::move(*otherQueue);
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
  // A node's status push repeats the address: only a new one is worth a log line.
  const bool changed = tunAddr_.exchange(net) != net;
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
  if (changed) log::info("Setting up NFQUEUE capture", {{"queue", options_.queueNum}, {"interfaceIp", tunnelAddr}});
  return {};
}

void NfQueue::readLoop(std::stop_token stop) {
  nfqueue::Queue* queues[2] = {queues_[0].get(), queues_[1].get()};
  std::vector<QueuedPacket> got;
  Judged j;
  pollfd fds[3] = {{queues[0]->fd(), POLLIN, 0}, {queues[1]->fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};

  while (!stop.stop_requested()) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      error(Error::wrap("read error", SysError(errno)));
      return;
    }
    if (fds[2].revents != 0) {
      if (runStop_.stop_requested()) error(Error("read loop exited by context"));
      return;  // the device is being closed
    }
    j.flows.start(&conns_, NowMs());
    for (std::size_t q = 0; q < 2; ++q) {
      if (fds[q].revents == 0) continue;
      for (std::size_t round = 0; round < kReadRounds && j.batchBytes < kBatchBytes; ++round) {
        got.clear();
        if (auto st = queues[q]->Receive(got, kReceiveSlots); !st) {
          error(Error::wrap("read error", st.error()));
          return;
        }
        if (got.empty()) break;
        for (const QueuedPacket& p : got) {
          const Verdict v = judge(p, q, j);
          if (v != Verdict::none) j.verdicts[q].emplace_back(p.id, v);
        }
      }
    }
    for (std::size_t q = 0; q < 2; ++q) {
      if (j.verdicts[q].empty()) continue;
      if (auto st = queues[q]->Verdicts(j.verdicts[q]); !st) log::error("return package error", {log::Err(st.error())});
      j.verdicts[q].clear();
    }
    j.flows.flush();
    flows_.Record(j.replies);
    j.replies.clear();
    if (j.dnsQueries > 0) counters_.dnsQueries->fetch_add(j.dnsQueries);
    j.dnsQueries = 0;
    j.batchBytes = 0;
    if (!j.out.empty()) {
      if (!deliver(j.out)) return;
      j.out.clear();
    }
  }
}

Verdict NfQueue::judge(const QueuedPacket& p, std::size_t queue, Judged& j) {
  const auto packet = p.bytes;
  if (packet.size() < 20) return Verdict::drop;
  const helpers::PacketInfo info = helpers::GetInfoFromIpPackage(packet);
  // ICMP and every other protocol stop here: they are neither sent to the node nor let go.
  if (!info.ok || info.proto == helpers::Proto::none) return Verdict::drop;
  // The local proxy's replies to the LAN go back untouched.
  if (proxyEnabled_ && info.src_port == proxyPort_ && isPrivate(info.dst)) return Verdict::accept;

  const brain::Decision d = JudgeOut(brain_, packet, info, j.dnsQueries, &j.flows);
  if (d == brain::DecisionLock) return Verdict::drop;
  if (d != brain::DecisionToTun) {
    if (options_.killSwitch && options_.killSwitch->engaged() && holdForKillSwitch(info.dst, queue, p.id))
      return Verdict::none;
    return Verdict::accept;
  }
  const std::uint32_t tunAddr = tunAddr_.load(std::memory_order_relaxed);
  if (tunAddr != 0 && toNode(p, info, tunAddr, j)) {
    j.replies.push_back({nfqueue::FlowKey{info.dst, info.dst_port, info.src_port}, nfqueue::Ipv4Source(packet)});
  }
  return Verdict::drop;  // it goes on through the node (or nowhere)
}

// Lays the packet (or, for a large TCP packet, its segments) out in the current block behind their frame
// lengths, with the tunnel address as source, and adds them to the batch; false when it cannot be sent.
bool NfQueue::toNode(const QueuedPacket& p, const helpers::PacketInfo& info, std::uint32_t tunAddr, Judged& j) {
  const auto packet = p.bytes;
  j.segments.clear();
  if (p.large || p.checksumPending) {
    // Only the TCP queue hands packets over unfinished.
    const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (packet[9] != 6 || packet.size() < ihl + 20) return false;
    const std::size_t tcpLen = static_cast<std::size_t>(packet[ihl + 12] >> 4) * 4;
    tunoffload::VnetHdr hdr;
    hdr.flags = p.checksumPending ? tunoffload::kNeedsCsum : 0;
    hdr.csumStart = static_cast<std::uint16_t>(ihl);
    hdr.csumOffset = 16;
    if (p.large) {
      // The sender's segment size is not handed over: it is what the route's MTU and the other end's
      // announced segment size allow, less this packet's TCP options, as the kernel computes it.
      auto [mtu, added] = j.mtus.try_emplace(p.outIfindex, 0);
      if (added) mtu->second = interfaceMtu(p.outIfindex);
      std::size_t mss = mtu->second - 40u;
      if (const auto flow = flows_.Find(nfqueue::FlowKey{info.dst, info.dst_port, info.src_port});
          flow && flow->peerMss != 0)
        mss = std::min<std::size_t>(mss, flow->peerMss);
      if (mss <= tcpLen - 20 + 8) return false;
      hdr.gsoType = tunoffload::kGsoTcp4 | ((packet[ihl + 13] & 0x80) != 0 ? tunoffload::kGsoEcn : 0);
      hdr.gsoSize = static_cast<std::uint16_t>(mss - (tcpLen - 20));
      hdr.hdrLen = static_cast<std::uint16_t>(ihl + tcpLen);
    }
    const auto room = j.blocks.room(tunoffload::SplitSize(hdr, packet, kFrameHead));
    if (room.empty() || !tunoffload::Split(hdr, packet, kFrameHead, room, j.segments)) return false;
  } else {
    const auto room = j.blocks.room(kFrameHead + packet.size());
    if (room.empty()) return false;
    std::memcpy(room.data() + kFrameHead, packet.data(), packet.size());
    j.segments.emplace_back(room.data() + kFrameHead, packet.size());
  }
  for (const std::span<const std::uint8_t> segment : j.segments) {
    nfqueue::SetIpv4Source({const_cast<std::uint8_t*>(segment.data()), segment.size()}, tunAddr);
    j.blocks.add(segment, j.out);
    j.batchBytes += segment.size();
  }
  return true;
}

// Called from the read task: true when the packet's verdict was handed to the allow worker.
bool NfQueue::holdForKillSwitch(const helpers::Addr16& addr, std::size_t queue, std::uint32_t id) {
  Allow job;
  job.addr = addr;
  job.queue = queue;
  job.id = id;
  if (allowed_.ready(addr)) return false;
  const PendingSet::Claim claim = allowed_.claim({&addr, 1});
  job.add = !claim.added.empty();
  job.generation = claim.generation;
  {
    std::lock_guard lock(qmu_);
    job.run = run_;
  }
  if (allowWorker_.Post(job)) return true;
  // The worker is busy: the packet goes on now (the switch drops it; the program sends it again) and a
  // later packet asks again.
  allowed_.rollback(claim);
  return false;
}

// On the allow worker: lets the destination through the kill switch (jobs run in order, so a packet whose
// destination an earlier job adds waits behind it), then gives the held packet's verdict.
void NfQueue::allow(Allow& job) {
  if (job.add) {
    std::lock_guard lock(allowMu_);
    // Cleared (the run ends), or dropped by new rules meanwhile: nothing to let through.
    if (allowed_.wanted(job.addr, job.generation)) {
      Status st = options_.killSwitch->AllowDirect(helpers::Ip16uint8ToStr(job.addr) + "/32");
      if (allowed_.settle(job.addr, job.generation, st.ok()) && !st)
        log::error("allow direct destination error", {log::Err(st.error())});
    }
  }
  std::lock_guard lock(qmu_);
  if (!queues_[job.queue] || run_ != job.run) return;
  const std::pair<std::uint32_t, Verdict> verdict{job.id, Verdict::accept};
  if (auto st = queues_[job.queue]->Verdicts({&verdict, 1}); !st)
    log::error("return package error", {log::Err(st.error())});
}

bool NfQueue::deliver(PacketBatch& batch) {
  if (auto st = DeliverBatch(sink_, batch, counters_, "error from receiver calback"); !st) {
    error(st.error());
    return false;
  }
  return true;
}

Status NfQueue::Write(const PacketBatch& batch) {
  std::lock_guard lock(wmu_);
  if (!injector_) return Error::wrap("send packet error", SysError(EBADF));
  const std::uint32_t tunAddr = tunAddr_.load(std::memory_order_relaxed);
  std::uint64_t total = 0, locked = 0;
  scratch_.clear();
  scratchEnds_.clear();
  FlowCounter flows(&conns_, NowMs());
  for (const auto& p : batch) {
    total += p.size();
    const auto packet = p.bytes();
    const auto in = JudgeIn(brain_, packet, locked, &flows);
    if (!in || in->decision == brain::DecisionLock) continue;
    // Only a reply to a flow that went through the node, addressed to our tunnel address, goes in.
    if (tunAddr == 0 || nfqueue::Ipv4Destination(packet) != tunAddr) continue;
    const nfqueue::FlowKey key{in->info.src, in->info.src_port, in->info.dst_port};
    const auto flow = flows_.Find(key);
    if (!flow) continue;
    if (const std::uint16_t mss = nfqueue::SynAckMss(packet); mss != 0) flows_.SetPeerMss(key, mss);
    const std::size_t at = scratch_.size();
    scratch_.insert(scratch_.end(), packet.begin(), packet.end());
    nfqueue::SetIpv4Destination({scratch_.data() + at, packet.size()}, flow->source);
    scratchEnds_.push_back(scratch_.size());
  }
  counters_.input->fetch_add(total);
  if (locked > 0) counters_.dnsLockDomains->fetch_add(locked);
  flows.flush();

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
  std::lock_guard lock(allowMu_);
  (void)allowed_.clear();
  if (options_.killSwitch) return options_.killSwitch->SetDirect({});
  return {};
}

// Every packet is judged anew, so only the leaves through the kill switch are left to forget: those of the
// destinations the new rules send through the node or block. Under allowMu_, so that the allow worker is not
// halfway through one.
Status NfQueue::PruneRoutingRules(const brain::Brain& brain) {
  std::lock_guard lock(allowMu_);
  std::vector<helpers::Addr16> stale;
  for (const auto& a : allowed_.all()) {
    const brain::Decision d = brain.ThinkForOut(0, 0, helpers::Proto::tcp, false, {}, {}, a);
    if (d == brain::DecisionToTun || d == brain::DecisionLock) stale.push_back(a);
  }
  if (stale.empty()) return {};
  const std::size_t gone = allowed_.drop(stale).size();
  if (gone == 0 || !options_.killSwitch) return {};
  log::info("direct destinations the new rules no longer want forgotten", {{"count", gone}});
  std::vector<std::string> kept;
  for (const auto& a : allowed_.made()) kept.push_back(helpers::Ip16uint8ToStr(a) + "/32");
  return options_.killSwitch->SetDirect(kept);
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
  cleanup = JoinErrors(cleanup, ClearRoutingRules());
  if (readTask_.joinable()) {
    wake();
    readTask_ = {};
  }
  parentHook_.reset();
  {
    std::lock_guard lock(qmu_);
    queues_[0].reset();
    queues_[1].reset();
    ++run_;
  }
  {
    std::lock_guard lock(wmu_);
    injector_.reset();
  }
  tunAddr_.store(0);
  ends_.Reset();
  log::info("NFQUEUE closed", {{"queue", options_.queueNum}, {"flows", flows_.size()}, {"dropped", dropped_.load()}});
  return JoinErrors(received ? Status(*received) : Status(), cleanup);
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
