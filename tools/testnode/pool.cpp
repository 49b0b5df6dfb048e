/*
 * Hands out tunnel addresses and takes them back. ParsePool turns a CIDR text into the first and
 * last usable address, AddressPool records which of them are in use, and each Lease returns its
 * address through release when it is destroyed or overwritten. Allocate and release take the same
 * mutex.
 */
#include "testnode/pool.h"

#include <arpa/inet.h>

#include <charconv>

namespace veyra::testnode {

Result<PoolRange> ParsePool(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return Error::format("pool {:?}: missing prefix length", cidr);
  const std::string address(cidr.substr(0, slash));
  const std::string_view bits_text = cidr.substr(slash + 1);
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return Error::format("pool {:?}: bad address", cidr);
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 8 || bits > 30) {
    return Error::format("pool {:?}: prefix length must be 8 to 30", cidr);
  }
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  const std::uint32_t network = ntohl(parsed.s_addr) & mask;
  const std::uint32_t broadcast = network | ~mask;
  return PoolRange{network + 2, broadcast - 1};
}

std::string Ipv4Text(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The address held so far goes back before it is overwritten; clearing other.pool_ then
    // prevents a second release.
    if (pool_ != nullptr) pool_->release(address_);
    pool_ = std::exchange(other.pool_, nullptr);
    address_ = other.address_;
  }
  return *this;
}

Lease::~Lease() {
  if (pool_ != nullptr) pool_->release(address_);
}

std::optional<Lease> AddressPool::Allocate() {
  std::lock_guard lock(mu_);
  std::uint32_t candidate = range_.first;
  for (const std::uint32_t used : used_) {  // ascending: the first gap is the lowest free address
    if (used != candidate) break;
    ++candidate;
  }
  // With 2, 3 and 5 in use the loop stops at 4; with a full range it ends at last + 1.
  if (candidate > range_.last || candidate < range_.first) return std::nullopt;
  used_.insert(candidate);
  return Lease(*this, candidate);
}

void AddressPool::release(std::uint32_t address) {
  std::lock_guard lock(mu_);
  used_.erase(address);
}

}  // namespace veyra::testnode
