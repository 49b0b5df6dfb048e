/*
 * Remembers recent outgoing flows in two hash maps, a current and an old generation, behind one
 * reader-writer lock. Recording writes to the current map and is the only step that turns the
 * generations, so expiry advances only while flows are recorded. Lookups try the current map, then
 * the old.
 */
#include "nfqueue/flowtable.h"

#include <cstring>
#include <mutex>

namespace veyra::nfqueue {

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // FNV-1a over the address and both ports.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (std::uint8_t b : k.dst) mix(b);
  mix(static_cast<std::uint8_t>(k.dstPort >> 8));
  mix(static_cast<std::uint8_t>(k.dstPort));
  mix(static_cast<std::uint8_t>(k.srcPort >> 8));
  mix(static_cast<std::uint8_t>(k.srcPort));
  return static_cast<std::size_t>(h);
}

FlowTable::FlowTable(std::chrono::seconds idle, std::size_t limit, Clock::time_point now)
    : idle_(idle), limit_(limit), rotated_(now) {}

void FlowTable::rotate(Clock::time_point now) {
  old_ = std::move(current_);
  // A moved-from map has unspecified contents, so it is emptied explicitly before reuse.
  current_.clear();
  rotated_ = now;
}

void FlowTable::Record(std::span<const Flow> flows, Clock::time_point now) {
  if (flows.empty()) return;
  std::unique_lock lock(mu_);
  if (now - rotated_ >= idle_) rotate(now);
  for (const Flow& f : flows) {
    // A known key adds no entry, so it never forces a turn. Flows recorded earlier in the batch
    // stay findable in old_.
    if (current_.size() >= limit_ && !current_.contains(f.key)) rotate(now);
    const auto [it, added] = current_.try_emplace(f.key, Entry{f.source, 0});
    if (!added) {
      it->second.source = f.source;
    } else if (const auto older = old_.find(f.key); older != old_.end()) {
      it->second.peerMss = older->second.peerMss;  // what was learned of the flow moves along
    }
  }
}

std::optional<FlowTable::Entry> FlowTable::Find(const FlowKey& key) const {
  std::shared_lock lock(mu_);
  if (const auto it = current_.find(key); it != current_.end()) return it->second;
  if (const auto it = old_.find(key); it != old_.end()) return it->second;
  return std::nullopt;
}

void FlowTable::SetPeerMss(const FlowKey& key, std::uint16_t mss) {
  std::unique_lock lock(mu_);
  if (const auto it = current_.find(key); it != current_.end()) it->second.peerMss = mss;
  // Both copies are updated; for a flow only in old_, Record later carries the value over.
  if (const auto it = old_.find(key); it != old_.end()) it->second.peerMss = mss;
}

std::size_t FlowTable::size() const {
  std::shared_lock lock(mu_);
  return current_.size() + old_.size();
}

}  // namespace veyra::nfqueue
