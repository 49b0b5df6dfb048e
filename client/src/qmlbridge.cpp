/*
 * Carries QML's calls to the free helper functions of the client and puts the stores and page
 * models within QML's reach. The methods of Ui keep no state: each passes its arguments on, and
 * structured results go back as variant maps and lists whose members QML reads by name. Byte
 * counts and durations arrive as doubles and pass through toInteger() before they are formatted.
 * registerDataTypes() has to run before any QML that imports the module is loaded, since the
 * import is resolved against what is registered by then.
 */
#include "qmlbridge.h"

#include <QJSEngine>
#include <QQmlEngine>

#include <cmath>
#include <limits>

#include "bannedmodel.h"
#include "decisionmodels.h"
#include "helpers.h"
#include "logsmodel.h"
#include "homemodels.h"
#include "lang.h"
#include "routerinstall.h"
#include "routingmodels.h"
#include "settingsmodel.h"
#include "stores.h"

namespace veyra::client {
namespace {

// QML numbers are doubles; counts beyond qint64 (or NaN) are clamped rather than undefined.
qint64 toInteger(double value) {
  // NaN and both infinities give 0, so only finite values reach the clamps below.
  if (!std::isfinite(value)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits. The
  // comparison therefore has to be >=, because converting 2^63 itself would be undefined.
  if (value >= 9223372036854775807.0) return std::numeric_limits<qint64>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
  // The conversion cuts towards zero: 1.9 becomes 1 and -1.9 becomes -1.
  return qint64(value);
}

}  // namespace

Ui& Ui::instance() {
  // Built on the first call, and that initialisation is thread-safe in C++. The constructor is
  // private, so this is the one way to get the object.
  static Ui _instance;
  return _instance;
}

// The namespace has to be spelled out: inside the class the bare name finds the member function,
// not the free helper. The same holds for the other methods that share a helper's name.
QString Ui::formatBytes(double bytes) const { return veyra::client::formatBytes(toInteger(bytes)); }

QString Ui::formatDuration(double seconds) const { return veyra::client::formatDuration(toInteger(seconds)); }

QVariant Ui::countries() const {
  QVariantList out;
  // The list is built anew on each call, so a QML binding that calls this repeatedly pays for the
  // whole list every time.
  for (const auto& country : allCountries()) {
    out.append(QVariantMap{{QStringLiteral("code"), country.code},
                           {QStringLiteral("name"), country.name},
                           {QStringLiteral("flag"), flagPath(country.code)}});
  }
  return out;
}

QString Ui::countryNameByCode(const QString& code) const { return veyra::client::countryNameByCode(code); }

QString Ui::exitCountryName(const QString& code) const { return veyra::client::exitCountryName(code); }

QString Ui::nodeWord(int n) const { return veyra::client::nodeWord(n); }

QString Ui::flagSource(const QString& code) const { return flagPath(code); }

QString Ui::coreName(const QString& address) const { return veyra::client::coreName(address); }

QString Ui::coreIconName(const QString& address) const { return veyra::client::coreIconName(address); }

QString Ui::localCoreTitle() const { return veyra::client::localCoreTitle(); }

double Ui::scrollToShow(double contentY, double viewHeight, double contentHeight, double itemTop, double itemBottom,
                        double margin) const {
  return veyra::client::scrollToShow(contentY, viewHeight, contentHeight, itemTop, itemBottom, margin);
}

bool Ui::copyText(const QString& text) const { return copyToClipboard(text); }

QVariant Ui::popoverGeometry(double iconX, double iconY, double iconW, double iconH, double windowW,
                             double windowH) const {
  const auto g = veyra::client::popoverGeometry(iconX, iconY, iconW, iconH, windowW, windowH);
  return QVariantMap{{QStringLiteral("x"), g.x},
                     {QStringLiteral("y"), g.y},
                     {QStringLiteral("width"), g.width},
                     {QStringLiteral("maxHeight"), g.maxHeight},
                     {QStringLiteral("above"), g.above}};
}

void registerDataTypes() {
  const char* uri = "Veyra.Data";
  // The stores live for the whole process; QML must never take them over.
  auto expose = [uri](QObject* object, const char* name) {
    // Set before the object is registered, so the ownership is already fixed when QML first sees
    // it.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    qmlRegisterSingletonInstance(uri, 1, 0, name, object);
  };
  expose(&StatusState::instance(), "StatusState");
  expose(&ClientState::instance(), "ClientState");
  expose(&SettingsState::instance(), "SettingsState");
  expose(&RoutingRulesState::instance(), "RoutingRulesState");
  expose(&CoreInfoState::instance(), "CoreInfoState");
  expose(&LogsState::instance(), "LogsState");
  expose(&ThemeState::instance(), "ThemeState");
  expose(&Ui::instance(), "Ui");

  // From here on types are registered, not objects: every QML element of such a type gets its own
  // instance, which needs a constructor callable without arguments.
  qmlRegisterType<ConnectionCardModel>(uri, 1, 0, "ConnectionCardModel");
  qmlRegisterType<HomeModel>(uri, 1, 0, "HomeModel");
  qmlRegisterType<RoutingSummaryModel>(uri, 1, 0, "RoutingSummaryModel");
  qmlRegisterType<RoutingSettingsModel>(uri, 1, 0, "RoutingSettingsModel");
  qmlRegisterType<SettingsModel>(uri, 1, 0, "SettingsModel");
  qmlRegisterType<LogsModel>(uri, 1, 0, "LogsModel");
  qmlRegisterType<BannedNodesModel>(uri, 1, 0, "BannedNodesModel");
  qmlRegisterType<CoreScreenModel>(uri, 1, 0, "CoreScreenModel");
  qmlRegisterType<RouterInstallModel>(uri, 1, 0, "RouterInstallModel");
  qmlRegisterType<SiteCheckModel>(uri, 1, 0, "SiteCheckModel");
  qmlRegisterType<ConnectionsModel>(uri, 1, 0, "ConnectionsModel");
  qmlRegisterType<SelectionModel>(uri, 1, 0, "SelectionModel");
}

}  // namespace veyra::client
