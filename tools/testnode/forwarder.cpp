/*
 * Gives each client a sink that either sends its batches back over its own link or drops them, and
 * logs the number of dropped packets when the sink is destroyed.
 */
#include "testnode/forwarder.h"

#include "log/log.h"

namespace veyra::testnode {
namespace {

class ReflectSink final : public PacketSink {
 public:
  ReflectSink(bool echo, std::uint64_t id, std::weak_ptr<ClientLink> link)
      : echo_(echo), id_(id), link_(std::move(link)) {}

  ~ReflectSink() override {
    if (dropped_ > 0) log::info("packets dropped", {{"conn", id_}, {"count", dropped_}});
  }

  void FromClient(const framereader::PacketBatch& batch) override {
    if (!echo_) {
      dropped_ += batch.size();
      return;
    }
    // The link is held weakly, so a closed connection can go away; its packets then count as
    // dropped, like those of a refused batch.
    const auto link = link_.lock();
    if (!link || !link->Send(batch)) dropped_ += batch.size();
  }

 private:
  const bool echo_;
  const std::uint64_t id_;
  const std::weak_ptr<ClientLink> link_;
  std::uint64_t dropped_ = 0;
};

}  // namespace

std::unique_ptr<PacketSink> ReflectForwarder::Attach(const Tunnel& tunnel, std::weak_ptr<ClientLink> link) {
  return std::make_unique<ReflectSink>(echo_, tunnel.connection_id, std::move(link));
}

}  // namespace veyra::testnode
