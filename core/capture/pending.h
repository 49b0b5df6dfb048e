// The destinations a capture device lets go around the tunnel ("return"), as both devices keep them: each
// is either ready (its bypass route, or its leave through the kill switch, exists) or still being made by
// the device's worker. Clearing the set (the run ended) turns its generation, so that a worker's job noted
// under an older generation changes nothing when it finishes. Dropping some of them (the routing rules
// changed) leaves the generation alone: a job finds a dropped destination gone (wanted) and makes nothing.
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

  // Whether the worker should still make a destination it was given under `generation`: the set was not
  // cleared since and still holds it, not yet made.
  bool wanted(const helpers::Addr16& addr, std::uint64_t generation) const {
    std::shared_lock lock(mu_);
    if (generation_ != generation) return false;
    const auto it = set_.find(addr);
    return it != set_.end() && !it->second;
  }

  // The worker's outcome for one destination: ready, or forgotten after a failure. False when the set was
  // cleared meanwhile or no longer holds it (nothing changed).
  bool settle(const helpers::Addr16& addr, std::uint64_t generation, bool made) {
    std::unique_lock lock(mu_);
    if (generation_ != generation) return false;
    const auto it = set_.find(addr);
    if (it == set_.end()) return false;
    if (made) {
      it->second = true;
    } else {
      set_.erase(it);
    }
    return true;
  }

  // Every destination held, made or not.
  std::vector<helpers::Addr16> all() const { return collect(false); }
  // The destinations made.
  std::vector<helpers::Addr16> made() const { return collect(true); }

  // Forgets these destinations; those of them that were made (their routes or leaves must go).
  std::vector<helpers::Addr16> drop(std::span<const helpers::Addr16> addrs) {
    std::vector<helpers::Addr16> wasMade;
    std::unique_lock lock(mu_);
    for (const auto& a : addrs) {
      const auto it = set_.find(a);
      if (it == set_.end()) continue;
      if (it->second) wasMade.push_back(a);
      set_.erase(it);
    }
    return wasMade;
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
  std::vector<helpers::Addr16> collect(bool madeOnly) const {
    std::shared_lock lock(mu_);
    std::vector<helpers::Addr16> out;
    out.reserve(set_.size());
    for (const auto& [a, made] : set_)
      if (made || !madeOnly) out.push_back(a);
    return out;
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<helpers::Addr16, bool, brain::Addr16Hash> set_;  // true once made
  std::uint64_t generation_ = 0;
};

}  // namespace veyra::capture
