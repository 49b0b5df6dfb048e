/*
 * Times TCP connects to a list of entries on a small thread pool and picks the best. FastestDomain
 * hands measureEntry to rankEntries, whose workers queue results that the calling thread alone
 * feeds to Ranking. Each attempt runs from pingAddr through dialAndClose to resolve and
 * connectOne, all under one deadline. The wording of the errors matters: isLookupFailure reads it
 * to decide whether an entry's address may stand in for its name.
 */
#include "fastping/fastping.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/fd.h"
#include "resolver/own.h"
#include "resolver/resolver.h"

namespace veyra::fastping {
namespace {

using concurrency::Fd;

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

Error sysError(std::string_view phrase, int err) {
  return Error::wrap(phrase, Error(std::error_code(err, std::system_category()).message()));
}

// EAI_SYSTEM only says that the reason is in errno, so the caller passes errno along with the
// code.
Error lookupError(int rc, int err) {
  if (rc == EAI_SYSTEM) return sysError("lookup error", err);
  return Error::wrap("lookup error", Error(::gai_strerror(rc)));
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses to dial: an IP literal (with an IPv6 zone, too) as it is, a name through the core's own
// lookup (which the kill switch lets out).
veyra::Result<std::vector<Target>> resolve(const std::string& host, const std::string& service,
                                           Clock::time_point deadline) {
  // The numeric flags keep getaddrinfo from asking a name server. It takes no timeout, so a real
  // lookup here could run past the deadline.
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_protocol = IPPROTO_TCP;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<Target> out;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found);
  if (rc == 0) {
    resolver::AddrList list(found);
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
      Target t;
      std::memcpy(&t.addr, ai->ai_addr, ai->ai_addrlen);
      t.len = ai->ai_addrlen;
      out.push_back(t);
    }
    return out;
  }
  // With numeric hints EAI_NONAME means that the text is no literal, so it may be a name. Other
  // codes are real failures and end here.
  if (rc != EAI_NONAME) return lookupError(rc, errno);
  // A service that is not a number also gives EAI_NONAME, so the port is checked again: "", "44x"
  // and "70000" are all refused.
  char* end = nullptr;
  const unsigned long port = std::strtoul(service.c_str(), &end, 10);
  if (end == service.c_str() || *end != '\0' || port > 65535) return Error("lookup error: invalid port");
  auto addrs = resolver::LookupIpv4(host, deadline);
  if (!addrs) return addrs.error();
  for (const std::uint32_t a : *addrs) {
    Target t;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&t.addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    v4->sin_addr.s_addr = htonl(a);
    t.len = sizeof *v4;
    out.push_back(t);
  }
  return out;
}

// A non-blocking connect to one address, waited for until the deadline.
veyra::Status connectOne(const Target& target, Clock::time_point deadline) {
  // Non-blocking, because a blocking connect would wait for the kernel's own timeout instead of
  // the deadline.
  Fd fd(::socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return sysError("socket error", errno);
  resolver::MarkOwn(fd.get());  // the kill switch lets the core's own connects out
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target.addr), target.len) == 0) return {};
  // After EINTR the connect goes on in the background just as after EINPROGRESS, so both are
  // waited for below.
  if (errno != EINPROGRESS && errno != EINTR) return sysError("connect error", errno);
  for (;;) {  // ends at the deadline at the latest
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Error("connect timeout");
    // tv_nsec must stay below one second, hence the split: 1.25 s left gives 1 s and 250000000 ns.
    // The time left is worked out anew each round, so signals cannot stretch the wait.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<nanoseconds>(left - secs).count())};
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::ppoll(&p, 1, &wait, nullptr);
    if (n < 0 && errno != EINTR) return sysError("poll error", errno);
    if (n <= 0) continue;
    // A failed connect wakes the poll too, so readiness alone proves nothing; SO_ERROR holds the
    // outcome, such as a refusal.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sysError("connect error", errno);
    if (err != 0) return sysError("connect error", err);
    return {};
  }
}

// Splits "host:port" or "[host]:port" as hostPort forms it.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon parts the port: "[::1]:443" gives "::1" and "443". A bare "::1:443" is refused,
  // since its host part still has colons.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return true;
}

// Opens a TCP connection to the address before the deadline and closes it at once; the resolved addresses
// are tried in turn while time is left.
veyra::Status dialAndClose(std::string_view address, Clock::time_point deadline) {
  std::string host, port;
  // A NUL inside the host would cut it short in c_str(), and a different name would be looked up.
  if (!splitHostPort(address, host, port) || host.find('\0') != std::string::npos) {
    return Error("lookup error: invalid address");
  }
  auto list = resolve(host, port, deadline);
  if (!list) return list.error();
  std::optional<Error> first;
  for (const Target& target : *list) {
    // An earlier connect failure is reported rather than the timeout, as it says more. With a
    // limit of 0 a literal still resolves, then ends here before any socket is opened.
    if (Clock::now() >= deadline) return first ? *first : Error("connect timeout");
    auto st = connectOne(target, deadline);
    if (st) return {};
    if (!first) first = st.error();
  }
  return first ? *first : Error("lookup error: no address");
}

}  // namespace

std::string hostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

veyra::Result<nanoseconds> pingAddr(std::string_view host, std::chrono::milliseconds limit, std::uint16_t port) {
  try {
    // One start time serves both the deadline and the result, so the time returned includes the
    // lookup and any addresses that failed before one opened.
    const auto start = Clock::now();
    const auto st = dialAndClose(hostPort(host, port), start + limit);
    if (!st) return st.error();
    return std::chrono::duration_cast<nanoseconds>(Clock::now() - start);
  } catch (const std::exception& e) {
    return Error::wrap("ping error", Error(e.what()));
  }
}

void Ranking::add(const Result& result) {
  if (result.SuccessCount <= 0) return;
  if (result.Errors == 0) {
    // A result without errors but with too few successes, say 2 of 3, is neither complete nor
    // partial and is dropped.
    if (result.SuccessCount != attempts_) return;
    if (!complete_ || result.AvgRTT < complete_->AvgRTT) complete_ = result;
    return;
  }
  if (!partial_ || result.Errors < partial_->Errors ||
      (result.Errors == partial_->Errors && result.AvgRTT < partial_->AvgRTT)) {
    partial_ = result;
  }
}

std::optional<Result> Ranking::best() const { return complete_ ? complete_ : partial_; }

// Matches message texts, so the "lookup error" phrase used above must change together with this
// test, or the fallback in measureEntry stops working.
bool isLookupFailure(const Error& e) {
  const std::string& m = e.message();
  return m.rfind("lookup error", 0) == 0 || m == "lookup timeout";
}

Result measureEntry(const bootstrapdns::Entry& entry, const Options& options) {
  Result result{entry, {}, 0, 0, {}};
  nanoseconds sum{0};
  // The entry's own address stands in for a name that cannot be looked up (the kill switch holds and the
  // machine's resolver is a local stub whose upstream it blocks): the session dials that address anyway.
  const bool ipKnown = !entry.Ip.empty() && entry.Ip != entry.Domain && resolver::IsIpLiteral(entry.Ip);
  for (int i = 0; i < options.attempts; ++i) {
    auto rtt = pingAddr(entry.Domain, options.limit, options.port);
    // Only a lookup failure leads to the address; a refused connect counts as failed. The second
    // call gets the full limit again, so with 300 ms one attempt may take about 600 ms, but only
    // the second call's time is recorded.
    if (!rtt && ipKnown && isLookupFailure(rtt.error())) rtt = pingAddr(entry.Ip, options.limit, options.port);
    if (rtt) {
      ++result.SuccessCount;
      sum += *rtt;
      result.Attempts.push_back(*rtt);
    } else {
      ++result.Errors;
    }
  }
  if (result.SuccessCount > 0) result.AvgRTT = sum / result.SuccessCount;
  return result;
}

veyra::Result<std::optional<Result>> rankEntries(std::span<const bootstrapdns::Entry> entries, int workers,
                                                 int attempts, const Measure& measure) {
  if (entries.empty()) return Error("empty domain list");
  try {
    // The feed hands out one entry at a time, in list order, to whichever worker asks first; nothing is
    // handed out ahead of a free worker. Results queue up in the order they are finished.
    struct Shared {
      // Guards next, results and running, which the workers and the calling thread share.
      std::mutex mu;
      std::condition_variable cv;
      std::size_t next = 0;
      std::deque<Result> results;
      int running = 0;
    } shared;

    auto work = [&] {
      for (;;) {
        std::size_t index;
        {
          std::lock_guard lock(shared.mu);
          if (shared.next >= entries.size()) break;
          index = shared.next++;
        }
        Result result;
        // Measured outside the lock so that entries run in parallel. An exception leaving a thread
        // would end the process, so it becomes a result without success, which Ranking drops.
        try {
          result = measure(entries[index]);
        } catch (...) {
          result = Result{entries[index], nanoseconds{0}, std::max(attempts, 1), 0, {}};
        }
        {
          std::lock_guard lock(shared.mu);
          shared.results.push_back(std::move(result));
        }
        shared.cv.notify_one();
      }
      {
        // Lowered only after the worker's last result is queued, so whoever sees 0 also finds
        // every result.
        std::lock_guard lock(shared.mu);
        --shared.running;
      }
      shared.cv.notify_one();
    };

    // A workers value of 0 or less still gives one thread; 15 entries with 10 workers give 10.
    const std::size_t wanted = std::min(entries.size(), static_cast<std::size_t>(std::max(workers, 1)));
    std::vector<std::jthread> pool;  // declared after `shared`: joined before it goes away
    pool.reserve(wanted);
    std::optional<Error> start_error;
    for (std::size_t i = 0; i < wanted; ++i) {
      {
        std::lock_guard lock(shared.mu);
        ++shared.running;
      }
      try {
        pool.emplace_back(work);
      } catch (const std::system_error& e) {
        // The thread that did not start must be uncounted, or the wait below would never end.
        // Workers already running still take all the entries.
        std::lock_guard lock(shared.mu);
        --shared.running;
        start_error = Error::wrap("start worker error", Error(e.code().message()));
        break;
      }
    }
    if (pool.empty()) return *start_error;

    Ranking ranking(attempts);
    std::unique_lock lock(shared.mu);
    for (;;) {
      shared.cv.wait(lock, [&] { return !shared.results.empty() || shared.running == 0; });
      while (!shared.results.empty()) {
        Result result = std::move(shared.results.front());
        shared.results.pop_front();
        // Ranking is touched by this thread alone, so the lock is let go meanwhile and workers can
        // queue more. It is held again when the queue is found empty and running is read, so no
        // result slips between the two checks.
        lock.unlock();
        ranking.add(result);
        lock.lock();
      }
      if (shared.running == 0) break;
    }
    lock.unlock();
    // Joins the workers; one may have lowered running but not yet made its last notify on
    // `shared`.
    pool.clear();
    return ranking.best();
  } catch (const std::exception& e) {
    return Error::wrap("fast ping error", Error(e.what()));
  }
}

veyra::Result<std::optional<Result>> FastestDomain(std::span<const bootstrapdns::Entry> entries,
                                                   const Options& options, const Measured& measured) {
  const Options opts = options;
  // `measured` can be captured by reference because rankEntries joins its workers before it
  // returns. It is called from several threads at once, and an exception from it makes the entry
  // count as failed.
  return rankEntries(entries, opts.workers, opts.attempts, [opts, &measured](const bootstrapdns::Entry& entry) {
    Result r = measureEntry(entry, opts);
    if (measured) measured(r);
    return r;
  });
}

}  // namespace veyra::fastping
