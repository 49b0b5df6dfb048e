// veyra_core_standin: a FakeCore in a process of its own, for tests that drive the whole window against a
// core (a slow router core with --delay-ms). Prints "listening" once it accepts connections; ends with
// status 0 on SIGTERM or SIGINT.
//
//   veyra_core_standin --listen=ADDR --port=N [--delay-ms=N] [--app-version=X] [--device-type=X]
//                      [--banned=HASH:COUNTRY ...]
#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>

#include "fakecore.h"

namespace {

// Checks the option values, routes termination signals into the Qt event loop, then configures a
// FakeCore, starts it and runs until told to quit. A signal handler may not call into Qt, so
// onSignal only writes one byte to a socket pair, and a QSocketNotifier on the other end turns
// that byte into QCoreApplication::quit. The pair is global because a handler is passed no
// context; -1 marks an end that is not open. A rejected value or a failed setup step returns 2
// before "listening" is printed.
int signalPipe[2] = {-1, -1};

// write() is on the short list of calls POSIX allows inside a signal handler. The byte's value
// carries no meaning; its arrival alone makes the read end readable.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

// Closes both ends of the signal pipe on the way out.
struct PipeCloser {
  // The -1 check lets this run when socketpair failed and left no descriptors to close.
  ~PipeCloser() {
    for (int& fd : signalPipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

int fail(const QString& message) {
  std::fprintf(stderr, "veyra_core_standin: %s\n", qPrintable(message));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOptions({
      {QStringLiteral("listen"), QStringLiteral("Address to listen on."), QStringLiteral("ADDR"),
       QStringLiteral("127.0.0.1")},
      {QStringLiteral("port"), QStringLiteral("Port to listen on (0: any)."), QStringLiteral("N"),
       QStringLiteral("52789")},
      {QStringLiteral("delay-ms"), QStringLiteral("Delay of every reply."), QStringLiteral("N"),
       QStringLiteral("0")},
      {QStringLiteral("app-version"), QStringLiteral("Version the core reports."), QStringLiteral("X"),
       QStringLiteral("26.11.22")},
      {QStringLiteral("device-type"), QStringLiteral("Device type the core reports."), QStringLiteral("X"),
       QStringLiteral("pc")},
      {QStringLiteral("banned"), QStringLiteral("A node on the banned list (repeatable)."),
       QStringLiteral("HASH:COUNTRY")},
  });
  parser.process(app);

  const QHostAddress address(parser.value(QStringLiteral("listen")));
  if (address.isNull()) return fail(QStringLiteral("bad --listen address"));
  bool ok = false;
  const uint port = parser.value(QStringLiteral("port")).toUInt(&ok);
  // toUInt accepts values far above a port's range, and the later quint16 cast would wrap them:
  // 65536 would become 0, which asks for any port.
  if (!ok || port > 65535) return fail(QStringLiteral("bad --port"));
  const int delay = parser.value(QStringLiteral("delay-ms")).toInt(&ok);
  if (!ok || delay < 0) return fail(QStringLiteral("bad --delay-ms"));

  // Declared before the notifier so that it is destroyed after it: the descriptor is still open
  // while the notifier watching it goes away.
  PipeCloser closer;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return fail(QStringLiteral("socketpair"));
  QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets interrupted system calls resume where they can, instead of failing with EINTR
  // in code that does not expect it.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  veyra::client::test::FakeCore core;
  core.setDefaultDelay(delay);
  core.setCoreInfo(parser.value(QStringLiteral("app-version")), parser.value(QStringLiteral("device-type")));
  for (const QString& node : parser.values(QStringLiteral("banned"))) {
    // Splits at the first colon: "a1:DE" gives hash "a1" and country "DE". Without a colon the
    // country is empty.
    core.addBanned(node.section(QLatin1Char(':'), 0, 0), node.section(QLatin1Char(':'), 1));
  }
  if (!core.listen(address, quint16(port))) return fail(QStringLiteral("cannot listen on the port"));

  std::printf("listening\n");
  // stdout is fully buffered when it is a pipe, so without the flush a parent waiting for this
  // line would not see it while the event loop runs.
  std::fflush(stdout);
  return app.exec() == 0 ? 0 : 1;
}
