/*
 * Runs one QUIC connection with ngtcp2 as the protocol engine and GnuTLS for TLS 1.3, and uses a
 * single bidirectional stream of it. On the driver's side, Feed hands datagrams to the library,
 * whose callbacks fill recv_, release acknowledged bytes from send_ and record how the stream
 * ended; Flush turns unsent bytes into packets, and OnExpiry serves the timer. Read, Write and
 * Close make no library call: they change state under mu_ and wake the driver, which acts on it in
 * its next Flush. The first reason passed to end() is kept in end_ and releases the waiting
 * threads. Once closeSent_ is set, Feed, Flush and OnExpiry do nothing more to the connection.
 */
#include "quicconn/quicconn.h"

#include "quicconn/udpio.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veyra::quicconn {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
// Used for both ids a client makes up. QUIC version 1 wants at least 8 bytes in the first
// destination id and allows at most 20 in an id.
constexpr std::size_t kClientCidLen = 18;
// txBuf_ holds one run of packets; Flush sends the run as soon as another full packet might not
// fit behind it.
constexpr std::size_t kTxBufSize = kMaxBatchBytes;
constexpr std::size_t kConsumedWake = 16 * 1024;  // give window back once this much was read

// 800 ms becomes 800,000,000. The result is unsigned, so a negative duration would turn into a
// huge one.
ngtcp2_duration Nanos(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

// The result points into `p`, which must stay in place for as long as the library call uses the
// path.
ngtcp2_path NgPath(Path& p) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p.local);
  path.local.addrlen = p.localLen;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&p.remote);
  path.remote.addrlen = p.remoteLen;
  return path;
}

Error LibError(std::string_view what, int liberr) { return Error::format("{}: {}", what, ngtcp2_strerror(liberr)); }

// The low two bits of a stream id tell who opened it (bit 0) and whether it is one-way (bit 1): 0,
// 4 and 8 are the client's bidirectional streams, 1 is a server's, 2 is a client's one-way stream.
bool ClientBidi(std::int64_t streamId) { return (streamId & 0x3) == 0; }

}  // namespace

// The library compares each time it is given with earlier ones, and Expiry converts its deadlines
// back to Clock, so every timestamp handed to it has to come from here.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void RandomBytes(std::span<std::uint8_t> out) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) != 0) {
    // Not a state to go on in with predictable connection ids.
    std::abort();
  }
}

// Best effort: when neither call succeeds the socket keeps the size it had, and no error is
// reported.
void SizeSocketBuffers(int fd) {
  const int size = kSocketBufferBytes;
  // Forcing needs CAP_NET_ADMIN (the core has it); otherwise the system's cap applies.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// --- credentials ------------------------------------------------------------------------------------------

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<Credentials>> Credentials::Client(const std::string& caFile) {
  std::shared_ptr<Credentials> c(new Credentials());
  if (gnutls_certificate_allocate_credentials(&c->cred_) != 0) return Error("tls: no credentials");
  const int loaded = caFile.empty() ? gnutls_certificate_set_x509_system_trust(c->cred_)
                                    : gnutls_certificate_set_x509_trust_file(c->cred_, caFile.c_str(), GNUTLS_X509_FMT_PEM);
  // Both loaders return the number of certificates they took, so a positive value is success and
  // only a negative one an error. The early return frees the credentials through the shared
  // pointer.
  if (loaded < 0) return Error::format("load trusted roots: {}", gnutls_strerror(loaded));
  return c;
}

Result<std::shared_ptr<Credentials>> Credentials::Server(const std::string& certFile, const std::string& keyFile) {
  std::shared_ptr<Credentials> c(new Credentials());
  if (gnutls_certificate_allocate_credentials(&c->cred_) != 0) return Error("tls: no credentials");
  const int rv = gnutls_certificate_set_x509_key_file(c->cred_, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Error::format("load certificate: {}", gnutls_strerror(rv));
  return c;
}

// --- ngtcp2 callbacks ---------------------------------------------------------------------------------------

struct QuicConn::Callbacks {
  // `user` is the pointer given to the library when the connection was made. The QuicConn must
  // therefore keep its address for as long as conn_ exists.
  static QuicConn& self(void* user) { return *static_cast<QuicConn*>(user); }

  // Runs on the driver inside a library call. It checks the ALPN, notes the server name on the
  // server's side and releases WaitHandshake.
  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    QuicConn& c = self(user);
    c.handshakeDone_ = true;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c.session_, &proto) == 0)
      c.alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    if (c.alpn_ != kAlpn) {
      // A peer that ignores ALPN completes the handshake with none selected.
      c.end(Error::format("tls: the peer did not select ALPN {:?} (got {:?})", kAlpn, c.alpn_));
      // The library reports this as a general callback failure, which endFromLib passes to end()
      // as well; the ALPN message above was recorded first and therefore stays.
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!c.client_) {
      // A DNS name has at most 253 characters and fits. If the call fails, serverName_ stays
      // empty; strnlen keeps a terminating zero out of the name.
      char name[256];
      std::size_t size = sizeof name;
      unsigned type = 0;
      if (gnutls_server_name_get(c.session_, name, &size, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
        c.serverName_.assign(name, strnlen(name, size));
    }
    // Published last: a waiter that sees the handshake done also sees the ALPN and the server name.
    {
      std::lock_guard lock(c.mu_);
      c.handshook_ = true;
      // A server is ready for WaitOpen now, as the stream is the client's to open. A client sets
      // open_ in openStream, once it really has a stream.
      if (!c.client_) c.open_ = true;
    }
    c.cv_.notify_all();
    return 0;
  }

  // The library delivers a stream's bytes in order and without gaps, so the offset is not needed.
  // The window for bytes pushed to recv_ is not given back here but in applyConsumed, after Read
  // took them: a slow reader thus holds the peer back.
  static int recvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t streamId, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* user, void*) {
    QuicConn& c = self(user);
    {
      std::lock_guard lock(c.mu_);
      // The first bidirectional stream of the client becomes the server's only one. With stream 0
      // adopted, stream 4 later falls into the branch that drops its bytes.
      if (c.streamId_ < 0 && !c.client_ && ClientBidi(streamId)) {
        c.streamId_ = streamId;
      }
      if (streamId == c.streamId_) {
        c.recv_.Push({data, len});
        // The end is only noted here; Read hands out what is left in recv_ before it reports it.
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0 && !c.streamEnd_) c.streamEnd_ = framereader::EndOfStream();
      } else {
        // Any other stream's bytes are dropped; their window is given back at once.
        ngtcp2_conn_extend_max_stream_offset(conn, streamId, len);
        // The connection's window is counted apart from the stream's. Without this, dropped bytes
        // would use up the credit the adopted stream needs.
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
      }
    }
    c.notifyDue_ = true;  // the reader hears of the whole burst at the next Flush
    return 0;
  }

  // The library refers to sent bytes until they are acknowledged, in case it has to send them
  // again, so send_ may let go of them only here. A range that send_ refuses ends the connection.
  static int ackedStreamData(ngtcp2_conn*, std::int64_t streamId, std::uint64_t offset, std::uint64_t len, void* user,
                             void*) {
    QuicConn& c = self(user);
    {
      std::lock_guard lock(c.mu_);
      if (streamId != c.streamId_) return 0;
      if (!c.send_.Ack(offset, len)) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.notifyDue_ = true;
    return 0;
  }

  // Installed for servers only; it adopts the stream under the same condition as recvStreamData,
  // so whichever runs first settles streamId_.
  static int streamOpen(ngtcp2_conn*, std::int64_t streamId, void* user) {
    QuicConn& c = self(user);
    std::lock_guard lock(c.mu_);
    if (c.streamId_ < 0 && !c.client_ && ClientBidi(streamId)) c.streamId_ = streamId;
    return 0;
  }

  // Keeps an end that is already known: after a FIN or a reset, the close that follows changes
  // nothing. Without an application code the close counts as a normal end of stream.
  static int streamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t streamId, std::uint64_t code, void* user,
                         void*) {
    QuicConn& c = self(user);
    {
      std::lock_guard lock(c.mu_);
      if (streamId != c.streamId_ || c.streamEnd_) return 0;
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) {
        c.streamEnd_ = Error::format("stream closed with application error {:#x}", code);
      } else {
        c.streamEnd_ = framereader::EndOfStream();
      }
    }
    c.cv_.notify_all();
    return 0;
  }

  // Bytes that reached recv_ before the reset can still be read, because Read looks at recv_
  // before streamEnd_.
  static int streamReset(ngtcp2_conn*, std::int64_t streamId, std::uint64_t, std::uint64_t code, void* user, void*) {
    QuicConn& c = self(user);
    {
      std::lock_guard lock(c.mu_);
      if (streamId != c.streamId_ || c.streamEnd_) return 0;
      c.streamEnd_ = Error::format("stream reset by the peer with application error {:#x}", code);
    }
    c.cv_.notify_all();
    return 0;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { RandomBytes({dest, len}); }

  // The listener hears `true` for an id that comes into use and, from removeConnectionId, `false`
  // for one that is retired. LocalIds returns the whole current set.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    QuicConn& c = self(user);
    RandomBytes({cid->data, cidlen});
    cid->datalen = cidlen;
    RandomBytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
    if (c.idListener_) c.idListener_({cid->data, cid->datalen}, true);
    return 0;
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    QuicConn& c = self(user);
    if (c.idListener_) c.idListener_({cid->data, cid->datalen}, false);
    return 0;
  }

  // The token's memory belongs to the library and is good only during this call, hence the copy.
  // It is filed under the domain, where the next Client with the same store looks for it; without
  // a store it is dropped.
  static int recvNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* user) {
    QuicConn& c = self(user);
    if (c.tokens_ != nullptr) c.tokens_->Put(c.tokenServer_, std::vector<std::uint8_t>(token->base, token->base + token->len));
    return 0;
  }

  // Entries not set stay null, which tells the library that the callback is not wanted. Clients
  // get no stream_open, since they choose their stream themselves in openStream.
  static ngtcp2_callbacks make(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.recv_new_token = recvNewToken;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
      cb.stream_open = streamOpen;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = handshakeCompleted;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = recvStreamData;
    cb.acked_stream_data_offset = ackedStreamData;
    cb.stream_close = streamClose;
    cb.stream_reset = streamReset;
    cb.rand = rand;
    cb.get_new_connection_id = newConnectionId;
    cb.remove_connection_id = removeConnectionId;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return cb;
  }
};

// --- set-up -------------------------------------------------------------------------------------------------

QuicConn::QuicConn(std::function<void()> wake, TokenStore* tokens) : wake_(std::move(wake)), tokens_(tokens) {
  txBuf_.resize(kTxBufSize);
  // Starts as "no error". Before a close is sent, endFromLib puts the failure's code here, or
  // Flush and Abandon put application error 0.
  ngtcp2_connection_close_error_default(&ccerr_);
}

QuicConn::~QuicConn() {
  // The connection goes first because it holds the TLS session's handle. The members, cred_ among
  // them, are released after this body, so the credentials outlast the session that uses them.
  // Either pointer is null if set-up stopped early.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

Status QuicConn::setupTls(bool client, std::string_view domain, Credentials& cred) {
  // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
  if (gnutls_init(&session_, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return Error("tls: new session");
  if (int rv = gnutls_priority_set_direct(session_, kPriority, nullptr); rv != 0)
    return Error::format("tls: priority: {}", gnutls_strerror(rv));
  // Installs the library's hooks in the session, so that handshake messages and keys pass through
  // QUIC instead of TLS records.
  const int configured = client ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                                : ngtcp2_crypto_gnutls_configure_server_session(session_);
  if (configured != 0) return Error("tls: quic set-up failed");
  // conn_ is still null at this point. The function reads the member when it is called, so it
  // finds the connection that Client or Server creates afterwards.
  ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; };
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred.get()); rv != 0)
    return Error::format("tls: credentials: {}", gnutls_strerror(rv));
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                       static_cast<unsigned>(kAlpn.size())};
  // A server refuses a client that offers no matching protocol during the handshake. A client gets
  // no such check from this flag and makes its own in handshakeCompleted.
  if (int rv = gnutls_alpn_set_protocols(session_, &proto, 1, client ? 0 : GNUTLS_ALPN_MANDATORY); rv != 0)
    return Error::format("tls: alpn: {}", gnutls_strerror(rv));
  if (client) {
    // GnuTLS keeps the pointer to the name it verifies against, so the name lives in a member and
    // must not change while the session exists; handshakeCompleted writes it on the server's side
    // only.
    serverName_ = std::string(domain);
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, serverName_.data(), serverName_.size()); rv != 0)
      return Error::format("tls: server name: {}", gnutls_strerror(rv));
    // The certificate must chain to the trusted roots and name the node's domain.
    gnutls_session_set_verify_cert(session_, serverName_.c_str(), 0);
  }
  return {};
}

namespace {

// The library settings and transport parameters both ends share: time limits, windows, the streams the
// peer may open, no datagrams. Congestion control is BBR: the packets it carries are mostly TCP, whose own
// congestion control backs off at every loss already; a loss-driven controller underneath (the library's
// default, Cubic) backs off a second time for the same random loss of a Wi-Fi or mobile link, and the
// connection crawls.
ngtcp2_settings LibSettings(const Settings& settings) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;
  s.initial_ts = Now();
  s.handshake_timeout = Nanos(settings.handshakeTimeout);
  // The two upper limits apply to the library's own enlarging of the windows; the starting sizes
  // are set in LibParams.
  s.max_window = settings.maxConnWindow;
  s.max_stream_window = settings.maxStreamWindow;
  return s;
}

// These are the limits this end announces to its peer. "Local" means streams this end opens and
// "remote" those the peer opens; with both set alike, one function serves client and server.
ngtcp2_transport_params LibParams(const Settings& settings) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = settings.streamWindow;
  p.initial_max_stream_data_bidi_remote = settings.streamWindow;
  p.initial_max_stream_data_uni = settings.streamWindow;
  p.initial_max_data = settings.connWindow;
  // With 0 the peer can open no bidirectional stream: a client then completes the handshake, but
  // its WaitOpen runs into the deadline.
  p.initial_max_streams_bidi = settings.peerBidiStreams;
  p.initial_max_streams_uni = settings.peerUniStreams;
  p.max_idle_timeout = Nanos(settings.idleTimeout);
  p.max_datagram_frame_size = 0;
  return p;
}

}  // namespace

// Nothing is sent yet; the first Flush writes the opening packet. If a step fails, the unique
// pointer frees what was set up so far.
Result<std::unique_ptr<QuicConn>> QuicConn::Client(const Path& path, std::string_view domain,
                                                   std::shared_ptr<Credentials> cred, const Settings& settings,
                                                   TokenStore* tokens, std::function<void()> wake) {
  std::unique_ptr<QuicConn> c(new QuicConn(std::move(wake), tokens));
  c->client_ = true;
  c->path_ = path;
  c->cred_ = std::move(cred);
  c->tokenServer_ = std::string(domain);
  if (auto st = c->setupTls(true, domain, *c->cred_); !st) return st.error();

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = kClientCidLen;
  scid.datalen = kClientCidLen;
  RandomBytes({dcid.data, dcid.datalen});
  RandomBytes({scid.data, scid.datalen});

  ngtcp2_settings s = LibSettings(settings);
  // Declared outside the `if` because s.token points into these bytes until the connection has
  // been created.
  std::optional<std::vector<std::uint8_t>> token;
  if (tokens != nullptr) token = tokens->Take(c->tokenServer_);
  if (token) {
    s.token.base = token->data();
    s.token.len = token->size();
  }

  ngtcp2_transport_params p = LibParams(settings);

  const ngtcp2_callbacks cb = Callbacks::make(true);
  const ngtcp2_path npath = NgPath(c->path_);
  if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &npath, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                      c.get());
      rv != 0) {
    return LibError("quic: new connection", rv);
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  // Zero leaves keep-alives off, so a quiet connection then lasts only as long as the idle
  // timeout.
  if (settings.keepAlive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn_, Nanos(settings.keepAlive));
  return c;
}

// `hd` is the header of the client's first packet. Replies are addressed to the client's id
// hd.scid, while `scid` is the id this end goes by.
Result<std::unique_ptr<QuicConn>> QuicConn::Server(const Path& path, const ngtcp2_pkt_hd& hd, const ngtcp2_cid& scid,
                                                   std::shared_ptr<Credentials> cred, const Settings& settings,
                                                   std::function<void()> wake) {
  std::unique_ptr<QuicConn> c(new QuicConn(std::move(wake), nullptr));
  c->path_ = path;
  c->cred_ = std::move(cred);
  if (auto st = c->setupTls(false, {}, *c->cred_); !st) return st.error();

  ngtcp2_settings s = LibSettings(settings);

  ngtcp2_transport_params p = LibParams(settings);
  // The client compares this with the destination id it chose for its first packet and fails the
  // handshake if they differ.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  RandomBytes({p.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN});

  const ngtcp2_callbacks cb = Callbacks::make(false);
  const ngtcp2_path npath = NgPath(c->path_);
  if (int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &npath, hd.version, &cb, &s, &p, nullptr, c.get());
      rv != 0) {
    return LibError("quic: new connection", rv);
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  if (settings.keepAlive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(c->conn_, Nanos(settings.keepAlive));
  return c;
}

// --- driver side --------------------------------------------------------------------------------------------

void QuicConn::end(Error err) {
  {
    std::lock_guard lock(mu_);
    // Later calls often carry a vaguer reason for the same failure, or the local close that
    // follows it, and must not replace the first.
    if (end_) return;
    end_ = std::move(err);
  }
  cv_.notify_all();
}

Error QuicConn::handshakeError(int liberr) const {
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status != 0) {
    gnutls_datum_t text{};
    std::string reason = "certificate not trusted";
    // GnuTLS allocates the text, so it is copied and then released with gnutls_free. Its sentences
    // end in a full stop and a space, which the loop below strips. If there is no text, the
    // general reason stands.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      reason.assign(reinterpret_cast<const char*>(text.data), strnlen(reinterpret_cast<const char*>(text.data), text.size));
      gnutls_free(text.data);
      while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
    }
    return Error::format("tls: failed to verify certificate: {}", reason);
  }
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert != 0) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    return Error::format("tls: handshake failed: {}", name ? name : "alert");
  }
  return LibError("tls: handshake failed", liberr);
}

// Sends nothing itself: it records the reason and the code for the peer, and the next Flush sends
// the close. Setting end_ also keeps that Flush from writing stream data first.
void QuicConn::endFromLib(int liberr) {
  if (liberr == NGTCP2_ERR_CRYPTO) {
    end(handshakeError(liberr));
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    end(LibError("quic", liberr));
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, liberr, nullptr, 0);
  }
  std::lock_guard lock(mu_);
  closeWanted_ = true;
}

// Callbacks run inside this call. Replies, window updates and a close after an error leave only
// with the next Flush, which the driver has to run afterwards.
void QuicConn::Feed(std::span<const std::uint8_t> datagram, const sockaddr* from, socklen_t fromLen) {
  if (closeSent_) return;
  // A copy, because the sender may differ from the address the connection began with; path_ itself
  // stays unchanged. Without a usable `from`, the known remote address is used.
  Path p = path_;
  if (from != nullptr && fromLen <= sizeof p.remote) {
    std::memcpy(&p.remote, from, fromLen);
    p.remoteLen = fromLen;
  }
  const ngtcp2_path npath = NgPath(p);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &npath, &pi, datagram.data(), datagram.size(), Now());
  if (rv == 0) {
    // This datagram may have completed the handshake or raised the peer's stream limit, so opening
    // is tried after each one; once there is a stream the call returns at once.
    if (client_ && handshakeDone_) openStream();
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed the connection: nothing more is owed to it.
      ngtcp2_connection_close_error peer{};
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      // A peer that closed with Close, without a failure, shows up here as "application error 0x0
      // (remote)".
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        end(Error::format("application error {:#x} (remote)", peer.error_code));
      } else {
        end(Error::format("transport error {:#x} (remote)", peer.error_code));
      }
      closeSent_ = true;
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      end(Error("quic: connection dropped"));
      closeSent_ = true;
      return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    default:
      endFromLib(rv);
  }
}

// May be called any number of times, but by the driver alone: no other thread sets streamId_, so
// it cannot change between the two locked sections.
void QuicConn::openStream() {
  {
    std::lock_guard lock(mu_);
    if (streamId_ >= 0) return;
  }
  if (ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return;  // tried again when the peer raises the limit
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;
  {
    std::lock_guard lock(mu_);
    streamId_ = id;
    open_ = true;
  }
  cv_.notify_all();
}

// Read may not call the library, so it only adds to consumed_. Two reads of 10,000 and 7,000 bytes
// since the last Flush give 17,000 back here, to the stream's window and to the connection's.
void QuicConn::applyConsumed() {
  std::uint64_t n;
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    n = std::exchange(consumed_, 0);
    id = streamId_;
  }
  if (n == 0 || id < 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// Tries once: closeSent_ is set before anything can fail, and the connection ends even if no
// packet could be written. The end() calls take effect only if no earlier reason exists.
void QuicConn::sendClose(const SendFn& send) {
  if (closeSent_) return;
  closeSent_ = true;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    end(Error("application error 0x0 (local)"));
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txBuf_.data(), txBuf_.size(),
                                                            &ccerr_, Now());
  if (n > 0) send({txBuf_.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
  end(Error("application error 0x0 (local)"));
}

void QuicConn::wantFlush() {
  // Only the first request after a Flush wakes the driver; a hundred writes before it runs cost
  // one wake.
  if (!flushWanted_.exchange(true)) wake_();
}

void QuicConn::notifyDue() {
  // Only the driver touches this flag, so it needs no lock. Collecting notices here wakes the
  // readers and writers once per burst rather than once per packet.
  if (std::exchange(notifyDue_, false)) cv_.notify_all();
}

// Gives window back, opens the client's stream if it can, writes packets, and only then decides on
// a close. Packets of equal size are gathered in txBuf_ and passed to `send` as one run together
// with their size, which saves a call per packet.
void QuicConn::Flush(const SendFn& send) {
  // Cleared before anything is read: what a user asks for from here on wakes the driver again.
  flushWanted_.store(false);
  notifyDue();  // the reader takes the burst's bytes while the packets below are written
  if (closeSent_) return;
  // Comes before the packets are written so that the raised limits travel in them.
  applyConsumed();
  if (client_ && handshakeDone_) openStream();

  // A close after a failure sends nothing else; one asked for with `fin` sends what was written first.
  bool closing, failed;
  {
    std::lock_guard lock(mu_);
    failed = end_.has_value();
  }
  if (!failed) {
    const std::size_t maxPayload = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), txBuf_.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    bool blocked = false;
    const ngtcp2_tstamp ts = Now();
    // The run being built in txBuf_: `packets` packets of `segment` bytes, the last possibly shorter.
    std::size_t used = 0, segment = 0, packets = 0;
    const auto sendRun = [&] {
      if (used > 0) send({txBuf_.data(), used}, segment);
      used = segment = packets = 0;
    };
    int budget = 4096;  // packets in one go; the driver comes back for the rest
    for (; budget > 0; --budget) {
      // The library may write up to maxPayload bytes at `used`, so that much room has to be free
      // first.
      if (used + maxPayload > txBuf_.size()) sendRun();
      // At most 16 pieces are offered at a time. If more are unsent, `total` stays below
      // UnsentBytes() and the stream's end is held back for a later pass.
      ngtcp2_vec vecs[16];
      std::size_t count = 0;
      std::uint64_t total = 0;
      std::int64_t id = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      // After the stream was found blocked, id stays -1, and the library can still write
      // acknowledgements and other frames that need no stream.
      if (!blocked) {
        std::lock_guard lock(mu_);
        if (streamId_ >= 0 && !finSent_) {
          count = send_.Unsent(vecs);
          for (std::size_t i = 0; i < count; ++i) total += vecs[i].len;
          // The stream's end goes with its last byte, never with a part of what is unsent.
          const bool finNow = finWanted_ && total == send_.UnsentBytes();
          // With nothing left unsent the stream is still named if its end is due, and an empty
          // frame carries it.
          if (count > 0 || finNow) id = streamId_;
          if (finNow) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize accepted = -1;
      // mu_ is not held here, and `vecs` points to the bytes in send_. Those must therefore stay
      // where they are while another thread appends.
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txBuf_.data() + used, maxPayload,
                                                       &accepted, flags, id, count > 0 ? vecs : nullptr, count, ts);
      if (n < 0) {
        // These three concern the stream alone, not the connection, so the loop goes on without
        // stream data.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          blocked = true;
          continue;
        }
        // The packets already built are still sent by the sendRun after the loop; the close
        // follows at the end of this function.
        endFromLib(static_cast<int>(n));
        break;
      }
      // -1 means that the packet carries no stream frame. With 3,000 bytes offered and 1,200
      // accepted, the end has not gone out: finSent_ stays false and the next pass offers the
      // other 1,800 with it.
      if (id >= 0 && accepted >= 0) {
        {
          std::lock_guard lock(mu_);
          send_.MarkSent(static_cast<std::size_t>(accepted));
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && static_cast<std::uint64_t>(accepted) == total)
            finSent_ = true;
        }
        notifyDue_ = true;
      }
      // Nothing is left to send, or congestion control or pacing allows no more for now; a later
      // acknowledgement or the timer brings the driver back.
      if (n == 0) break;
      const auto len = static_cast<std::size_t>(n);
      if (packets > 0 && len > segment) {
        // Longer than the run's packets: the run goes, this packet starts the next one.
        send({txBuf_.data(), used}, segment);
        // Source and target can overlap, as with one packet of 1,200 bytes followed by one of
        // 1,400, so memcpy would not do.
        std::memmove(txBuf_.data(), txBuf_.data() + used, len);
        used = packets = 0;
      }
      // The first packet sets the size for its run; those after it may equal it, and one shorter
      // packet may close the run.
      if (packets == 0) segment = len;
      used += len;
      ++packets;
      // A shorter packet can only end a run.
      if (len < segment || packets == kMaxSegments) sendRun();
    }
    sendRun();
    // Tells the library when this burst went out, so that pacing can set the time for the next
    // one.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    notifyDue();  // a writer waits for room as the unsent bytes go out
    // The loop stopped at its limit with data possibly left; without this request the rest would
    // wait for some other event.
    if (budget == 0) wantFlush();
  }
  {
    // After Close(true) with bytes still unsent, closing stays false and later calls go on sending
    // until the stream's end is out. Close(false) closes after this one round. end_ is read again
    // because the loop above may have failed.
    std::lock_guard lock(mu_);
    // A stream never opened has nothing to finish.
    closing = closeWanted_ && (finSent_ || !finWanted_ || streamId_ < 0 || end_.has_value());
    failed = end_.has_value();
  }
  if (!closing) return;
  // Asked for: application error 0 and an empty reason. After a failure the error's own code was set.
  if (!failed) ngtcp2_connection_close_error_set_application_error(&ccerr_, 0, nullptr, 0);
  sendClose(send);
}

// The driver calls this when the time given by Expiry has come. Apart from the two timeouts it
// goes on to Flush, since a due timer usually means that a probe or an acknowledgement has to be
// written.
void QuicConn::OnExpiry(const SendFn& send) {
  if (closeSent_) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(Error("timeout: no recent network activity"));
    closeSent_ = true;  // an idle connection ends silently
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(Error("timeout: handshake did not complete in time"));
    closeSent_ = true;
    return;
  }
  if (rv != 0) endFromLib(rv);
  Flush(send);
}

// Closes at once, whatever Close(true) may still be waiting for; unsent bytes are given up. If a
// failure came first, its code is the one sent.
void QuicConn::Abandon(const SendFn& send) {
  if (closeSent_) return;
  {
    std::lock_guard lock(mu_);
    closeWanted_ = true;
  }
  if (!Ended()) ngtcp2_connection_close_error_set_application_error(&ccerr_, 0, nullptr, 0);
  sendClose(send);
}

std::optional<Clock::time_point> QuicConn::Expiry() {
  if (closeSent_) return std::nullopt;
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_);
  // The library's value for "no timer". Any other time may already be past, which means that the
  // driver should call OnExpiry now.
  if (at == UINT64_MAX) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
}

// Also true when no close packet was sent: after the peer's close, a dropped connection or a
// timeout.
bool QuicConn::Finished() const { return closeSent_; }

std::vector<std::vector<std::uint8_t>> QuicConn::LocalIds() {
  std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_num_scid(conn_));
  // The first call gives the count to allocate, the second the number actually filled in.
  cids.resize(ngtcp2_conn_get_scid(conn_, cids.data()));
  std::vector<std::vector<std::uint8_t>> out;
  for (const ngtcp2_cid& cid : cids) out.emplace_back(cid.data, cid.data + cid.datalen);
  return out;
}

// --- any thread ---------------------------------------------------------------------------------------------

Status QuicConn::WaitOpen(std::stop_token stop, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const auto ready = [&] { return open_ || end_.has_value(); };
  if (deadline) {
    cv_.wait_until(lock, stop, *deadline, ready);
  } else {
    cv_.wait(lock, stop, ready);
  }
  // The order matters: a connection that opened and has since failed reports the failure, while
  // one that opened just as `stop` was requested still counts as open.
  if (end_) return *end_;
  if (open_) return {};
  if (stop.stop_requested()) return Error("operation was canceled");
  return Error("timeout: stream not opened in time");
}

// Needs no deadline of its own: the library's handshake timeout reaches end_ through OnExpiry, as
// long as the driver runs.
Status QuicConn::WaitHandshake(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return handshook_ || end_.has_value(); });
  if (end_) return *end_;
  if (handshook_) return {};
  return Error("operation was canceled");
}

// Blocks until there are bytes or an end. Bytes go first, then the stream's end, then the
// connection's, so nothing received before a failure is lost.
framereader::ByteSource::Chunk QuicConn::Read(std::span<std::uint8_t> into) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return recv_.Size() > 0 || streamEnd_.has_value() || end_.has_value(); });
  if (recv_.Size() > 0) {
    const std::size_t n = recv_.Take(into);
    consumed_ += n;
    // With more data waiting, reads of 8,000 bytes wake the driver at the third: 8,000 and 16,000
    // are below 16,384, and 24,000 is not. An emptied buffer wakes it too, or a small remainder
    // might never be given back to a peer waiting for window.
    const bool giveBack = consumed_ >= kConsumedWake || recv_.Size() == 0;
    lock.unlock();
    if (giveBack) wantFlush();
    return {n, std::nullopt};
  }
  if (streamEnd_) return {0, *streamEnd_};
  return {0, *end_};
}

// Returns when the bytes are queued, not when they are sent or acknowledged; a later failure shows
// in the next Write or Read.
Status QuicConn::Write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  {
    std::unique_lock lock(mu_);
    // The limit is tested before appending, so one write may take the queue beyond it and the next
    // one waits. A Close also ends the wait, and the bytes are then refused.
    cv_.wait(lock, [&] { return send_.UnsentBytes() <= kUnsentLimit || end_.has_value() || closeWanted_; });
    if (end_) return *end_;
    if (closeWanted_ || finWanted_) return Error("use of closed network connection");
    send_.Append(bytes);
  }
  wantFlush();
  return {};
}

// Does not wait for the close to be sent. Only the first call counts: Close(false) after
// Close(true) does not cut the sending short.
void QuicConn::Close(bool fin) {
  {
    std::lock_guard lock(mu_);
    if (closeWanted_) return;
    closeWanted_ = true;
    finWanted_ = fin;
  }
  cv_.notify_all();
  wantFlush();
}

bool QuicConn::Ended() const {
  std::lock_guard lock(mu_);
  return end_.has_value();
}

// alpn_ and serverName_ are read without the lock, so ask for them only after WaitHandshake or
// WaitOpen has succeeded; from then on they no longer change.
std::string QuicConn::Alpn() const { return alpn_; }
std::string QuicConn::ServerName() const { return serverName_; }

}  // namespace veyra::quicconn
