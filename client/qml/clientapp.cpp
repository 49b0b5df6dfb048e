#include "clientapp.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <QQmlEngine>
#include <QQuickStyle>

#include "lang.h"
#include "qmlbridge.h"
#include "stores.h"
#include "startup.h"

namespace veyra::client {

void prepareClient(QGuiApplication& app) {
  if (app.organizationName().isEmpty()) app.setOrganizationName(QStringLiteral("Veyra"));
  if (app.applicationName().isEmpty()) app.setApplicationName(QStringLiteral("veyra_client"));
  installTranslation(app, currentLanguage());
  QQuickStyle::setStyle(QStringLiteral("Material"));

  // The stores, Ui and the page models; Startup, like the stores, stays C++'s.
  registerDataTypes();
  QJSEngine::setObjectOwnership(&Startup::instance(), QJSEngine::CppOwnership);
  qmlRegisterSingletonInstance("Veyra.Data", 1, 0, "Startup", &Startup::instance());

  // The first window already shows the saved theme.
  ThemeState::instance().load();
}

QQuickWindow* loadMainWindow(QQmlApplicationEngine& engine) {
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Veyra/Main.qml")));
  if (engine.rootObjects().isEmpty()) return nullptr;
  return qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
}

std::optional<double> millisecondsSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain. starttime is field 22.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    double startSeconds = std::stod(field) / double(sysconf(_SC_CLK_TCK));
    double nowSeconds = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    return (nowSeconds - startSeconds) * 1000.0;
  }
  return std::nullopt;
}

}  // namespace veyra::client
