/*
 * Talks to one netfilter queue over a netlink socket: it binds and configures the queue, takes
 * packets from it in batches and sends back a verdict for each packet id. Setup runs on a blocking
 * socket, because every configuration message waits for its acknowledgement; the socket turns
 * non-blocking only at the end. Received packets are views into the queue's own receive buffer, so
 * they must be used before the next receive overwrites it. An id stays usable after that, so a
 * verdict may be given later.
 */
#include "nfqueue/queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern "C" {
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnetfilter_queue/linux_nfnetlink_queue.h>
}

namespace veyra::nfqueue {

namespace {

// One Receive takes at most this many messages, each into its own slot: 32 slots of 66,560 bytes
// make a buffer of 2,129,920 bytes.
constexpr std::size_t kSlots = 32;
constexpr std::size_t kCopyRange = 0xFFFF;
// The packet and the message's attributes; a multiple of 16, so that every slot's netlink header is aligned.
constexpr std::size_t kSlotBytes = (kCopyRange + 1 + 1024 + 15) / 16 * 16;

Error sysError(int err) { return Error(std::error_code(err, std::system_category()).message()); }

// Sends one configuration message and waits for the kernel's acknowledgement: 0, or the error it reported.
int request(mnl_socket* nl, nlmsghdr* nlh) {
  // Without this flag the kernel answers only a failure, and the wait below would block after a
  // success.
  nlh->nlmsg_flags |= NLM_F_ACK;
  const std::uint32_t seq = nlh->nlmsg_seq = static_cast<std::uint32_t>(::time(nullptr));
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return errno;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  for (int i = 0; i < 16; ++i) {  // a few unrelated messages may come first
    const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n < 0) return errno;
    // An acknowledgement carrying error 0 yields MNL_CB_STOP; one carrying an error yields
    // MNL_CB_ERROR with errno set. Other results mean the answer has not come yet, so the loop
    // reads on.
    const int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), seq, mnl_socket_get_portid(nl), nullptr, nullptr);
    if (rc == MNL_CB_ERROR) return errno;
    if (rc == MNL_CB_STOP) return 0;
  }
  return ETIMEDOUT;
}

int command(mnl_socket* nl, std::uint16_t num, std::uint8_t cmd) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, num);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, cmd);
  return request(nl, nlh);
}

mnl_socket* openSocket() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (nl == nullptr) return nullptr;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Closing may overwrite errno, which the callers report, so the bind error is kept across it.
    const int err = errno;
    mnl_socket_close(nl);
    errno = err;
    return nullptr;
  }
  return nl;
}

}  // namespace

Status Queue::Probe(std::uint16_t num) {
  mnl_socket* nl = openSocket();
  if (nl == nullptr) return Error::wrap("open netfilter socket", sysError(errno));
  const int err = command(nl, num, NFQNL_CFG_CMD_BIND);
  // Unbinds only what this call has bound; the result does not matter, since closing the socket
  // releases the queue too.
  if (err == 0) (void)command(nl, num, NFQNL_CFG_CMD_UNBIND);
  mnl_socket_close(nl);
  // Busy: another program has that queue, so the kernel has queues.
  if (err != 0 && err != EBUSY) return Error::wrap("bind queue", sysError(err));
  return {};
}

Result<std::unique_ptr<Queue>> Queue::Open(std::uint16_t num, bool whole) {
  mnl_socket* nl = openSocket();
  if (nl == nullptr) return Error::wrap("open netfilter socket", sysError(errno));
  // From here the Queue owns the socket, so a failed configure closes it through the destructor.
  std::unique_ptr<Queue> q(new Queue(nl, num));
  if (auto st = q->configure(whole); !st) return st.error();
  return q;
}

Queue::Queue(mnl_socket* nl, std::uint16_t num) : nl_(nl), num_(num), rx_(kSlots * kSlotBytes) {
  portid_ = mnl_socket_get_portid(nl_);
}

Queue::~Queue() {
  // Closing the socket unbinds the queue; the kernel drops what still waits for a verdict.
  mnl_socket_close(nl_);
}

int Queue::fd() const noexcept { return mnl_socket_get_fd(nl_); }

Status Queue::configure(bool whole) {
  // The queue must exist before its parameters can be set, so the bind comes first.
  if (const int err = command(nl_, num_, NFQNL_CFG_CMD_BIND)) return Error::wrap("bind queue", sysError(err));
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, num_);
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(kCopyRange));
  nfq_nlmsg_cfg_put_qmaxlen(nlh, kQueueLength);
  // Fail-open off, said explicitly; large packets whole or segmented as asked.
  mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(whole ? NFQA_CFG_F_GSO : 0));
  // The mask names the flags this message changes: a flag in the mask but not in the flags value
  // is cleared. With whole false, both are switched off.
  mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
  if (const int err = request(nl_, nlh)) return Error::wrap("configure queue", sysError(err));

  const int fd = this->fd();
  int bytes = kQueueBytes;
  // The forced form may exceed the system's limit but needs privilege; otherwise the plain option
  // takes what the limit allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // A full socket buffer drops packets (the kernel counts them); it is not an error of the socket.
  const int on = 1;
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  // Comes last because request() relies on blocking reads for its acknowledgements.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) return Error::wrap("configure queue", sysError(errno));
  return {};
}

// Appends to out without clearing it. Having nothing to read is a success that adds nothing.
Status Queue::Receive(std::vector<QueuedPacket>& out, std::size_t limit) {
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  // A limit of 100 still reads at most 32 messages, and a limit of 8 reads at most 8.
  const std::size_t want = std::min(limit, kSlots);
  for (std::size_t i = 0; i < want; ++i) {
    iov[i] = {rx_.data() + i * kSlotBytes, kSlotBytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int got = ::recvmmsg(fd(), msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) return {};
    return sysError(errno);
  }
  nlattr* attr[NFQA_MAX + 1];
  for (int i = 0; i < got; ++i) {
    auto* data = rx_.data() + static_cast<std::size_t>(i) * kSlotBytes;
    auto left = static_cast<int>(msgs[i].msg_len);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(data); mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        // Verdicts asks for no acknowledgements, so a verdict the kernel refuses is reported here,
        // as a negative errno. Packets appended before it stay in out.
        if (e->error != 0) return sysError(-e->error);
        continue;
      }
      // The low byte is the message type; the high byte names the netfilter subsystem.
      if ((nlh->nlmsg_type & 0xFF) != NFQNL_MSG_PACKET) continue;
      // The array is reused for each message; a stale pointer would pass off an earlier packet's
      // attribute as this one's.
      std::memset(attr, 0, sizeof attr);
      // Without the packet header there is no id, and so nothing a verdict could refer to.
      if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) continue;
      const auto* hdr = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
      QueuedPacket p;
      p.id = ntohl(hdr->packet_id);
      // A packet without payload is still handed out, with empty bytes, because its id needs a
      // verdict.
      if (attr[NFQA_PAYLOAD] != nullptr) {
        p.bytes = {static_cast<std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                   mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])};
      }
      if (attr[NFQA_SKB_INFO] != nullptr) {
        const std::uint32_t info = ntohl(mnl_attr_get_u32(attr[NFQA_SKB_INFO]));
        p.large = (info & NFQA_SKB_GSO) != 0;
        p.checksumPending = (info & NFQA_SKB_CSUMNOTREADY) != 0;
      }
      if (attr[NFQA_IFINDEX_OUTDEV] != nullptr) p.outIfindex = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
      out.push_back(p);
    }
  }
  return {};
}

// Stops at the first failed send; the chunks sent before it have already taken effect.
Status Queue::Verdicts(std::span<const std::pair<std::uint32_t, Verdict>> verdicts) {
  // Each verdict is 32 bytes; a batch of a few hundred fits one buffer.
  constexpr std::size_t kChunk = 256;
  alignas(nlmsghdr) char buf[kChunk * 64];
  while (!verdicts.empty()) {
    // 600 verdicts go out as chunks of 256, 256 and 88, each chunk in one system call.
    const auto part = verdicts.first(std::min(verdicts.size(), kChunk));
    std::size_t off = 0;
    for (const auto& [id, v] : part) {
      nlmsghdr* nlh = nfq_nlmsg_put(buf + off, NFQNL_MSG_VERDICT, num_);
      nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), v == Verdict::accept ? NF_ACCEPT : NF_DROP);
      // Each message starts at an aligned offset, as the kernel expects when it walks several in
      // one datagram.
      off += NLMSG_ALIGN(nlh->nlmsg_len);
    }
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd(), buf, off, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return sysError(errno);
    verdicts = verdicts.subspan(part.size());
  }
  return {};
}

}  // namespace veyra::nfqueue
