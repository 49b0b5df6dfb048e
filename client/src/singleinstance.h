// One window per user and display: the first veyra_client listens on a local socket; a later start finds
// it there, asks it to show its window and ends. A socket file left by a crashed instance answers nobody
// and is replaced.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace veyra::client {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `name`: a QLocalServer name or an absolute socket path.
  explicit SingleInstance(QString name, QObject* parent = nullptr);

  // The socket of this user's programs on this display: in XDG_RUNTIME_DIR when it is set, else in the
  // temporary folder under the user's id.
  static QString defaultName();

  // True: this is the first instance and now listens. False: a running instance was asked to show itself.
  // Waits at most `timeoutMs` for a running instance to take the request.
  bool claim(int timeoutMs = 1000);

 signals:
  // Another start asked this instance to show its window.
  void showRequested();

 private:
  void onConnection();

  QString name_;
  QLocalServer server_;
};

}  // namespace veyra::client
