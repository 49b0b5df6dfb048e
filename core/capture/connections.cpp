/*
 * Keeps a bounded table of network flows with their decision, rule, name and byte counts. index_
 * maps a flow key to a slot number in the fixed array slots_, and both change together under the
 * exclusive lock. Packets of known flows only touch atomic fields under the shared lock; when
 * CountOut returns false, the flow can be recorded with Add. Snapshot copies the recent flows out
 * for display or other use.
 */
#include "capture/connections.h"

#include <time.h>

#include <algorithm>
#include <mutex>

namespace veyra::capture {

// Wall clock in milliseconds, at the coarse resolution of the system tick: 12 s and 345678901 ns
// give 12345.
std::int64_t NowMs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Connections::Connections() : slots_(std::make_unique<Slot[]>(kMaxFlows)) { index_.reserve(kMaxFlows * 2); }

bool Connections::CountOut(const FlowKey& key, std::uint64_t bytes, std::int64_t nowMs) noexcept {
  std::shared_lock lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  Slot& s = slots_[it->second];
  if (nowMs - s.lastSeen.load(std::memory_order_relaxed) > kMaxAgeMs) return false;  // idle too long: a new flow
  s.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
  s.lastSeen.store(nowMs, std::memory_order_relaxed);
  return true;
}

// Unknown flows are ignored, since only Add creates them. Unlike CountOut it has no age test, so
// an incoming packet also refreshes a flow that was idle for long.
void Connections::CountIn(const FlowKey& key, std::uint64_t bytes, std::int64_t nowMs) noexcept {
  std::shared_lock lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  Slot& s = slots_[it->second];
  s.bytesIn.fetch_add(bytes, std::memory_order_relaxed);
  s.lastSeen.store(nowMs, std::memory_order_relaxed);
}

// Takes no lock itself; the caller must already hold mu_.
bool Connections::excluded(const helpers::Addr16& a) const noexcept {
  return std::find(excluded_.begin(), excluded_.end(), a) != excluded_.end();
}

void Connections::Add(const FlowKey& key, brain::Decision decision, const brain::RuleRef& rule, std::string_view name,
                      std::uint32_t bytes, std::int64_t nowMs) noexcept {
  std::unique_lock lock(mu_);
  // Tested under the same lock that Exclude takes, so no flow to an excluded address can slip in
  // after its sweep.
  if (excluded(key.addr)) return;
  try {
    std::size_t at;
    if (const auto it = index_.find(key); it != index_.end()) {
      at = it->second;  // the same key after a long idle time: a new flow in its place
    } else if (index_.size() < kMaxFlows) {
      at = 0;
      while (at + 1 < kMaxFlows && slots_[at].used) ++at;  // fewer keys than slots: a free one exists
      index_.emplace(key, static_cast<std::uint16_t>(at));
    } else {
      // Full: the flow idle longest goes (any idle beyond kMaxAge is among the first candidates).
      at = 0;
      for (std::size_t i = 1; i < kMaxFlows; ++i) {
        if (slots_[i].lastSeen.load(std::memory_order_relaxed) < slots_[at].lastSeen.load(std::memory_order_relaxed))
          at = i;
      }
      // The old key must leave the index before it is overwritten below. If the emplace then
      // fails, the slot is simply free.
      slots_[at].used = false;
      index_.erase(slots_[at].key);
      index_.emplace(key, static_cast<std::uint16_t>(at));
    }
    Slot& s = slots_[at];
    s.key = key;
    s.used = true;
    s.decision = decision;
    s.rule = rule;
    s.name.assign(name);
    s.firstSeen = nowMs;
    s.bytesOut.store(bytes, std::memory_order_relaxed);
    s.bytesIn.store(0, std::memory_order_relaxed);
    s.lastSeen.store(nowMs, std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // Not recorded; the table stays consistent (the slot is claimed only once the index has its key).
  }
}

// Replaces the earlier list, and also removes flows already recorded for the new addresses.
void Connections::Exclude(std::vector<helpers::Addr16> addrs) {
  std::unique_lock lock(mu_);
  excluded_ = std::move(addrs);
  for (std::size_t i = 0; i < kMaxFlows; ++i) {
    Slot& s = slots_[i];
    if (!s.used || !excluded(s.key.addr)) continue;
    index_.erase(s.key);
    s.used = false;
  }
}

void Connections::ExcludeNode(std::string_view nodeIp) {
  std::vector<helpers::Addr16> addrs;
  const helpers::Addr16 a = helpers::IpStrTo16uint8(nodeIp);
  // Text that gives the zero address adds nothing, and the empty list then clears earlier
  // exclusions.
  if (a != helpers::Addr16{}) addrs.push_back(a);
  Exclude(std::move(addrs));
}

std::vector<Connections::Row> Connections::Snapshot(std::int64_t nowMs) const {
  std::vector<Row> rows;
  {
    std::shared_lock lock(mu_);
    rows.reserve(index_.size());
    for (const auto& [key, at] : index_) {
      const Slot& s = slots_[at];
      const std::int64_t last = s.lastSeen.load(std::memory_order_relaxed);
      // Idle flows are skipped but stay in the table, so size() can exceed the number of rows.
      if (nowMs - last > kMaxAgeMs) continue;
      rows.push_back(Row{s.key, s.decision, s.rule, s.name, s.bytesOut.load(std::memory_order_relaxed),
                         s.bytesIn.load(std::memory_order_relaxed), s.firstSeen, last});
    }
  }
  // Sorted after the lock is released, so writers do not wait; newest flows come first.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.firstSeen > b.firstSeen; });
  return rows;
}

std::size_t Connections::size() const {
  std::shared_lock lock(mu_);
  return index_.size();
}

}  // namespace veyra::capture
