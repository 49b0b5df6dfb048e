#include "nfqueue/injector.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace veyra::nfqueue {

namespace {

constexpr std::size_t kPerCall = 64;

Error sysError(int err) { return Error(std::error_code(err, std::system_category()).message()); }

}  // namespace

Result<Injector> Injector::Open() {
  // IPPROTO_RAW implies IP_HDRINCL: the packet's own header goes out as it is (the kernel fills in only the
  // total length and the header checksum).
  concurrency::Fd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!fd) return Error::wrap("open raw socket", sysError(errno));
  int bytes = 4 * 1024 * 1024;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) < 0)
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  return Injector(std::move(fd));
}

Injector::Outcome Injector::Send(std::span<const std::span<const std::uint8_t>> packets) {
  Outcome out;
  sockaddr_in to[kPerCall];
  iovec iov[kPerCall];
  mmsghdr msgs[kPerCall];
  while (out.sent < packets.size()) {
    const std::size_t n = std::min(kPerCall, packets.size() - out.sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto p = packets[out.sent + i];
      to[i] = {};
      to[i].sin_family = AF_INET;
      if (p.size() >= 20) std::memcpy(&to[i].sin_addr, p.data() + 16, 4);
      iov[i] = {const_cast<std::uint8_t*>(p.data()), p.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &to[i];
      msgs[i].msg_hdr.msg_namelen = sizeof to[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int rc = ::sendmmsg(fd_.get(), msgs, static_cast<unsigned>(n), 0);
    if (rc > 0) {
      out.sent += static_cast<std::size_t>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
      ++out.sent;  // no room for this one: it is lost, as on a full link
      ++out.dropped;
      continue;
    }
    out.status = sysError(rc < 0 ? errno : EIO);
    return out;
  }
  return out;
}

}  // namespace veyra::nfqueue
