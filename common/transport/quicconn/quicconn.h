// One QUIC connection (ngtcp2 over GnuTLS) carrying one bidirectional stream of bytes, shared by the
// client transport and the test node.
//
// Two sides touch it:
// - the driver: the one thread that owns the UDP socket and the timer. It alone calls into ngtcp2 (and so
//   into GnuTLS): Feed for each datagram received, Flush to write what is due, OnExpiry when the timer
//   fires. After each of them it re-arms its one timer from Expiry().
// - the stream's users, on any thread: Read (one reader) and Write (one writer at a time) move bytes
//   through two buffers under a short lock and ask the driver, through the wake function, to flush. They
//   never call ngtcp2, so a reader held by back-pressure never holds up writes or keep-alives.
//
// Wake-ups are batched both ways: users wake the driver only when no flush is asked for yet (the next Flush
// sees everything asked for before it started), and the driver wakes waiting users once per Flush for
// whatever a burst of datagrams brought (bytes received, bytes acknowledged), not once per packet.
//
// Receiving: ngtcp2 hands the stream's bytes over in order; they wait in the receive buffer until Read takes
// them. The peer can send only as far as the stream and connection windows, which move on (by the driver)
// only as Read consumes, so the buffer is bounded by the windows.
// Sending: Write appends to the send buffer; the driver hands the unsent part to ngtcp2, which keeps
// pointers into it until the peer acknowledges (see StreamBuffer). Write waits while more than
// kUnsentLimit bytes are still unsent.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framereader/framereader.h"
#include "quicconn/stream_buffer.h"
#include "quicconn/token_store.h"

namespace veyra::quicconn {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kAlpn = "h3";
inline constexpr std::size_t kUnsentLimit = std::size_t{1} << 20;
// Socket buffers asked for: the kernel's default (about 208 KiB) drops datagrams under load.
inline constexpr int kSocketBufferBytes = 4 << 20;

// Connection settings. The defaults are the client's fixed values.
struct Settings {
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds keepAlive{10000};  // 0: none
  std::uint64_t streamWindow = 512 * 1024;
  std::uint64_t maxStreamWindow = 4 * 1024 * 1024;
  std::uint64_t connWindow = 768 * 1024;
  std::uint64_t maxConnWindow = 6 * 1024 * 1024;
  std::uint64_t peerBidiStreams = 0;  // streams the peer may open
  std::uint64_t peerUniStreams = 0;
};

// The ends of a connected or bound UDP socket, as ngtcp2 keeps them.
struct Path {
  sockaddr_storage local{};
  socklen_t localLen = 0;
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
};

// TLS credentials: a client's trusted roots, or a server's certificate and key.
class Credentials {
 public:
  // caFile empty: the system's trusted roots.
  static Result<std::shared_ptr<Credentials>> Client(const std::string& caFile = {});
  static Result<std::shared_ptr<Credentials>> Server(const std::string& certFile, const std::string& keyFile);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const noexcept { return cred_; }

 private:
  Credentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// Sends UDP datagrams to the path's remote end: `data` holds datagrams of `segment` bytes each but the
// last, which may be shorter (one datagram: segment == data.size()).
using SendFn = std::function<void(std::span<const std::uint8_t> data, std::size_t segment)>;

class QuicConn final : public framereader::ByteSource {
 public:
  // Client: server name `domain` sent and verified against `cred`, ALPN exactly "h3"; opens one
  // bidirectional stream once the handshake is over.
  static Result<std::unique_ptr<QuicConn>> Client(const Path& path, std::string_view domain,
                                                  std::shared_ptr<Credentials> cred, const Settings& settings,
                                                  TokenStore* tokens, std::function<void()> wake);
  // Server: the connection the client's first Initial (`hd`, from ngtcp2_accept) asks for; `scid` is
  // the connection id chosen for it. Takes the first bidirectional stream the client opens.
  static Result<std::unique_ptr<QuicConn>> Server(const Path& path, const ngtcp2_pkt_hd& hd, const ngtcp2_cid& scid,
                                                  std::shared_ptr<Credentials> cred, const Settings& settings,
                                                  std::function<void()> wake);
  ~QuicConn() override;
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // --- driver thread ---------------------------------------------------------------------------------
  // One received datagram.
  void Feed(std::span<const std::uint8_t> datagram, const sockaddr* from, socklen_t fromLen);
  // Writes every packet that is due: acknowledgements, window updates, stream data, a close. Packets of
  // equal size go to `send` in runs, for one system call each.
  void Flush(const SendFn& send);
  // The timer fired.
  void OnExpiry(const SendFn& send);
  // Closes at once with application error 0, whatever is still unsent (the driver is stopping).
  void Abandon(const SendFn& send);
  // When the timer must fire next; nullopt: not before something else happens.
  std::optional<Clock::time_point> Expiry();
  // The connection has ended and sent what it had to; the driver may drop it.
  bool Finished() const;
  // Connection ids the peer may address this connection by (the server routes datagrams with them).
  std::vector<std::vector<std::uint8_t>> LocalIds();
  // A new id was issued (true) or retired (false) since the last call; the server updates its routing.
  void SetIdListener(std::function<void(std::span<const std::uint8_t> cid, bool added)> listener) {
    idListener_ = std::move(listener);
  }

  // --- any thread ------------------------------------------------------------------------------------
  // Blocks until the stream is open (handshake, ALPN and, for the client, the stream), the connection
  // failed, `stop` was requested or `deadline` passed.
  Status WaitOpen(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt);
  // The same, for the end of the handshake only (ALPN checked).
  Status WaitHandshake(std::stop_token stop);
  // Blocks until stream bytes are there; the end: EndOfStream() when the peer finished the stream, the
  // connection's error otherwise. One reader at a time.
  Chunk Read(std::span<std::uint8_t> into) override;
  // Queues the bytes on the stream; waits while more than kUnsentLimit bytes are unsent. Fails once the
  // connection has ended.
  Status Write(std::span<const std::uint8_t> bytes);
  // Closes the connection with application error 0 and an empty reason; idempotent. With `fin` the
  // stream is finished first (the peer reads its end before the close).
  void Close(bool fin = false);
  // Whether the connection has ended (closed, failed or timed out).
  bool Ended() const;

  // After the handshake: the negotiated ALPN and the server name the client sent (server side).
  std::string Alpn() const;
  std::string ServerName() const;

 private:
  struct Callbacks;
  explicit QuicConn(std::function<void()> wake, TokenStore* tokens);
  Status setupTls(bool client, std::string_view domain, Credentials& cred);
  void end(Error err);                  // the first end wins; wakes every waiter
  void endFromLib(int liberr);          // a fatal ngtcp2 error: close and end
  void sendClose(const SendFn& send);   // the CONNECTION_CLOSE we owe, once
  void applyConsumed();                 // windows move on by what Read took
  void openStream();
  Error handshakeError(int liberr) const;
  void wantFlush();   // any thread: wakes the driver unless a flush is already asked for
  void notifyDue();   // driver: wakes the waiting users once for what happened since the last call

  std::shared_ptr<Credentials> cred_;
  std::function<void()> wake_;
  TokenStore* tokens_;
  std::string tokenServer_;  // the token store's key
  std::function<void(std::span<const std::uint8_t>, bool)> idListener_;

  // Driver thread only.
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  Path path_;
  ngtcp2_connection_close_error ccerr_{};
  bool closeSent_ = false;
  bool handshakeDone_ = false;
  bool client_ = false;
  std::vector<std::uint8_t> txBuf_;
  bool notifyDue_ = false;  // users wait for something that happened since the last notifyDue
  std::string alpn_;
  std::string serverName_;

  std::atomic<bool> flushWanted_{false};  // a wake is on its way to the driver; Flush clears it
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // opened, ended, bytes received, unsent bytes taken
  // Guarded by mu_.
  std::int64_t streamId_ = -1;
  bool open_ = false;
  bool handshook_ = false;
  std::optional<Error> end_;  // why the connection ended
  std::optional<Error> streamEnd_;  // the peer finished or reset the stream
  bool closeWanted_ = false;
  bool finWanted_ = false;
  bool finSent_ = false;
  RecvBuffer recv_;
  SendBuffer send_;
  std::uint64_t consumed_ = 0;  // taken by Read, not yet given back to the windows
};

// Applies the buffer sizes of kSocketBufferBytes (forced beyond the system's cap when allowed).
void SizeSocketBuffers(int fd);
// Random bytes for connection ids and tokens.
void RandomBytes(std::span<std::uint8_t> out);
ngtcp2_tstamp Now();

}  // namespace veyra::quicconn
