// Membership of an address in a list of ranges. Short lists are scanned; from eight ranges up the list is
// turned into a pair of binary tries (one per address family), so that a lookup costs at most 32 + 128
// steps whatever the number of ranges. Tries are built once per rules update and never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "helpers/addr.h"
#include "ipcidr/ipcidr.h"

namespace veyra::brain {

// Lists shorter than this are scanned range by range.
inline constexpr std::size_t kMinIndexedRanges = 8;

class cidrIndex {
 public:
  // True when a range of either trie covers the address. The IPv4 trie is walked with bytes 12-15 of every
  // address (IPv6 ones included, as IPCIDR::Contains does), the IPv6 trie with all sixteen bytes.
  bool contains(const helpers::Addr16& addr) const noexcept;

  // Number of trie nodes (both families); for tests and sizing.
  std::size_t nodeCount() const noexcept { return v4_.size() + v6_.size(); }

 private:
  friend Result<std::optional<cidrIndex>> newCIDRIndex(std::span<const ipcidr::IPCIDR> ranges);

  // Nodes live in one vector per family; node 0 is the root, and a child index of 0 means "no child"
  // (the root is never anyone's child). An empty vector is an absent root.
  struct cidrTrieNode {
    std::uint32_t children[2] = {0, 0};
    bool terminal = false;
  };
  using Trie = std::vector<cidrTrieNode>;

  static void insert(Trie& trie, const std::uint8_t* bits, unsigned prefix);
  static bool walk(const Trie& trie, const std::uint8_t* bits, unsigned depth) noexcept;

  Trie v4_;
  Trie v6_;
};

// Checks every range ("invalid CIDR prefix: %d" for an IPv4 range above /32 or an IPv6 range above /128);
// fewer than eight ranges give no index, so that matchesCIDR scans them.
Result<std::optional<cidrIndex>> newCIDRIndex(std::span<const ipcidr::IPCIDR> ranges);

// With an index the index decides; without one the ranges are tested in order with Contains.
bool matchesCIDR(std::span<const ipcidr::IPCIDR> ranges, const cidrIndex* index,
                 const helpers::Addr16& addr) noexcept;

}  // namespace veyra::brain
