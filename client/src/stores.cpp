/*
 * Keeps the last records received from the attached core in one singleton store per kind of data,
 * and sends the user's commands to that core. Most requests go through ask, which is given the
 * call to make, a log text, a step for the result and a last step that sees result and error.
 * StatusState also judges whether the core is reachable; ClientState and CoreInfoState ask again
 * when it comes back, and RuleHitsState when the routing rules change. Since requests end later,
 * stores compare adaptor pointers before acting on each other's signals or on old ticks. The theme
 * at the end is apart from this and lives in QSettings.
 */
#include "stores.h"

#include <variant>

#include <QSettings>

#include "lang.h"
#include "logservice.h"

namespace veyra::client {
namespace {

// A QML callback given the error text, or an empty text on success.
DoneCallback jsCallback(const QJSValue& callback) {
  // The callback is copied, because the answer comes after the QML call has returned. A value that
  // is not callable, such as an omitted argument, makes the returned function do nothing, so C++
  // code can call it without a check.
  return [callback](const std::optional<QString>& error) mutable {
    if (callback.isCallable()) callback.call({QJSValue(error.value_or(QString()))});
  };
}

// A caller's DoneCallback as the last step of a request with a result.
template <class R>
ResultCallback<R> doneWith(DoneCallback done) {
  // An empty callback has to stay empty. Wrapped in a lambda it would look callable, and calling
  // the empty function inside would throw.
  if (!done) return {};
  return [done = std::move(done)](std::optional<R>, std::optional<QString> error) { done(std::move(error)); };
}

// What QML hands to a QVariant parameter: a JS object may arrive wrapped as a QJSValue.
QVariant plainVariant(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toVariant();
  return value;
}

// JavaScript undefined becomes an invalid variant and null a null one. Both mean that no value was
// given, which the update methods turn into a request without a record.
bool isAbsent(const QVariant& value) { return !value.isValid() || value.isNull(); }

template <class T>
QVariant toVariant(const std::optional<T>& value) {
  // No record becomes an invalid variant, which QML sees as undefined.
  return value ? QVariant(value->toVariant()) : QVariant();
}

QString silenceText() { return QStringLiteral("no answer for %1 ms").arg(kCoreSilenceLimit.count()); }

// The record a store publishes right after "start" or "stop" succeeded, until the next poll brings the
// core's own numbers: counters zero, no node.
Status commandedStatus(bool paused) {
  Status s;
  s.connected = s.input = s.output = s.dnsQueries = s.dnsLocked = 0;
  s.paused = paused;
  // Down in both cases: a core just told to start has no tunnel yet, and "not paused" with the
  // tunnel down is what shows as searching.
  s.tunnelUp = false;
  s.allBanned = false;
  return s;
}

void logError(const QString& message) { detail::logStoreError(message); }

}  // namespace

QString adapterNotInitializedText() { return Lang::tr("Адаптер не инициализирован"); }

void detail::logStoreError(const QString& message) {
  LogService::instance().add(QStringLiteral("ERROR"), message);
}

// ---- StatusState

StatusState& StatusState::instance() {
  static StatusState _instance;
  return _instance;
}

void StatusState::start(std::shared_ptr<Adaptor> adaptor) {
  if (timer_) timer_->stop();
  polling_ = false;  // a poll of the previous core is dropped with its reply
  // Set directly and without a signal, so that publish finds it true and does not report a change
  // of core as a recovery.
  reachable_ = true;
  attach(std::move(adaptor));
  // A core just found is reachable until it has been silent for the limit.
  silence_ = makeTicker();
  silence_->start(kCoreSilenceLimit, [this] { onSilence(silenceText()); });
  // Asks at once, as the ticker would bring the first status only after a full interval. It comes
  // after attach because _update compares its argument with adaptor_.
  _update(adaptor_);
  timer_ = makeTicker();
  // The tick carries the adaptor it was started for, so _update can drop a tick that belongs to an
  // earlier core.
  timer_->start(kStatusPollInterval, [this, adaptor = adaptor_] { _update(adaptor); });
}

void StatusState::_update(const std::shared_ptr<Adaptor>& adaptor) {
  // One poll at a time: while a slow core still owes an answer, further ticks are skipped and do
  // not pile up.
  if (adaptor != adaptor_ || polling_) return;
  polling_ = true;
  ask<Status>([](Adaptor& a, ResultCallback<Status> reply) { a.status(std::move(reply)); },
              QStringLiteral("status update failed: "), [this](const Status& status) { publish(status); },
              [this](std::optional<Status>, std::optional<QString> error) {
                // Cleared on an error as well as on success; otherwise the first failed poll would
                // be the last one.
                polling_ = false;
                // Nothing listens there: no need to wait out the silence to know that no core runs.
                if (error && isRefused(*error)) onSilence(*error);
              });
}

void StatusState::publish(std::optional<Status> status) {
  // A status comes from a core that answers, or is the "nothing known" of a new one.
  const bool recovered = !reachable_;
  // Set before the record goes out, because current() hides the record while this is false.
  // reachableChanged comes last, so its listeners find the new status in place.
  reachable_ = true;
  CoreStore::publish(std::move(status));
  if (recovered) emit reachableChanged(true);
}

void StatusState::onAnswer() {
  // Each answer, even one that carries an error, gives the core the full silence limit again.
  silence_->start(kCoreSilenceLimit, [this] { onSilence(silenceText()); });
  if (reachable_) return;
  // Answered with an error: reachable again, but the status from before the silence is out of date.
  publish(std::nullopt);
}

void StatusState::onSilence(const QString& why) {
  // Both the silence ticker and refused polls lead here. Only the first of them in an outage logs
  // and signals; the rest stop at this line.
  if (!reachable_) return;
  reachable_ = false;
  logError(QStringLiteral("status: the core is not reachable: ") + why);
  // No record was published, but current() now returns nothing in place of last_, so readers have
  // to look again.
  emit changed();
  emit reachableChanged(false);
}

const std::optional<Status>& StatusState::current() const {
  static const std::optional<Status> none;
  // last_ is kept through an outage and only hidden. The empty value is static because a reference
  // to it is returned.
  return reachable_ ? last_ : none;
}

void StatusState::startCore(DoneCallback callback) { command(true, std::move(callback)); }
void StatusState::stopCore(DoneCallback callback) { command(false, std::move(callback)); }
void StatusState::startCore(const QJSValue& callback) { startCore(jsCallback(callback)); }
void StatusState::stopCore(const QJSValue& callback) { stopCore(jsCallback(callback)); }

void StatusState::command(bool start, DoneCallback callback) {
  if (!adaptor_) {
    logError(start ? QStringLiteral("StatusState.startCore() called before start()")
                   : QStringLiteral("StatusState.stopCore() called before start()"));
    if (callback) callback(adapterNotInitializedText());
    return;
  }
  using Done = std::monostate;
  // start and stop report just an error or none, while ask works with a result, so an empty
  // monostate stands for success.
  auto send = [start](Adaptor& a, ResultCallback<Done> reply) {
    auto done = [reply = std::move(reply)](std::optional<QString> error) {
      // The test of error holds in whatever order the two arguments are built: an optional that
      // was moved from still counts as holding a value.
      reply(error ? std::nullopt : std::optional<Done>(Done{}), std::move(error));
    };
    if (start) a.start(std::move(done));
    else a.stop(std::move(done));
  };
  // A started core shows "searching" at once, but only over a status already known; a stopped one always
  // shows stopped.
  auto onDone = [this, start](const Done&) {
    if (!start) publish(commandedStatus(true));
    else if (last_) publish(commandedStatus(false));
  };
  ask<Done>(send, QString(), onDone, doneWith<Done>(std::move(callback)));
}

// Goes through current() and not last_, so QML gets undefined while the core is unreachable.
QVariant StatusState::value() const { return toVariant(current()); }

// ---- ClientState

ClientState& ClientState::instance() {
  static ClientState _instance;
  return _instance;
}

ClientState::ClientState() {
  connect(&StatusState::instance(), &StatusState::changed, this, &ClientState::onStatus);
  connect(&StatusState::instance(), &StatusState::reachableChanged, this, [this](bool reachable) {
    // The signal may concern a core this store does not follow: while _startApp runs, this store
    // already has the new adaptor and StatusState still the old one.
    if (reachable && StatusState::instance().adaptor() == adaptor_) refresh();
  });
}

void ClientState::start(std::shared_ptr<Adaptor> adaptor) {
  stop();
  polling_ = false;
  // Forgotten so that the first status of the new core is not compared with the last one of the
  // old core.
  seen_.reset();
  isFastPolling_ = true;
  attach(std::move(adaptor));
  _update(adaptor_, true);
  _startFastPolling(adaptor_);
}

// Ends the polling only. The adaptor and the last record stay, so refresh still works.
void ClientState::stop() { timer_.reset(); }

void ClientState::refresh() {
  if (adaptor_) _update(adaptor_);
}

void ClientState::onStatus() {
  const auto& status = StatusState::instance();
  // During an outage current() is empty and seen_ keeps its value, so a core that returns with
  // another node counts as changed.
  if (!adaptor_ || status.adaptor() != adaptor_ || !status.current()) return;
  const Seen now{status.current()->tunnelUp, status.current()->nodeHash};
  // The first status is only remembered. After that, going from tunnel down to tunnel up, or from
  // one node hash to another, asks for the client information once, and a repeat of the same pair
  // does nothing.
  const bool changed = seen_ && *seen_ != now;
  seen_ = now;
  // What the card shows next to the node must be this node's: ask at once rather than at the next poll.
  if (changed) refresh();
}

void ClientState::_startFastPolling(const std::shared_ptr<Adaptor>& adaptor) {
  timer_ = makeTicker();
  timer_->start(kClientFastPollInterval, [this, adaptor] {
    // Each tick looks at the record from earlier replies before it asks. The tick that finds an
    // address sends no request but changes the pace, and only start() goes back to fast polling.
    if (last_ && !last_->interfaceIp.isEmpty()) {
      // The tunnel has its address: from now on the information changes rarely.
      isFastPolling_ = false;
      _startSlowPolling(adaptor);  // replaces (and so cancels) the fast ticker
      return;
    }
    _update(adaptor, true);
  });
}

void ClientState::_startSlowPolling(const std::shared_ptr<Adaptor>& adaptor) {
  // The fast ticker may be the caller: it stops now and goes away once its tick has finished.
  if (timer_) {
    timer_->stop();
    // The empty queued lambda owns the old ticker until the event loop gets to it. Destroyed here,
    // it would take along the tick function that may still be running, and with it the captured
    // adaptor that the parameter refers to and that is used again below.
    QMetaObject::invokeMethod(this, [old = std::shared_ptr<Ticker>(std::move(timer_))] {}, Qt::QueuedConnection);
  }
  timer_ = makeTicker();
  timer_->start(kClientSlowPollInterval, [this, adaptor] { _update(adaptor, true); });
}

void ClientState::_update(const std::shared_ptr<Adaptor>& adaptor, bool poll) {
  if (adaptor != adaptor_) return;
  // A poll waits for the one before it; a refresh asks regardless, its answer is the newer one.
  if (poll && polling_) return;
  // Only polls set and clear the flag. A refresh leaves it alone, so its reply cannot let a new
  // poll start while an earlier one is still open.
  if (poll) polling_ = true;
  ask<ClientInfo>(
      [](Adaptor& a, ResultCallback<ClientInfo> reply) { a.clientInfo(std::move(reply)); },
      QStringLiteral("clientInfo update failed: "),
      [this](const ClientInfo& info) {
        publish(info);
        LogService::instance().add(QStringLiteral("INFO"),
                                   QStringLiteral("ClientInfo updated: interfaceIp=") + info.interfaceIp +
                                       QStringLiteral(", isFastPolling=") +
                                       (isFastPolling_ ? QStringLiteral("true") : QStringLiteral("false")));
      },
      [this, poll](std::optional<ClientInfo>, std::optional<QString> error) {
        if (poll) polling_ = false;
        if (error) emit failed(*error);
      });
}

QVariant ClientState::value() const { return toVariant(last_); }

// ---- SettingsState

SettingsState& SettingsState::instance() {
  static SettingsState _instance;
  return _instance;
}

void SettingsState::start(std::shared_ptr<Adaptor> adaptor) {
  attach(std::move(adaptor));
  // An empty optional sends no settings and just brings the core's current ones.
  update(std::optional<Settings>());
}

// What gets published is the core's reply and not the record that was sent, so the store shows
// what the core reports after the change. Without an adaptor onComplete gets its error at once,
// before this call returns.
void SettingsState::update(std::optional<Settings> settings, DoneCallback onComplete) {
  if (!adaptor_) {
    logError(QStringLiteral("SettingsState.update() called before start()"));
    if (onComplete) onComplete(adapterNotInitializedText());
    return;
  }
  ask<Settings>(
      [settings = std::move(settings)](Adaptor& a, ResultCallback<Settings> reply) {
        a.settings(settings, std::move(reply));
      },
      QStringLiteral("Settings update failed: "), [this](const Settings& now) { publish(now); },
      doneWith<Settings>(std::move(onComplete)));
}

void SettingsState::update(const QVariant& settingsMap) {
  const QVariant map = plainVariant(settingsMap);
  if (isAbsent(map)) {
    update(std::optional<Settings>());
    return;
  }
  // A map that does not parse is logged and goes no further: nothing is sent and the stored
  // settings stay as they are.
  auto settings = Settings::fromVariant(map.toMap());
  if (!settings) {
    logError(QStringLiteral("Settings update failed: ") + QString::fromStdString(settings.error().message()));
    return;
  }
  update(std::move(*settings));
}

QVariant SettingsState::value() const { return toVariant(last_); }

// ---- RoutingRulesState

RoutingRulesState& RoutingRulesState::instance() {
  static RoutingRulesState _instance;
  return _instance;
}

void RoutingRulesState::start(std::shared_ptr<Adaptor> adaptor) {
  attach(std::move(adaptor));
  // As with the settings, no rules in the request means reading those of the core.
  update(std::nullopt);
}

void RoutingRulesState::update(std::optional<RoutingRules> rules, DoneCallback onComplete) {
  if (!adaptor_) {
    logError(QStringLiteral("RoutingRulesState.update() called before start()"));
    if (onComplete) onComplete(QStringLiteral("Routing rules adaptor is not initialized"));
    return;
  }
  ask<RoutingRules>(
      [rules = std::move(rules)](Adaptor& a, ResultCallback<RoutingRules> reply) {
        a.routingRules(rules, std::move(reply));
      },
      QStringLiteral("routingRules update failed: "), [this](const RoutingRules& now) { publish(now); },
      doneWith<RoutingRules>(std::move(onComplete)));
}

void RoutingRulesState::update(const QVariant& rulesMap, const QJSValue& callback) {
  const QVariant map = plainVariant(rulesMap);
  if (isAbsent(map)) {
    update(std::optional<RoutingRules>(), jsCallback(callback));
    return;
  }
  auto rules = RoutingRules::fromVariant(map.toMap());
  if (!rules) {
    const QString error = QString::fromStdString(rules.error().message());
    logError(QStringLiteral("routingRules update failed: ") + error);
    // The parse error goes to the caller as well as to the log, so a QML caller hears of it the
    // same way as of an error from the core.
    jsCallback(callback)(error);
    return;
  }
  update(std::move(*rules), jsCallback(callback));
}

// Only a signal: the stored rules are not touched and the core is not asked.
void RoutingRulesState::notifyUpdate() { emit updated(true); }

QVariant RoutingRulesState::value() const { return toVariant(last_); }

// ---- CoreInfoState

CoreInfoState& CoreInfoState::instance() {
  static CoreInfoState _instance;
  return _instance;
}

CoreInfoState::CoreInfoState() {
  // A core that answers again after a silence may have been restarted, perhaps as another version.
  connect(&StatusState::instance(), &StatusState::reachableChanged, this, [this](bool reachable) {
    // The null check is needed because two stores without an adaptor would compare as equal, and
    // _update makes no check of its own.
    if (reachable && adaptor_ && StatusState::instance().adaptor() == adaptor_) _update();
  });
}

void CoreInfoState::start(std::shared_ptr<Adaptor> adaptor) {
  attach(std::move(adaptor));
  _update();
}

void CoreInfoState::_update() {
  ask<CoreInfo>([](Adaptor& a, ResultCallback<CoreInfo> reply) { a.hello(std::move(reply)); },
                QStringLiteral("hello update failed: "), [this](const CoreInfo& info) { publish(info); },
                [this](std::optional<CoreInfo>, std::optional<QString> error) {
                  if (error) emit failed(*error);
                });
}

void CoreInfoState::banNode(const QString& hash, DoneCallback callback) {
  if (!adaptor_) return;
  // The empty result step means that the returned list is not kept in this store; the caller
  // learns only whether the ban succeeded.
  ask<QList<BannedNode>>(
      [hash](Adaptor& a, ResultCallback<QList<BannedNode>> reply) { a.banNode(hash, std::move(reply)); }, QString(),
      {}, doneWith<QList<BannedNode>>(std::move(callback)));
}

void CoreInfoState::explain(const QString& target, ResultCallback<Explanation> callback) {
  if (!adaptor_) return;
  // The explanation goes to the caller alone and is not stored, so value() still returns the
  // core's information.
  ask<Explanation>(
      [target](Adaptor& a, ResultCallback<Explanation> reply) { a.explain(target, true, std::move(reply)); },
      QString(), {}, std::move(callback));
}

void CoreInfoState::bannedNodes(ResultCallback<QList<BannedNode>> callback) {
  if (!adaptor_) return;
  ask<QList<BannedNode>>([](Adaptor& a, ResultCallback<QList<BannedNode>> reply) { a.bannedNodes(std::move(reply)); },
                         QString(), {}, std::move(callback));
}

void CoreInfoState::unbanNode(const QString& hash, ResultCallback<QList<BannedNode>> callback) {
  if (!adaptor_) return;
  // Unlike banNode, this hands the returned list to the caller, who can show it without a further
  // bannedNodes request.
  ask<QList<BannedNode>>(
      [hash](Adaptor& a, ResultCallback<QList<BannedNode>> reply) { a.unbanNode(hash, std::move(reply)); },
      QString(), {}, std::move(callback));
}

void CoreInfoState::banNode(const QString& hash, const QJSValue& callback) { banNode(hash, jsCallback(callback)); }

QVariant CoreInfoState::value() const { return toVariant(last_); }

// ---- The watched stores

ConnectionsState& ConnectionsState::instance() {
  static ConnectionsState _instance;
  return _instance;
}

RuleHitsState& RuleHitsState::instance() {
  static RuleHitsState _instance;
  return _instance;
}

RuleHitsState::RuleHitsState() : WatchedStore(QStringLiteral("rule hits update failed: ")) {
  connect(&RoutingRulesState::instance(), &RoutingRulesState::changed, this, [this] {
    // The hits are asked for again only while someone watches them. The adaptor check matters
    // while the core is being changed: the rules store is started before this one, so for a moment
    // the two follow different cores.
    if (watchers() > 0 && RoutingRulesState::instance().adaptor() == adaptor_) refresh();
  });
}

SelectionState& SelectionState::instance() {
  static SelectionState _instance;
  return _instance;
}

// ---- LogsState

LogsState& LogsState::instance() {
  static LogsState _instance;
  return _instance;
}

// Goes to the adaptor directly and not through ask: the dump is passed to the callback and this
// store keeps nothing of it.
void LogsState::logDump(ResultCallback<QString> callback) {
  if (!adaptor_) {
    logError(QStringLiteral("LogsState.logDump() called before start()"));
    if (callback) callback(std::nullopt, adapterNotInitializedText());
    return;
  }
  adaptor_->logDump(std::move(callback));
}

void LogsState::logDump(const QJSValue& callback) {
  logDump([callback](std::optional<QString> dump, std::optional<QString> error) mutable {
    // QML gets two texts, the dump and the error, with an empty text for the one that is absent.
    // The error has to be looked at first, since an empty dump alone does not tell a failure.
    if (callback.isCallable()) callback.call({QJSValue(dump.value_or(QString())), QJSValue(error.value_or(QString()))});
  });
}

// ---- AppSettings and ThemeState

QString AppSettings::getThemeMode() {
  // Until a mode has been saved, the theme is light.
  return QSettings().value(QStringLiteral("theme_mode"), QStringLiteral("light")).toString();
}

void AppSettings::setThemeMode(const QString& mode) {
  QSettings settings;
  settings.setValue(QStringLiteral("theme_mode"), mode);
  // Writes the choice out at once, so it does not depend on how the program ends.
  settings.sync();
}

ThemeState& ThemeState::instance() {
  static ThemeState _instance;
  return _instance;
}

void ThemeState::load() {
  // Any saved text other than "dark" counts as light, including one this program does not know.
  dark_ = AppSettings::getThemeMode() == QStringLiteral("dark");
  emit changed();
}

void ThemeState::toggle(bool isDark) {
  // The field and the saved setting are both changed before the signal, so a listener reads the
  // new mode from either.
  dark_ = isDark;
  AppSettings::setThemeMode(isDark ? QStringLiteral("dark") : QStringLiteral("light"));
  emit changed();
}

}  // namespace veyra::client
