/*
 * Starts a program without a shell, feeds it input through one pipe, collects its output through
 * another and turns the way it ended into a result. After the spawn, one poll loop serves both
 * pipes against a single deadline; then the child is killed if time ran out, reaped, and its
 * status read. This process must close its copies of the child's pipe ends before the loop, since
 * end of file and EPIPE depend on that.
 */
#include "helpers/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "concurrency/fd.h"

extern char** environ;

namespace veyra::helpers {

namespace {

using concurrency::Fd;

Error sysError(int err) { return Error(std::error_code(err, std::system_category()).message()); }

// Without a newline find gives npos and the whole text is the line; "bad rule\r\nmore" gives "bad
// rule".
std::string firstLine(std::string_view text) {
  const auto end = text.find('\n');
  std::string line(text.substr(0, end));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A program that ends without reading all of its input must not end this one with SIGPIPE: the signal is
// held back for the write, and the one it raised is taken off this thread.
ssize_t writeNoSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    // The zero timeout makes the call return at once when no signal is pending, as when SIGPIPE is
    // ignored. It must run before the old mask comes back, or the signal would be delivered then.
    const timespec none{};
    ::sigtimedwait(&pipeOnly, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace

Result<std::string> RunProgram(std::span<const std::string> argv, std::chrono::milliseconds limit,
                               std::string_view input) {
  if (argv.empty()) return Error("run: no program");
  const std::string what = argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0];
  int out[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes at
  // 0, 1 and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) < 0) return Error::wrap(what, sysError(errno));
  Fd readEnd(out[0]), writeEnd(out[1]);
  Fd inRead, inWrite;
  if (!input.empty()) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) < 0) return Error::wrap(what, sysError(errno));
    inRead = Fd(in[0]);
    // Made non-blocking because poll promises room for some bytes, not for the whole input: a
    // blocking write would wait here with the output unread.
    inWrite = Fd(in[1]);
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input.empty()) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, inRead.get(), 0);
  }
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value; errno is not used for it.
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();
  inRead.reset();
  if (rc != 0) return Error::wrap(what, sysError(rc));

  // The input is written as the program takes it, while its output is read: neither side can block the
  // other on a full pipe.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[2] = {{readEnd.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
    const int ready = ::poll(p, inWrite ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    // Any event counts: on POLLERR the reader is gone, so the write fails with EPIPE and this end
    // is closed.
    if (inWrite && p[1].revents != 0) {
      const ssize_t n = writeNoSigpipe(inWrite.get(), input);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // Done, or the program closed its input: it gets end of file and no more.
      if (input.empty() || (n < 0 && errno != EINTR && errno != EAGAIN)) inWrite.reset();
    }
    if (p[0].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The size is tested before the append, so at most 65535 + 4096 = 69631 bytes are kept. Later
    // output is still read but dropped, because a full pipe would stall the program.
    if (output.size() < 64 * 1024) output.append(buf, static_cast<std::size_t>(n));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, which would otherwise report the SIGKILL sent above.
  if (timedOut) return Error::format("{}: no answer within {} ms", what, limit.count());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  const std::string line = firstLine(output);
  if (!line.empty()) return Error::format("{}: {}", what, line);
  if (WIFEXITED(status)) return Error::format("{}: exit status {}", what, WEXITSTATUS(status));
  return Error::format("{}: ended by signal {}", what, WTERMSIG(status));
}

}  // namespace veyra::helpers
