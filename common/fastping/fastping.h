// Ranks candidate nodes by how fast a plain TCP connection to their port opens: no TLS, nothing sent, the
// connection closed at once. Every entry gets a few attempts in a row; up to ten entries are measured at the
// same time; the entry whose attempts all succeeded with the smallest mean connect time wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bootstrapdns/entry.h"

namespace veyra::fastping {

// The measurement of one entry.
struct Result {
  bootstrapdns::Entry Entry;
  std::chrono::nanoseconds AvgRTT{0};  // mean connect time of the successful attempts; 0 when none succeeded
  int Errors = 0;                      // failed attempts
  int SuccessCount = 0;                // successful attempts
  std::vector<std::chrono::nanoseconds> Attempts;  // the successful attempts' connect times, in order

  friend bool operator==(const Result&, const Result&) = default;
};

// Told of every entry's measurement as it is done (from the measuring threads).
using Measured = std::function<void(const Result&)>;

struct Options {
  std::uint16_t port = 443;
  std::chrono::milliseconds limit{300};  // per attempt, name resolution and connect together
  int attempts = 3;                      // per entry, one after another
  int workers = 10;                      // entries measured at the same time
};

// Measures every entry by its Domain (by its Ip when the name cannot be looked up) and returns the winner. The only error is
// "empty domain list"; when no entry could be reached the result is none, without an error.
// Every entry's measurement is told to `measured` (when given) as it is done.
veyra::Result<std::optional<Result>> FastestDomain(std::span<const bootstrapdns::Entry> entries,
                                                   const Options& options = {}, const Measured& measured = {});

// One attempt: connects to host:port within `limit` (which covers the name lookup too), closes the
// connection and returns the time that took. IP literals are not looked up.
veyra::Result<std::chrono::nanoseconds> pingAddr(std::string_view host, std::chrono::milliseconds limit,
                                                 std::uint16_t port = 443);

// "host:port", or "[host]:port" when the host contains a colon (an IPv6 literal).
std::string hostPort(std::string_view host, std::uint16_t port);

// The caller's side of FastestDomain: results are added in the order they arrive and two bests are kept.
// A complete result (every attempt succeeded) replaces the best complete one when its AvgRTT is strictly
// smaller. A partial result (some failed, some succeeded) replaces the best partial one when it failed
// fewer times, or as often with a strictly smaller AvgRTT. A result without a success is dropped. Ties keep
// the result that came first; a complete result beats any partial one.
class Ranking {
 public:
  explicit Ranking(int attempts = 3) : attempts_(attempts) {}

  void add(const Result& result);
  std::optional<Result> best() const;

 private:
  int attempts_;
  std::optional<Result> complete_;
  std::optional<Result> partial_;
};

// The measurement of one entry: options.attempts calls of pingAddr(entry.Domain) in a row; an attempt whose
// name lookup fails is made to entry.Ip instead when that is an address.
Result measureEntry(const bootstrapdns::Entry& entry, const Options& options);

// The worker pool of FastestDomain with the measurement of one entry given by the caller (tests use it to
// watch the pool). min(entries, workers) threads take the entries in list order, one at a time, each only
// when it is free; the results are ranked in the order they arrive. Every worker has ended on return.
using Measure = std::function<Result(const bootstrapdns::Entry&)>;
veyra::Result<std::optional<Result>> rankEntries(std::span<const bootstrapdns::Entry> entries, int workers,
                                                 int attempts, const Measure& measure);

}  // namespace veyra::fastping
