// veyra_client: the desktop window of the private network. It finds a running core (on this machine or on
// the home router), shows its state and commands it. One runs per user and display; its icon in the
// notification area keeps it running while the window is closed.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

#include "clientapp.h"
#include "logservice.h"
#include "singleinstance.h"
#include "trayicon.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

int main(int argc, char** argv) {
  // Widgets only for the tray icon and its menu; the window is Qt Quick.
  QApplication app(argc, argv);
  veyra::client::SingleInstance instance(veyra::client::SingleInstance::defaultName());
  if (!instance.claim()) return 0;  // the running one shows its window
  veyra::client::prepareClient(app);

  QQmlApplicationEngine engine;
  QQuickWindow* window = veyra::client::loadMainWindow(engine);
  if (window == nullptr) return 1;
  QObject::connect(&instance, &veyra::client::SingleInstance::showRequested, window,
                   [window] { veyra::client::showWindow(window); });
  veyra::client::TrayIcon tray(window);

  // The start-up figure: from the process start to the first frame on screen. Frames are swapped on the
  // render thread; several may be reported before the first report arrives here.
  auto once = std::make_shared<QMetaObject::Connection>();
  *once = QObject::connect(window, &QQuickWindow::frameSwapped, window, [once] {
    if (!*once) return;
    QObject::disconnect(*once);
    *once = {};
    if (auto ms = veyra::client::millisecondsSinceProcessStart()) {
      veyra::client::LogService::instance().add(QStringLiteral("INFO"),
                                                QStringLiteral("first frame after %1 ms").arg(*ms, 0, 'f', 0));
    }
  });
  return app.exec();
}
