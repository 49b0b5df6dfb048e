/*
 * Carries TLS over a blocking socket by running OpenSSL on memory alone: recvSome feeds ciphertext
 * into in_, and what OpenSSL writes gathers in outQueue_ until a sender swaps it out and sends it.
 * Handshake and ReadBy share one shape: call OpenSSL under sslMu_, send what that call produced,
 * then wait for more ciphertext if it wants some. Anything that sends takes sendMu_ first and
 * sslMu_ inside it, and sslMu_ is released before a socket call. The handshake has to finish
 * before application data flows.
 */
#include "tlsconn/tlsconn.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace veyra::tlsconn {

namespace {

// It also keeps each recv count well inside an int, which the cast in recvSome relies on.
constexpr std::size_t kRecvSize = 256 * 1024;  // ciphertext taken from the socket per recv

Error SysError(int err) { return Error(std::strerror(err)); }

// The reason OpenSSL gave for the last failure on this thread.
Error SslError(std::string_view what) {
  // ERR_get_error takes the oldest queued entry, so the handshake, read and write paths clear the
  // queue before their OpenSSL call; otherwise an earlier failure would be reported. With an empty
  // queue only `what` is returned.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error::format("{}: {}", what, text);
}

// The BIO OpenSSL writes its records into: each write is appended to the std::vector given as the BIO's
// data, where the sender takes it without another copy.
int QueueWrite(BIO* bio, const char* data, int len) {
  // The queue takes everything it is offered and asks for no retry, so the callers handle
  // SSL_ERROR_WANT_READ but need no case for a write that would block.
  if (len <= 0) return 0;
  auto* queue = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(bio));
  queue->insert(queue->end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

long QueueCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    // OpenSSL flushes its write BIO during the handshake and takes a result of 0 or less as
    // failure, so this must be 1 although there is nothing to flush.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<std::vector<std::uint8_t>*>(BIO_get_data(bio))->size());
    default:
      return 0;
  }
}

// The BIO keeps a bare pointer to `queue`, which must stay at its address until the BIO is freed.
// The method table is built once, on first use, and shared by all connections.
BIO* NewQueueBio(std::vector<std::uint8_t>& queue) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veyra record queue");
    BIO_meth_set_write(m, QueueWrite);
    BIO_meth_set_ctrl(m, QueueCtrl);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio) {
    BIO_set_data(bio, &queue);
    // BIO_write refuses a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
  }
  return bio;
}

// Time left for poll, in whole milliseconds. A deadline already past gives 0, not a negative
// number, which poll would take as "wait for ever".
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

TlsConn::TlsConn(concurrency::Fd sock, SSL* ssl, Options options)
    : sock_(std::move(sock)), options_(options), ssl_(ssl), recvBuf_(kRecvSize) {
  in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);  // no ciphertext yet means "read again", not the end
  // SSL_set_bio hands both BIOs to ssl_, so SSL_free releases them too. The destructor body runs
  // before the members go, so outQueue_ outlives the BIO that points at it.
  SSL_set_bio(ssl_, in_, NewQueueBio(outQueue_));
  // Blocking calls; the writer's own waits have a deadline (see sendAll).
  const int flags = ::fcntl(sock_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(sock_.get(), F_SETFL, flags & ~O_NONBLOCK);
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

Result<std::unique_ptr<TlsConn>> TlsConn::Client(concurrency::Fd sock, SSL_CTX* ctx, std::string_view domain,
                                                 Clock::time_point deadline, Options options) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return SslError("tls: new session");
  // From here conn owns ssl, so the early returns below free it.
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(sock), ssl, options));
  const std::string name(domain);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return Error("set server name failed");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must stand for a whole label: *.node.test can match, n*.node.test cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Error("set verify host failed");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  SSL_set_connect_state(ssl);
  if (auto st = conn->Handshake(deadline); !st) {
    // A rejected chain or host name leaves its reason here, which says more than the general
    // handshake error; other failures are wrapped below.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      return Error::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    return Error::wrap("tls handshake", st.error());
  }
  return conn;
}

Result<std::unique_ptr<TlsConn>> TlsConn::Server(concurrency::Fd sock, SSL_CTX* ctx, Options options) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return SslError("tls: new session");
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(sock), ssl, options));
  SSL_set_accept_state(ssl);
  return conn;
}

Status TlsConn::Handshake(Clock::time_point deadline) {
  for (;;) {
    int err;
    std::optional<Error> failed;
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl_);
      err = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) failed = SslError("handshake failed");
    }
    // Flushed before the result is looked at: a finished handshake may still have a last flight
    // queued, and a failed one its alert. The handshake's own error then wins over a send error.
    const Status flushed = flushOutput(deadline);  // our next flight, or the alert that ends it
    if (failed) return *failed;
    if (!flushed) return flushed;
    if (err == SSL_ERROR_NONE) return {};
    if (auto st = recvSome(deadline); !st) return st;
  }
}

Status TlsConn::recvSome(std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (deadline) {
      pollfd pfd{sock_.get(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, MillisLeft(*deadline));
      // The retry works out the time left again, so signals do not stretch the deadline.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return SysError(errno);
      if (ready == 0) return Error("i/o timeout");
    }
    const ssize_t n = ::recv(sock_.get(), recvBuf_.data(), recvBuf_.size(), 0);
    if (n > 0) {
      // The lock covers only the copy into the memory BIO, which grows to take all n bytes; recv
      // waits without it, so writers can encrypt meanwhile.
      std::lock_guard lock(sslMu_);
      BIO_write(in_, recvBuf_.data(), static_cast<int>(n));
      return {};
    }
    if (n == 0) return framereader::EndOfStream();
    if (errno == EINTR) continue;
    return SysError(errno);
  }
}

// The records made so far change hands whole; the sender's last buffer comes back empty for the next ones.
void TlsConn::takeOutput(std::vector<std::uint8_t>& out) {
  out.clear();
  out.swap(outQueue_);
}

Status TlsConn::flushOutput(Clock::time_point deadline) {
  // Held from taking the records until they are sent. TLS numbers its records, so a later one
  // overtaking these on the socket would fail to decrypt at the peer.
  std::lock_guard send(sendMu_);
  {
    std::lock_guard lock(sslMu_);
    takeOutput(sendBuf_);
  }
  return sendAll(sendBuf_, deadline);
}

Status TlsConn::sendAll(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_DONTWAIT makes a full socket buffer show up as EAGAIN, so the wait happens in poll,
    // under the deadline. MSG_NOSIGNAL turns a closed connection into EPIPE instead of a SIGPIPE.
    const ssize_t n = ::send(sock_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{sock_.get(), POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, MillisLeft(deadline));
      if (ready == 0) return Error("i/o timeout");
      if (ready < 0 && errno != EINTR) return SysError(errno);
      continue;
    }
    return SysError(n < 0 ? errno : EPIPE);
  }
  return {};
}

framereader::ByteSource::Chunk TlsConn::Read(std::span<std::uint8_t> into) { return ReadBy(into, {}); }

framereader::ByteSource::Chunk TlsConn::ReadBy(std::span<std::uint8_t> into, Clock::time_point deadline) {
  // A default-constructed time point, as Read passes, means no deadline.
  const std::optional<Clock::time_point> limit =
      deadline == Clock::time_point{} ? std::nullopt : std::optional(deadline);
  for (;;) {
    std::size_t got = 0;
    bool ended = false, control = false;
    std::optional<Error> err;
    {
      // Everything already decrypted (several records) goes out in one return.
      std::lock_guard lock(sslMu_);
      while (got < into.size()) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, into.data() + got, static_cast<int>(std::min<std::size_t>(into.size() - got, INT_MAX)));
        if (r > 0) {
          got += static_cast<std::size_t>(r);
          continue;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
          ended = true;
        } else if (e != SSL_ERROR_WANT_READ) {
          err = SslError("tls read");
        }
        break;
      }
      // Reading can itself produce records. They are flushed after sslMu_ is released, because
      // flushOutput takes sendMu_ and then sslMu_ again.
      control = !outQueue_.empty();
    }
    if (control) {
      if (auto st = flushOutput(Clock::now() + options_.writeTimeout); !st && !err) err = st.error();
    }
    if (ended) return {got, framereader::EndOfStream()};
    // Data and an error can come back together, so the caller must use the `got` bytes before
    // acting on the error.
    if (got > 0 || err) return {got, std::move(err)};
    // Reached when the records so far held no plaintext, such as a session ticket or part of a
    // record.
    if (auto st = recvSome(limit); !st) return {0, st.error()};
  }
}

Status TlsConn::Write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Taken before the locks, so waiting behind another writer uses up the same timeout.
  const auto deadline = Clock::now() + options_.writeTimeout;
  std::lock_guard send(sendMu_);
  {
    std::lock_guard lock(sslMu_);
    ERR_clear_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
      // SSL_write takes an int length, hence the cap at 1 << 30. All of `bytes` is encrypted
      // before any is sent, so the ciphertext of the whole batch sits in memory.
      const int n = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
      const int r = SSL_write(ssl_, bytes.data() + done, n);
      if (r <= 0) return SslError("tls write");
      done += static_cast<std::size_t>(r);
    }
    takeOutput(sendBuf_);
  }
  return sendAll(sendBuf_, deadline);
}

void TlsConn::Shutdown() noexcept {
  // Only the first call reaches the socket. The descriptor stays open until the destructor, so a
  // thread still blocked on it cannot meet a reused number. No lock is taken, so a stalled writer
  // cannot delay this.
  if (!shut_.exchange(true)) ::shutdown(sock_.get(), SHUT_RDWR);
}

}  // namespace veyra::tlsconn
