// Registers with a test node from the lab's client namespace and sends hand-built packets through it:
//   forward_probe DOMAIN IP WEB_IP RESOLVER_IP
// checks, each within a few seconds:
//   - a DNS query for web.lab.example (to RESOLVER_IP) is answered with WEB_IP and the country NL;
//   - a query for ads.lab.example gets NXDOMAIN;
//   - a query for pass.lab.example (not in the node's zone) is answered by the lab resolver itself;
//   - an ICMP echo request to WEB_IP gets its reply, and a TCP SYN to WEB_IP port 80 its SYN-ACK.
// Every reply must come from the address asked, be addressed to the tunnel address and carry valid
// checksums. Exit 0 when all was seen; prints what went wrong otherwise.
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/addr.h"
#include "helpers/packet.h"
#include "log/log.h"
#include "tcpclient/tcpclient.h"
#include "testnode/ipv4.h"

using namespace veyra;
using namespace veyra::testnode;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns 1, the exit code for failure, so that main can report and leave with a single `return
// Fail(...)`.
int Fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

std::uint32_t ParseIpv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// The 12-byte header carries the id, flags 0x0100 (recursion desired) and a question count of 1;
// the other three counts stay zero.
Bytes DnsQuery(std::uint16_t id, const std::string& name) {
  Bytes m = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Each label goes out behind its length: web.lab.example becomes 3 web 3 lab 7 example. On the
  // last label find returns npos, which min turns into name.size(), so start ends up one past the
  // size and the loop stops.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero-length root label ends the name, then come type 1 (A) and class 1 (IN), two bytes
  // each.
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

// An IPv4 header of 20 bytes for `payload_len` bytes of `protocol`, checksum set.
Bytes Ipv4Header(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, std::size_t payload_len) {
  Bytes p(20, 0);
  // Version 4 in the high half, header length in 32-bit words in the low half: 5 * 4 = 20 bytes,
  // so no options.
  p[0] = 0x45;
  Store16(&p[2], static_cast<std::uint16_t>(20 + payload_len));
  p[8] = 64;
  p[9] = protocol;
  Store32(&p[12], src);
  Store32(&p[16], dst);
  // Must come last, since the checksum covers all the fields set above.
  SetIpv4Checksum(p);
  return p;
}

// Type 8 (echo request), code 0, a zero checksum, the id, sequence number 1 and eight bytes of
// payload.
Bytes IcmpEcho(std::uint32_t src, std::uint32_t dst, std::uint16_t id) {
  Bytes icmp = {8, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 1,
                'v', 'e', 'y', 'r', 'a', 0, 0, 0};
  // Computed while the checksum field is still zero. ICMP over IPv4 has no pseudo-header, unlike
  // TCP below.
  Store16(&icmp[2], ChecksumFinish(ChecksumAdd(icmp)));
  Bytes p = Ipv4Header(src, dst, kProtoIcmp, icmp.size());
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

Bytes TcpSyn(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport) {
  Bytes tcp(20, 0);
  Store16(&tcp[0], sport);
  Store16(&tcp[2], dport);
  // A fixed sequence number, so that main can tell whether the SYN-ACK acknowledges this very SYN.
  Store32(&tcp[4], 0x5EC0FFEE);
  // The data offset sits in the high four bits: 5 words, a 20-byte header without options.
  tcp[12] = 5 << 4;
  tcp[13] = 0x02;  // SYN
  Store16(&tcp[14], 64240);
  Store16(&tcp[16], ChecksumFinish(ChecksumAdd(tcp, PseudoHeaderSum(src, dst, kProtoTcp, 20))));
  Bytes p = Ipv4Header(src, dst, kProtoTcp, tcp.size());
  p.insert(p.end(), tcp.begin(), tcp.end());
  return p;
}

// Whether the IPv4 header checksum and the transport checksum of a received packet hold.
bool ChecksumsHold(const Bytes& p) {
  const auto ip = ReadIpv4(p);
  if (!ip) return false;
  // Summing data together with its own correct checksum finishes as 0, so nothing has to be zeroed
  // or recomputed.
  if (ChecksumFinish(ChecksumAdd(std::span(p).first(ip->header_len))) != 0) return false;
  // The body ends at the length the IP header states, not at the end of the buffer.
  const auto body = std::span(p).subspan(ip->header_len, ip->total_len - ip->header_len);
  std::uint32_t sum = 0;
  if (ip->protocol == kProtoUdp || ip->protocol == kProtoTcp) {
    sum = PseudoHeaderSum(ip->src, ip->dst, ip->protocol, static_cast<std::uint16_t>(body.size()));
  }
  return ChecksumFinish(ChecksumAdd(body, sum)) == 0;
}

// Hands what the client's callbacks receive over to main, which blocks until it arrives. One mutex
// and one condition variable serve both the packets and the welcome text.
class Inbox {
 public:
  void Add(const transport::PacketBatch& batch) {
    std::lock_guard lock(mu_);
    // The bytes are copied, so they stay valid after the batch is gone.
    for (const auto& p : batch) packets_.emplace_back(p.bytes().begin(), p.bytes().end());
    cv_.notify_all();
  }
  // The first packet received so far or within five seconds for which `match` holds.
  std::optional<Bytes> Wait(const std::function<bool(const Bytes&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<Bytes> found;
    // Every wake-up scans all packets from the start, and none is ever removed. A reply that came
    // before the call is therefore found, but `match` must be narrow enough not to accept an
    // earlier one. It runs with the mutex held, so it must not call back into the inbox.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& p : packets_) {
        if (match(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void Notify(const std::string& welcome) {
    std::lock_guard lock(mu_);
    welcome_ = welcome;
    cv_.notify_all();
  }
  // Returns an empty string after five seconds without a welcome; main then fails on it because it
  // does not parse as a JSON object.
  std::string WaitWelcome() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !welcome_.empty(); });
    return welcome_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> packets_;
  std::string welcome_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: forward_probe DOMAIN IP WEB_IP RESOLVER_IP");
  const std::string domain = argv[1], ip = argv[2];
  const std::uint32_t web = ParseIpv4(argv[3]), resolver = ParseIpv4(argv[4]);
  log::SetConsole(false);

  // Declared before the sink and the client, which makes it outlive both: their callbacks hold
  // references to it.
  Inbox inbox;
  framereader::FnSink sink([&](transport::PacketBatch& batch) {
    inbox.Add(batch);
    return Status{};
  });
  auto client = tcpclient::TcpClient::New(
      {}, ip, domain, "/sync/upload",
      [&](std::string_view cmd, std::string_view data) -> Result<std::optional<nlohmann::json>> {
        if (cmd == "welcome") inbox.Notify(std::string(data));
        return std::optional<nlohmann::json>{};
      });
  if (!client) return Fail("connect: " + client.error().message());
  (*client)->Attach(&sink);
  if (auto s = (*client)->Call("welcome", nlohmann::json{{"os", "linux"}}); !s) return Fail("welcome: " + s.error().message());
  const std::string welcome = inbox.WaitWelcome();
  // With exceptions turned off, malformed text yields a discarded value, which fails the is_object
  // test below.
  const auto reply = nlohmann::json::parse(welcome, nullptr, false);
  if (!reply.is_object() || !reply.contains("interface_ip") || !reply["interface_ip"].is_string()) {
    return Fail("welcome reply: " + welcome);
  }
  std::string tunnel_text = reply["interface_ip"].get<std::string>();
  tunnel_text = tunnel_text.substr(0, tunnel_text.find('/'));
  const std::uint32_t me = ParseIpv4(tunnel_text);
  if (me == 0) return Fail("interface_ip: " + welcome);

  auto send = [&](const Bytes& p) { return (*client)->Write({transport::Packet::Copy(p)}); };
  auto from_to = [&](const Bytes& p, std::uint32_t src, std::uint8_t protocol) {
    const auto h = ReadIpv4(p);
    return h && h->src == src && h->dst == me && h->protocol == protocol;
  };

  // DNS through the node: (name, port, expected rcode, expected address, expected country).
  struct DnsCheck {
    std::string name;
    std::uint16_t port;
    int rcode;
    std::string address;
    std::string country;
  };
  // Each query has its own source port, which doubles as the DNS id, so replies lying in the same
  // inbox cannot be confused. Rcode 3 is NXDOMAIN, for which no address is expected.
  const DnsCheck dns_checks[] = {
      {"web.lab.example", 41001, 0, argv[3], "NL"},
      {"ads.lab.example", 41002, 3, "", ""},
      {"pass.lab.example", 41003, 0, "192.0.2.1", ""},
  };
  for (const auto& c : dns_checks) {
    const std::uint16_t id = c.port;
    if (auto s = send(BuildUdpPacket(UdpEnds{me, c.port, resolver, 53}, DnsQuery(id, c.name))); !s) {
      return Fail("send dns query: " + s.error().message());
    }
    const auto got = inbox.Wait([&](const Bytes& p) {
      return from_to(p, resolver, kProtoUdp) && helpers::GetInfoFromIpPackage(p).dst_port == c.port;
    });
    if (!got) return Fail("no dns reply for " + c.name);
    if (!ChecksumsHold(*got)) return Fail("bad checksums on the dns reply for " + c.name);
    if (!helpers::IsDNSResponse(*got)) return Fail("not a dns response for " + c.name);
    // The DNS message starts after 20 bytes of IPv4 header and 8 of UDP, which assumes a reply
    // without IP options.
    const std::uint8_t* dns = got->data() + 28;
    if (Load16(dns) != id) return Fail("dns id for " + c.name);
    if ((dns[3] & 0x0F) != c.rcode) return Fail("rcode " + std::to_string(dns[3] & 0x0F) + " for " + c.name);
    const auto info = helpers::ExtractPayloadFromDnsInfo(*got);
    // Only the first address is compared; a reply without addresses counts as an empty text.
    std::string first = info.addrs.empty() ? "" : helpers::Ip16uint8ToStr(info.addrs.front());
    std::string country = info.country[0] == 0 ? "" : std::string(info.country.begin(), info.country.end());
    if (first != c.address || country != c.country) {
      return Fail(c.name + ": answered " + first + " country " + country);
    }
    std::printf("dns %s: rcode %d, %s %s\n", c.name.c_str(), c.rcode, first.c_str(), country.c_str());
  }

  if (auto s = send(IcmpEcho(me, web, 0x7E57)); !s) return Fail("send echo: " + s.error().message());
  const auto echo = inbox.Wait([&](const Bytes& p) {
    // Byte 20 is the ICMP type, 0 for an echo reply, and bytes 24 and 25 hold the id. The size
    // test has to precede these reads.
    return from_to(p, web, kProtoIcmp) && p.size() >= 28 && p[20] == 0 && Load16(&p[24]) == 0x7E57;
  });
  if (!echo) return Fail("no echo reply");
  if (!ChecksumsHold(*echo)) return Fail("bad checksums on the echo reply");
  std::printf("icmp echo reply from the web server\n");

  if (auto s = send(TcpSyn(me, 42042, web, 80)); !s) return Fail("send syn: " + s.error().message());
  const auto synack = inbox.Wait([&](const Bytes& p) {
    // The ports are those of the SYN, swapped. Byte 33 holds the TCP flags: 0x12 is SYN (0x02)
    // plus ACK (0x10), and further flags are tolerated.
    return from_to(p, web, kProtoTcp) && p.size() >= 40 && Load16(&p[20]) == 80 && Load16(&p[22]) == 42042 &&
           (p[33] & 0x12) == 0x12;
  });
  if (!synack) return Fail("no syn-ack");
  if (!ChecksumsHold(*synack)) return Fail("bad checksums on the syn-ack");
  // A SYN takes up one sequence number, so the acknowledgement, 8 bytes into the TCP header, must
  // be 0x5EC0FFEF.
  if (Load32(&(*synack)[28]) != 0x5EC0FFEE + 1) return Fail("syn-ack acknowledges another sequence number");
  std::printf("tcp syn-ack from the web server\n");

  (*client)->Close();
  // After a close from this side Wait must report success; an error here fails the probe even
  // though all replies were seen.
  if (auto end = (*client)->Wait(); !end) return Fail("wait after close: " + end.error().message());
  return 0;
}
