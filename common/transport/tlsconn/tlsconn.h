// A TLS connection over a connected TCP socket that one task reads while others write, each on its own
// thread, with no I/O thread in between.
//
// OpenSSL works on memory buffers only under one short lock: encrypting,
// decrypting and moving records in and out. The socket calls happen outside that lock, on the thread that
// asked: the reader blocks in recv, a writer in send. So a batch is encrypted and sent by the thread that
// has it, and what arrived is decrypted by the thread that wants it; both directions run at once.
// Received records reach OpenSSL through a memory BIO; the records it writes are appended to a buffer of
// ours (a BIO of our own), which the sender takes whole by a swap and sends from where they lie.
//
// Ordering: writers are serialised, and the records of one Write leave together and in order. Records
// OpenSSL produces while reading (a key update answer) are sent under the same writer lock.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "concurrency/fd.h"
#include "framereader/framereader.h"

namespace veyra::tlsconn {

using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::milliseconds writeTimeout{5000};  // one Write must be sent within this
};

class TlsConn final : public framereader::ByteSource {
 public:
  // Client side: server name `domain` sent and verified by the verification set up on `ctx` (and for
  // `domain` here), handshake done by `deadline`.
  static Result<std::unique_ptr<TlsConn>> Client(concurrency::Fd sock, SSL_CTX* ctx, std::string_view domain,
                                                 Clock::time_point deadline, Options options = {});
  // Server side; Handshake comes next (on the task that will read), and Shutdown already ends it.
  static Result<std::unique_ptr<TlsConn>> Server(concurrency::Fd sock, SSL_CTX* ctx, Options options = {});
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake by `deadline`.
  Status Handshake(Clock::time_point deadline);

  // Blocks until plaintext is there and returns all that is already decrypted (up to into.size()), or
  // the end: EndOfStream() when the peer closed (with or without a TLS close), the socket's error
  // otherwise. One reader at a time.
  Chunk Read(std::span<std::uint8_t> into) override;
  // The same, failing with "i/o timeout" when nothing came by `deadline`.
  Chunk ReadBy(std::span<std::uint8_t> into, Clock::time_point deadline);
  // Encrypts `bytes` and sends them all, within the write timeout ("i/o timeout" when it passes: the
  // connection cannot be used any more). From any thread.
  Status Write(std::span<const std::uint8_t> bytes);
  // Ends the connection both ways at once; a blocked Read returns the end, a Write fails. From any
  // thread, any number of times.
  void Shutdown() noexcept;

  int fd() const noexcept { return sock_.get(); }

 private:
  TlsConn(concurrency::Fd sock, SSL* ssl, Options options);
  Status recvSome(std::optional<Clock::time_point> deadline);
  Status sendAll(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
  void takeOutput(std::vector<std::uint8_t>& out);  // under sslMu_
  Status flushOutput(Clock::time_point deadline);

  concurrency::Fd sock_;
  const Options options_;
  std::mutex sslMu_;   // the SSL object, its BIOs and outQueue_
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // records received, for OpenSSL to read (owned by ssl_)
  std::vector<std::uint8_t> outQueue_;  // records OpenSSL wrote, not yet taken by a sender
  std::mutex sendMu_;  // one sender at a time, so records leave in the order they were made
  std::vector<std::uint8_t> sendBuf_;  // guarded by sendMu_
  std::vector<std::uint8_t> recvBuf_;  // the reader's
  std::atomic<bool> shut_{false};
};

}  // namespace veyra::tlsconn
