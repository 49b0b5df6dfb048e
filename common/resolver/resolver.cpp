/*
 * Looks up hosts within a deadline and a stop token, in two ways. Lookup runs getaddrinfo on a
 * detached thread and waits on a state block that both sides own, so a caller that gives up leaves
 * the thread valid memory to finish in. NodeAddress returns a literal unchanged and sends a name
 * through LookupIpv4, taking the first address as text.
 */
#include "resolver/resolver.h"

#include "resolver/own.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace veyra::resolver {

namespace {

// Only EAI_SYSTEM leaves its cause in errno; the other codes have a text of their own.
Error lookupError(int rc, int err) {
  if (rc == EAI_SYSTEM) return Error::wrap("lookup error", Error(std::error_code(err, std::system_category()).message()));
  return Error::wrap("lookup error", Error(::gai_strerror(rc)));
}

struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  int err = 0;
  AddrList list;
};

}  // namespace

bool IsIpLiteral(std::string_view text) {
  const std::string s(text);
  // An in6_addr is large enough for either family's result.
  in6_addr buf{};
  return ::inet_pton(AF_INET, s.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

Result<AddrList> Lookup(const std::string& host, const std::string& service, const addrinfo& hints,
                        Clock::time_point deadline, std::stop_token stop) {
  if (stop.stop_requested()) return Error("context canceled");
  if (Clock::now() >= deadline) return Error("lookup timeout");
  auto state = std::make_shared<Pending>();
  try {
    std::thread([state, host, service, hints] {
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &list);
      // errno belongs to the thread, so it is saved here, before locking could change it.
      const int err = errno;
      std::lock_guard lock(state->mu);
      state->rc = rc;
      state->err = err;
      state->list.reset(list);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::wrap("lookup error", Error(e.code().message()));
  }
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_until(lock, stop, deadline, [&] { return state->done; })) {
    if (stop.stop_requested()) return Error("context canceled");
    return Error("lookup timeout");
  }
  if (state->rc != 0) return lookupError(state->rc, state->err);
  return std::move(state->list);
}

Result<std::string> NodeAddress(std::string_view host, Clock::time_point deadline, std::stop_token stop) {
  if (IsIpLiteral(host)) return std::string(host);
  auto found = LookupIpv4(host, deadline, std::move(stop));
  if (!found) return found.error();
  // LookupIpv4 gives host byte order, while inet_ntop reads network order.
  in_addr a{htonl(found->front())};
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return Error::wrap("lookup error", Error("no IPv4 address"));
  return std::string(text);
}

}  // namespace veyra::resolver
