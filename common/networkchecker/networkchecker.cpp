#include "networkchecker/networkchecker.h"

#include <algorithm>
#include <condition_variable>
#include <string_view>

#include "buildsettings/build_settings.h"
#include "log/log.h"
#include "networkchecker/http.h"

namespace veyra::networkchecker {

namespace {

// One check page: what to fetch, the one status that counts as reachable, and what to log when some other
// status comes back. A request without any status is a failure without a log line.
struct checker {
  std::string_view kind;
  std::string_view path;
  long success;
  std::string_view unexpectedLog;
};

// The fixed list order; the host of position i is options.hosts[i].
constexpr std::array<checker, 3> kCheckers{{
    {"captiveapple", "/hotspot-detect.html", 200, "apple connect fail"},
    {"ifconfigmecheck", "/ip", 200, "ifconfig connect fail"},
    {"connectivitycheck", "/generate_204", 204, "google connect fail"},
}};

std::string checkUrl(const Options& o, std::string_view host, std::string_view path) {
  std::string url = o.scheme;
  url += "://";
  if (host.find(':') != std::string_view::npos) {
    url.append("[").append(host).append("]");
  } else {
    url.append(host);
  }
  url += ':';
  url += std::to_string(o.port);
  url += path;
  return url;
}

}  // namespace

std::array<std::string, 3> DefaultHosts() {
  std::array<std::string, 3> hosts;
  std::string_view rest = buildsettings::kCheckHosts;
  for (auto& host : hosts) {
    const auto semi = rest.find(';');
    host = std::string(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  }
  return hosts;
}

NetworkChecker::NetworkChecker(std::chrono::milliseconds interval, Options options)
    : interval_(std::max(interval, std::chrono::milliseconds(1))),
      options_(std::move(options)),
      client(std::make_unique<HttpClient>(options_.requestTimeout)) {}

std::unique_ptr<NetworkChecker> NetworkChecker::New(std::stop_token ctx, std::chrono::milliseconds interval,
                                                    Options options) {
  std::unique_ptr<NetworkChecker> c(new NetworkChecker(interval, std::move(options)));
  c->watcher_ = std::jthread([self = c.get()](std::stop_token stop) { self->watch(stop); });
  c->ctxStop_.emplace(std::move(ctx), RequestStop{c->watcher_.get_stop_source()});
  return c;
}

NetworkChecker::~NetworkChecker() {
  ctxStop_.reset();
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<Signal> NetworkChecker::SubscribeFail() { return subscribe(subscribersFail); }
std::shared_ptr<Signal> NetworkChecker::SubscribeOk() { return subscribe(subscribersOk); }

std::shared_ptr<Signal> NetworkChecker::subscribe(std::vector<std::shared_ptr<Signal>>& list) {
  auto ch = std::make_shared<Signal>();
  std::lock_guard lock(mu);
  if (stopped) {
    // Nothing would ever close it: a receiver must not wait forever on a checker that has ended.
    ch->Close();
  } else {
    list.push_back(ch);
  }
  return ch;
}

bool NetworkChecker::check(std::stop_token stop) {
  const bool asc = checkersOrderAsc;
  checkersOrderAsc = !checkersOrderAsc;
  for (std::size_t n = 0; n < kCheckers.size(); ++n) {
    if (stop.stop_requested()) return false;
    const std::size_t i = asc ? n : kCheckers.size() - 1 - n;
    const checker& c = kCheckers[i];
    const auto code = client->Get(checkUrl(options_, options_.hosts[i], c.path), stop);
    if (!code) continue;
    if (*code == c.success) return true;
    log::error(c.unexpectedLog, {{"status", *code}});
  }
  return false;
}

void NetworkChecker::report(bool reachable) {
  std::lock_guard lock(mu);
  if (reachable && status.value_or(false) == false) {
    for (auto& ch : subscribersOk) ch->Offer();
  }
  if (!reachable && status.value_or(true) == true) {
    for (auto& ch : subscribersFail) ch->Offer();
  }
  status = reachable;
}

void NetworkChecker::closeAll() {
  std::lock_guard lock(mu);
  stopped = true;
  for (auto& ch : subscribersFail) ch->Close();
  for (auto& ch : subscribersOk) ch->Close();
}

// A ticker on the grid New + k * interval. Ticks that fall due while a pass runs are not queued: at most
// one is pending, and it starts the next pass as soon as the running one ends.
void NetworkChecker::watch(std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::mutex sleepMu;
  std::condition_variable_any sleepCv;
  std::int64_t tick = 1;
  while (true) {
    {
      std::unique_lock lock(sleepMu);
      if (sleepCv.wait_until(lock, stop, start + tick * interval_, [] { return false; }); stop.stop_requested()) {
        break;
      }
    }
    const bool reachable = check(stop);
    if (stop.stop_requested()) break;  // an interrupted pass says nothing about the network
    report(reachable);
    const auto passed = (clock::now() - start) / interval_;
    tick = passed > tick ? passed : tick + 1;
  }
  closeAll();
}

}  // namespace veyra::networkchecker
