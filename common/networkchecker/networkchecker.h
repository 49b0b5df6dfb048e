// Watches whether the internet can be reached: at a fixed interval one pass fetches well-known check pages
// of three outside services (stopping at the first good answer) and subscribers are told when reachability
// is lost or regained. The capture device runs one checker while the tunnel is up, so the check hosts are
// reached through the node and a failure means the path through the tunnel is broken.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "networkchecker/signal.h"

namespace veyra::networkchecker {

class HttpClient;

// The three check hosts of this build: captive-portal page, IP echo page, connectivity-check page.
std::array<std::string, 3> DefaultHosts();

struct Options {
  // In check order: "/hotspot-detect.html", "/ip" and "/generate_204" are fetched from these.
  std::array<std::string, 3> hosts = DefaultHosts();
  std::string scheme = "http";
  std::uint16_t port = 80;
  std::chrono::milliseconds requestTimeout{5000};  // per request, connection and answer together
};

class NetworkChecker {
 public:
  // Creates the checker and starts its watch task. The first pass runs one interval later; passes repeat
  // every interval until `ctx` is stopped or the checker is destroyed, and then every subscriber channel
  // is closed.
  static std::unique_ptr<NetworkChecker> New(std::stop_token ctx, std::chrono::milliseconds interval,
                                             Options options = {});

  // Stops the watch task (a request in flight is abandoned), closes the channels and waits for the task.
  ~NetworkChecker();
  NetworkChecker(const NetworkChecker&) = delete;
  NetworkChecker& operator=(const NetworkChecker&) = delete;

  // A new channel that is signalled when reachability is lost: after the first pass when it failed, then
  // on every change from reachable to unreachable. Only a receiver waiting at that moment hears it. Once
  // the checker has stopped the channel comes back closed.
  std::shared_ptr<Signal> SubscribeFail();
  // The same for reachability found or regained.
  std::shared_ptr<Signal> SubscribeOk();

 private:
  NetworkChecker(std::chrono::milliseconds interval, Options options);

  void watch(std::stop_token stop);
  bool check(std::stop_token stop);
  void report(bool reachable);
  void closeAll();
  std::shared_ptr<Signal> subscribe(std::vector<std::shared_ptr<Signal>>& list);

  const std::chrono::milliseconds interval_;
  const Options options_;
  std::unique_ptr<HttpClient> client;  // used by the watch task only
  bool checkersOrderAsc = false;       // direction of the next pass; watch task only

  std::mutex mu;
  std::optional<bool> status;  // result of the last pass
  std::vector<std::shared_ptr<Signal>> subscribersFail;
  std::vector<std::shared_ptr<Signal>> subscribersOk;
  bool stopped = false;  // the watch task has closed the channels

  struct RequestStop {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };
  std::jthread watcher_;
  std::optional<std::stop_callback<RequestStop>> ctxStop_;  // ends the watch task with the context
};

}  // namespace veyra::networkchecker
