// Forwarding through a TUN device of the node's namespace: client packets are written to the device, and
// the kernel routes them on (and NATs them when the namespace is set up for it). Packets read from the
// device go to the client whose tunnel address is their destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "concurrency/fd.h"
#include "framereader/packet.h"
#include "testnode/forwarder.h"
#include "testnode/pool.h"

namespace veyra::testnode {

// Tunnel address -> the client that holds it. Safe from any thread.
class ClientRoutes {
 public:
  void Add(std::uint32_t address, std::uint64_t connection_id, std::weak_ptr<ClientLink> link);
  // Only the entry that `connection_id` added is removed.
  void Remove(std::uint32_t address, std::uint64_t connection_id);
  // Hands an IPv4 packet to the client whose tunnel address is its destination. False (and the packet
  // dropped) when it is no IPv4 packet, no client has that address, or the client's queue refuses it.
  bool Route(framereader::Packet packet) const;
  // The same for many packets: each client gets its packets as one batch, in their order. Returns how
  // many were dropped.
  std::size_t RouteBatch(framereader::PacketBatch packets) const;

 private:
  struct Entry {
    std::uint64_t connection_id = 0;
    std::weak_ptr<ClientLink> link;
  };
  mutable std::mutex mu_;
  std::map<std::uint32_t, Entry> clients_;  // guarded by mu_
};

// An open TUN device (no packet information header; the virtio-net header in front of every packet, with
// the offloads the kernel takes); closing it removes the device.
class TunDevice {
 public:
  // `name` is the wanted interface name (1 to 15 letters, digits, "-", "_" or ".").
  static Result<TunDevice> Open(std::string_view name);
  // Gives the device `address` with the pool's prefix length, which also routes the pool to it, and
  // brings it up.
  Status Configure(std::uint32_t address, unsigned prefix_len);

  int fd() const noexcept { return fd_.get(); }
  const std::string& name() const noexcept { return name_; }
  // Whether the kernel takes TCP segmentation offloads (then writes may merge segments).
  bool tso() const noexcept { return tso_; }

 private:
  TunDevice(concurrency::Fd fd, std::string name, bool tso) : fd_(std::move(fd)), name_(std::move(name)), tso_(tso) {}
  concurrency::Fd fd_;
  std::string name_;
  bool tso_ = false;
};

// The network and prefix length of a pool ("10.77.0.0/24" -> 10.77.0.0, 24); the node's own address is
// network + 1.
struct PoolNetwork {
  std::uint32_t network = 0;
  unsigned prefix_len = 0;
};
PoolNetwork NetworkOf(const PoolRange& range);

class TunForwarder final : public Forwarder {
 public:
  // Opens and configures the device and starts reading it.
  static Result<std::unique_ptr<TunForwarder>> Open(std::string_view name, const PoolRange& pool);
  ~TunForwarder() override;

  std::unique_ptr<PacketSink> Attach(const Tunnel& tunnel, std::weak_ptr<ClientLink> link) override;

 private:
  TunForwarder(TunDevice device, concurrency::Fd stop);
  void readLoop();

  TunDevice device_;
  concurrency::Fd stop_;  // eventfd that ends the reading thread
  ClientRoutes routes_;
  std::atomic<std::uint64_t> undeliverable_{0};
  std::thread reader_;
};

}  // namespace veyra::testnode
