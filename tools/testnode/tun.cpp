/*
 * Carries IPv4 packets between the clients and a TUN device, in both directions. Open creates and
 * configures the device, and the forwarder's constructor starts the thread that reads it; Attach
 * then registers a client's address and returns the sink for what that client sends. A sink
 * checks, merges and writes packets on its caller's thread, while the reading thread splits what
 * the kernel hands over and routes it by destination address. Both sides share the route table,
 * which its mutex guards. A sink borrows the device's descriptor and the table from the forwarder,
 * so every sink must be gone before the forwarder is.
 */
#include "testnode/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "testnode/ipv4.h"
#include "tunoffload/tunoffload.h"

namespace veyra::testnode {
namespace {

// Reads errno, so it must be called straight after the failed system call, before another call can
// change it.
Error SysError(std::string_view what) { return Error::format("{}: {}", what, std::strerror(errno)); }

// IFNAMSIZ counts the terminating zero, so 15 characters is the longest name. The callers that
// copy the name into an ifreq depend on this bound. The character list also keeps out "%", which
// the kernel would take as a pattern for numbering devices.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Takes the address in host byte order, as the pool and the routes hold it, and swaps it only
// here.
sockaddr_in Ipv4Sockaddr(std::uint32_t address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  return sin;
}

class TunSink final : public PacketSink {
 public:
  TunSink(int fd, bool merge, ClientRoutes& routes, const Tunnel& tunnel)
      : fd_(fd), routes_(routes), tunnel_(tunnel), coalescer_(merge) {}

  // Passes the connection id along, so that a newer connection that has taken over the same
  // address keeps its route.
  ~TunSink() override {
    routes_.Remove(tunnel_.address, tunnel_.connection_id);
    if (refused_ > 0 || failed_ > 0) {
      log::info("client packets not forwarded", {{"conn", tunnel_.connection_id}, {"refused", refused_},
                                                 {"failed", failed_}});
    }
  }

  void FromClient(const framereader::PacketBatch& batch) override {
    // The vector is a member so that its capacity is reused. Its spans point into `batch`, which
    // lives until the writes below are done.
    packets_.clear();
    for (const framereader::Packet& p : batch) {
      // Only the client's own tunnel address may appear as the source of what it sends.
      const auto ip = ReadIpv4(p.bytes());
      if (!ip || ip->src != tunnel_.address) {
        ++refused_;
        continue;
      }
      // Cuts off whatever follows the IP packet's own length. The total length must not exceed the
      // bytes of `p`, as first() requires.
      packets_.push_back(p.bytes().first(ip->total_len));
    }
    // Consecutive segments of one TCP flow go into the device as one write.
    coalescer_.Build(packets_);
    const auto iov = coalescer_.iovecs();
    for (const auto& w : coalescer_.writes()) {
      // The device takes each writev as one packet, so the pieces of a merged packet must go in a
      // single call. A failed write isn't retried, and all the packets merged into it count as
      // failed.
      if (::writev(fd_, &iov[w.firstIov], static_cast<int>(w.iovCount)) < 0) failed_ += w.packets;
    }
  }

 private:
  const int fd_;
  ClientRoutes& routes_;
  const Tunnel tunnel_;
  tunoffload::Coalescer coalescer_;
  std::vector<std::span<const std::uint8_t>> packets_;
  std::uint64_t refused_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace

void ClientRoutes::Add(std::uint32_t address, std::uint64_t connection_id, std::weak_ptr<ClientLink> link) {
  std::lock_guard lock(mu_);
  // A second Add for an address replaces the first, so the latest connection gets the traffic. The
  // weak pointer keeps no client alive.
  clients_[address] = Entry{connection_id, std::move(link)};
}

void ClientRoutes::Remove(std::uint32_t address, std::uint64_t connection_id) {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(address);
  // If connection 8 has replaced connection 7 on an address, the late Remove for 7 finds id 8 and
  // leaves the entry alone.
  if (it != clients_.end() && it->second.connection_id == connection_id) clients_.erase(it);
}

bool ClientRoutes::Route(framereader::Packet packet) const {
  framereader::PacketBatch one;
  one.push_back(std::move(packet));
  return RouteBatch(std::move(one)) == 0;
}

std::size_t ClientRoutes::RouteBatch(framereader::PacketBatch packets) const {
  // Almost always one client per read burst: a short list beats a map.
  std::vector<std::pair<std::shared_ptr<ClientLink>, framereader::PacketBatch>> out;
  std::size_t dropped = 0;
  {
    // The lock covers only the lookups. Send runs after it is released, so a slow client can't
    // block Add or Remove, and the references in `out` are also dropped outside it, where
    // destroying a link may safely call back into the table.
    std::lock_guard lock(mu_);
    for (framereader::Packet& packet : packets) {
      const auto ip = ReadIpv4(packet.bytes());
      const auto it = ip ? clients_.find(ip->dst) : clients_.end();
      // An entry whose client is already gone yields null here and counts as a drop, just like an
      // unknown address.
      std::shared_ptr<ClientLink> link = it != clients_.end() ? it->second.link.lock() : nullptr;
      if (!link) {
        ++dropped;
        continue;
      }
      auto slot = std::find_if(out.begin(), out.end(), [&](const auto& o) { return o.first == link; });
      if (slot == out.end()) slot = out.insert(out.end(), {std::move(link), {}});
      slot->second.push_back(std::move(packet));
    }
  }
  for (auto& [link, batch] : out) {
    // Taken before the move, since the batch's size can't be relied on afterwards. A refusal
    // counts the whole batch as dropped.
    const std::size_t n = batch.size();
    if (!link->Send(std::move(batch))) dropped += n;
  }
  return dropped;
}

Result<TunDevice> TunDevice::Open(std::string_view name) {
  if (!ValidName(name)) return Error::format("bad device name {:?}", name);
  // Non-blocking, because readLoop reads until the device reports that nothing is left.
  concurrency::Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return SysError("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The ifreq is zeroed and the name has at most 15 characters, so it stays zero-terminated.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return SysError("create tun device");
  const auto offloads = tunoffload::EnableOffloads(fd.get());
  if (!offloads) return Error::wrap("create tun device", offloads.error());
  // Uses the name the kernel wrote back into the ifreq, bounded by strnlen in case it fills the
  // array.
  return TunDevice(std::move(fd), std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ)), offloads->tso);
}

Status TunDevice::Configure(std::uint32_t address, unsigned prefix_len) {
  // The socket carries no traffic; it is only a handle for the interface ioctls.
  concurrency::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return SysError("socket");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), name_.size());

  const sockaddr_in addr = Ipv4Sockaddr(address);
  std::memcpy(&ifr.ifr_addr, &addr, sizeof addr);
  // The address must come before the netmask: the kernel has no address to apply a mask to until
  // then, and setting one picks a default mask. The address, mask and flags share a union in
  // ifreq, so each step fills it anew while the name stays.
  if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) return SysError("set device address");

  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. A length of 24
  // shifts by 8 and gives 255.255.255.0.
  const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
  const sockaddr_in netmask = Ipv4Sockaddr(mask);
  std::memcpy(&ifr.ifr_netmask, &netmask, sizeof netmask);
  if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) < 0) return SysError("set device netmask");

  // Reads the current flags first so that the others survive when the device is brought up.
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return SysError("get device flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return SysError("bring device up");
  return {};
}

PoolNetwork NetworkOf(const PoolRange& range) {
  // The range runs from network + 2 to broadcast - 1.
  const std::uint32_t network = range.first - 2;
  const std::uint32_t size = range.last + 2 - network;  // a power of two
  unsigned host_bits = 0;
  while (host_bits < 32 && (std::uint32_t{1} << host_bits) < size) ++host_bits;
  return PoolNetwork{network, 32 - host_bits};
}

Result<std::unique_ptr<TunForwarder>> TunForwarder::Open(std::string_view name, const PoolRange& pool) {
  auto device = TunDevice::Open(name);
  if (!device) return Error::wrap("open tun error", device.error());
  const PoolNetwork net = NetworkOf(pool);
  if (Status s = device->Configure(net.network + 1, net.prefix_len); !s) {
    return Error::wrap("configure tun error", s.error());
  }
  concurrency::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return SysError("eventfd");
  log::info("tun device up", {{"device", device->name()}, {"address", Ipv4Text(net.network + 1)},
                              {"prefix_len", net.prefix_len}});
  // The constructor is private, so std::make_unique can't reach it.
  return std::unique_ptr<TunForwarder>(new TunForwarder(std::move(*device), std::move(stop)));
}

// The thread starts inside this initializer list and uses the other members at once. That works
// because reader_ is declared last in the class; a member declared after it would not yet exist
// when the thread runs.
TunForwarder::TunForwarder(TunDevice device, concurrency::Fd stop)
    : device_(std::move(device)), stop_(std::move(stop)), reader_([this] { readLoop(); }) {}

TunForwarder::~TunForwarder() {
  const std::uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable once written, and the thread sees it at its
  // next poll even if it is busy with a burst now. The join must come before the members it uses
  // are destroyed.
  [[maybe_unused]] const auto n = ::write(stop_.get(), &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  if (const auto lost = undeliverable_.load(); lost > 0) {
    log::info("device packets without a client", {{"count", lost}});
  }
}

std::unique_ptr<PacketSink> TunForwarder::Attach(const Tunnel& tunnel, std::weak_ptr<ClientLink> link) {
  routes_.Add(tunnel.address, tunnel.connection_id, std::move(link));
  return std::make_unique<TunSink>(device_.fd(), device_.tso(), routes_, tunnel);
}

void TunForwarder::readLoop() {
  // Room for the virtio-net header and the largest IPv4 packet, since with offloads one read can
  // return many segments merged into one.
  std::vector<std::uint8_t> buf(tunoffload::kVnetHdrLen + 65535);
  std::vector<std::span<const std::uint8_t>> segments;
  while (true) {
    std::array<pollfd, 2> fds{pollfd{device_.fd(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log::error("tun poll error", {{"error", std::strerror(errno)}});
      return;
    }
    // Checked before the device, so that waiting packets can't delay the shutdown.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      log::error("tun device failed", {{"device", device_.name()}});
      return;
    }
    // Drain what is there (the descriptor is non-blocking) and hand it on as one batch per client: the
    // client's connection writes it at once, together. What one read returned is cut into the packets
    // that would have crossed the wire, in one block of their own.
    framereader::PacketBatch burst;
    // The limit makes a steady stream return to the poll, where the stop is noticed, and lets the
    // burst be delivered. The packet check at the end is a second limit, which one large read can
    // overshoot because its segments stay together.
    for (int i = 0; i < 256; ++i) {
      const ssize_t n = ::read(device_.fd(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          log::error("tun read error", {{"error", std::strerror(errno)}});
          return;
        }
        break;
      }
      const auto read = tunoffload::Unwrap({buf.data(), static_cast<std::size_t>(n)});
      if (!read) continue;
      const std::size_t need = tunoffload::SplitSize(read->hdr, read->packet, 0);
      if (need == 0) continue;
      // The segments are copied out of `buf`, which the next read overwrites. All packets of one
      // read share this block, and it is freed with the last of them.
      auto block = std::make_shared_for_overwrite<std::uint8_t[]>(need);
      if (!tunoffload::Split(read->hdr, read->packet, 0, {block.get(), need}, segments)) continue;
      for (const auto& segment : segments) burst.emplace_back(block, segment);
      if (burst.size() >= 256) break;
    }
    if (!burst.empty()) {
      if (const std::size_t lost = routes_.RouteBatch(std::move(burst)); lost > 0) {
        undeliverable_.fetch_add(lost, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace veyra::testnode
