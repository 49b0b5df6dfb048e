/*
 * Plays the core over HTTP/1.x on a local TCP listener, answering from state held in memory with
 * no tunnel behind it. Bytes from each socket collect in that connection's buffer, are cut into
 * requests there, and leave again through one sending routine. A POST to /cmd carries a JSON
 * envelope whose command is looked up first among the replies a test has set and then among the
 * built-in ones; other paths serve pages set by the test or a 404. Built-in commands share
 * settings, rules, bans and logs, so an earlier command shapes later answers, and many of them
 * report a node only after the first "start". Requests that parse are recorded for the test to
 * inspect.
 */
#include "fakecore.h"

#include <algorithm>
#include <optional>
#include <string>

#include <QDateTime>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace veyra::client::test {
namespace {

using Json = nlohmann::ordered_json;

// The head limit is tested only while the blank line is still missing; the body limit is tested
// against Content-Length, so an oversized body is refused before it is buffered.
constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qsizetype kMaxBody = 16 * 1024 * 1024;

const QByteArray kJson = QByteArrayLiteral("application/json");
const QByteArray kText = QByteArrayLiteral("text/plain; charset=utf-8");
const QByteArray kHtml = QByteArrayLiteral("text/html; charset=utf-8");

// The one node this core ever connects to: status, client_info and selection report it, and
// ban_node accepts no other hash.
const QString kNodeHash = QStringLiteral("a1b2");
// How long commands are dropped after a changed capture method, counted from the moment the
// settings command is handled.
constexpr qint64 kRestartDowntimeMs = 300;
const QString kNodeCountry = QStringLiteral("DE");

// A status outside the list, such as one chosen through setReply, still gets a phrase, so the
// status line keeps its three parts.
QByteArray reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

QByteArray jsonBody(const Json& value) { return QByteArray::fromStdString(value.dump()) + '\n'; }

std::string text(const QString& s) { return s.toStdString(); }

// The argument of the ban commands: a JSON text with its surrounding double quotes removed.
std::optional<std::string> hashArgument(const Json& data) {
  // A value that is not a string gives nullopt, while an empty or quotes-only string gives "".
  // unban_node refuses the first; ban_node treats both as the active node.
  if (!data.is_string()) return std::nullopt;
  std::string s = data.get<std::string>();
  const auto first = s.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  // The earlier check guarantees a character that is no quote, so find_last_not_of cannot fail
  // here. For "a1b2" sent with its quotes, first is 1 and last is 4, which gives 4 characters from
  // index 1.
  return s.substr(first, s.find_last_not_of('"') - first + 1);
}

}  // namespace

FakeCore::FakeCore(QObject* parent) : QObject(parent) {
  // These keys are also the list of what the settings command stores: a key absent here is ignored
  // when it is sent.
  settings_ = Json{{"transport", "quic"},
                   {"capture_method", "tun"},
                   {"connect_country", ""},
                   {"socks5_enabled", false},
                   {"socks5_port", 1080}};
  // Decisions are numbers: 1 direct, 2 through the tunnel, 3 blocked, as the rule lists in
  // "explain" map them.
  rules_ = Json{{"default_decision", 2}};
  banned_ = Json::array();
  logs_ = Json::array();
  connect(&server_, &QTcpServer::newConnection, this, &FakeCore::onNewConnection);
}

// The sockets are cut off from this object before abort(), because abort() emits disconnected and
// its handler would edit connections_ during destruction. The sockets themselves are children of
// server_ and are deleted with it.
FakeCore::~FakeCore() {
  const auto sockets = connections_.keys();
  for (QTcpSocket* socket : sockets) {
    socket->disconnect(this);
    socket->abort();
  }
  connections_.clear();
  server_.close();
}

// Port 0 lets the system pick a free port, which port() then reports.
bool FakeCore::listen(const QHostAddress& address, quint16 port) { return server_.listen(address, port); }
quint16 FakeCore::port() const { return server_.serverPort(); }

// A set reply replaces the built-in command whole: it is sent with its own delay, and the state
// behind the command does not move. With a reply set for "start", for example, later status
// answers still see a core that was not started.
void FakeCore::setReply(const QString& cmd, Reply reply) { replies_.insert(cmd, std::move(reply)); }
void FakeCore::clearReply(const QString& cmd) { replies_.remove(cmd); }
void FakeCore::setPage(const QString& path, Reply reply) { pages_.insert(path, std::move(reply)); }
// Applies to built-in answers and to the 400 and 404 replies for parsed requests; set replies and
// pages carry their own delay.
void FakeCore::setDefaultDelay(int ms) { defaultDelayMs_ = ms; }

void FakeCore::setCoreInfo(const QString& appVersion, const QString& deviceType) {
  appVersion_ = appVersion;
  deviceType_ = deviceType;
}

// Duplicates are not looked for; unban_node removes every entry with the hash, so repeated ones go
// together.
void FakeCore::addBanned(const QString& hash, const QString& country) {
  banned_.push_back(Json{{"hash", text(hash)}, {"country", text(country)}});
}

QList<FakeCore::Request> FakeCore::requests() const { return requests_; }

// Page requests and bad envelopes are recorded with an empty command, so they count under "".
// Requests refused while their head is parsed are not recorded at all.
int FakeCore::count(const QString& cmd) const {
  return int(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.cmd == cmd; }));
}

void FakeCore::clearRequests() { requests_.clear(); }

void FakeCore::onNewConnection() {
  // One newConnection signal may stand for several waiting sockets, so the queue is drained.
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    connections_.insert(socket, Connection{});
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      // Removing the entry is what tells a pending delayed reply that the connection is gone. The
      // socket is deleted later because this runs inside its own signal.
      connections_.remove(socket);
      socket->deleteLater();
    });
  }
}

void FakeCore::onReadyRead(QTcpSocket* socket) {
  const auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  it->buffer.append(socket->readAll());
  processBuffered(socket);
}

// Answers every complete request in the connection's buffer, in order; a delayed reply holds back the
// requests behind it until it has been sent.
void FakeCore::processBuffered(QTcpSocket* socket) {
  for (;;) {
    // Looked up afresh on each pass: sending can close the socket, whose disconnected handler
    // removes the entry and would leave an older iterator or buffer reference dangling.
    const auto it = connections_.find(socket);
    if (it == connections_.end() || it->busy) return;
    QByteArray& buffer = it->buffer;

    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
      if (buffer.size() > kMaxHead) send(socket, Reply{431, "head too large\n"}, kText, true);
      return;
    }
    // Splitting at the line feed leaves a carriage return at the end of each line; the trimming
    // below removes it.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() != 3 || !start[2].startsWith("HTTP/1.")) {
      send(socket, Reply{400, "bad request line\n"}, kText, true);
      return;
    }
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      // A colon at 0 means an empty name and -1 means none; both are refused. Names are lowercased
      // so that lookups ignore case, and a repeated header keeps its last value.
      const qsizetype colon = lines[i].indexOf(':');
      if (colon <= 0) {
        send(socket, Reply{400, "bad header\n"}, kText, true);
        return;
      }
      headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Without a Content-Length the end of the body is unknown here, and so is the start of the
    // next request; the connection is therefore closed.
    if (headers.contains("transfer-encoding")) {
      send(socket, Reply{501, "chunked bodies are not supported\n"}, kText, true);
      return;
    }
    qsizetype length = 0;
    if (headers.contains("content-length")) {
      bool ok = false;
      length = headers.value("content-length").toLongLong(&ok);
      if (!ok || length < 0) {
        send(socket, Reply{400, "bad content length\n"}, kText, true);
        return;
      }
      if (length > kMaxBody) {
        send(socket, Reply{413, "body too large\n"}, kText, true);
        return;
      }
    }
    // The 4 is the blank line's CRLF CRLF. With headEnd at 60 and a body of 20 bytes, the request
    // takes 84 bytes, and whatever follows belongs to the next one.
    const qsizetype total = headEnd + 4 + length;
    if (buffer.size() < total) return;  // the rest of the body is still on its way

    Request request;
    request.method = QString::fromLatin1(start[0]);
    request.path = QString::fromLatin1(start[1]);
    request.body = buffer.mid(headEnd + 4, length);
    request.contentType = headers.value("content-type");
    // The request is taken out before it is answered, so the next pass, or the one after a delay,
    // begins at the following request. The body was copied out above and is not affected.
    buffer.remove(0, total);

    const QByteArray connection = headers.value("connection").toLower();
    // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it asks
    // for close.
    const bool close = start[2] == "HTTP/1.0" ? connection != "keep-alive" : connection == "close";

    QByteArray contentType = kJson;
    Reply reply;
    // The query is cut off for matching only; the recorded request keeps the full path.
    const QString path = request.path.section(QLatin1Char('?'), 0, 0);
    if (path == QLatin1String("/cmd")) {
      // Exceptions are switched off, so broken JSON yields a discarded value that is no object and
      // ends in the 400 below.
      const Json envelope = Json::parse(request.body.begin(), request.body.end(), nullptr, false);
      const auto cmd = envelope.is_object() ? envelope.find("cmd") : envelope.end();
      if (envelope.is_object() && cmd != envelope.end() && cmd->is_string()) {
        request.cmd = QString::fromStdString(cmd->get<std::string>());
        // A missing "data" becomes null, which the settings command reads as a query rather than a
        // change.
        request.data = envelope.value("data", Json());
        reply = answer(request);
      } else {
        reply = Reply{400, "bad json\n", defaultDelayMs_};
        contentType = kText;
      }
    } else if (pages_.contains(path)) {
      reply = pages_.value(path);
      contentType = kHtml;
    } else {
      reply = Reply{404, "404 page not found\n", defaultDelayMs_};
      contentType = kText;
    }
    // Recorded and signalled after the command has changed the state but before its reply is sent,
    // so a test can see a request whose answer is still being delayed.
    requests_.append(request);
    emit requestReceived(request.cmd);

    if (reply.delayMs <= 0) {
      send(socket, reply, contentType, close);
      // After a close or a drop, requests still in the buffer are left unanswered.
      if (close || reply.drop) return;
      continue;
    }
    connections_[socket].busy = true;
    // The socket is the timer's context, so the timer dies with it. The lookup inside covers the
    // time between the disconnect and the deletion, when the entry is already gone.
    QTimer::singleShot(reply.delayMs, socket, [this, socket, reply, contentType, close] {
      const auto it = connections_.find(socket);
      if (it == connections_.end()) return;
      it->busy = false;
      send(socket, reply, contentType, close);
      // Requests that arrived during the wait are already in the buffer and may bring no further
      // readyRead, so they are taken up here; busy has to be cleared first or the call would
      // return at once.
      if (!close && !reply.drop) processBuffered(socket);
    });
    return;
  }
}

void FakeCore::send(QTcpSocket* socket, const Reply& reply, const QByteArray& contentType, bool close) {
  if (reply.drop) {
    // The client sees the connection break without any HTTP response, as when the process dies.
    socket->abort();
    return;
  }
  QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
  out += "Content-Type: " + contentType + "\r\n";
  // Counted in bytes; on a connection kept open this is how the client finds the end of the body.
  out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  out += reply.body;
  socket->write(out);
  // Qt closes the socket only after the written bytes have gone out, so the reply is not cut
  // short.
  if (close) socket->disconnectFromHost();
}

FakeCore::Reply FakeCore::answer(const Request& request) {
  // Checked before the set replies, so during the downtime even those commands are dropped. The
  // clock is invalid until the first restart, which keeps this branch off until then.
  if (restarted_.isValid() && restarted_.elapsed() < kRestartDowntimeMs) {
    Reply gone;
    gone.drop = true;
    return gone;
  }
  if (const auto it = replies_.constFind(request.cmd); it != replies_.constEnd()) return *it;
  Reply reply = builtIn(request.cmd, request.data);
  // The delay covers the dropped reply of a restart too. As the downtime starts when the command
  // is handled, a delay of 200 ms leaves 100 of the 300 ms after the connection breaks.
  reply.delayMs = defaultDelayMs_;
  return reply;
}

void FakeCore::log(const QString& message) {
  // The fixed offset makes the ISO text end in one, such as +02:00; a plain local time would be
  // written without it.
  const QDateTime now = QDateTime::currentDateTime();
  logs_.push_back(Json{{"level", "info"},
                       {"time", text(now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate))},
                       {"message", text(message)}});
}

// Errors travel as status 200 with an "error" key in the body, so a caller has to look into the
// JSON to tell them apart. The data is passed as sent, null when there was none.
FakeCore::Reply FakeCore::builtIn(const QString& cmd, const Json& data) {
  const auto json = [](const Json& value) { return Reply{200, jsonBody(value)}; };
  const auto error = [&](const char* text) { return json(Json{{"error", text}}); };
  // Set by the first "start" and kept through "stop", so a paused core still names its node,
  // country and addresses.
  const bool hasNode = everStarted_;

  if (cmd == QLatin1String("hello")) {
    return json(Json{{"app_version", text(appVersion_)},
                     {"os", "linux"},
                     {"os_name", "Debian GNU/Linux"},
                     {"os_version", "Debian GNU/Linux 12 (bookworm) 6.1.0"},
                     {"device_type", text(deviceType_)}});
  }
  if (cmd == QLatin1String("start") || cmd == QLatin1String("stop")) {
    const bool start = cmd == QLatin1String("start");
    paused_ = !start;
    if (start) {
      everStarted_ = true;
      // Every start, even one while already running, sets the connected time back to zero.
      connectedClock_.start();
    }
    log(start ? QStringLiteral("tunnel started") : QStringLiteral("tunnel stopped"));
    return json(nullptr);
  }
  if (cmd == QLatin1String("status")) {
    const bool running = !paused_;
    // Whole seconds: 2500 ms since the last start is reported as 2.
    return json(Json{{"connected", running ? connectedClock_.elapsed() / 1000 : 0},
                     {"input", running ? 1048576 : 0},
                     {"output", running ? 262144 : 0},
                     {"dns_queries", running ? 12 : 0},
                     {"dns_locked", running ? 1 : 0},
                     {"node_hash", hasNode ? text(kNodeHash) : ""},
                     {"node_country", hasNode ? text(kNodeCountry) : ""},
                     {"paused", paused_},
                     {"link_up", running},
                     {"tunnel_up", running},
                     {"all_banned", false}});
  }
  if (cmd == QLatin1String("client_info")) {
    return json(Json{{"location", "DE"},
                     {"interface_ip", hasNode ? "10.66.0.2" : ""},
                     {"ip", hasNode ? "203.0.113.7" : ""},
                     {"client_id", "7f1c2a9e-3b1d-4c55-9e2a-5d6f7a8b9c0d"},
                     {"nodes", Json{{"DE", 2}, {"NL", 3}}},
                     {"node_hash", hasNode ? text(kNodeHash) : ""},
                     {"node_country", hasNode ? text(kNodeCountry) : ""},
                     {"node_city", hasNode ? "Frankfurt" : ""},
                     {"links", Json::array()},
                     {"banner", ""},
                     {"banned_nodes", banned_},
                     {"all_banned", false}});
  }
  if (cmd == QLatin1String("settings")) {
    if (data.is_null()) return json(settings_);
    if (!data.is_object()) return error("invalid settings");
    // All values are checked before any is stored, so one wrong type leaves the settings as they
    // were. Unknown keys pass this check and are skipped when storing.
    for (const auto& [key, value] : data.items()) {
      const bool textKey = key == "transport" || key == "capture_method" || key == "connect_country";
      if ((textKey && !value.is_string()) || (key == "socks5_enabled" && !value.is_boolean()) ||
          (key == "socks5_port" && !value.is_number_integer())) {
        return error("invalid settings");
      }
    }
    // A copy, because the loop below may overwrite the stored method; sending the same method
    // again counts as no change and is answered normally.
    const Json methodBefore = settings_["capture_method"];
    for (const auto& [key, value] : data.items()) {
      if (settings_.contains(key)) settings_[key] = value;
    }
    log(QStringLiteral("settings changed"));
    // As the core does: a new capture method is stored, and the process ends before it answers.
    if (settings_["capture_method"] != methodBefore) {
      restarted_.start();
      Reply gone;
      gone.drop = true;
      return gone;
    }
    return json(settings_);
  }
  if (cmd == QLatin1String("routing_rules")) {
    // Given keys replace their whole value, so a list must be sent complete; a null value leaves
    // the stored one alone. Data that is no object only reads the rules.
    if (data.is_object()) {
      for (const auto& [key, value] : data.items()) {
        if (!value.is_null()) rules_[key] = value;
      }
      log(QStringLiteral("routing rules changed"));
    }
    return json(rules_);
  }
  if (cmd == QLatin1String("banned_nodes")) return json(Json{{"banned_nodes", banned_}});
  if (cmd == QLatin1String("ban_node")) {
    const std::string hash = hashArgument(data).value_or("");
    // The order decides the error: before the first start any hash gets "no active node", even a
    // wrong one.
    if (!hasNode) return error("no active node");
    if (!hash.empty() && hash != text(kNodeHash)) return error("node is not active");
    // Banning the node twice keeps one entry and still answers with the list.
    const bool known = std::any_of(banned_.begin(), banned_.end(),
                                   [](const Json& b) { return b.value("hash", "") == text(kNodeHash); });
    if (!known) banned_.push_back(Json{{"hash", text(kNodeHash)}, {"country", text(kNodeCountry)}});
    return json(Json{{"banned_nodes", banned_}});
  }
  if (cmd == QLatin1String("unban_node")) {
    const auto hash = hashArgument(data);
    if (!hash) return error("invalid node hash");
    Json kept = Json::array();
    for (const Json& b : banned_) {
      // A hash that is not banned leaves the list as it was and is no error.
      if (b.value("hash", "") != *hash) kept.push_back(b);
    }
    banned_ = std::move(kept);
    return json(Json{{"banned_nodes", banned_}});
  }
  if (cmd == QLatin1String("log_dump")) {
    Json dump = Json::array();
    // Hands the lines over and leaves an empty array, so each log line is delivered once.
    std::swap(dump, logs_);
    return json(dump);
  }
  if (cmd == QLatin1String("router_install")) return json(nullptr);
  // What the core tells about its own decisions: a few fixed flows and counts once it has been started, the
  // selection that took the built-in node, and "explain" by the domain rules kept.
  if (cmd == QLatin1String("explain")) {
    if (!data.is_object() || !data.contains("target") || !data["target"].is_string() ||
        data["target"].get<std::string>().empty()) {
      return error("explain: target must be a host name or an IP address");
    }
    const std::string target = data["target"].get<std::string>();
    // Anything QHostAddress can parse counts as an address; the domain lists are then skipped and
    // the default decision stands.
    const bool isAddress = !QHostAddress(QString::fromStdString(target)).isNull();
    Json rule{{"list", "default"}, {"entry", ""}};
    int decision = rules_.value("default_decision", 2);
    // The search does not stop at a match, so the last one wins: a name in both return_domains and
    // lock_domains ends with decision 3.
    for (const auto& [list, value] : std::initializer_list<std::pair<const char*, int>>{
             {"return_domains", 1}, {"to_tun_domains", 2}, {"lock_domains", 3}}) {
      if (isAddress || !rules_.contains(list) || !rules_[list].is_object()) continue;
      for (const auto& [domain, unused] : rules_[list].items()) {
        if (target == domain || (target.size() > domain.size() && target.ends_with("." + domain))) {
          rule = Json{{"list", list}, {"entry", domain}};
          decision = value;
        }
      }
    }
    Json addresses = Json::array();
    if (!isAddress && hasNode) addresses.push_back({{"address", "203.0.113.80"}, {"decision", decision}, {"rule", rule},
                                                    {"learned_from", {{"name", target}, {"country", "NL"}}}});
    return json(Json{{"target", target}, {"is_address", isAddress}, {"decision", decision}, {"rule", rule},
                     {"learned_from", nullptr}, {"seen_in_dns", !isAddress && hasNode}, {"resolved", false},
                     {"addresses", addresses}});
  }
  if (cmd == QLatin1String("connections")) {
    // Flow times are set back from the moment of the call, so their ages stay the same however
    // late a test asks: the first flow always began 4 seconds ago.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Json flows = Json::array();
    if (hasNode) {
      flows.push_back({{"proto", "tcp"}, {"address", "203.0.113.80"}, {"port", 443}, {"name", "www.example.com"},
                       {"decision", 2}, {"rule", {{"list", "default"}, {"entry", ""}}}, {"bytes_out", 4210},
                       {"bytes_in", 187300}, {"first_seen", now - 4000}, {"last_seen", now - 500}});
      flows.push_back({{"proto", "udp"}, {"address", "198.51.100.53"}, {"port", 53}, {"name", ""}, {"decision", 2},
                       {"rule", {{"list", "dns"}, {"entry", ""}}}, {"bytes_out", 74}, {"bytes_in", 130},
                       {"first_seen", now - 9000}, {"last_seen", now - 9000}});
      flows.push_back({{"proto", "tcp"}, {"address", "192.168.1.10"}, {"port", 8080}, {"name", ""}, {"decision", 1},
                       {"rule", {{"list", "private"}, {"entry", ""}}}, {"bytes_out", 900}, {"bytes_in", 2048},
                       {"first_seen", now - 65000}, {"last_seen", now - 30000}});
    }
    return json(Json{{"now", now}, {"connections", flows}});
  }
  if (cmd == QLatin1String("rule_hits")) {
    // Fixed counts by rule list, not a tally of the requests or flows; the object is empty before
    // the first start.
    Json hits = Json::object();
    if (hasNode) hits = Json{{"default", 2}, {"dns", 1}, {"private", 1}};
    return json(Json{{"since", QDateTime::currentMSecsSinceEpoch()}, {"hits", hits}});
  }
  if (cmd == QLatin1String("selection")) {
    // Before the first start there has been no selection: time is null and the candidate list is
    // empty.
    if (!hasNode) {
      return json(Json{{"time", nullptr}, {"preferred_country", ""}, {"chosen", ""}, {"reason", ""},
                       {"fallback", false}, {"candidates", Json::array()}});
    }
    return json(Json{{"time", QDateTime::currentMSecsSinceEpoch() - 60000}, {"preferred_country", ""},
                     {"chosen", text(kNodeHash)}, {"reason", "fastest answering node"}, {"fallback", false},
                     {"candidates", Json::array({{{"hash", text(kNodeHash)}, {"country", text(kNodeCountry)},
                                                  {"source", "builtin"}, {"connect_ms", {12.5, 13.1, 12.9}},
                                                  {"banned", false}, {"quarantine_s", 0}, {"chosen", true},
                                                  {"note", "chosen: fastest"}},
                                                 {{"hash", "c3d4"}, {"country", "NL"}, {"source", "stored"},
                                                  {"connect_ms", Json::array()}, {"banned", false},
                                                  {"quarantine_s", 0}, {"chosen", false}, {"note", "no answer"}}})}});
  }
  return error("unknown command");
}

}  // namespace veyra::client::test
