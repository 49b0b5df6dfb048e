// The installation of the core on the home router, as the sidebar offers it: whether the router is an
// OpenWrt device, whether the core recorded for it is older than the one installed with the application,
// the password dialog's and the progress dialog's texts, the request to the local core and its outcome.
// QML only draws this model.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QtGlobal>

#include "adaptor.h"

namespace veyra::client::routerinstall {

inline constexpr const char* kUpdateTitle = QT_TRANSLATE_NOOP("Lang", "Обновление ядра");
inline constexpr const char* kInstallTitle = QT_TRANSLATE_NOOP("Lang", "Установка ядра");
inline constexpr const char* kUpdatePrompt =
    QT_TRANSLATE_NOOP("Lang", "Для обновления ядра на роутере введите root пароль:");
inline constexpr const char* kInstallPrompt = QT_TRANSLATE_NOOP("Lang", "Для установки ядра на роутер введите root пароль:");
inline constexpr const char* kPasswordLabel = QT_TRANSLATE_NOOP("Lang", "Пароль пользователя root");
inline constexpr const char* kContinue = QT_TRANSLATE_NOOP("Lang", "Продолжить");
inline constexpr const char* kUpdating = QT_TRANSLATE_NOOP("Lang", "Обновление ядра...");
inline constexpr const char* kInstalling = QT_TRANSLATE_NOOP("Lang", "Установка ядра...");
inline constexpr const char* kUpdated = QT_TRANSLATE_NOOP("Lang", "Ядро успешно обновлено!");
inline constexpr const char* kInstalled = QT_TRANSLATE_NOOP("Lang", "Ядро успешно установлено!");
inline constexpr const char* kInstallButton = QT_TRANSLATE_NOOP("Lang", "Установить ядро на роутер");
inline constexpr const char* kUpdateButton = QT_TRANSLATE_NOOP("Lang", "Обновить ядро на роутере");
inline constexpr const char* kVersion = QT_TRANSLATE_NOOP("Lang", "Версия");
inline constexpr const char* kCancel = QT_TRANSLATE_NOOP("Lang", "Отмена");
inline constexpr const char* kError = QT_TRANSLATE_NOOP("Lang", "Ошибка");

// The preferences of the installation. "local_core_version" is the version of the core on this machine as
// it answers "hello" (that core installs its own version on the router); the window records it whenever the
// local core tells it, and records "router_core_version" after each install or update it made.
inline const QString kLocalVersionKey = QStringLiteral("local_core_version");
inline const QString kRouterVersionKey = QStringLiteral("router_core_version");
inline const QString kRouterExistsKey = QStringLiteral("router_core_exists");

// -1, 0 or 1: a against b by their first three dotted numbers, then a fourth when there is one (a part that
// is not a number counts as 0; an empty text compares equal to everything).
int _compareVersions(const QString& a, const QString& b);

}  // namespace veyra::client::routerinstall

namespace veyra::client {

class RouterInstallModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool installAvailable READ installAvailable NOTIFY changed)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
  Q_PROPERTY(bool installing READ installing NOTIFY changed)
  Q_PROPERTY(bool routerCoreExists READ routerCoreExists NOTIFY changed)
  Q_PROPERTY(bool showInstall READ showInstall NOTIFY changed)
  Q_PROPERTY(bool showUpdate READ showUpdate NOTIFY changed)
  Q_PROPERTY(QString installText READ installText CONSTANT)
  Q_PROPERTY(QString updateText READ updateText CONSTANT)
  Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
  Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY changed)
  Q_PROPERTY(QString dialogText READ dialogText NOTIFY changed)
  Q_PROPERTY(QString passwordLabel READ passwordLabel CONSTANT)
  Q_PROPERTY(QString cancelText READ cancelText CONSTANT)
  Q_PROPERTY(QString continueText READ continueText CONSTANT)
  Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
 public:
  using RouterLookup = std::function<void(std::function<void(std::optional<QString>)>)>;

  explicit RouterInstallModel(QObject* parent = nullptr);

  bool installAvailable() const { return installAvailable_; }
  bool updateAvailable() const { return updateAvailable_; }
  bool installing() const { return installing_; }
  bool routerCoreExists() const { return routerCoreExists_; }
  const std::optional<QString>& localVersion() const { return localVersion_; }
  const std::optional<QString>& routerVersion() const { return routerVersion_; }
  // The offer: install while no core of ours is on the router, update when it is older than ours.
  bool showInstall() const { return installAvailable_ && !routerCoreExists_; }
  bool showUpdate() const { return installAvailable_ && routerCoreExists_ && updateAvailable_; }
  QString installText() const;
  QString updateText() const;
  // "Версия: ROUTER → LOCAL".
  QString versionLine() const;
  QString dialogTitle() const;
  QString dialogText() const;
  QString passwordLabel() const;
  QString cancelText() const;
  QString continueText() const;
  QString progressText() const;

  // Reads the versions, asks the local core for its version and the router whether it is an OpenWrt
  // device; once, when the sidebar is made.
  Q_INVOKABLE void start();
  // Sends "router_install" with the password to the core on this machine. An empty password does nothing
  // (false); otherwise the install runs and the outcome arrives as message().
  Q_INVOKABLE bool install(const QString& password);

  // For tests and the lab: other ports, another router lookup.
  void setPorts(AdaptorPorts ports) { ports_ = ports; }
  void setRouterLookup(RouterLookup lookup) { routerLookup_ = std::move(lookup); }

 signals:
  void changed();
  void message(const QString& text, const QString& role, int durationMs);
  // A core was installed on the router at this address (the router's address this model found).
  void installed(const QString& routerAddress);

 private:
  void _loadVersions();
  // Asks the local core for its version and records it; `then` runs once the answer (or failure) is in.
  void _readLocalVersion(std::function<void()> then = {});
  void _checkInstallAvailability();
  // The update offer from what is known now: the router answers like OpenWrt, a core of ours is there, and
  // it is older than the local one.
  void _updateOffer();
  void _installCore(const QString& password);

  bool installAvailable_ = false;
  bool availabilityKnown_ = false;
  bool updateAvailable_ = false;
  bool installing_ = false;
  bool updateOffered_ = false;  // the install running is an update
  bool started_ = false;
  std::optional<QString> localVersion_;
  std::optional<QString> routerVersion_;
  bool routerCoreExists_ = false;
  QString routerAddress_;
  AdaptorPorts ports_;
  RouterLookup routerLookup_;
};

}  // namespace veyra::client
