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
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "helpers/addr.h"
#include "helpers/packet.h"
#include "log/log.h"

namespace veyra::capture {

namespace {

constexpr std::size_t kQueueLimit = 512;      // pending packets before the read loop waits
constexpr std::size_t kReadBatch = 32;        // packets taken per wake-up of the read loop
constexpr std::size_t kPacketRoom = 65535;    // the largest IP packet
constexpr std::int32_t kMaxExclusionTasks = 4;

Error sysError(int err) { return Error(std::error_code(err, std::system_category()).message()); }

Status joinErrors(const Status& a, const Status& b) {
  if (a && b) return {};
  if (!a && !b) return Error(a.error().message() + "\n" + b.error().message());
  return a ? b : a;
}

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

// The open adapter: its file descriptor and a wake-up descriptor that ends the tasks blocked in poll.
struct Tun::Adapter {
  Fd fd;
  Fd wake;
  std::string name;
  int ifindex = 0;

  void stop() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
};

struct Tun::TxQueue {
  std::mutex mu;
  std::condition_variable notEmpty, notFull;
  PacketBatch pending;
  bool done = false;

  void push(PacketBatch& batch) {
    {
      std::unique_lock lock(mu);
      notFull.wait(lock, [&] { return pending.size() < kQueueLimit || done; });
      for (auto& p : batch) pending.push_back(std::move(p));
    }
    notEmpty.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    notEmpty.notify_all();
    notFull.notify_all();
  }
};

Tun::Tun(TunOptions options) : options_(std::move(options)), routes_(options_.routes) {
  onReceive_ = std::make_shared<const BatchReceiver>([](PacketBatch&) { return Status(); });
}

Tun::~Tun() {
  if (ifce_) {
    Close();
    (void)Wait();
  }
  reapExclusions(true);
}

std::string Tun::tunIP() const {
  std::lock_guard lock(tunIPMu_);
  return tunIP_;
}

void Tun::OnReceive(BatchReceiver receiver) {
  auto next = std::make_shared<const BatchReceiver>(std::move(receiver));
  std::lock_guard lock(recvMu_);
  onReceive_ = std::move(next);
}

void Tun::error(std::optional<Error> err) noexcept {
  try {
    {
      std::lock_guard lock(errMu_);
      if (errorCh_.size() >= 2) return;
      errorCh_.push_back(std::move(err));
    }
    errCv_.notify_all();
  } catch (const std::exception& e) {
    log::error("panic in tun error", {{"recover", e.what()}});
  }
}

void Tun::Close() { error(std::nullopt); }

Status Tun::Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, Counters counters, bool,
                std::uint16_t) {
  {
    // A fresh channel: a Close that came after the previous Wait must not end this run.
    std::lock_guard lock(errMu_);
    errorCh_.clear();
  }
  runStop_ = std::stop_source();
  parentHook_.reset();
  parentHook_.emplace(ctx, std::function<void()>([this] { runStop_.request_stop(); }));
  brain_ = brain;
  if (counters.input && counters.output && counters.dnsQueries && counters.dnsLockDomains) counters_ = counters;
  nodeIp_ = std::string(nodeIp);

  auto adapter = std::make_unique<Adapter>();
  adapter->fd = Fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (adapter->fd.get() < 0) return Error::wrap("create tun error", sysError(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, options_.routes.tun_name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(adapter->fd.get(), TUNSETIFF, &ifr) < 0) return Error::wrap("create tun error", sysError(errno));
  adapter->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (adapter->wake.get() < 0) return Error::wrap("create tun error", sysError(errno));

  adapter->name = ifr.ifr_name;
  adapter->ifindex = static_cast<int>(::if_nametoindex(ifr.ifr_name));
  if (adapter->ifindex == 0) return Error::wrap("read name of the tun error", sysError(errno));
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

  auto queue = std::make_shared<TxQueue>();
  readTask_ = std::jthread([this, queue](std::stop_token stop) { readLoop(stop, queue); });
  deliverTask_ = std::jthread([this, queue] { deliverLoop(queue); });
  log::info("TUN created", {{"tun", tunName_}});
  return {};
}

void Tun::readLoop(std::stop_token stop, std::shared_ptr<TxQueue> queue) {
  struct CloseQueue {
    TxQueue& q;
    ~CloseQueue() { q.close(); }
  } closer{*queue};

  std::vector<std::uint8_t> buffers(kReadBatch * kPacketRoom);
  std::array<std::size_t, kReadBatch> sizes{};
  PacketBatch out;
  const int fd = ifce_->fd.get();
  pollfd fds[2] = {{fd, POLLIN, 0}, {ifce_->wake.get(), POLLIN, 0}};

  while (!stop.stop_requested()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error(Error::wrap("tun read error", sysError(errno)));
      return;
    }
    if (fds[1].revents != 0) return;  // the adapter is being closed
    std::size_t k = 0, total = 0;
    while (k < kReadBatch) {
      const ssize_t n = ::read(fd, buffers.data() + k * kPacketRoom, kPacketRoom);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        if (errno == EBADF || errno == EBADFD) return;
        error(Error::wrap("tun read error", sysError(errno)));
        return;
      }
      sizes[k] = static_cast<std::size_t>(n);
      total += sizes[k];
      ++k;
    }
    if (k == 0) continue;

    // One block per read holds every packet that goes to the node.
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(total ? total : 1);
    std::size_t used = 0;
    std::uint64_t dnsQueries = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const std::span<const std::uint8_t> packet(buffers.data() + i * kPacketRoom, sizes[i]);
      if (packet.size() < 20) continue;
      const helpers::PacketInfo info = helpers::GetInfoFromIpPackage(packet);
      if (!info.ok || info.proto == helpers::Proto::none) continue;
      const bool isQuery = helpers::IsDNSQuery(packet);
      std::string name;
      if (isQuery) {
        name = helpers::MustExtractDomain(packet);
        ++dnsQueries;
      }
      const brain::Decision d =
          brain_ ? brain_->ThinkForOut(info.src_port, info.dst_port, info.proto, isQuery, name, info.src, info.dst)
                 : brain::DecisionToTun;
      if (d == brain::DecisionReturn) {
        excludeAsync(info.dst);
      } else if (d == brain::DecisionToTun) {
        std::memcpy(block.get() + used, packet.data(), packet.size());
        out.emplace_back(block, std::span<const std::uint8_t>(block.get() + used, packet.size()));
        used += packet.size();
      }
    }
    if (dnsQueries > 0) counters_.dnsQueries->fetch_add(dnsQueries);
    if (!out.empty()) {
      queue->push(out);
      out.clear();
    }
  }
}

void Tun::deliverLoop(std::shared_ptr<TxQueue> queue) {
  PacketBatch batch;  // alternates with the queue's list: no allocation per delivery
  for (;;) {
    {
      std::unique_lock lock(queue->mu);
      queue->notEmpty.wait(lock, [&] { return !queue->pending.empty() || queue->done; });
      if (queue->pending.empty()) return;
      std::swap(batch, queue->pending);
    }
    queue->notFull.notify_one();
    std::uint64_t size = 0;
    for (const auto& p : batch) size += p.size();
    std::shared_ptr<const BatchReceiver> receiver;
    {
      std::lock_guard lock(recvMu_);
      receiver = onReceive_;
    }
    if (auto st = (*receiver)(batch); !st) {
      error(Error::wrap("error from receiver callback", st.error()));
      return;
    }
    counters_.output->fetch_add(size);
    batch.clear();
  }
}

Status Tun::Write(const PacketBatch& batch) {
  std::lock_guard lock(wmu_);
  std::uint64_t total = 0, locked = 0;
  Status result;
  const int fd = ifce_ ? ifce_->fd.get() : -1;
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
    if (d == brain::DecisionReturn && isResponse)
      for (const auto& a : dns.addrs) excludeAsync(a);
    // The kernel takes one packet per write; a full device queue drops the packet, as a full ring would.
    if (::write(fd, packet.data(), packet.size()) < 0 && errno != EAGAIN) {
      result = Error::wrap("write error", sysError(errno));
      break;
    }
  }
  counters_.input->fetch_add(total);
  if (locked > 0) counters_.dnsLockDomains->fetch_add(locked);
  return result;
}

void Tun::excludeAsync(const helpers::Addr16& addr) {
  {
    std::shared_lock lock(excMu_);
    if (excl_.contains(addr)) return;
  }
  if (excBusy_.fetch_add(1) + 1 > kMaxExclusionTasks) {
    excBusy_.fetch_sub(1);
    return;
  }
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(excMu_);
    if (!excl_.insert(addr).second) {
      excBusy_.fetch_sub(1);
      return;
    }
    generation = excGeneration_;
  }
  reapExclusions(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread task([this, addr, generation, done] {
    {
      std::lock_guard routeLock(excRouteMu_);
      bool current;
      {
        std::shared_lock lock(excMu_);
        current = excGeneration_ == generation;
      }
      if (current) {
        if (auto st = routes_.addExclude(helpers::Ip16uint8ToStr(addr)); !st) {
          {
            std::unique_lock lock(excMu_);
            if (excGeneration_ == generation) excl_.erase(addr);
          }
          log::error("add exclude error", {log::Err(st.error())});
        }
      }
    }
    excBusy_.fetch_sub(1);
    done->store(true);
  });
  std::lock_guard lock(excTasksMu_);
  excTasks_.push_back(ExclTask{std::move(done), std::move(task)});
}

void Tun::reapExclusions(bool all) {
  std::vector<ExclTask> finished;
  std::lock_guard lock(excTasksMu_);
  for (auto it = excTasks_.begin(); it != excTasks_.end();) {
    if (all || it->done->load()) {
      finished.push_back(std::move(*it));
      it = excTasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The finished tasks are joined when `finished` goes, after the lock is released.
}

Status Tun::ClearRoutingRules() {
  std::vector<std::string> addresses;
  {
    std::unique_lock lock(excMu_);
    ++excGeneration_;
    for (const auto& a : excl_) addresses.push_back(helpers::Ip16uint8ToStr(a));
    excl_.clear();
  }
  std::lock_guard routeLock(excRouteMu_);
  return routes_.ClearRoutingRules(addresses);
}

Status Tun::TunnelUp(std::string_view tunnelAddr) {
  bool running;
  {
    std::lock_guard lock(wmu_);
    running = ifce_ != nullptr;
  }
  if (!running) return Error::wrap("set redirect network to veyra error", Error("tun device is not running"));
  const std::string ip(tunnelAddr.substr(0, tunnelAddr.find('/')));
  {
    std::lock_guard lock(tunIPMu_);
    tunIP_ = ip;
  }
  if (auto st = routes_.redirectNetworkToTunnel(ip, nodeIp_); !st)
    return Error::wrap("set redirect network to veyra error", st.error());
  if (!checker_) {
    checker_ = networkchecker::NetworkChecker::New(runStop_.get_token(), options_.checkEvery, options_.checker);
    netWatchTask_ = std::jthread(
        [this, failed = checker_->SubscribeFail()](std::stop_token stop) { networkWatch(stop, failed); });
  }
  log::info("Setting up TUN interface", {{"tun", tunName_}, {"interfaceIp", tunnelAddr}});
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
    int n = static_cast<int>(got);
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
  deliverTask_ = {};
  eventTask_ = {};
  netWatchTask_ = {};
  checker_.reset();
  std::lock_guard lock(wmu_);  // packets from the node may still be arriving
  ifce_.reset();
}

Status Tun::Wait() {
  std::optional<Error> received;
  {
    std::unique_lock lock(errMu_);
    errCv_.wait(lock, [&] { return !errorCh_.empty(); });
    received = std::move(errorCh_.front());
    errorCh_.pop_front();
  }
  runStop_.request_stop();

  Status cleanup;
  if (!tunIP().empty()) {
    cleanup = joinErrors(ClearRoutingRules(), routes_.flushTunnelRoutes());
    if (cleanup) {
      std::lock_guard lock(tunIPMu_);
      tunIP_.clear();
    }
  }
  closeAdapter();
  reapExclusions(true);
  {
    std::lock_guard lock(errMu_);
    errorCh_.clear();  // a fresh channel for the next run
  }
  return joinErrors(received ? Status(*received) : Status(), cleanup);
}

std::unique_ptr<OsTun> NewTun() { return std::make_unique<Tun>(); }

}  // namespace veyra::capture
