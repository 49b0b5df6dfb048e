// A lossy, slow wire between two interfaces, for bench/peers --netem on kernels without the netem qdisc.
//
//   wire IFACE_A IFACE_B DELAY_MS LOSS_PERCENT [LIMIT_PACKETS]
//
// Every Ethernet frame that arrives on one interface leaves on the other DELAY_MS later (a fixed delay, so
// the order is kept), unless it is lost: each frame is dropped with probability LOSS_PERCENT / 100, each
// direction on its own. Like netem's queue, each direction holds at most LIMIT_PACKETS frames (default
// 20000); a frame that finds it full is dropped. Run it in a namespace of its own that holds only the two
// interfaces (no addresses): it is the cable. The peers must send frames no larger than the MTU (no
// segmentation offload: "ip link set DEV gso_max_segs 1" on both ends), so that a loss is one packet.
// Frames are read and written with their virtio-net header (PACKET_VNET_HDR): a packet whose checksum the
// sender left to the card (veth offloads it) keeps that request on the other side instead of arriving
// with a checksum that was never filled in.
//
// Ends on SIGTERM or SIGINT and prints what it carried and dropped per direction.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The virtio-net header, then an MTU-1500 Ethernet frame and some room; the header's GSO fields carry a
// larger packet through whole if a peer still sends one.
constexpr std::size_t kVnetHeader = 10;  // struct virtio_net_hdr
constexpr std::size_t kFrameMax = kVnetHeader + 65536;
constexpr int kBatch = 64;

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wire: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A raw socket on one interface that sees only frames arriving there (not the ones it sends itself).
class Port {
 public:
  explicit Port(const char* name) : name_(name) {
    index_ = static_cast<int>(::if_nametoindex(name));
    if (index_ == 0) die(std::string("no interface ") + name);
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) die("socket");
    const int on = 1;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) < 0) die("PACKET_IGNORE_OUTGOING");
    if (::setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) < 0) die("PACKET_VNET_HDR");
    const int buf = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = index_;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) die(std::string("bind ") + name);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() { ::close(fd_); }

  int fd() const { return fd_; }
  const char* name() const { return name_; }

  // Sends one frame out of this interface; false when the socket's queue is full for now.
  bool send(const std::vector<std::uint8_t>& frame) const {
    for (;;) {
      const ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) return false;
      return true;  // a frame the interface refuses (too large, link down) is lost, as on a cable
    }
  }

 private:
  const char* name_;
  int index_ = 0;
  int fd_ = -1;
};

struct Frame {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

// One direction of the wire: frames read from `from` wait in `queue` until due, then leave through `to`.
struct Direction {
  const Port* from;
  const Port* to;
  std::deque<Frame> queue;
  std::vector<std::vector<std::uint8_t>> spare;  // buffers of frames already sent, reused
  std::uint64_t carried = 0, lost = 0, overflow = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: wire IFACE_A IFACE_B DELAY_MS LOSS_PERCENT [LIMIT_PACKETS]\n");
    return 2;
  }
  const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(std::atof(argv[3]) * 1000));
  const double loss = std::atof(argv[4]) / 100.0;
  const std::size_t limit = argc > 5 ? static_cast<std::size_t>(std::atol(argv[5])) : 20000;
  if (delay.count() < 0 || loss < 0 || loss > 1 || limit == 0) {
    std::fprintf(stderr, "wire: delay, loss or limit out of range\n");
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);

  const Port a(argv[1]);
  const Port b(argv[2]);
  std::array<Direction, 2> dirs{Direction{&a, &b, {}, {}}, Direction{&b, &a, {}, {}}};
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> coin(0.0, 1.0);

  // recvmmsg buffers, reused for every batch (on the heap: 4 MiB)
  std::vector<std::array<std::uint8_t, kFrameMax>> bufs(kBatch);
  std::array<iovec, kBatch> iovs{};
  std::array<mmsghdr, kBatch> msgs{};

  std::fprintf(stderr, "wire: %s <-> %s, delay %.1f ms, loss %.3f %%, limit %zu\n", a.name(), b.name(),
               static_cast<double>(delay.count()) / 1000.0, loss * 100.0, limit);
  while (stopping == 0) {
    // Send what is due; the earliest frame still waiting sets the poll timeout.
    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    bool blocked = false;
    for (auto& d : dirs) {
      while (!d.queue.empty() && d.queue.front().due <= now) {
        if (!d.to->send(d.queue.front().bytes)) {
          blocked = true;
          break;
        }
        d.spare.push_back(std::move(d.queue.front().bytes));
        d.queue.pop_front();
        ++d.carried;
      }
      if (!d.queue.empty()) next = std::min(next, d.queue.front().due);
    }
    int timeout = -1;
    if (blocked) {
      timeout = 1;
    } else if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
      timeout = static_cast<int>((wait + 999) / 1000);  // poll's unit; never early, at most 1 ms late
    }
    std::array<pollfd, 2> fds{pollfd{a.fd(), POLLIN, 0}, pollfd{b.fd(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    now = Clock::now();
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Direction& d = dirs[i];
      for (int i2 = 0; i2 < kBatch; ++i2) {
        iovs[i2] = {bufs[i2].data(), bufs[i2].size()};
        msgs[i2] = {};
        msgs[i2].msg_hdr.msg_iov = &iovs[i2];
        msgs[i2].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(d.from->fd(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        die("recvmmsg");
      }
      for (int k = 0; k < n; ++k) {
        if (loss > 0 && coin(rng) < loss) {
          ++d.lost;
          continue;
        }
        if (d.queue.size() >= limit) {
          ++d.overflow;
          continue;
        }
        std::vector<std::uint8_t> bytes;
        if (!d.spare.empty()) {
          bytes = std::move(d.spare.back());
          d.spare.pop_back();
        }
        const std::size_t len = std::min<std::size_t>(msgs[k].msg_len, kFrameMax);
        bytes.assign(bufs[k].data(), bufs[k].data() + len);
        d.queue.push_back(Frame{now + delay, std::move(bytes)});
      }
    }
  }
  for (const auto& d : dirs) {
    std::fprintf(stderr, "wire: %s -> %s: %llu carried, %llu lost, %llu over the limit\n", d.from->name(),
                 d.to->name(), static_cast<unsigned long long>(d.carried), static_cast<unsigned long long>(d.lost),
                 static_cast<unsigned long long>(d.overflow));
  }
  return 0;
}
