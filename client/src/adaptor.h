// The command client: one Adaptor per core address turns each request of the GUI into one HTTP POST of
// {"cmd": ..., "data": ...} to the core's command port and reports the decoded reply through a callback.
//
// Every callback runs exactly once, later, on the event loop of the thread that created the Adaptor (never
// inside the call that made the request). It gets a result or an error text, never both. The error texts
// are of four kinds: the core's own "error" member, "core returning error: ...", "network error: ...",
// "json parse error: ...". A request keeps its Adaptor alive until its callback has run. Every request has a
// time limit (AdaptorPorts::timeLimit; the router installation a long one of its own): a core that takes
// the connection and never answers gives "network error: no answer within N ms".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include "records.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace veyra::client {

template <class T>
using ResultCallback = std::function<void(std::optional<T> result, std::optional<QString> error)>;
using DoneCallback = std::function<void(std::optional<QString> error)>;

// How long a request may wait for its reply: a few seconds for every command, and long for the router
// installation, during which the local core downloads a build and copies it to the router over SSH.
inline constexpr std::chrono::milliseconds kRequestTimeLimit = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kInstallTimeLimit = std::chrono::minutes(10);

// Where the core listens, and how long a request waits.
struct AdaptorPorts {
  quint16 command = 52789;  // the core's command API
  quint16 web = 80;         // the router's web interface
  std::chrono::milliseconds timeLimit = kRequestTimeLimit;  // every request but the router installation
};

// A failure without any answer from the core: refused, unreachable, broken, or no reply within the time
// limit. Every other error text came from the core itself (its "error", an HTTP status, a bad body).
bool isNoAnswer(const QString& error);
// The request's time limit passed before the reply.
bool isTimeout(const QString& error);
// Nothing listens at the core's address: no core runs there now.
bool isRefused(const QString& error);

class Adaptor : public std::enable_shared_from_this<Adaptor> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // `coreIp`: the host part of the core's address, "127.0.0.1" for the core on this machine.
  static std::shared_ptr<Adaptor> create(QString coreIp, AdaptorPorts ports = {});
  Adaptor(Key, QString coreIp, AdaptorPorts ports);
  ~Adaptor();
  Adaptor(const Adaptor&) = delete;
  Adaptor& operator=(const Adaptor&) = delete;

  const QString& coreIp() const { return _coreIp; }

  void status(ResultCallback<Status> callback);
  void clientInfo(ResultCallback<ClientInfo> callback);
  void hello(ResultCallback<CoreInfo> callback);
  // Without a record: read the settings; with one: store it. The result is what is now in force.
  void settings(std::optional<Settings> settings, ResultCallback<Settings> callback);
  void routingRules(std::optional<RoutingRules> rules, ResultCallback<RoutingRules> callback);
  // The trimmed reply text, undecoded.
  void logDump(ResultCallback<QString> callback);
  void start(DoneCallback callback);
  void stop(DoneCallback callback);
  // Asks this core to install a core on the router with the router's root password.
  void installCore(QString password, DoneCallback callback);
  void bannedNodes(ResultCallback<QList<BannedNode>> callback);
  void banNode(QString hash, ResultCallback<QList<BannedNode>> callback);
  void unbanNode(QString hash, ResultCallback<QList<BannedNode>> callback);
  // Why a name or an address goes where it goes; with `resolve`, a name never seen is looked up first.
  void explain(QString target, bool resolve, ResultCallback<Explanation> callback);
  // The core's recent flows, newest first.
  void connections(ResultCallback<Connections> callback);
  // How many new flows each rule decided since the rules last changed.
  void ruleHits(ResultCallback<RuleHits> callback);
  // The last node selection and its candidates.
  void selection(ResultCallback<Selection> callback);
  // Whether an OpenWrt web interface answers at this address ("/cgi-bin/luci/"); false on any failure.
  void availableInstall(std::function<void(bool)> callback);

  // The banned list of a reply; anything unexpected gives an empty list or skips the element.
  static QList<BannedNode> _parseBannedNodes(QByteArrayView body);

 private:
  using BodyCallback = std::function<void(std::optional<QByteArray> body, std::optional<QString> error)>;

  // One POST of the command; the callback gets the trimmed body of a successful reply or the error.
  void _request(const char* command, const Json& data, BodyCallback callback);
  void _request(const char* command, const Json& data, std::chrono::milliseconds limit, BodyCallback callback);
  // Aborts `reply` when `limit` passes before it finishes; the flag tells the reply's handler so.
  static std::shared_ptr<bool> _limit(QNetworkReply* reply, std::chrono::milliseconds limit);
  template <class T>
  void _requestRecord(const char* command, const Json& data, ResultCallback<T> callback);
  void _requestDone(const char* command, const Json& data, std::chrono::milliseconds limit, DoneCallback callback);
  void _requestBanned(const char* command, const Json& data, ResultCallback<QList<BannedNode>> callback);

  struct DeleteLater {
    void operator()(QNetworkAccessManager* manager) const;
  };

  QString _coreIp;
  AdaptorPorts _ports;
  std::unique_ptr<QNetworkAccessManager, DeleteLater> _manager;
};

}  // namespace veyra::client
