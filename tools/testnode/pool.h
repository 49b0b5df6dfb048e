// Tunnel addresses for registered clients: one /32 per connection from an IPv4 range, lowest free first.
// The range's network address and its first host (the node's own tunnel address) and the broadcast
// address are never handed out.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace veyra::testnode {

struct PoolRange {
  std::uint32_t first = 0;  // host order
  std::uint32_t last = 0;
};

// "10.77.0.0/24" gives 10.77.0.2 .. 10.77.0.254. Prefix lengths 8 to 30.
Result<PoolRange> ParsePool(std::string_view cidr);

std::string Ipv4Text(std::uint32_t address);

class AddressPool;

// One allocated address; gives it back when destroyed. The pool must outlive its leases.
class Lease {
 public:
  Lease(AddressPool& pool, std::uint32_t address) : pool_(&pool), address_(address) {}
  Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), address_(other.address_) {}
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  std::uint32_t address() const noexcept { return address_; }
  // "10.77.0.2/32": the form of "interface_ip".
  std::string InterfaceIp() const { return Ipv4Text(address_) + "/32"; }

 private:
  AddressPool* pool_;
  std::uint32_t address_;
};

class AddressPool {
 public:
  explicit AddressPool(PoolRange range) : range_(range) {}

  // None when every address is in use.
  std::optional<Lease> Allocate();

 private:
  friend class Lease;
  void release(std::uint32_t address);

  const PoolRange range_;
  std::mutex mu_;
  std::set<std::uint32_t> used_;  // guarded by mu_
};

}  // namespace veyra::testnode
