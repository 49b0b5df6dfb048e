// A real HTTP/1.1 server on a TCP port that answers the command API like a core, for the GUI's tests.
// Without configuration it plays a small core of its own: paused at first, "start" and "stop" switch the
// tunnel, "settings" and "routing_rules" keep what was sent (a new capture method ends the "process": the
// connection closes unanswered and every request of the next 300 ms is dropped, as the core ends itself to
// take the method and its service manager starts it again), "ban_node" and "unban_node" keep a banned list,
// "log_dump" returns what happened since the last dump; once started, "connections", "rule_hits" and
// "selection" give a few fixed flows, counts and candidates, and "explain" follows the domain rules kept. setReply replaces the answer to one command;
// setPage serves other paths (GET pages such as the router's web interface).
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <nlohmann/json.hpp>

class QTcpSocket;

namespace veyra::client::test {

class FakeCore : public QObject {
  Q_OBJECT
 public:
  struct Reply {
    int status = 200;
    QByteArray body;
    int delayMs = 0;    // the reply leaves this long after the request arrived
    bool drop = false;  // close the connection instead of answering
  };
  struct Request {
    QString method, path, cmd;  // cmd: "" when the body is not a command envelope
    QByteArray body, contentType;
    nlohmann::ordered_json data;  // the envelope's "data" (null when absent)
  };

  explicit FakeCore(QObject* parent = nullptr);
  ~FakeCore() override;

  bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
  quint16 port() const;

  void setReply(const QString& cmd, Reply reply);
  void clearReply(const QString& cmd);  // back to the built-in answer
  void setPage(const QString& path, Reply reply);
  // Delay of every built-in answer, and of the "bad json" and not-found answers.
  void setDefaultDelay(int ms);
  // What "hello" reports by default.
  void setCoreInfo(const QString& appVersion, const QString& deviceType);
  // A node on the built-in banned list.
  void addBanned(const QString& hash, const QString& country);

  QList<Request> requests() const;
  int count(const QString& cmd) const;
  void clearRequests();

 signals:
  void requestReceived(QString cmd);

 private:
  struct Connection {
    QByteArray buffer;
    bool busy = false;  // a delayed reply is pending; later requests wait for it
  };

  void onNewConnection();
  void onReadyRead(QTcpSocket* socket);
  void processBuffered(QTcpSocket* socket);
  void send(QTcpSocket* socket, const Reply& reply, const QByteArray& contentType, bool close);
  Reply answer(const Request& request);
  Reply builtIn(const QString& cmd, const nlohmann::ordered_json& data);
  void log(const QString& message);

  QTcpServer server_;
  QHash<QTcpSocket*, Connection> connections_;
  QHash<QString, Reply> replies_;
  QHash<QString, Reply> pages_;
  QList<Request> requests_;
  int defaultDelayMs_ = 0;

  // The built-in core.
  QString appVersion_ = QStringLiteral("26.11.22");
  QString deviceType_ = QStringLiteral("pc");
  bool paused_ = true;
  bool everStarted_ = false;
  QElapsedTimer connectedClock_;
  QElapsedTimer restarted_;  // since the last "end of the process"; invalid: never ended
  nlohmann::ordered_json settings_;
  nlohmann::ordered_json rules_;
  nlohmann::ordered_json banned_;
  nlohmann::ordered_json logs_;
};

}  // namespace veyra::client::test
