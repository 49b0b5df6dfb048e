/*
 * Builds bit tries from a range list and answers whether an address falls in one of its ranges.
 * newCIDRIndex checks the whole list first, then insert adds each range to the trie of its family,
 * and contains later runs walk over both tries. matchesCIDR is the entry for lookups and takes
 * either the trie or the plain scan, so both must give the same answer for a list.
 */
#include "brain/cidr_index.h"

namespace veyra::brain {
namespace {

constexpr unsigned kV4Bits = 32;
constexpr unsigned kV6Bits = 128;
constexpr std::size_t kV4Offset = 12;  // IPv4 bytes in the 16-byte form

// Bits count from the top of the first byte, as prefix lengths do: d = 9 reads byte 1 shifted
// right by 6.
inline unsigned bitAt(const std::uint8_t* bytes, unsigned d) noexcept {
  return (bytes[d >> 3] >> (7 - (d & 7))) & 1u;
}

}  // namespace

void cidrIndex::insert(Trie& trie, const std::uint8_t* bits, unsigned prefix) {
  if (trie.empty()) trie.emplace_back();
  std::uint32_t node = 0;
  for (unsigned d = 0; d < prefix; ++d) {
    const unsigned b = bitAt(bits, d);
    std::uint32_t next = trie[node].children[b];
    if (next == 0) {
      next = static_cast<std::uint32_t>(trie.size());
      trie.emplace_back();  // may move the nodes: index again below
      trie[node].children[b] = next;
    }
    node = next;
  }
  trie[node].terminal = true;
}

bool cidrIndex::walk(const Trie& trie, const std::uint8_t* bits, unsigned depth) noexcept {
  if (trie.empty()) return false;
  const cidrTrieNode* nodes = trie.data();
  std::uint32_t node = 0;
  for (unsigned d = 0;; ++d) {
    // Tested before the depth check, so that a full-length range such as a /32, whose node is
    // reached at d = 32, still matches.
    if (nodes[node].terminal) return true;
    if (d == depth) return false;
    node = nodes[node].children[bitAt(bits, d)];
    if (node == 0) return false;
  }
}

bool cidrIndex::contains(const helpers::Addr16& addr) const noexcept {
  return walk(v4_, addr.data() + kV4Offset, kV4Bits) || walk(v6_, addr.data(), kV6Bits);
}

Result<std::optional<cidrIndex>> newCIDRIndex(std::span<const ipcidr::IPCIDR> ranges) {
  for (const auto& r : ranges) {
    if (r.Prefix > (r.IsV4 ? kV4Bits : kV6Bits)) {
      return Error::format("invalid CIDR prefix: {}", static_cast<unsigned>(r.Prefix));
    }
  }
  // Comes after the prefix check, so a bad range fails a short list too.
  if (ranges.size() < kMinIndexedRanges) return std::optional<cidrIndex>();
  try {
    cidrIndex index;
    for (const auto& r : ranges) {
      if (r.IsV4) {
        cidrIndex::insert(index.v4_, r.Network.data() + kV4Offset, r.Prefix);
      } else {
        cidrIndex::insert(index.v6_, r.Network.data(), r.Prefix);
      }
    }
    index.v4_.shrink_to_fit();
    index.v6_.shrink_to_fit();
    return std::optional<cidrIndex>(std::move(index));
  } catch (const std::bad_alloc&) {
    return Error("out of memory building the CIDR index");
  } catch (const std::length_error&) {
    return Error("out of memory building the CIDR index");
  }
}

bool matchesCIDR(std::span<const ipcidr::IPCIDR> ranges, const cidrIndex* index,
                 const helpers::Addr16& addr) noexcept {
  if (index != nullptr) return index->contains(addr);
  for (const auto& r : ranges) {
    if (r.Contains(addr)) return true;
  }
  return false;
}

}  // namespace veyra::brain
