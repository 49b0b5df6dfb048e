#include "singleinstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QRegularExpression>

namespace veyra::client {
namespace {

const QByteArray kShow = QByteArrayLiteral("show\n");

// Asks a running instance to show itself; false when nothing answers on `name`.
bool askRunning(const QString& name, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(kShow);
  socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  return true;
}

}  // namespace

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

QString SingleInstance::defaultName() {
  QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (display.isEmpty()) display = qEnvironmentVariable("DISPLAY");
  display.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
  const QString base = QStringLiteral("veyra_client-%1").arg(display);
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return QDir(runtime).filePath(base);
  return QStringLiteral("%1-%2").arg(base).arg(::getuid());
}

bool SingleInstance::claim(int timeoutMs) {
  if (askRunning(name_, timeoutMs)) return false;
  // Nothing answered: whatever socket file is there is stale.
  QLocalServer::removeServer(name_);
  if (server_.listen(name_)) return true;
  // Another instance started in between and took the name.
  if (askRunning(name_, timeoutMs)) return false;
  return true;  // no socket of our own: this instance runs alone without being findable
}

void SingleInstance::onConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      while (socket->canReadLine()) {
        if (socket->readLine(64) == kShow) emit showRequested();
      }
      if (socket->bytesAvailable() > 64) socket->abort();
    });
  }
}

}  // namespace veyra::client
