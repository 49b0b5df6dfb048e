#include "stores.h"

#include <QSettings>

#include "lang.h"
#include "logservice.h"

namespace veyra::client {
namespace {

void logError(const QString& message) { LogService::instance().add(QStringLiteral("ERROR"), message); }

// A QML callback given the error text, or an empty text on success.
DoneCallback jsCallback(const QJSValue& callback) {
  return [callback](const std::optional<QString>& error) mutable {
    if (callback.isCallable()) callback.call({QJSValue(error.value_or(QString()))});
  };
}

// What QML hands to a QVariant parameter: a JS object may arrive wrapped as a QJSValue.
QVariant plainVariant(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QJSValue>()) return value.value<QJSValue>().toVariant();
  return value;
}

bool isAbsent(const QVariant& value) { return !value.isValid() || value.isNull(); }

template <class T>
QVariant toVariant(const std::optional<T>& value) {
  return value ? QVariant(value->toVariant()) : QVariant();
}

// The record a store publishes right after "start" or "stop" succeeded, until the next poll brings the
// core's own numbers: counters zero, no node.
Status commandedStatus(bool paused) {
  Status s;
  s.connected = s.input = s.output = s.dnsQueries = s.dnsLocked = 0;
  s.paused = paused;
  s.tunnelUp = false;
  s.allBanned = false;
  return s;
}

}  // namespace

QString adapterNotInitializedText() { return Lang::tr("Адаптер не инициализирован"); }

// ---- StatusState

StatusState& StatusState::instance() {
  static StatusState _instance;
  return _instance;
}

void StatusState::start(std::shared_ptr<Adaptor> adaptor) {
  if (timer_) timer_->stop();
  adaptor_ = std::move(adaptor);
  publish(std::nullopt);
  _update(adaptor_);
  timer_ = makeTicker();
  timer_->start(kStatusPollInterval, [this, adaptor = adaptor_] { _update(adaptor); });
}

void StatusState::_update(const std::shared_ptr<Adaptor>& adaptor) {
  adaptor->status([this, adaptor](std::optional<Status> status, std::optional<QString> error) {
    if (adaptor != adaptor_) return;
    if (error) {
      logError(QStringLiteral("status update failed: ") + *error);
      return;
    }
    publish(std::move(status));
  });
}

void StatusState::publish(std::optional<Status> status) {
  last_ = std::move(status);
  emit changed();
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
  auto done = [this, start, adaptor = adaptor_, callback = std::move(callback)](std::optional<QString> error) {
    if (adaptor != adaptor_) return;
    if (!error) {
      // A started core shows "searching" at once, but only over a status already known; a stopped one
      // always shows stopped.
      if (!start) publish(commandedStatus(true));
      else if (last_) publish(commandedStatus(false));
    }
    if (callback) callback(error);
  };
  if (start) adaptor_->start(std::move(done));
  else adaptor_->stop(std::move(done));
}

QVariant StatusState::value() const { return toVariant(last_); }

// ---- ClientState

ClientState& ClientState::instance() {
  static ClientState _instance;
  return _instance;
}

void ClientState::start(std::shared_ptr<Adaptor> adaptor) {
  stop();
  adaptor_ = std::move(adaptor);
  last_.reset();
  isFastPolling_ = true;
  emit changed();
  _update(adaptor_);
  _startFastPolling(adaptor_);
}

void ClientState::stop() { timer_.reset(); }

void ClientState::refresh() {
  if (adaptor_) _update(adaptor_);
}

void ClientState::_startFastPolling(const std::shared_ptr<Adaptor>& adaptor) {
  timer_ = makeTicker();
  timer_->start(kClientFastPollInterval, [this, adaptor] {
    if (last_ && !last_->interfaceIp.isEmpty()) {
      // The tunnel has its address: from now on the information changes rarely.
      isFastPolling_ = false;
      _startSlowPolling(adaptor);  // replaces (and so cancels) the fast ticker
      return;
    }
    _update(adaptor);
  });
}

void ClientState::_startSlowPolling(const std::shared_ptr<Adaptor>& adaptor) {
  // The fast ticker may be the caller: it stops now and goes away once its tick has finished.
  if (timer_) {
    timer_->stop();
    QMetaObject::invokeMethod(this, [old = std::shared_ptr<Ticker>(std::move(timer_))] {}, Qt::QueuedConnection);
  }
  timer_ = makeTicker();
  timer_->start(kClientSlowPollInterval, [this, adaptor] { _update(adaptor); });
}

void ClientState::_update(const std::shared_ptr<Adaptor>& adaptor) {
  adaptor->clientInfo([this, adaptor](std::optional<ClientInfo> info, std::optional<QString> error) {
    if (adaptor != adaptor_) return;
    if (error) {
      logError(QStringLiteral("clientInfo update failed: ") + *error);
      return;
    }
    last_ = std::move(info);
    emit changed();
    LogService::instance().add(QStringLiteral("INFO"),
                               QStringLiteral("ClientInfo updated: interfaceIp=") + last_->interfaceIp +
                                   QStringLiteral(", isFastPolling=") +
                                   (isFastPolling_ ? QStringLiteral("true") : QStringLiteral("false")));
  });
}

QVariant ClientState::value() const { return toVariant(last_); }

// ---- SettingsState

SettingsState& SettingsState::instance() {
  static SettingsState _instance;
  return _instance;
}

void SettingsState::start(std::shared_ptr<Adaptor> adaptor) {
  adaptor_ = std::move(adaptor);
  last_.reset();
  emit changed();
  update(std::optional<Settings>());
}

void SettingsState::update(std::optional<Settings> settings, DoneCallback onComplete) {
  if (!adaptor_) {
    logError(QStringLiteral("SettingsState.update() called before start()"));
    if (onComplete) onComplete(adapterNotInitializedText());
    return;
  }
  adaptor_->settings(std::move(settings), [this, adaptor = adaptor_, onComplete = std::move(onComplete)](
                                              std::optional<Settings> now, std::optional<QString> error) {
    if (adaptor != adaptor_) return;
    if (error) {
      logError(QStringLiteral("Settings update failed: ") + *error);
      if (onComplete) onComplete(error);
      return;
    }
    last_ = std::move(now);
    emit changed();
    if (onComplete) onComplete(std::nullopt);
  });
}

void SettingsState::update(const QVariant& settingsMap) {
  const QVariant map = plainVariant(settingsMap);
  if (isAbsent(map)) {
    update(std::optional<Settings>());
    return;
  }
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
  adaptor_ = std::move(adaptor);
  last_.reset();
  emit changed();
  update(std::nullopt);
}

void RoutingRulesState::update(std::optional<RoutingRules> rules, DoneCallback onComplete) {
  if (!adaptor_) {
    logError(QStringLiteral("RoutingRulesState.update() called before start()"));
    if (onComplete) onComplete(QStringLiteral("Routing rules adaptor is not initialized"));
    return;
  }
  adaptor_->routingRules(
      std::move(rules), [this, adaptor = adaptor_, onComplete = std::move(onComplete)](
                            std::optional<RoutingRules> now, std::optional<QString> error) {
        if (adaptor != adaptor_) return;
        if (error) {
          logError(QStringLiteral("routingRules update failed: ") + *error);
          if (onComplete) onComplete(error);
          return;
        }
        last_ = std::move(now);
        emit changed();
        if (onComplete) onComplete(std::nullopt);
      });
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
    jsCallback(callback)(error);
    return;
  }
  update(std::move(*rules), jsCallback(callback));
}

void RoutingRulesState::notifyUpdate() { emit updated(true); }

QVariant RoutingRulesState::value() const { return toVariant(last_); }

// ---- CoreInfoState

CoreInfoState& CoreInfoState::instance() {
  static CoreInfoState _instance;
  return _instance;
}

void CoreInfoState::start(std::shared_ptr<Adaptor> adaptor) {
  adaptor_ = std::move(adaptor);
  last_.reset();
  emit changed();
  _update(adaptor_);
}

void CoreInfoState::_update(const std::shared_ptr<Adaptor>& adaptor) {
  adaptor->hello([this, adaptor](std::optional<CoreInfo> info, std::optional<QString> error) {
    if (adaptor != adaptor_) return;
    if (error) {
      logError(QStringLiteral("hello update failed: ") + *error);
      emit failed(*error);
      return;
    }
    last_ = std::move(info);
    emit changed();
  });
}

void CoreInfoState::banNode(const QString& hash, DoneCallback callback) {
  if (!adaptor_) return;
  adaptor_->banNode(hash, [this, adaptor = adaptor_, callback = std::move(callback)](
                              std::optional<QList<BannedNode>>, std::optional<QString> error) {
    if (adaptor != adaptor_) return;
    if (callback) callback(error);
  });
}

void CoreInfoState::banNode(const QString& hash, const QJSValue& callback) { banNode(hash, jsCallback(callback)); }

QVariant CoreInfoState::value() const { return toVariant(last_); }

// ---- LogsState

LogsState& LogsState::instance() {
  static LogsState _instance;
  return _instance;
}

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
    if (callback.isCallable()) callback.call({QJSValue(dump.value_or(QString())), QJSValue(error.value_or(QString()))});
  });
}

// ---- AppSettings and ThemeState

QString AppSettings::getThemeMode() {
  return QSettings().value(QStringLiteral("theme_mode"), QStringLiteral("light")).toString();
}

void AppSettings::setThemeMode(const QString& mode) {
  QSettings settings;
  settings.setValue(QStringLiteral("theme_mode"), mode);
  settings.sync();
}

ThemeState& ThemeState::instance() {
  static ThemeState _instance;
  return _instance;
}

void ThemeState::load() {
  dark_ = AppSettings::getThemeMode() == QStringLiteral("dark");
  emit changed();
}

void ThemeState::toggle(bool isDark) {
  dark_ = isDark;
  AppSettings::setThemeMode(isDark ? QStringLiteral("dark") : QStringLiteral("light"));
  emit changed();
}

}  // namespace veyra::client
