// The destinations a capture device lets go around the tunnel ("return"), as both devices keep them: each
// is either ready (its bypass route, or its leave through the kill switch, exists) or still being made by
// the device's worker. Clearing the set (the routing rules changed, the run ended) turns its generation, so
// that a worker's job noted under an older generation changes nothing when it finishes.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "brain/brain.h"
#include "helpers/addr.h"

namespace veyra::capture {

class PendingSet {
 public:
  // What claim() took: the destinations new to the set (now being made), whether one of the others is
  // still being made, and the generation they were claimed under.
  struct Claim {
    std::vector<helpers::Addr16> added;
    bool pending = false;
    std::uint64_t generation = 0;
  };

  bool ready(const helpers::Addr16& addr) const {
    std::shared_lock lock(mu_);
    const auto it = set_.find(addr);
    return it != set_.end() && it->second;
  }
  bool allReady(std::span<const helpers::Addr16> addrs) const {
    std::shared_lock lock(mu_);
    for (const auto& a : addrs) {
      const auto it = set_.find(a);
      if (it == set_.end() || !it->second) return false;
    }
    return true;
  }
  bool known(const helpers::Addr16& addr) const {
    std::shared_lock lock(mu_);
    return set_.contains(addr);
  }

  Claim claim(std::span<const helpers::Addr16> addrs) {
    Claim c;
    std::unique_lock lock(mu_);
    for (const auto& a : addrs) {
      const auto [it, added] = set_.try_emplace(a, false);
      if (added) {
        c.added.push_back(a);
      } else if (!it->second) {
        c.pending = true;
      }
    }
    c.generation = generation_;
    return c;
  }

  // The worker could not take the job: the destinations it added are forgotten, so a later packet asks again.
  void rollback(const Claim& c) {
    std::unique_lock lock(mu_);
    if (generation_ != c.generation) return;
    for (const auto& a : c.added) set_.erase(a);
  }

  bool current(std::uint64_t generation) const {
    std::shared_lock lock(mu_);
    return generation_ == generation;
  }

  // The worker's outcome for one destination: ready, or forgotten after a failure. False when the set was
  // cleared meanwhile (nothing changed).
  bool settle(const helpers::Addr16& addr, std::uint64_t generation, bool made) {
    std::unique_lock lock(mu_);
    if (generation_ != generation) return false;
    if (made) {
      set_[addr] = true;
    } else {
      set_.erase(addr);
    }
    return true;
  }

  // Empties the set and turns the generation; the destinations it held.
  std::vector<helpers::Addr16> clear() {
    std::unique_lock lock(mu_);
    ++generation_;
    std::vector<helpers::Addr16> out;
    out.reserve(set_.size());
    for (const auto& [a, made] : set_) out.push_back(a);
    set_.clear();
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<helpers::Addr16, bool, brain::Addr16Hash> set_;  // true once made
  std::uint64_t generation_ = 0;
};

}  // namespace veyra::capture
