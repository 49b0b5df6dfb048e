// The TUN device's flow.
//
// The adapter is opened with the virtio-net header and TCP/UDP segmentation offloads (tunoffload): one read
// may return a super-packet of up to 64 KiB, and one write may carry many merged TCP segments.
// Outgoing (machine → node), all on the read task (readLoop), run to completion:
//   1. poll the adapter, then read up to kReadBatch times (or until the batch holds kBatchBytes); each read
//      is cut into the packets that would have crossed the wire (tunoffload::Split), laid out back to back in
//      the current block with 2 bytes in front of each for its frame length.
//   2. the brain judges each packet (judgeOut). Through the tunnel: the packet stays where it lies and joins
//      the batch; return: its address goes to the route worker (excludeAsync) and the packet is dropped here
//      (the kernel retransmits it once the bypass route exists); lock: dropped.
//   3. the batch goes to the attached sink (the session), which writes it to the node from the blocks as they
//      lie; while that write waits, the adapter's own queue holds what comes next.
// Incoming (node → machine), on the link's read task: Write judges each packet (ThinkForIn), counts DNS
// refusals, merges in-order TCP segments of one flow (tunoffload::Coalescer) and writes each merged or single
// packet with one writev; a full adapter queue refuses a write: its packets are counted in dropped_.
// A DNS answer for a return name whose addresses have no bypass route yet is held back: it goes to the route
// worker with them, which writes it once the routes exist, so the program's first connection already
// takes the direct way.
// Route worker (routeWorker_): one thread, a bounded queue; adds bypass routes one at a time (and lets them
// through the kill switch's rules when it is on), then writes the answer it holds.
// Return addresses and ranges of the rules get their bypass routes when the tunnel comes up (and when the
// rules change), before any packet: a connection's source address is chosen by its first packet's route,
// so a first packet that went into the adapter would carry the tunnel's address even on the bypass route.
// New routing rules (PruneRoutingRules, from the command API): the bypass routes of destinations the new
// rules no longer send around the tunnel go; the others stay, and so do the connections that use them.
// Watchers: the event task ends the run when the adapter goes down; after TunnelUp the network task ends
// it when the check pages stop answering.
//
// Locks: wmu_ serialises writes into the adapter and guards ifce_ (and its coalescer) against
// closeAdapter (the route worker takes it to write a held answer); upMu_ makes TunnelUp and the end of the
// run (Wait) take turns, and live_ (set under it) tells the route worker whether routes may still be
// added; the set of excluded addresses (excl_, a PendingSet) has a lock of its own; excRouteMu_ orders
// route changes and guards the pre-routed ranges; tunIPMu_ guards tunIP_; the sink slot's lock is held while
// a batch is delivered. No lock is taken inside another, except tunIPMu_ and excRouteMu_ (TunnelUp routes
// the return ranges) inside upMu_, and excl_'s lock (briefly), the kill switch's own and
// (while the new rules judge the learned destinations) the brain's learned table's inside excRouteMu_.
#include "capture/tun.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "capture/judge.h"
#include "capture/kit.h"
#include "concurrency/fd.h"
#include "helpers/addr.h"
#include "helpers/packet.h"
#include "log/log.h"
#include "tunoffload/tunoffload.h"

namespace veyra::capture {

namespace {

using concurrency::Fd;

constexpr std::size_t kReadBatch = 32;        // reads per wake-up of the read loop
constexpr std::size_t kBatchBytes = 256 * 1024;  // ... or fewer, once the batch holds this much
constexpr std::size_t kPacketRoom = 65535;    // the largest IP packet (or unsegmented TCP/UDP packet)
constexpr std::size_t kMaxPendingExclusions = 4;

}  // namespace

// The open adapter: its file descriptor, a wake-up descriptor that ends the tasks blocked in poll, and
// what its writes merge.
struct Tun::Adapter {
  Fd fd;
  Fd wake;
  std::string name;
  int ifindex = 0;
  tunoffload::Offloads offloads;
  std::optional<tunoffload::Coalescer> coalescer;  // used under wmu_
  std::vector<std::span<const std::uint8_t>> writes;  // the packets of the batch being written, under wmu_

  void stop() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
};

Tun::Tun(TunOptions options)
    : options_(std::move(options)),
      routes_(options_.routes),
      routeWorker_(kMaxPendingExclusions, [this](Exclusion& job) { addExclusion(job); }) {}

Tun::~Tun() {
  if (ifce_) {
    Close();
    (void)Wait();
  }
  routeWorker_.Stop();
}

std::string Tun::tunIP() const {
  std::lock_guard lock(tunIPMu_);
  return tunIP_;
}

void Tun::Attach(BatchSink* sink) { sink_.Attach(sink); }

void Tun::Close() { error(std::nullopt); }

Status Tun::Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, Counters counters, bool,
                std::uint16_t) {
  ends_.Reset();  // a Close that came after the previous Wait must not end this run
  dropped_.store(0);
  runStop_ = std::stop_source();
  parentHook_.reset();
  parentHook_.emplace(ctx, std::function<void()>([this] { runStop_.request_stop(); }));
  brain_ = brain;
  if (counters.input && counters.output && counters.dnsQueries && counters.dnsLockDomains) counters_ = counters;
  nodeIp_ = std::string(nodeIp);
  conns_.ExcludeNode(nodeIp_);

  auto adapter = std::make_unique<Adapter>();
  adapter->fd = Fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (adapter->fd.get() < 0) return Error::wrap("create tun error", SysError(errno));
  ifreq ifr{};
  // Every read and write carries the virtio-net header: the kernel hands over TCP (and UDP) packets of up
  // to 64 KiB unsegmented, and takes merged TCP segments in one write.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, options_.routes.tun_name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(adapter->fd.get(), TUNSETIFF, &ifr) < 0) return Error::wrap("create tun error", SysError(errno));
  auto offloads = tunoffload::EnableOffloads(adapter->fd.get());
  if (!offloads) return Error::wrap("create tun error", offloads.error());
  adapter->offloads = *offloads;
  adapter->coalescer.emplace(offloads->tso);
  adapter->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (adapter->wake.get() < 0) return Error::wrap("create tun error", SysError(errno));

  adapter->name = ifr.ifr_name;
  adapter->ifindex = static_cast<int>(::if_nametoindex(ifr.ifr_name));
  if (adapter->ifindex == 0) return Error::wrap("read name of the tun error", SysError(errno));
  tunName_ = adapter->name;
  {
    std::lock_guard lock(wmu_);
    ifce_ = std::move(adapter);
  }

  // The link notifications are subscribed to before the adapter is brought up, so that its "up" is seen.
  Fd events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (events.get() >= 0 && ::bind(events.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
    eventTask_ = std::jthread(
        [this, fd = std::make_shared<Fd>(std::move(events))](std::stop_token stop) { eventWatch(stop, fd->get()); });
  }

  if (auto wan = routes_.getWanLUID(); !wan) {
    closeAdapter();
    return Error::wrap("get wan interface error", wan.error());
  }
  if (auto st = routes_.tunUp(); !st) {
    closeAdapter();
    return Error::wrap("up tunnel error", st.error());
  }

  readTask_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
  {
    std::lock_guard lock(upMu_);
    dnsLinkSet_ = false;  // a new adapter: systemd-resolved knows nothing of it yet
    live_.store(true);
  }
  log::info("TUN created", {{"tun", tunName_}, {"tso", ifce_->offloads.tso}, {"uso", ifce_->offloads.uso}});
  return {};
}

void Tun::readLoop(std::stop_token stop) {
  FrameBlocks blocks;
  std::vector<std::uint8_t> in(tunoffload::kVnetHdrLen + kPacketRoom);
  std::vector<std::span<const std::uint8_t>> segments;
  PacketBatch out;
  const int fd = ifce_->fd.get();
  pollfd fds[2] = {{fd, POLLIN, 0}, {ifce_->wake.get(), POLLIN, 0}};

  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error(Error::wrap("tun read error", SysError(errno)));
      return;
    }
    if (fds[1].revents != 0) return;  // the adapter is being closed
    std::uint64_t dnsQueries = 0;
    std::size_t batchBytes = 0;
    FlowCounter flows(&conns_, NowMs());  // counted into the table at the end of the wake-up
    for (std::size_t k = 0; k < kReadBatch && batchBytes < kBatchBytes; ++k) {
      const ssize_t n = ::read(fd, in.data(), in.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        if (errno == EBADF || errno == EBADFD) return;
        error(Error::wrap("tun read error", SysError(errno)));
        return;
      }
      const auto read = tunoffload::Unwrap({in.data(), static_cast<std::size_t>(n)});
      if (!read) continue;
      // What was read becomes the packets that would have crossed the wire, each laid out behind the
      // previous one in the block with 2 bytes in front for its frame length.
      const auto room = blocks.room(tunoffload::SplitSize(read->hdr, read->packet, kFrameHead));
      if (room.empty() || !tunoffload::Split(read->hdr, read->packet, kFrameHead, room, segments)) continue;
      for (const std::span<const std::uint8_t> packet : segments) {
        if (judgeOut(packet, dnsQueries, flows) != brain::DecisionToTun) continue;
        // Space behind the last packet kept is used again by the next read.
        blocks.add(packet, out);
        batchBytes += packet.size();
      }
    }
    if (dnsQueries > 0) counters_.dnsQueries->fetch_add(dnsQueries);
    flows.flush();
    // Run to completion: the batch goes to the node from this task; while the link is slow to take it,
    // the adapter's own queue holds what comes next.
    if (!out.empty()) {
      if (!deliver(out)) return;
      out.clear();
    }
  }
}

// The brain's verdict on one packet from the machine; the address of a return packet goes to the route
// worker (the packet itself is dropped: the kernel sends it again once the bypass route exists).
brain::Decision Tun::judgeOut(std::span<const std::uint8_t> packet, std::uint64_t& dnsQueries, FlowCounter& flows) {
  if (packet.size() < 20) return brain::DecisionLock;
  const helpers::PacketInfo info = helpers::GetInfoFromIpPackage(packet);
  if (!info.ok || info.proto == helpers::Proto::none) return brain::DecisionLock;
  const brain::Decision d = JudgeOut(brain_, packet, info, dnsQueries, &flows);
  if (d == brain::DecisionReturn) excludeAsync(info.dst);
  return d;
}

bool Tun::deliver(PacketBatch& batch) {
  if (auto st = DeliverBatch(sink_, batch, counters_, "error from receiver callback"); !st) {
    error(st.error());
    return false;
  }
  return true;
}

Status Tun::Write(const PacketBatch& batch) {
  std::lock_guard lock(wmu_);
  if (!ifce_) return Error::wrap("write error", SysError(EBADF));
  std::uint64_t total = 0, locked = 0;
  auto& keep = ifce_->writes;
  keep.clear();
  FlowCounter flows(&conns_, NowMs());
  for (const auto& p : batch) {
    total += p.size();
    const auto packet = p.bytes();
    const auto in = JudgeIn(brain_, packet, locked, &flows);
    if (!in || in->decision == brain::DecisionLock) continue;
    if (in->decision == brain::DecisionReturn && in->isResponse && holdForRoutes(in->dns.addrs, packet)) continue;
    keep.push_back(packet);
  }
  counters_.input->fetch_add(total);
  if (locked > 0) counters_.dnsLockDomains->fetch_add(locked);
  flows.flush();

  // In-order segments of one TCP flow go in as one write; a full device queue refuses a write, as a full
  // ring would, and its packets are counted as dropped.
  auto& coalescer = *ifce_->coalescer;
  coalescer.Build(keep);
  const auto iov = coalescer.iovecs();
  for (const auto& w : coalescer.writes()) {
    if (::writev(ifce_->fd.get(), &iov[w.firstIov], static_cast<int>(w.iovCount)) < 0) {
      if (errno == EAGAIN) {
        dropped_.fetch_add(w.packets, std::memory_order_relaxed);
        continue;
      }
      return Error::wrap("write error", SysError(errno));
    }
  }
  return {};
}

// Called from the packet path: never waits on a route change. An address that finds the route worker
// busy with kMaxPendingExclusions jobs is not remembered, so a later packet asks again.
void Tun::excludeAsync(const helpers::Addr16& addr) {
  if (excl_.known(addr)) return;
  scheduleExclusion({&addr, 1}, {});
}

bool Tun::holdForRoutes(std::span<const helpers::Addr16> addrs, std::span<const std::uint8_t> answer) {
  if (excl_.allReady(addrs)) return false;  // every route exists already
  return scheduleExclusion(addrs, answer);
}

bool Tun::scheduleExclusion(std::span<const helpers::Addr16> addrs, std::span<const std::uint8_t> answer) {
  // `pending`: an address whose route an earlier job is still adding. Jobs run in order: an answer queued
  // behind the job adding its route is written after it.
  const PendingSet::Claim claim = excl_.claim(addrs);
  if (claim.added.empty() && (!claim.pending || answer.empty())) return false;
  Exclusion job;
  job.addrs = claim.added;
  job.generation = claim.generation;
  job.heldAnswer.assign(answer.begin(), answer.end());
  if (routeWorker_.Post(std::move(job))) return !answer.empty();
  excl_.rollback(claim);
  return false;
}

// On the route worker: adds the bypass routes unless the rules were cleared since the addresses were seen,
// then writes the answer it holds (also when a route failed: the connection then takes the tunnel).
void Tun::addExclusion(Exclusion& job) {
  {
    std::lock_guard routeLock(excRouteMu_);
    for (const auto& addr : job.addrs) {
      // Cleared (the run ends), or dropped by new rules meanwhile: nothing to add.
      if (!excl_.wanted(addr, job.generation)) continue;
      // The run is ending: Wait clears the routes once this job is done, and nothing may come after.
      if (!live_.load()) break;
      const std::string text = helpers::Ip16uint8ToStr(addr);
      Status st = routes_.addExclude(text);
      if (st && options_.killSwitch) {
        if (const auto prefix = routes::normalizeRoute(text)) st = options_.killSwitch->AllowDirect(*prefix);
      }
      if (!excl_.settle(addr, job.generation, st.ok())) break;
      if (!st) log::error("add exclude error", {log::Err(st.error())});
    }
  }
  if (!job.heldAnswer.empty()) writeAlone(job.heldAnswer);
}

// One packet into the adapter, with a header that asks for nothing.
void Tun::writeAlone(std::span<const std::uint8_t> packet) {
  std::uint8_t hdr[tunoffload::kVnetHdrLen] = {};
  iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  std::lock_guard lock(wmu_);
  if (!ifce_) return;
  if (::writev(ifce_->fd.get(), iov, 2) < 0) dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::string> PreRoutedReturns(const brain::Rules& rules) {
  const auto v4 = [](const ipcidr::IPCIDR& c) {
    return routes::Ipv4Prefix{static_cast<std::uint32_t>(c.Network[12]) << 24 | c.Network[13] << 16 |
                                  c.Network[14] << 8 | c.Network[15],
                              c.Prefix}
        .Masked();
  };
  std::vector<routes::Ipv4Prefix> wanted, locked;
  for (const auto& text : rules.ReturnIpsList.value_or(brain::StringList{})) {
    if (const auto a = routes::ParseIpv4(text)) wanted.push_back({*a, 32});
  }
  for (const auto& c : rules.ReturnCIDRs.value_or(brain::CIDRList{})) {
    if (c.IsV4 && c.Prefix >= 2) wanted.push_back(v4(c));
  }
  for (const auto& text : rules.LockIpsList.value_or(brain::StringList{})) {
    if (const auto a = routes::ParseIpv4OrMapped(text)) locked.push_back({*a, 32});
  }
  for (const auto& c : rules.LockCIDRs.value_or(brain::CIDRList{})) {
    if (c.IsV4) locked.push_back(v4(c));
  }
  // Two prefixes overlap when the shorter one contains the other's network.
  const auto overlaps = [](const routes::Ipv4Prefix& a, const routes::Ipv4Prefix& b) {
    return a.len <= b.len ? a.Contains(b.addr) : b.Contains(a.addr);
  };
  std::vector<std::string> out;
  for (const auto& w : wanted) {
    if (routes::IsUnusableIpv4(w.addr)) continue;
    if (std::none_of(locked.begin(), locked.end(), [&](const auto& l) { return overlaps(w, l); }))
      out.push_back(w.ToString());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status Tun::syncReturnRanges(const brain::Rules& rules) {
  if (!rangesOn_) return {};
  const std::vector<std::string> wanted = PreRoutedReturns(rules);
  Status st;
  std::vector<std::string> gone;
  std::set_difference(ranges_.begin(), ranges_.end(), wanted.begin(), wanted.end(), std::back_inserter(gone));
  for (const auto& prefix : gone) {
    if (auto removed = routes_.deleteMarkedRoute(prefix); !removed) st = JoinErrors(st, removed);
  }
  std::vector<std::string> kept;
  for (const auto& prefix : wanted) {
    if (std::binary_search(ranges_.begin(), ranges_.end(), prefix)) {
      kept.push_back(prefix);
      continue;
    }
    if (!live_.load()) break;
    Status added = routes_.addExclude(prefix);
    if (added && options_.killSwitch) added = options_.killSwitch->AllowDirect(prefix);
    if (added) kept.push_back(prefix);
    else st = JoinErrors(st, added);
  }
  const bool shrank = !gone.empty();
  ranges_ = std::move(kept);
  if (shrank && options_.killSwitch) st = JoinErrors(st, resetDirect());
  if (!gone.empty() || !wanted.empty()) log::info("return ranges routed around the tunnel", {{"count", ranges_.size()}});
  return st;
}

Status Tun::resetDirect() {
  std::vector<std::string> direct = ranges_;
  for (const auto& a : excl_.made()) {
    if (auto prefix = routes::normalizeRoute(helpers::Ip16uint8ToStr(a))) direct.push_back(std::move(*prefix));
  }
  return options_.killSwitch->SetDirect(direct);
}

Status Tun::ClearRoutingRules() {
  std::vector<std::string> addresses;
  for (const auto& a : excl_.clear()) addresses.push_back(helpers::Ip16uint8ToStr(a));
  std::lock_guard routeLock(excRouteMu_);
  addresses.insert(addresses.end(), ranges_.begin(), ranges_.end());
  ranges_.clear();
  rangesOn_ = false;
  Status st = routes_.ClearRoutingRules(addresses);
  if (options_.killSwitch) {
    if (auto cleared = options_.killSwitch->SetDirect({}); !cleared) st = JoinErrors(st, cleared);
  }
  return st;
}

// Under excRouteMu_, so that no job of the route worker is halfway through a destination: each is either made
// (and its route goes here) or still to come (and finds it dropped).
Status Tun::PruneRoutingRules(const brain::Brain& brain) {
  std::lock_guard routeLock(excRouteMu_);
  Status st = syncReturnRanges(brain.CurrentRules());
  std::vector<helpers::Addr16> stale;
  for (const auto& a : excl_.all()) {
    if (brain.ThinkForOut(0, 0, helpers::Proto::tcp, false, {}, {}, a) != brain::DecisionReturn) stale.push_back(a);
  }
  if (stale.empty()) return st;
  std::vector<std::string> gone;
  for (const auto& a : excl_.drop(stale)) gone.push_back(helpers::Ip16uint8ToStr(a));
  st = JoinErrors(st, routes_.ClearRoutingRules(gone));
  if (options_.killSwitch && !gone.empty()) st = JoinErrors(st, resetDirect());
  if (!gone.empty()) log::info("bypass routes the new rules no longer want removed", {{"count", gone.size()}});
  return st;
}

Status Tun::TunnelUp(std::string_view tunnelAddr) {
  // Held throughout: a Wait that comes meanwhile removes the routes only once they are all in place.
  std::lock_guard up(upMu_);
  if (!live_.load()) return Error::wrap("set redirect network to veyra error", Error("tun device is not running"));
  const std::string ip(tunnelAddr.substr(0, tunnelAddr.find('/')));
  bool changed;  // a node's status push repeats the address: only a new one is worth a log line
  {
    std::lock_guard lock(tunIPMu_);
    changed = std::exchange(tunIP_, ip) != ip;
  }
  if (auto st = routes_.redirectNetworkToTunnel(ip, nodeIp_); !st)
    return Error::wrap("set redirect network to veyra error", st.error());
  if (options_.shareWithLan && !lanShared_) {
    if (auto st = routes_.shareTunnelWithLan(); !st)
      return Error::wrap("set redirect network to veyra error", st.error());
    lanShared_ = true;
  }
  if (brain_) {
    std::lock_guard routeLock(excRouteMu_);
    if (!rangesOn_) {
      rangesOn_ = true;
      // A range that cannot be routed is judged packet by packet as before: worth a line, not the tunnel.
      if (auto st = syncReturnRanges(brain_->CurrentRules()); !st)
        log::error("add exclude error", {log::Err(st.error())});
    }
  }
  // Once per run: systemd-resolved keeps the adapter's DNS settings until the adapter goes.
  if (!dnsLinkSet_) {
    if (auto st = routes_.useTunnelDns(); !st) return Error::wrap("set redirect network to veyra error", st.error());
    dnsLinkSet_ = true;
  }
  if (!checker_) {
    checker_ = networkchecker::NetworkChecker::New(runStop_.get_token(), options_.checkEvery, options_.checker);
    netWatchTask_ = std::jthread(
        [this, failed = checker_->SubscribeFail()](std::stop_token stop) { networkWatch(stop, failed); });
  }
  if (changed) log::info("Setting up TUN interface", {{"tun", tunName_}, {"interfaceIp", tunnelAddr}});
  return {};
}

void Tun::networkWatch(std::stop_token stop, std::shared_ptr<networkchecker::Signal> failed) {
  if (failed->Wait(stop) == networkchecker::Signal::Received::signal)
    error(Error("connection to the network has been lost"));
}

// Link notifications of the adapter: a link that was up and goes down (or disappears) ends the run.
void Tun::eventWatch(std::stop_token stop, int sock) {
  const int ifindex = ifce_->ifindex;
  const std::string name = tunName_;
  pollfd fds[2] = {{sock, POLLIN, 0}, {ifce_->wake.get(), POLLIN, 0}};
  std::vector<char> buf(16384);
  bool wasUp = false;
  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t got = ::recv(sock, buf.data(), buf.size(), 0);
    if (got <= 0) continue;
    auto n = static_cast<std::uint32_t>(got);  // NLMSG_OK compares it with the unsigned message length
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) continue;
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      if (ifi->ifi_index != ifindex) continue;
      const bool up = h->nlmsg_type == RTM_NEWLINK && (ifi->ifi_flags & IFF_UP) != 0;
      if (up) {
        wasUp = true;
      } else if (wasUp || h->nlmsg_type == RTM_DELLINK) {
        error(Error::format("tun interface {} is down", name));
        return;
      }
    }
  }
}

void Tun::closeAdapter() {
  if (!ifce_) return;
  ifce_->stop();
  readTask_ = {};
  eventTask_ = {};
  {
    std::lock_guard up(upMu_);  // TunnelUp starts the network watch under it
    netWatchTask_ = {};
    checker_.reset();
  }
  std::lock_guard lock(wmu_);  // packets from the node may still be arriving
  ifce_.reset();
}

Status Tun::Wait() {
  std::optional<Error> received = ends_.Take();
  runStop_.request_stop();

  // From here on no TunnelUp and no route of the route worker adds anything; one in progress finishes
  // first, and its routes go with the rest.
  {
    std::lock_guard up(upMu_);
    live_.store(false);
  }
  // In this order: the learned routes first (also when the tunnel never came up: the generation turns, so
  // no job of this run adds a route later), then everything else of ours (the flush would take the learned
  // ones too, and their removal would then report them missing).
  Status cleanup = ClearRoutingRules();
  if (lanShared_) {  // no TunnelUp runs any more (live_ is off)
    const Status stopped = routes_.stopSharingTunnel();
    lanShared_ = !stopped;
    cleanup = JoinErrors(cleanup, stopped);
  }
  if (!tunIP().empty()) {
    cleanup = JoinErrors(cleanup, routes_.flushTunnelRoutes());
    if (cleanup) {
      std::lock_guard lock(tunIPMu_);
      tunIP_.clear();
    }
  }
  closeAdapter();
  ends_.Reset();  // a fresh slot for the next run
  log::info("TUN closed", {{"tun", tunName_}, {"dropped", dropped_.load()}});
  return JoinErrors(received ? Status(*received) : Status(), cleanup);
}

Status RemoveLeftoverRoutes() {
  const routes::Routes routes;
  return JoinErrors(routes.flushTunnelRoutes(), routes.stopSharingTunnel());
}

std::unique_ptr<OsTun> NewTun(killswitch::KillSwitch* killSwitch, bool shareWithLan) {
  TunOptions options;
  options.killSwitch = killSwitch;
  options.shareWithLan = shareWithLan;
  return std::make_unique<Tun>(std::move(options));
}

}  // namespace veyra::capture
