/*
 * Sends the GUI's commands to the core over HTTP and sorts each reply into a result or an error
 * text. The public command methods are thin: they pick a command name and data and go through a
 * helper for their kind of result, or straight to _request, which posts, applies the time limit
 * and classifies the outcome. The helpers then decode the body. Only the check for a router's web
 * page goes around this path, with a GET of its own. The error texts double as codes, since the
 * predicates on them compare prefixes or the whole text.
 */
#include "adaptor.h"

#include <string>
#include <string_view>
#include <utility>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace veyra::client {
namespace {

// The text form of a JSON value: a string as it stands, null as "", anything else as JSON.
std::string textForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// Parses a whole reply body; the failure text drops the library's "[json.exception...] " tag.
veyra::Result<Json> parse(QByteArrayView body) {
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (const auto tag = what.find("] "); what.starts_with('[') && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    // The view points into the exception's own text, so it is copied before the handler ends.
    return Error(std::string(what));
  }
}

// The core's own error text of a reply: its member "error" when that is not empty.
std::optional<QString> coreError(QByteArrayView body) {
  // The last argument turns exceptions off: a body that is not JSON, such as a plain text log,
  // becomes a discarded value instead of throwing.
  const Json reply = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!reply.is_object()) return std::nullopt;  // also a body that does not parse
  const auto it = reply.find("error");
  if (it == reply.end()) return std::nullopt;
  // A null or "" member counts as no error, while any other value does: {"error": 5} gives the
  // text "5".
  std::string text = textForm(*it);
  if (text.empty()) return std::nullopt;
  return QString::fromStdString(text);
}

// The two texts below start with this prefix, so isNoAnswer() also holds for a timeout and a
// refusal. Changing one text means changing the others with it.
const QString kNoAnswer = QStringLiteral("network error: ");
const QString kTimeout = QStringLiteral("network error: no answer within ");
// Fixed, not the platform's (possibly translated) text: the stores act on it.
const QString kRefused = QStringLiteral("network error: Connection refused");

QString jsonParseError(const Error& e) {
  return QStringLiteral("json parse error: ") + QString::fromStdString(e.message());
}

QNetworkRequest makeRequest(const QString& host, quint16 port, const QString& path) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  url.setPort(port);
  url.setPath(path);
  QNetworkRequest request(url);
  // Qt 6 allows HTTP/2 unless told otherwise; this keeps the requests on HTTP/1.1.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  return request;
}

}  // namespace

bool isNoAnswer(const QString& error) { return error.startsWith(kNoAnswer); }
bool isTimeout(const QString& error) { return error.startsWith(kTimeout); }
// Compares the whole text, as a refusal has no variable part; a timeout ends in its limit, as in
// "no answer within 5000 ms", so isTimeout() can only test the start.
bool isRefused(const QString& error) { return error == kRefused; }

void Adaptor::DeleteLater::operator()(QNetworkAccessManager* manager) const {
  // The last owner of an Adaptor may let go of it while a reply of this manager is being delivered or
  // destroyed; the manager goes once control is back in the event loop.
  manager->deleteLater();
}

// Key is private, so code outside the class cannot name it to build an Adaptor directly. Each one
// made here belongs to a shared_ptr, which shared_from_this() in the requests depends on.
std::shared_ptr<Adaptor> Adaptor::create(QString coreIp, AdaptorPorts ports) {
  return std::make_shared<Adaptor>(Key{}, std::move(coreIp), ports);
}

Adaptor::Adaptor(Key, QString coreIp, AdaptorPorts ports)
    : _coreIp(std::move(coreIp)), _ports(ports), _manager(new QNetworkAccessManager) {
  // The core is on this machine or on the home router: never through a proxy.
  _manager->setProxy(QNetworkProxy::NoProxy);
}

Adaptor::~Adaptor() = default;

std::shared_ptr<bool> Adaptor::_limit(QNetworkReply* reply, std::chrono::milliseconds limit) {
  auto timedOut = std::make_shared<bool>(false);
  // The reply is the timer's context: a reply that is gone takes its timer with it.
  QTimer::singleShot(limit, Qt::PreciseTimer, reply, [reply, timedOut] {
    // A finished reply lives on until its deleteLater() is handled, and the timer may still fire
    // in that gap.
    if (reply->isFinished()) return;
    *timedOut = true;
    // abort() emits finished before it returns, so the flag has to be set ahead of it.
    reply->abort();  // finishes the reply; its handler reads the flag
  });
  return timedOut;
}

void Adaptor::_request(const char* command, const Json& data, BodyCallback callback) {
  _request(command, data, _ports.timeLimit, std::move(callback));
}

void Adaptor::_request(const char* command, const Json& data, std::chrono::milliseconds limit,
                       BodyCallback callback) {
  QNetworkRequest request = makeRequest(_coreIp, _ports.command, QStringLiteral("/cmd"));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  // A command without arguments still carries the member: status posts
  // {"cmd":"status","data":null}.
  Json envelope = Json::object();
  envelope["cmd"] = command;
  envelope["data"] = data;
  QNetworkReply* reply = _manager->post(request, QByteArray::fromStdString(envelope.dump()));
  auto timedOut = _limit(reply, limit);
  // The captured self keeps the Adaptor, and with it the manager that owns the reply, alive until
  // the handler has run. The capture goes away with the connection, which may drop the last
  // reference while the reply is being destroyed; the manager's deferred deletion covers that
  // case.
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [self = shared_from_this(), reply, limit, timedOut, callback = std::move(callback)] {
                     reply->deleteLater();
                     // Tested first because an aborted reply may already have a status code if
                     // only its headers arrived, and without one it would be reported as a
                     // cancelled operation instead of a timeout.
                     if (*timedOut) {
                       callback(std::nullopt, kTimeout + QString::number(limit.count()) + QStringLiteral(" ms"));
                       return;
                     }
                     const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     if (!code.isValid()) {
                       // Nothing came back: refused, unreachable, or the connection broke.
                       if (reply->error() == QNetworkReply::ConnectionRefusedError) {
                         callback(std::nullopt, kRefused);
                         return;
                       }
                       // This literal has to stay equal to kNoAnswer, or isNoAnswer() would miss
                       // these failures.
                       callback(std::nullopt, QStringLiteral("network error: ") + reply->errorString());
                       return;
                     }
                     // An HTTP error status also arrives as a reply error; the core did answer, though.
                     const QByteArray body = reply->readAll().trimmed();
                     // The core's own text wins over the status, and counts even with status 200.
                     // A 500 with {"error":"busy"} gives "busy"; a 500 with the body oops falls
                     // through to the text built from body and code.
                     if (auto error = coreError(body)) {
                       callback(std::nullopt, std::move(error));
                       return;
                     }
                     if (const int status = code.toInt(); status != 200) {
                       callback(std::nullopt, QStringLiteral("core returning error: \"%1\" with code: %2")
                                                  .arg(QString::fromUtf8(body))
                                                  .arg(status));
                       return;
                     }
                     // An empty body is still a result here: a record command turns it into a
                     // parse error, log_dump into an empty string, and start or stop ignore it.
                     callback(body, std::nullopt);
                   });
}

// T needs a static fromJson() whose result tests false on failure and then offers error(). JSON
// that parses but does not make a T is reported with the same "json parse error: " prefix as
// broken JSON.
template <class T>
void Adaptor::_requestRecord(const char* command, const Json& data, ResultCallback<T> callback) {
  _request(command, data, [callback = std::move(callback)](std::optional<QByteArray> body,
                                                            std::optional<QString> error) {
    if (error) return callback(std::nullopt, std::move(error));
    // Without an error the body is set, because _request passes exactly one of the two.
    auto json = parse(*body);
    if (!json) return callback(std::nullopt, jsonParseError(json.error()));
    auto record = T::fromJson(*json);
    if (!record) return callback(std::nullopt, jsonParseError(record.error()));
    callback(std::move(*record), std::nullopt);
  });
}

// The body is dropped: a callback with no error text means success, whatever the core wrote.
void Adaptor::_requestDone(const char* command, const Json& data, std::chrono::milliseconds limit,
                           DoneCallback callback) {
  _request(command, data, limit, [callback = std::move(callback)](std::optional<QByteArray>, std::optional<QString> error) {
    callback(std::move(error));
  });
}

void Adaptor::_requestBanned(const char* command, const Json& data,
                             ResultCallback<QList<BannedNode>> callback) {
  _request(command, data, [callback = std::move(callback)](std::optional<QByteArray> body,
                                                            std::optional<QString> error) {
    if (error) return callback(std::nullopt, std::move(error));
    // Unlike in _requestRecord, a body that cannot be read is no error here; the caller gets an
    // empty list.
    callback(_parseBannedNodes(*body), std::nullopt);
  });
}

void Adaptor::status(ResultCallback<Status> callback) {
  _requestRecord<Status>("status", nullptr, std::move(callback));
}

void Adaptor::clientInfo(ResultCallback<ClientInfo> callback) {
  _requestRecord<ClientInfo>("client_info", nullptr, std::move(callback));
}

void Adaptor::hello(ResultCallback<CoreInfo> callback) {
  _requestRecord<CoreInfo>("hello", nullptr, std::move(callback));
}

void Adaptor::settings(std::optional<Settings> settings, ResultCallback<Settings> callback) {
  // Reading and storing share one command, and null data is what marks a read.
  _requestRecord<Settings>("settings", settings ? settings->toJson() : Json(nullptr), std::move(callback));
}

void Adaptor::routingRules(std::optional<RoutingRules> rules, ResultCallback<RoutingRules> callback) {
  _requestRecord<RoutingRules>("routing_rules", rules ? rules->toJson() : Json(nullptr), std::move(callback));
}

// The reply is handed on as text and need not be JSON. _request still looks for an error first, so
// a body that is a JSON object with a non-empty "error" ends up as the error, not as the log.
void Adaptor::logDump(ResultCallback<QString> callback) {
  _request("log_dump", nullptr, [callback = std::move(callback)](std::optional<QByteArray> body,
                                                                  std::optional<QString> error) {
    if (error) return callback(std::nullopt, std::move(error));
    callback(QString::fromUtf8(*body), std::nullopt);
  });
}

void Adaptor::start(DoneCallback callback) { _requestDone("start", nullptr, _ports.timeLimit, std::move(callback)); }

void Adaptor::stop(DoneCallback callback) { _requestDone("stop", nullptr, _ports.timeLimit, std::move(callback)); }

void Adaptor::installCore(QString password, DoneCallback callback) {
  // Takes its own limit, so a changed _ports.timeLimit does not affect the installation.
  _requestDone("router_install", password.toStdString(), kInstallTimeLimit, std::move(callback));
}

void Adaptor::bannedNodes(ResultCallback<QList<BannedNode>> callback) {
  _requestBanned("banned_nodes", nullptr, std::move(callback));
}

void Adaptor::banNode(QString hash, ResultCallback<QList<BannedNode>> callback) {
  // The reply to a ban or unban is read as the banned list itself, so no second request is needed
  // to refresh it.
  _requestBanned("ban_node", hash.toStdString(), std::move(callback));
}

void Adaptor::unbanNode(QString hash, ResultCallback<QList<BannedNode>> callback) {
  _requestBanned("unban_node", hash.toStdString(), std::move(callback));
}

void Adaptor::explain(QString target, bool resolve, ResultCallback<Explanation> callback) {
  // A list of pairs that each start with a string becomes a JSON object, here
  // {"resolve":true,"target":"example.com"} for that name.
  const Json data{{"target", target.toStdString()}, {"resolve", resolve}};
  _requestRecord<Explanation>("explain", data, std::move(callback));
}

void Adaptor::connections(ResultCallback<Connections> callback) {
  _requestRecord<Connections>("connections", nullptr, std::move(callback));
}

void Adaptor::ruleHits(ResultCallback<RuleHits> callback) {
  _requestRecord<RuleHits>("rule_hits", nullptr, std::move(callback));
}

void Adaptor::selection(ResultCallback<Selection> callback) {
  _requestRecord<Selection>("selection", nullptr, std::move(callback));
}

void Adaptor::availableInstall(std::function<void(bool)> callback) {
  QNetworkReply* reply = _manager->get(makeRequest(_coreIp, _ports.web, QStringLiteral("/cgi-bin/luci/")));
  _limit(reply, _ports.timeLimit);  // an aborted page is a failure like any other
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [self = shared_from_this(), reply, callback = std::move(callback)] {
                     reply->deleteLater();
                     // Only a page that arrived whole with a success status counts; an error page that
                     // names OpenWrt (a login refusal, a proxy's message) does not.
                     const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                     // With no answer the status attribute is invalid and toInt() gives 0, which
                     // falls outside the range.
                     const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
                     // The page is lowercased first, so "OpenWrt" and "OPENWRT" both match; the
                     // body is read only after the checks above passed.
                     callback(ok && reply->readAll().toLower().contains("openwrt"));
                   });
}

// Keeps the order of the reply and does not remove duplicates. For
// {"banned_nodes":[{"hash":"ab"},{"country":"x"},7]} the result is one node with hash "ab" and an
// empty country: the second element has no hash and the third is not an object.
QList<BannedNode> Adaptor::_parseBannedNodes(QByteArrayView body) {
  QList<BannedNode> out;
  const Json reply = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!reply.is_object()) return out;
  const auto list = reply.find("banned_nodes");
  if (list == reply.end() || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    const auto hash = e.find("hash");
    BannedNode node;
    node.hash = hash == e.end() ? QString() : QString::fromStdString(textForm(*hash));
    // Catches a missing, null or "" hash alike, since textForm() turns null into "". A numeric
    // hash such as 12 is kept as "12".
    if (node.hash.isEmpty()) continue;
    const auto country = e.find("country");
    node.country = country == e.end() ? QString() : QString::fromStdString(textForm(*country));
    out.append(std::move(node));
  }
  return out;
}

}  // namespace veyra::client
