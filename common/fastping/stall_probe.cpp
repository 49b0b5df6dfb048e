// Runs in a network namespace and a mount namespace of its own, where the only name server is a UDP
// socket on 127.0.0.1:53 that never answers (the C library would wait seconds for it). Checks that an
// attempt on a name gives up at its own limit and that such an entry is dropped from the ranking.
// Exit status: 0 passed, 1 failed, 77 the namespaces could not be set up.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fastping/fastping.h"

namespace {

using namespace std::chrono_literals;

[[noreturn]] void finish(int status, const std::string& message) {
  std::fprintf(status == 0 ? stdout : stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  // Lookups still waiting for the silent server run on detached threads: leave without running destructors.
  ::_exit(status);
}

// Lays a file with `content` over `path` for this mount namespace only.
bool overlay(const char* path, const std::string& content) {
  char tmp[] = "/tmp/veyra-fastping-probe-XXXXXX";
  const int fd = ::mkstemp(tmp);
  if (fd < 0) return false;
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  const bool mounted = written && ::mount(tmp, path, nullptr, MS_BIND, nullptr) == 0;
  ::unlink(tmp);
  return mounted;
}

bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main() {
  ::alarm(60);  // never outlives a stuck run
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) finish(77, "cannot create namespaces");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) finish(77, "cannot make mounts private");
  if (!overlay("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")) {
    finish(77, "cannot replace resolv.conf");
  }
  if (::access("/etc/nsswitch.conf", F_OK) == 0 && !overlay("/etc/nsswitch.conf", "hosts: files dns\n")) {
    finish(77, "cannot replace nsswitch.conf");
  }
  if (!loopbackUp()) finish(77, "cannot bring lo up");
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    finish(77, "cannot bind the silent name server");
  }

  const auto rtt = veyra::fastping::pingAddr("stall.veyra.test", 300ms, 443);
  if (rtt.ok()) finish(1, "ping of a name nobody answers for succeeded");
  if (rtt.error().message() != "lookup timeout") finish(1, "unexpected error: " + rtt.error().message());

  const std::vector<veyra::bootstrapdns::Entry> entries = {{"stall.veyra.test", "127.0.0.1", "NL"}};
  const auto best = veyra::fastping::FastestDomain(entries);
  if (!best.ok()) finish(1, "FastestDomain error: " + best.error().message());
  if (best->has_value()) finish(1, "an entry nobody answers for was ranked");
  finish(0, "ok");
}
