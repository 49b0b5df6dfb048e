// The state stores: what the GUI knows about the attached core, one process-wide store per kind of data.
// Screens read a store's last value, listen to its `changed` signal and ask the store to change things;
// they never call the command client for these data themselves.
//
// Every request a store makes remembers the Adaptor it used; a reply that arrives after the store has moved
// to another core (another Adaptor) is dropped entirely: nothing stored, published, logged or called back.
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

// The text given to a screen's callback when a store is used before a core is attached.
QString adapterNotInitializedText();

// The part every core-bound store shares: the Adaptor and the last value of type T.
template <class T>
class StoreValue {
 public:
  const std::shared_ptr<Adaptor>& adaptor() const { return adaptor_; }
  const std::optional<T>& last() const { return last_; }

 protected:
  std::shared_ptr<Adaptor> adaptor_;
  std::optional<T> last_;
};

class StatusState : public QObject, public StoreValue<Status> {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY changed)
 public:
  static StatusState& instance();

  void start(std::shared_ptr<Adaptor> adaptor);
  void startCore(DoneCallback callback);
  void stopCore(DoneCallback callback);

  QVariant value() const;  // the last Status as a map, or null
  // For QML: the callback gets the error text, or an empty text on success.
  Q_INVOKABLE void startCore(const QJSValue& callback);
  Q_INVOKABLE void stopCore(const QJSValue& callback);

 signals:
  void changed();

 private:
  StatusState() = default;
  void _update(const std::shared_ptr<Adaptor>& adaptor);
  void publish(std::optional<Status> status);
  void command(bool start, DoneCallback callback);

  std::unique_ptr<Ticker> timer_;
};

class ClientState : public QObject, public StoreValue<ClientInfo> {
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

 private:
  ClientState() = default;
  void _update(const std::shared_ptr<Adaptor>& adaptor);
  void _startFastPolling(const std::shared_ptr<Adaptor>& adaptor);
  void _startSlowPolling(const std::shared_ptr<Adaptor>& adaptor);

  std::unique_ptr<Ticker> timer_;
  bool isFastPolling_ = true;
};

class SettingsState : public QObject, public StoreValue<Settings> {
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

class RoutingRulesState : public QObject, public StoreValue<RoutingRules> {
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

class CoreInfoState : public QObject, public StoreValue<CoreInfo> {
  Q_OBJECT
  Q_PROPERTY(QVariant value READ value NOTIFY changed)
 public:
  static CoreInfoState& instance();

  void start(std::shared_ptr<Adaptor> adaptor);
  // Sends "ban_node" through the active core's Adaptor. Without one nothing is sent and the callback is
  // never called; a reply that arrives after a core switch is dropped like every store's.
  void banNode(const QString& hash, DoneCallback callback);
  // For QML: the callback gets the error text, or an empty text on success.
  Q_INVOKABLE void banNode(const QString& hash, const QJSValue& callback);

  QVariant value() const;

 signals:
  void changed();
  // The error event of the stream: the core did not answer "hello".
  void failed(const QString& error);

 private:
  CoreInfoState() = default;
  void _update(const std::shared_ptr<Adaptor>& adaptor);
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
