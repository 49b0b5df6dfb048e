// veyra_client: the desktop window of the private network. It finds a running core (on this machine or on
// the home router), shows its state and commands it.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

#include "clientapp.h"
#include "logservice.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  veyra::client::prepareClient(app);

  QQmlApplicationEngine engine;
  QQuickWindow* window = veyra::client::loadMainWindow(engine);
  if (window == nullptr) return 1;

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
