// What the capture devices' tests share: they run in a network namespace of their own (made in main, before
// any thread starts), send through real sockets, and build the packets a node would send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framereader/packet.h"
#include "killswitch/killswitch.h"

namespace veyra::capture::testsupport {

// Moves the process into a network namespace of its own with loopback up; false without root.
inline bool IsolateNetwork() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
}

inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

inline std::string output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

inline sockaddr_in ipv4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Sends one UDP datagram from the machine.
inline void sendUdp(const char* ip, std::uint16_t port, std::string_view payload = "x") {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = ipv4(ip, port);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// An IPv4/UDP packet with a correct header checksum (UDP checksum 0: none).
inline framereader::Packet udpPacket(const char* src, const char* dst, std::uint16_t sport, std::uint16_t dport,
                              std::string_view payload) {
  std::vector<std::uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  ::inet_pton(AF_INET, src, &p[12]);
  ::inet_pton(AF_INET, dst, &p[16]);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  const std::size_t ulen = 8 + payload.size();
  p[24] = static_cast<std::uint8_t>(ulen >> 8);
  p[25] = static_cast<std::uint8_t>(ulen);
  std::memcpy(&p[28], payload.data(), payload.size());
  return framereader::Packet::Copy(p);
}

// Records what the device lets through the kill switch's rules.
class FakeKillSwitch final : public killswitch::KillSwitch {
 public:
  Status Engage(std::span<const std::string>) override { return {}; }
  Status AllowNodes(std::span<const std::string>) override { return {}; }
  Status AllowDirect(std::string_view prefix) override {
    std::lock_guard lock(mu);
    direct.emplace_back(prefix);
    return {};
  }
  Status SetDirect(std::span<const std::string> prefixes) override {
    std::lock_guard lock(mu);
    direct.assign(prefixes.begin(), prefixes.end());
    return {};
  }
  Status Release() override { return {}; }
  bool engaged() const override { return true; }
  std::vector<std::string> allowed() {
    std::lock_guard lock(mu);
    return direct;
  }

  std::mutex mu;
  std::vector<std::string> direct;
};

}  // namespace veyra::capture::testsupport
