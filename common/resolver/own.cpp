/*
 * Resolves a host name to IPv4 addresses with DNS queries of its own over UDP. LookupIpv4 takes
 * the first source that settles the question: a literal address, the hosts file, the name servers
 * through QueryOwn and ParseA, the system resolver, and last the addresses remembered from an
 * earlier success. A definite DNS reply such as an unknown host ends the lookup, while silence or
 * a truncated answer moves on to the next source. The deadline and the stop token go along into
 * the waits, and found addresses are shared between calls through Remembered, guarded by its own
 * mutex.
 */
#include "resolver/own.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "concurrency/fd.h"
#include "resolver/resolver.h"

namespace veyra::resolver {

namespace {

using concurrency::Fd;

constexpr std::uint16_t kTypeA = 1;
// Larger than the 1232 bytes the query advertises, so an answer that keeps to that limit is not
// cut off by recv.
constexpr std::size_t kAnswerRoom = 4096;
constexpr std::chrono::milliseconds kStopCheck{50};  // how often a wait for an answer looks at the stop
constexpr std::size_t kRemembered = 256;             // names whose last addresses are kept

// Big-endian, as in DNS messages. There is no bounds check: callers make sure that at + 1 lies
// inside the message.
std::uint16_t Read16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// The offset behind the (possibly compressed) name at `at`; 0 when the name runs past the message.
std::size_t SkipName(std::span<const std::uint8_t> m, std::size_t at) {
  // Each round steps over one length byte and its label: for "a.bc" at offset 12 it goes 12, 14,
  // 17, finds the zero byte there and returns 18. Returning 0 for failure is unambiguous because
  // names start behind the 12-byte header.
  for (int labels = 0; labels < 128 && at < m.size(); ++labels) {
    const std::uint8_t len = m[at];
    if (len == 0) return at + 1;
    // A compression pointer takes two bytes and ends the name at this place. It is not followed,
    // since just the length matters here, so pointer loops cannot occur.
    if ((len & 0xC0) == 0xC0) return at + 2 <= m.size() ? at + 2 : 0;
    if ((len & 0xC0) != 0) return 0;
    at += 1 + len;
  }
  return 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// The name as it is asked and remembered: lower case, without a final dot.
std::string Canonical(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return Lower(host);
}

// The addresses last found for each name, for when no way of asking works.
class Remembered {
 public:
  // Updating a known name leaves its place in order_ unchanged, so the name dropped when a 257th
  // arrives is the one first stored earliest, not the one least recently used.
  void put(const std::string& name, const std::vector<std::uint32_t>& addrs) {
    std::lock_guard lock(mu_);
    if (!names_.contains(name)) {
      order_.push_back(name);
      if (order_.size() > kRemembered) {
        names_.erase(order_.front());
        order_.pop_front();
      }
    }
    names_[name] = addrs;
  }
  std::vector<std::uint32_t> get(const std::string& name) {
    std::lock_guard lock(mu_);
    const auto it = names_.find(name);
    return it == names_.end() ? std::vector<std::uint32_t>{} : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::uint32_t>> names_;
  std::deque<std::string> order_;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

struct Server {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

std::vector<Server> UpstreamServers(const LookupOptions& o) {
  std::vector<Server> out;
  auto texts = NameServers(o.resolvConf);
  if (!texts) return out;
  for (const auto& t : *texts) {
    Server s;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.addr);
    if (::inet_pton(AF_INET, t.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(o.port);
      s.len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, t.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(o.port);
      s.len = sizeof *v6;
    } else {
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// silent covers local socket errors as well as a lack of reply: either way the next server gets
// its turn. stopped ends the whole query.
enum class Asked { answered, silent, stopped };

// One question to one server, waited for until `until`; `answer` holds the response when answered.
Asked AskServer(const Server& server, std::span<const std::uint8_t> query, Clock::time_point until,
                std::stop_token stop, std::vector<std::uint8_t>& answer) {
  Fd fd(::socket(server.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Asked::silent;
  // Set before connect, because the kernel can use the mark when it picks the route.
  MarkOwn(fd.get());
  // Connected: the kernel hands over datagrams of this server only.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server.addr), server.len) != 0) return Asked::silent;
  if (::send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return Asked::silent;
  answer.resize(kAnswerRoom);
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (stop.stop_requested()) return Asked::stopped;
    // Rounded up, so that 0.4 ms left still counts as 1 ms instead of ending the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Asked::silent;
    pollfd p{fd.get(), POLLIN, 0};
    // Waits in slices of at most 50 ms so that a stop request is noticed soon; with 120 ms left
    // the slices are about 50, 50 and 20.
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()));
    if (n < 0 && errno != EINTR) return Asked::silent;
    if (n <= 0) continue;
    const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Asked::silent;  // refused: nothing listens there
    }
    if (!detail::AnswersQuery(query, {answer.data(), static_cast<std::size_t>(got)})) continue;
    answer.resize(static_cast<std::size_t>(got));
    return Asked::answered;
  }
  return Asked::silent;
}

// A stop wins over an expired deadline. LookupIpv4 compares these message texts to choose its next
// step, so a change of wording here must be made there too.
std::optional<Error> StopOrDeadline(Clock::time_point deadline, const std::stop_token& stop) {
  if (stop.stop_requested()) return Error("context canceled");
  if (Clock::now() >= deadline) return Error("lookup timeout");
  return std::nullopt;
}

}  // namespace

// A failure is ignored: setting SO_MARK needs a privilege, and without it the socket stays usable
// but unmarked.
void MarkOwn(int fd) noexcept {
  const std::uint32_t mark = kOwnMark;
  (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

const LookupOptions& DefaultLookupOptions() {
  static const LookupOptions o;
  return o;
}

Result<std::vector<std::string>> NameServers(std::span<const std::string> paths) {
  if (paths.empty()) return Error("no resolv.conf configured");
  // If none of the paths exists, the last one is tried anyway, so that the open error names a
  // file.
  std::string path = paths.back();
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
      path = p;
      break;
    }
  }
  std::ifstream in(path);
  if (!in) return Error::format("open {}: {}", path, std::strerror(errno));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto rest = TrimSpace(line);
    if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
    const auto sp = rest.find_first_of(" \t");
    if (sp == std::string_view::npos || rest.substr(0, sp) != "nameserver") continue;
    rest = TrimSpace(rest.substr(sp));
    rest = rest.substr(0, rest.find_first_of(" \t#;"));
    if (!rest.empty()) out.emplace_back(rest);
  }
  // Reaching the end of the file is no error; bad() singles out a failed read. A file without
  // servers gives an empty list.
  if (in.bad()) return Error::format("read {}: {}", path, std::strerror(errno));
  return out;
}

// Returns the first matching response whatever its response code; judging it is left to the
// caller.
Result<std::vector<std::uint8_t>> QueryOwn(std::string_view name, std::uint16_t type, Clock::time_point deadline,
                                           std::stop_token stop, const LookupOptions& options) {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = static_cast<std::uint16_t>(::rand());
  const auto query = detail::BuildQuery(Canonical(name), type, id);
  if (query.empty()) return Error("invalid domain name");
  const auto servers = UpstreamServers(options);
  std::vector<std::uint8_t> answer;
  for (const Server& server : servers) {
    if (auto err = StopOrDeadline(deadline, stop)) return *err;
    // Each server gets perServer at most, cut to the deadline: with perServer at 2 s and 3 s left,
    // a silent first server uses 2 s and the next gets the remaining 1 s.
    const auto until = std::min(deadline, Clock::now() + options.perServer);
    switch (AskServer(server, query, until, stop, answer)) {
      case Asked::answered:
        return answer;
      case Asked::stopped:
        return Error("context canceled");
      case Asked::silent:
        break;
    }
  }
  if (auto err = StopOrDeadline(deadline, stop)) return *err;
  return Error("no name server answered");
}

Result<std::vector<std::uint32_t>> LookupIpv4(std::string_view host, Clock::time_point deadline,
                                              std::stop_token stop, const LookupOptions& options) {
  if (auto err = StopOrDeadline(deadline, stop)) return *err;
  // A NUL inside the name would cut it short at c_str() below, and the part before it could pass
  // for a literal address.
  if (host.empty() || host.find('\0') != std::string_view::npos) return Error::wrap("lookup error", Error("invalid name"));
  in_addr literal{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &literal) == 1) return std::vector{ntohl(literal.s_addr)};
  const std::string name = Canonical(host);

  if (std::ifstream in(options.hosts); in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto found = detail::HostsLookup(text.str(), name); !found.empty()) return found;
  }

  auto asked = QueryOwn(name, kTypeA, deadline, stop, options);
  if (asked) {
    auto addrs = detail::ParseA(*asked);
    if (addrs && !addrs->empty()) {
      remembered().put(name, *addrs);
      return addrs;
    }
    // A valid answer without A records is final, like the unknown host handled in the next step:
    // neither the system resolver nor remembered addresses replace it. Of the answers that
    // arrived, just a truncated one goes on.
    if (addrs) return Error::wrap("lookup error", Error("no IPv4 address"));
    if (addrs.error().message() != "truncated answer") return Error::wrap("lookup error", addrs.error());
  } else if (asked.error().message() == "context canceled") {
    return asked.error();
  }

  // No server answered (or its answer did not fit): what the system's own resolver knows, within the time left.
  std::optional<Error> failure;
  if (asked) {
    failure = Error::wrap("lookup error", Error("truncated answer"));
  } else if (asked.error().message() == "lookup timeout") {
    failure = asked.error();
  } else {
    failure = Error::wrap("lookup error", asked.error());
  }
  if (options.systemFallback && !StopOrDeadline(deadline, stop)) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    auto found = Lookup(name, "", hints, deadline, stop);
    if (found) {
      std::vector<std::uint32_t> addrs;
      for (const addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const auto a = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
      if (!addrs.empty()) {
        remembered().put(name, addrs);
        return addrs;
      }
    } else {
      failure = found.error();
    }
  }
  // Reached after a timeout too, when the system resolver was skipped. Remembered addresses take
  // precedence over both the stop check and the failure.
  if (auto last = remembered().get(name); !last.empty()) return last;
  if (stop.stop_requested()) return Error("context canceled");
  return *failure;
}

namespace detail {

std::vector<std::uint8_t> BuildQuery(std::string_view name, std::uint16_t type, std::uint16_t id) {
  if (name.empty() || name.size() > 253) return {};
  std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                 0x01, 0x00,  // a query, recursion desired
                                 0, 1, 0, 0, 0, 0, 0, 1};  // one question, one additional (EDNS0)
  // For "a.bc" this writes 1 a, then 2 b c, with at going 0, 2, 5. The <= lets a final dot show up
  // as an empty label, which is refused, as is a label over 63 bytes, whose length would collide
  // with the pointer bits.
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    const std::size_t len = dot - at;
    if (len == 0 || len > 63) return {};
    for (std::size_t i = at; i < dot; ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (c <= ' ' || c >= 0x7F) return {};
    }
    m.push_back(static_cast<std::uint8_t>(len));
    m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(at), name.begin() + static_cast<std::ptrdiff_t>(dot));
    at = dot + 1;
  }
  m.push_back(0);
  m.insert(m.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xFF), 0, 1});
  // OPT: root name, type 41, a payload of 1232 bytes, no flags.
  m.insert(m.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  return m;
}

bool AnswersQuery(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer) {
  if (answer.size() < 12 || query.size() < 12) return false;
  if (answer[0] != query[0] || answer[1] != query[1] || (answer[2] & 0x80) == 0) return false;
  if (Read16(answer, 4) != 1) return false;
  // The question, compared without regard to letter case.
  const std::size_t qEnd = SkipName(query, 12), aEnd = SkipName(answer, 12);
  // Equal ends also turn down an answer whose question name is compressed to another length. The +
  // 4 covers the type and class that the loop below compares along with the name.
  if (qEnd == 0 || aEnd == 0 || qEnd != aEnd || aEnd + 4 > answer.size()) return false;
  for (std::size_t i = 12; i < qEnd + 4; ++i) {
    const auto lower = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; };
    if (lower(query[i]) != lower(answer[i])) return false;
  }
  return true;
}

Result<std::vector<std::uint32_t>> ParseA(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return Error("short answer");
  // Checked before the response code, because LookupIpv4 treats this text as a reason to ask the
  // system resolver.
  if ((m[2] & 0x02) != 0) return Error("truncated answer");
  const int rcode = m[3] & 0x0F;
  if (rcode == 3) return Error("no such host");
  if (rcode != 0) return Error("server failure");
  std::size_t at = 12;
  for (std::uint16_t q = Read16(m, 4); q > 0; --q) {
    at = SkipName(m, at);
    if (at == 0 || at + 4 > m.size()) return Error("malformed answer");
    at += 4;
  }
  std::vector<std::uint32_t> out;
  for (std::uint16_t a = Read16(m, 6); a > 0; --a) {
    at = SkipName(m, at);
    // The fixed part of a record is 10 bytes: type, class, a four-byte TTL that is not used, and
    // at offset 8 the data length.
    if (at == 0 || at + 10 > m.size()) return Error("malformed answer");
    const std::uint16_t type = Read16(m, at), cls = Read16(m, at + 2), len = Read16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return Error("malformed answer");
    // Other records, such as aliases, are stepped over by their length. The owner name is not
    // compared, so the addresses behind an alias are collected as well.
    if (type == kTypeA && cls == 1 && len == 4) {
      // Widened before the shift, since a byte of 128 or more shifted by 24 would not fit an int.
      const std::uint32_t v = static_cast<std::uint32_t>(m[at]) << 24 | static_cast<std::uint32_t>(m[at + 1]) << 16 |
                              static_cast<std::uint32_t>(m[at + 2]) << 8 | m[at + 3];
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    at += len;
  }
  return out;
}

// Collects from the matching lines in file order, without duplicates; reading ends after 100000
// lines.
std::vector<std::uint32_t> HostsLookup(std::string_view text, std::string_view host) {
  const std::string want = Canonical(host);
  std::vector<std::uint32_t> out;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size() && lines < 100000; ++lines) {
    const std::size_t eol = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    in_addr a{};
    // Also skips IPv6 lines, so a name listed just there is still looked up by DNS.
    if (::inet_pton(AF_INET, std::string(fields[0]).c_str(), &a) != 1) continue;
    for (std::size_t f = 1; f < fields.size(); ++f) {
      if (Canonical(fields[f]) != want) continue;
      const std::uint32_t v = ntohl(a.s_addr);
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
      break;
    }
  }
  return out;
}

}  // namespace detail

}  // namespace veyra::resolver
