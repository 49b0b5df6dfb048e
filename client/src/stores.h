// The state stores: what the GUI knows about the attached core, one process-wide store per kind of data.
// Screens read a store's last value, listen to its `changed` signal and ask the store to change things;
// they never call the command client for these data themselves.
//
// Every core-bound store handles a reply in one way (CoreStore::ask): a reply that arrives after the store
// has moved to another core (another Adaptor) is dropped entirely: nothing stored, published, logged or
// called back; a value older than one already applied (replies can overtake each other) is not published;
// and every answer of the core, an error it sent included, is the store's latest contact with its core.
// StatusState, which polls every second, judges from that whether the core is reachable: a core silent for
// three polling periods is not, nor one whose address refuses the connection (no core runs there), and the
// screens see no status from it until it answers again.
// Everything runs on the GUI thread.
#pragma once

#include <memory>
#include <optional>

#include <QJSValue>
#include <QObject>
#include <QVariant>

#include "adaptor.h"
#include "records.h"
#include "ticker.h"

namespace veyra::client {

// Polling periods of the stores.
inline constexpr std::chrono::milliseconds kStatusPollInterval{1000};
inline constexpr std::chrono::milliseconds kClientFastPollInterval{300};
inline constexpr std::chrono::milliseconds kClientSlowPollInterval{600'000};
// A core that has not answered for this long is shown as not reachable.
inline constexpr std::chrono::milliseconds kCoreSilenceLimit = 3 * kStatusPollInterval;
// The stores read only while a screen shows their data (the flows, the rule hits, the last selection).
inline constexpr std::chrono::milliseconds kWatchedPollInterval{2000};

// The text given to a screen's callback when a store is used before a core is attached.
QString adapterNotInitializedText();
namespace detail {
// An ERROR entry of the GUI's own log, for a store's failure.
void logStoreError(const QString& message);
}  // namespace detail

// The part every core-bound store shares: the Adaptor of the attached core, the last value of type T, the
// latest contact with the core, and the handling of replies. `Derived` is the store (a QObject with a
// `changed` signal).
template <class Derived, class T>
class CoreStore {
 public:
  const std::shared_ptr<Adaptor>& adaptor() const { return adaptor_; }
  // The last value received, also from a core that has gone silent since.
  const std::optional<T>& last() const { return last_; }
  // When the attached core last answered a request of this store (monotonicMs), and how long ago that is;
  // none before its first answer.
  std::optional<qint64> lastHeardMs() const { return lastHeardMs_; }
  std::optional<qint64> ageMs() const {
    if (!lastHeardMs_) return std::nullopt;
    return monotonicMs() - *lastHeardMs_;
  }

 protected:
  template <class R>
  using Send = std::function<void(Adaptor&, ResultCallback<R>)>;

  CoreStore() = default;
  ~CoreStore() = default;

  // Takes another core: what was known and heard of the previous one is forgotten, and "nothing known" is
  // published.
  void attach(std::shared_ptr<Adaptor> adaptor) {
    adaptor_ = std::move(adaptor);
    lastHeardMs_.reset();
    sent_ = applied_ = replying_ = 0;
    publish(std::nullopt);
  }

  virtual void publish(std::optional<T> value) {
    last_ = std::move(value);
    if (replying_) applied_ = replying_;
    emit static_cast<Derived*>(this)->changed();
  }

  // An answer of the attached core has been handled (after its value, if any, was published).
  virtual void onAnswer() {}

  // One request through the attached Adaptor (the caller has checked there is one). Its reply is handled
  // as the header says; a failure is logged as `failText` followed by the error ("" logs nothing);
  // `onValue` gets a success unless a value that a later request brought was published already; then
  // `then` gets the reply as the Adaptor gave it.
  template <class R>
  void ask(Send<R> send, QString failText, std::function<void(const R&)> onValue, ResultCallback<R> then = {}) {
    const quint64 seq = ++sent_;
    send(*adaptor_, [this, adaptor = adaptor_, seq, failText = std::move(failText), onValue = std::move(onValue),
                     then = std::move(then)](std::optional<R> value, std::optional<QString> error) {
      if (adaptor != adaptor_) return;
      if (error) {
        if (!failText.isEmpty()) detail::logStoreError(failText + *error);
      } else if (seq > applied_ && onValue) {
        replying_ = seq;  // what onValue publishes is this request's
        onValue(*value);
        replying_ = 0;
      }
      if (!error || !isNoAnswer(*error)) {
        lastHeardMs_ = monotonicMs();
        onAnswer();
      }
      if (then) then(std::move(value), std::move(error));
    });
  }

  std::shared_ptr<Adaptor> adaptor_;
  std::optional<T> last_;

 private:
  std::optional<qint64> lastHeardMs_;
  quint64 sent_ = 0;
  quint64 applied_ = 0;   // the request whose value was published last
  quint64 replying_ = 0;  // the request whose reply is being handled
};

class StatusState : public QObject, public CoreStore<StatusState, Status> {
  Q_OBJECT
  // The status as the screens may show it: null while none is known and while the core is not reachable.
  Q_PROPERTY(QVariant value READ value NOTIFY changed)
  Q_PROPERTY(bool reachable READ reachable NOTIFY changed)
 public:
  static StatusState& instance();

  void start(std::shared_ptr<Adaptor> adaptor);
  void startCore(DoneCallback callback);
  void stopCore(DoneCallback callback);

  // Whether the core has answered within kCoreSilenceLimit and its last poll was not refused (true from
  // start until then).
  bool reachable() const { return reachable_; }
  // The last status while the core is reachable; none otherwise.
  const std::optional<Status>& current() const;
  QVariant value() const;
  // For QML: the callback gets the error text, or an empty text on success.
  Q_INVOKABLE void startCore(const QJSValue& callback);
  Q_INVOKABLE void stopCore(const QJSValue& callback);

 signals:
  void changed();
  // The core went silent (false) or answered again after its silence (true); sent after `changed`.
  void reachableChanged(bool reachable);

 private:
  StatusState() = default;
  void _update(const std::shared_ptr<Adaptor>& adaptor);
  void publish(std::optional<Status> status) override;
  void onAnswer() override;
  void onSilence(const QString& why);
  void command(bool start, DoneCallback callback);

  std::unique_ptr<Ticker> timer_;
  std::unique_ptr<Ticker> silence_;  // fires once the core has been silent for kCoreSilenceLimit
  bool reachable_ = true;
  bool polling_ = false;  // a poll is on its way: a hung core is not sent one more every second
};

class ClientState : public QObject, public CoreStore<ClientState, ClientInfo> {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY changed)
 public:
  static ClientState& instance();

  void start(std::shared_ptr<Adaptor> adaptor);
  void stop();
  Q_INVOKABLE void refresh();
  bool isFastPolling() const { return isFastPolling_; }

  QVariant value() const;

 signals:
  void changed();
  // A request for the client information failed (error text as the Adaptor gave it).
  void failed(const QString& error);

 private:
  ClientState();
  void _update(const std::shared_ptr<Adaptor>& adaptor, bool poll = false);
  void _startFastPolling(const std::shared_ptr<Adaptor>& adaptor);
  void _startSlowPolling(const std::shared_ptr<Adaptor>& adaptor);
  // The tunnel came up or went down, the node changed, or the core answered again after a silence: the
  // information is read again at once.
  void onStatus();

  std::unique_ptr<Ticker> timer_;
  bool isFastPolling_ = true;
  bool polling_ = false;
  struct Seen {
    bool tunnelUp;
    QString nodeHash;
    bool operator==(const Seen&) const = default;
  };
  std::optional<Seen> seen_;  // of the status last looked at, for the attached core
};

class SettingsState : public QObject, public CoreStore<SettingsState, Settings> {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY changed)
 public:
  static SettingsState& instance();

  void start(std::shared_ptr<Adaptor> adaptor);
  // onComplete gets the error text (also when no core is attached), or nothing once the core's answer is
  // published.
  void update(std::optional<Settings> settings, DoneCallback onComplete = {});
  // For QML: a map in Settings::toVariant form; null or undefined reads the settings again.
  Q_INVOKABLE void update(const QVariant& settingsMap);

  QVariant value() const;

 signals:
  void changed();

 private:
  SettingsState() = default;
};

class RoutingRulesState : public QObject, public CoreStore<RoutingRulesState, RoutingRules> {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY changed)
 public:
  static RoutingRulesState& instance();

  void start(std::shared_ptr<Adaptor> adaptor);
  void update(std::optional<RoutingRules> rules, DoneCallback onComplete = {});
  // For QML: a map in RoutingRules::toVariant form (null or undefined reads the rules); the callback gets
  // the error text, or an empty text on success.
  Q_INVOKABLE void update(const QVariant& rulesMap, const QJSValue& callback);
  Q_INVOKABLE void notifyUpdate();

  QVariant value() const;

 signals:
  void changed();
  // The updateStream: screens that change rules announce it so that other screens reload.
  void updated(bool value);

 private:
  RoutingRulesState() = default;
};

class CoreInfoState : public QObject, public CoreStore<CoreInfoState, CoreInfo> {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY changed)
 public:
  static CoreInfoState& instance();

  void start(std::shared_ptr<Adaptor> adaptor);
  // The banned-node commands, always to the core that is active when they are asked. Without a core nothing
  // is sent and the callback is never called; a reply that arrives after a core switch is dropped like every
  // store's.
  void banNode(const QString& hash, DoneCallback callback);
  // Why a name or an address goes where it goes (the core looks a name it never saw up first).
  void explain(const QString& target, ResultCallback<Explanation> callback);
  void bannedNodes(ResultCallback<QList<BannedNode>> callback);
  void unbanNode(const QString& hash, ResultCallback<QList<BannedNode>> callback);
  // For QML: the callback gets the error text, or an empty text on success.
  Q_INVOKABLE void banNode(const QString& hash, const QJSValue& callback);

  QVariant value() const;

 signals:
  void changed();
  // The error event of the stream: the core did not answer "hello".
  void failed(const QString& error);

 private:
  CoreInfoState();
  void _update();
};

// A store read only while some screen shows its data: the first watch() asks at once and then every
// kWatchedPollInterval, the last unwatch() stops; a new core is asked at once when someone watches. One
// request at a time: a slow core is not sent another while one is on its way. A failure is kept as the
// store's error (cleared by the next success) and logged once per run of equal failures.
template <class Derived, class T>
class WatchedStore : public CoreStore<Derived, T> {
 public:
  void start(std::shared_ptr<Adaptor> adaptor) {
    timer_.reset();
    inFlight_ = false;
    error_.clear();
    this->attach(std::move(adaptor));
    if (watchers_ > 0) resume();
  }
  void watch() {
    if (++watchers_ == 1) resume();
  }
  void unwatch() {
    if (watchers_ == 0 || --watchers_ > 0) return;
    timer_.reset();
  }
  int watchers() const { return watchers_; }
  // Asks now (unless a request is on its way), whether watched or not.
  void refresh() { poll(); }
  // The last failure since the last success, "" when there is none.
  const QString& error() const { return error_; }

 protected:
  explicit WatchedStore(QString failText) : failText_(std::move(failText)) {}
  ~WatchedStore() = default;
  virtual void send(Adaptor& adaptor, ResultCallback<T> reply) = 0;

 private:
  void resume() {
    poll();
    timer_ = makeTicker();
    timer_->start(kWatchedPollInterval, [this] { poll(); });
  }
  void poll() {
    if (!this->adaptor_ || inFlight_) return;
    inFlight_ = true;
    this->template ask<T>([this](Adaptor& a, ResultCallback<T> reply) { send(a, std::move(reply)); }, QString(),
                          [this](const T& value) {
                            error_.clear();
                            this->publish(value);
                          },
                          [this](std::optional<T>, std::optional<QString> error) {
                            inFlight_ = false;
                            if (!error) return;
                            if (*error != error_) detail::logStoreError(failText_ + *error);
                            error_ = *error;
                            emit static_cast<Derived*>(this)->changed();
                          });
  }

  QString failText_;
  std::unique_ptr<Ticker> timer_;
  int watchers_ = 0;
  bool inFlight_ = false;
  QString error_;
};

// The core's recent flows ("connections").
class ConnectionsState : public QObject, public WatchedStore<ConnectionsState, Connections> {
  Q_OBJECT
 public:
  static ConnectionsState& instance();
 signals:
  void changed();

 private:
  ConnectionsState() : WatchedStore(QStringLiteral("connections update failed: ")) {}
  void send(Adaptor& adaptor, ResultCallback<Connections> reply) override { adaptor.connections(std::move(reply)); }
};

// The hit counts of the rules ("rule_hits"); asked again at once when the core publishes new rules, which
// start the counts afresh.
class RuleHitsState : public QObject, public WatchedStore<RuleHitsState, RuleHits> {
  Q_OBJECT
 public:
  static RuleHitsState& instance();
 signals:
  void changed();

 private:
  RuleHitsState();
  void send(Adaptor& adaptor, ResultCallback<RuleHits> reply) override { adaptor.ruleHits(std::move(reply)); }
};

// The last node selection ("selection").
class SelectionState : public QObject, public WatchedStore<SelectionState, Selection> {
  Q_OBJECT
 public:
  static SelectionState& instance();
 signals:
  void changed();

 private:
  SelectionState() : WatchedStore(QStringLiteral("selection update failed: ")) {}
  void send(Adaptor& adaptor, ResultCallback<Selection> reply) override { adaptor.selection(std::move(reply)); }
};

class LogsState : public QObject {
  Q_OBJECT
 public:
  static LogsState& instance();

  void setAdaptor(std::shared_ptr<Adaptor> adaptor) { adaptor_ = std::move(adaptor); }
  // The callback gets the dump, or the error text.
  void logDump(ResultCallback<QString> callback);
  // For QML: callback(text, error); the text is empty on failure, the error empty on success.
  Q_INVOKABLE void logDump(const QJSValue& callback);

 private:
  LogsState() = default;
  std::shared_ptr<Adaptor> adaptor_;
};

// The theme preference "theme_mode" in the per-user preference store.
class AppSettings {
 public:
  static QString getThemeMode();           // "light" when nothing is stored
  static void setThemeMode(const QString& mode);  // returns once the store is written
};

class ThemeState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ isDark NOTIFY changed)
 public:
  static ThemeState& instance();

  void load();
  Q_INVOKABLE void toggle(bool isDark);
  bool isDark() const { return dark_; }

 signals:
  void changed();

 private:
  ThemeState() = default;
  bool dark_ = false;
};

}  // namespace veyra::client
