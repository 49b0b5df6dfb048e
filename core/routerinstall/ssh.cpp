// The SSH side of the installer on libssh: the connection with its pinned host key, the password login,
// and the two ways of working on the router (a command line, a file written through "cat").
#include <fcntl.h>
#include <libssh/libssh.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"
#include "routerinstall/routerinstall.h"

namespace veyra::routerinstall {

namespace {

// Takes `void*` because ssh_get_error does. The text is that of the session's latest error, so
// call this before using the session again.
Error sshError(void* handle) { return Error(ssh_get_error(handle)); }

struct ChannelDeleter {
  void operator()(ssh_channel c) const {
    // A channel that was never opened is only freed. Channels are locals of the calls below, so
    // they are gone before the Handle frees the session they belong to.
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct Finished {
  std::string output;  // standard output and error, in the order they came
  int status = -1;     // -1: the command ended without an exit status (a signal)
};

// Reads both streams until the remote end closes them, then takes the exit status.
Result<Finished> finish(ssh_session session, ssh_channel ch) {
  Finished f;
  char buf[16384];
  for (;;) {
    bool got = false;
    // 0 is standard output, 1 standard error. Both must be drained: unread data on one would use
    // up the channel's window and could stall the command.
    for (int stderrStream : {0, 1}) {
      const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, stderrStream);
      if (n == SSH_ERROR) return sshError(session);
      // Zero (nothing there yet) and libssh's negative end-of-file code both fall through here;
      // only SSH_ERROR ends the loop early.
      if (n > 0) {
        f.output.append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    // The end is looked at only after a pass that found both streams empty, so output that arrived
    // together with the end of file is not lost.
    if (got) continue;
    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) break;
    // Waits for standard output only; data on standard error alone is picked up after at most 100
    // ms.
    if (ssh_channel_poll_timeout(ch, 100, 0) == SSH_ERROR) return sshError(session);
  }
  f.status = ssh_channel_get_exit_status(ch);
  return f;
}

// Meant for a status other than 0. For example 127 gives "remote command exited with status 127",
// and -1 the text without a number.
Error exitError(int status) {
  if (status < 0) return Error("remote command ended without an exit status");
  return Error::format("remote command exited with status {}", status);
}

Result<Channel> openSession(ssh_session session) {
  Channel ch(ssh_channel_new(session));
  if (!ch) return Error::wrap("create session error", sshError(session));
  // `ch` already owns the channel, so this return frees it, after the error text has been taken.
  if (ssh_channel_open_session(ch.get()) != SSH_OK) return Error::wrap("create session error", sshError(session));
  return ch;
}

// Appends the host's entry to the known-hosts file, which only the owner may read.
Status pin(ssh_session session, const std::string& file) {
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr) {
    return Error::wrap("pin host key error", sshError(session));
  }
  std::string line = entry;
  // libssh allocated the entry and must free it; `line` is our own copy.
  ssh_string_free_char(entry);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Exactly one line feed, so that the next host's entry starts on a line of its own.
  line.push_back('\n');
  // Appending keeps the pins of other hosts. O_NOFOLLOW makes the open fail when the file itself
  // is a symbolic link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::format("pin host key error: open {:?}: {}", file, ::strerror(errno));
  Status st;
  // The mode given to open counts only when the file is created, so fchmod also narrows a file
  // that already existed. A line written only in part is an error too, and Dial then gives up the
  // connection.
  if (::fchmod(fd, 0600) != 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    st = Error::format("pin host key error: write {:?}: {}", file, ::strerror(errno));
  }
  ::close(fd);
  return st;
}

Status checkHostKey(ssh_session session, const std::string& file) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    // The host is known, but with a key of another type. Pinning this one would put a second key
    // beside the first, so it is refused like a changed key.
    case SSH_KNOWN_HOSTS_OTHER:
      return Error::format(
          "router host key changed since the first connection: refusing to connect (if the router was reset on "
          "purpose, delete {:?} and try again)",
          file);
    // No file yet, or a file without this host: both are a first use.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return pin(session, file);
    case SSH_KNOWN_HOSTS_ERROR:
    // Any verdict not listed above refuses the connection.
    default:
      return Error::wrap("check host key error", sshError(session));
  }
}

}  // namespace

struct SshClient::Handle {
  ssh_session session = nullptr;
  ~Handle() {
    // Null when ssh_new failed in Dial.
    if (session == nullptr) return;
    if (ssh_is_connected(session)) ssh_disconnect(session);
    ssh_free(session);
  }
};

SshClient::SshClient(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Handle. A
// moved-from client holds no Handle, so `run` and `uploadFile` must not be called on it.
SshClient::SshClient(SshClient&&) noexcept = default;
SshClient& SshClient::operator=(SshClient&&) noexcept = default;
SshClient::~SshClient() = default;

Result<SshClient> SshClient::Dial(const Target& target, std::string_view password) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { ssh_init(); });

  // The Handle owns the session from the start, so each early return below disconnects and frees
  // it.
  auto h = std::make_unique<Handle>();
  h->session = ssh_new();
  if (h->session == nullptr) return Error("cannot create ssh session");
  ssh_session s = h->session;
  // libssh reads the port and the config switch through pointers, hence the named variables.
  const int port = target.port;
  const bool no = false;
  // The system-wide known-hosts file is replaced by an empty one and ssh config files are not
  // read, so only the target's own file decides which key is accepted.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, target.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, "root") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, target.knownHostsFile.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK) {
    return sshError(s);
  }
  if (ssh_connect(s) != SSH_OK) return sshError(s);
  // Must stay before the login: the password is sent only to a host whose key matches the pin or
  // has just been pinned.
  if (auto st = checkHostKey(s, target.knownHostsFile); !st) return st.error();

  // libssh wants a terminated text; the copy is wiped as soon as the login is over.
  std::string secret(password);
  const int rc = ssh_userauth_password(s, nullptr, secret.c_str());
  ::explicit_bzero(secret.data(), secret.size());
  // A partial success, where the server wants a further method, also counts as a failure.
  if (rc != SSH_AUTH_SUCCESS) {
    const Error cause = rc == SSH_AUTH_ERROR ? sshError(s) : Error(ssh_get_error(s));
    return Error::wrap("password authentication failed", cause);
  }
  return SshClient(std::move(h));
}

// Opens a new channel for each command, since a channel carries only one exec request; the session
// stays open between calls.
Result<std::string> SshClient::run(std::string_view command) {
  auto ch = openSession(h_->session);
  if (!ch) return ch.error();
  const std::string line(command);
  if (ssh_channel_request_exec(ch->get(), line.c_str()) != SSH_OK) {
    return sshError(h_->session);
  }
  // Gives the command an empty standard input, so one that reads it sees the end instead of
  // waiting.
  ssh_channel_send_eof(ch->get());
  auto done = finish(h_->session, ch->get());
  if (!done) return done.error();
  if (done->status != 0) return Error(exitError(done->status).message() + ": " + done->output);
  return std::string(TrimSpace(done->output));
}

Status SshClient::uploadFile(std::string_view path, std::string_view bytes) {
  auto ch = openSession(h_->session);
  if (!ch) return ch.error();
  // The channel itself is the command's standard input.
  const std::string line = "cat > " + std::string(path);
  if (ssh_channel_request_exec(ch->get(), line.c_str()) != SSH_OK) {
    return Error::wrap("start cat error", sshError(h_->session));
  }
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t off = 0; off < bytes.size();) {
    // 150,000 bytes go out as 65,536, 65,536 and 18,928. The chunk size also keeps the cast to 32
    // bits in range.
    const std::size_t n = std::min(kChunk, bytes.size() - off);
    const int wrote = ssh_channel_write(ch->get(), bytes.data() + off, static_cast<uint32_t>(n));
    // Zero progress is treated as an error, because the loop would otherwise never end.
    if (wrote == SSH_ERROR || wrote <= 0) return Error::wrap("write data error", sshError(h_->session));
    off += static_cast<std::size_t>(wrote);
  }
  // This is how `cat` learns that the file is complete; without it `finish` would wait for a
  // command that is still reading.
  if (ssh_channel_send_eof(ch->get()) != SSH_OK) return Error::wrap("wait error", sshError(h_->session));
  auto done = finish(h_->session, ch->get());
  if (!done) return Error::wrap("wait error", done.error());
  if (done->status != 0) {
    const auto out = TrimSpace(done->output);
    Error cause = exitError(done->status);
    // The output is added only when there is some, so the message does not end in a bare colon.
    return Error::wrap("wait error", out.empty() ? cause : Error(cause.message() + ": " + std::string(out)));
  }
  return {};
}

}  // namespace veyra::routerinstall
