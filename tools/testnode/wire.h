// What a client connection of the test node runs over: a TLS connection that starts with the chunked-POST
// exchange, or the one stream of a QUIC connection. The session code above (commands, registration,
// packets, misbehaviour flags) is the same for both.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "framereader/framereader.h"
#include "log/log.h"
#include "quicconn/quicconn.h"
#include "tlsconn/tlsconn.h"

namespace veyra::testnode {

using WireClock = tlsconn::Clock;

class Wire : public framereader::ByteSource {
 public:
  // Completes the connection's set-up by `deadline`.
  virtual Status Handshake(WireClock::time_point deadline) = 0;
  // Reads with a deadline; used for the request head only.
  virtual Chunk ReadBy(std::span<std::uint8_t> into, WireClock::time_point deadline) = 0;
  virtual Status Write(std::span<const std::uint8_t> bytes) = 0;
  // Ends the connection; the client reads the end of its stream. From any thread.
  virtual void Shutdown() noexcept = 0;
  // Whether the chunked-POST request head comes before the frames.
  virtual bool HttpHead() const noexcept = 0;
};

class TlsWire final : public Wire {
 public:
  explicit TlsWire(std::unique_ptr<tlsconn::TlsConn> conn) : conn_(std::move(conn)) {}
  Status Handshake(WireClock::time_point deadline) override { return conn_->Handshake(deadline); }
  Chunk Read(std::span<std::uint8_t> into) override { return conn_->Read(into); }
  Chunk ReadBy(std::span<std::uint8_t> into, WireClock::time_point deadline) override {
    return conn_->ReadBy(into, deadline);
  }
  Status Write(std::span<const std::uint8_t> bytes) override { return conn_->Write(bytes); }
  void Shutdown() noexcept override { conn_->Shutdown(); }
  bool HttpHead() const noexcept override { return true; }

 private:
  std::unique_ptr<tlsconn::TlsConn> conn_;
};

// The stream of a QUIC connection: the handshake is the QUIC one, and the node closing the connection
// finishes the stream first, so the client reads a clean end.
class QuicWire final : public Wire {
 public:
  explicit QuicWire(std::shared_ptr<quicconn::QuicConn> conn) : conn_(std::move(conn)) {}
  Status Handshake(WireClock::time_point deadline) override {
    if (auto open = conn_->WaitOpen({}, deadline); !open) return open;
    log::info("quic handshake done", {{"alpn", conn_->Alpn()}});
    return {};
  }
  Chunk Read(std::span<std::uint8_t> into) override { return conn_->Read(into); }
  Chunk ReadBy(std::span<std::uint8_t> into, WireClock::time_point) override { return conn_->Read(into); }
  Status Write(std::span<const std::uint8_t> bytes) override { return conn_->Write(bytes); }
  void Shutdown() noexcept override { conn_->Close(/*fin=*/true); }
  bool HttpHead() const noexcept override { return false; }

 private:
  std::shared_ptr<quicconn::QuicConn> conn_;
};

}  // namespace veyra::testnode
