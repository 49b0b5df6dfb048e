// Request/response latency over plain TCP, for bench/latency.
//
//   rr_probe serve ADDR PORT
//       echoes every 64-byte request back on each accepted connection (one thread per connection; the
//       bench opens a handful).
//   rr_probe run ADDR PORT CONNECTS TRANSACTIONS
//       times CONNECTS fresh TCP connects (closed at once, 20 ms apart), then TRANSACTIONS 64-byte
//       request/response round trips over one connection, back to back, then CONNECTS more round trips on
//       it, 20 ms apart like the connects ("idle_rtt": a round trip after the path sat idle, which is what
//       a connect always is), and prints one line of key=value figures in microseconds.
//
// Both sides set TCP_NODELAY: what is measured is the path between them, not their own send buffering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMessage = 64;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "rr_probe: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in parseAddress(const char* ip, const char* port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "rr_probe: bad IPv4 address %s\n", ip);
    std::exit(2);
  }
  return sa;
}

void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool readFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int serve(const sockaddr_in& sa) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die("socket");
  const int on = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(ls, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) die("bind");
  if (::listen(ls, 128) < 0) die("listen");
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      die("accept");
    }
    noDelay(fd);
    std::thread([fd] {
      std::array<std::uint8_t, kMessage> buf{};
      while (readFull(fd, buf.data(), buf.size()) && writeFull(fd, buf.data(), buf.size())) {
      }
      ::close(fd);
    }).detach();
  }
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

int run(const sockaddr_in& sa, int connects, int transactions) {
  std::vector<double> connect_us;
  for (int i = 0; i < connects; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const auto t0 = Clock::now();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) die("connect");
    connect_us.push_back(micros(Clock::now() - t0));
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) die("connect");
  noDelay(fd);
  std::array<std::uint8_t, kMessage> buf{};
  std::vector<double> rtt_us;
  rtt_us.reserve(static_cast<std::size_t>(transactions));
  const auto start = Clock::now();
  for (int i = 0; i < transactions; ++i) {
    buf[0] = static_cast<std::uint8_t>(i);
    const auto t0 = Clock::now();
    if (!writeFull(fd, buf.data(), buf.size()) || !readFull(fd, buf.data(), buf.size())) die("transaction");
    rtt_us.push_back(micros(Clock::now() - t0));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> idle_us;
  for (int i = 0; i < connects; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = Clock::now();
    if (!writeFull(fd, buf.data(), buf.size()) || !readFull(fd, buf.data(), buf.size())) die("transaction");
    idle_us.push_back(micros(Clock::now() - t0));
  }
  ::close(fd);

  std::printf("connect_mean=%.1f connect_p50=%.1f connect_max=%.1f tps=%.0f rtt_p50=%.1f rtt_p99=%.1f rtt_max=%.1f "
              "idle_rtt_p50=%.1f\n",
              mean(connect_us), percentile(connect_us, 0.5), percentile(connect_us, 1.0),
              transactions / seconds, percentile(rtt_us, 0.5), percentile(rtt_us, 0.99), percentile(rtt_us, 1.0),
              percentile(idle_us, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(parseAddress(argv[2], argv[3]));
  if (mode == "run" && argc == 6) {
    return run(parseAddress(argv[2], argv[3]), std::max(1, std::atoi(argv[4])), std::max(1, std::atoi(argv[5])));
  }
  std::fprintf(stderr, "usage: rr_probe serve ADDR PORT | rr_probe run ADDR PORT CONNECTS TRANSACTIONS\n");
  return 2;
}
