// veyra_client_routertest: the router installation by clicks in the real window, for the lab. The window
// finds its cores as veyra_client does; the sidebar must offer the install (or the update), the password
// dialog takes the router's root password (from the environment variable VEYRA_ROUTER_PASSWORD, never the
// command line), the progress dialog stays until the local core answers, and afterwards the router's core
// can be chosen with the core switch. The window learns the local core's version from the core itself and
// records it; an install records that version for the router. An update run starts from a router version
// recorded by an earlier, older application (--router-recorded), and the offer must follow from it.
//
//   veyra_client_routertest --mode=install|update --router=ADDRESS --local-version=V [--router-recorded=OLD]
//                           [--shots=DIR]
//
// --local-version is the version the local core reports; the test checks the window recorded it.
//
// Prints "PASS ..." and exits 0, or prints "FAIL: why" and exits 1. Every wait is bounded.
#include <cstdio>
#include <cstdlib>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "clientapp.h"
#include "lang.h"
#include "routerinstall.h"
#include "startup.h"
#include "stores.h"
#include "windowdriver.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

using namespace veyra::client;
using namespace veyra::client::testing;

namespace {

QString shots;

void shot(QQuickWindow* window, const QString& name) {
  if (shots.isEmpty()) return;
  QTest::qWait(350);  // fades and the sidebar's slide
  screenshot(window, shots, name);
}

void openSidebar(QQuickWindow* window) {
  QQuickItem* layout = item(window, "mainLayout");
  if (layout->property("sidebarOpen").toBool()) return;
  if (layout->property("wide").toBool()) {
    layout->setProperty("sidebarOpen", true);
  } else {
    click(window, item(window, "menuButton"));
  }
  waitFor([&] { return item(window, "sidebar")->x() == 0; }, QStringLiteral("the sidebar open"));
}

// The offer in the sizes and themes that matter: wide and narrow, light and dark.
void offerShots(QQuickWindow* window, const QString& what) {
  for (bool dark : {false, true}) {
    ThemeState::instance().toggle(dark);
    for (QSize size : {QSize(1280, 800), QSize(700, 800)}) {
      window->resize(size);
      QTest::qWait(300);
      openSidebar(window);
      shot(window, QStringLiteral("router-%1-%2-%3x%4").arg(what, dark ? "dark" : "light").arg(size.width()).arg(size.height()));
    }
  }
  ThemeState::instance().toggle(false);
  window->resize(1280, 800);
  QTest::qWait(300);
  openSidebar(window);
}

QString snackText(QQuickWindow* window) {
  QQuickItem* bar = item(window, "snackbar");
  return bar->isVisible() ? item(window, "snackbarText")->property("text").toString() : QString();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"mode", "install or update", "mode"},
                   {"router", "the router's address", "address"},
                   {"local-version", "the version the local core reports", "version"},
                   {"router-recorded", "the router core's version an older application recorded", "version"},
                   {"shots", "folder for screenshots", "dir"}});
  args.process(app);
  const bool update = args.value("mode") == QLatin1String("update");
  const QString router = args.value("router");
  const QString localVersion = args.value("local-version");
  shots = args.value("shots");
  const QString password = qEnvironmentVariable("VEYRA_ROUTER_PASSWORD");
  check(!password.isEmpty(), QStringLiteral("VEYRA_ROUTER_PASSWORD is not set"));

  prepareClient(app);
  if (args.isSet("router-recorded")) {
    // What an older application left after it installed its core on the router.
    QSettings store;
    store.setValue(routerinstall::kRouterVersionKey, args.value("router-recorded"));
    store.setValue(routerinstall::kRouterExistsKey, true);
    check(!update || args.value("router-recorded") != localVersion, QStringLiteral("the recorded version is older"));
  }
  // Nothing but the window records the local core's version.
  QSettings().remove(routerinstall::kLocalVersionKey);

  QQmlApplicationEngine engine;
  QQuickWindow* window = loadMainWindow(engine);
  check(window != nullptr, QStringLiteral("the window did not load"));
  check(QTest::qWaitForWindowExposed(window, 10000), QStringLiteral("the window was never shown"));
  const bool ru = currentLanguage() == QLatin1String("ru");

  // An update run finds the router's core too: the selection dialog, where the local core is chosen.
  // A loaded machine may let the 500 ms probes pass unanswered: the error face, where a user clicks Retry.
  for (int attempt = 0;; ++attempt) {
    waitFor([&] {
      QObject* dialog = find(window, "coreSelectionDialog");
      return Startup::instance().started() || (dialog && dialog->property("opened").toBool()) ||
             !Startup::instance().errorText().isEmpty();
    }, QStringLiteral("the layout, the selection dialog or the error face"), 30000);
    if (Startup::instance().errorText().isEmpty()) break;
    check(attempt < 3, QStringLiteral("no core found after three retries"));
    click(window, visibleItem(window, "retryButton"));
  }
  if (!Startup::instance().started()) {
    check(update, QStringLiteral("only the local core answers before the install"));
    click(window, item(window, "localTile"));
    click(window, item(window, "confirmButton"));
    waitFor([] { return Startup::instance().started(); }, QStringLiteral("the main layout"));
  }
  check(Startup::instance().activeAddress() == kLocalCoreAddress, QStringLiteral("the local core is active"));
  check(Startup::instance().cores().size() == (update ? 2 : 1), QStringLiteral("cores found at start"));

  // The window records the local core's version, as the core reports it.
  waitFor([&] { return QSettings().value(routerinstall::kLocalVersionKey).toString() == localVersion; },
          QStringLiteral("local_core_version recorded as ") + localVersion);

  // The offer: the install button, or the orange update button with its version line.
  openSidebar(window);
  QQuickItem* button = visibleItem(window, update ? "updateCoreButton" : "installCoreButton", 15000);
  check(!item(window, update ? "installCoreButton" : "updateCoreButton")->isVisible(),
        QStringLiteral("only one of the two buttons"));
  if (update) {
    const QString line = item(window, "updateVersionLine")->property("text").toString();
    const QString want = (ru ? QStringLiteral("Версия: ") : QStringLiteral("Version: ")) +
                         QSettings().value(routerinstall::kRouterVersionKey).toString() + QStringLiteral(" → ") +
                         localVersion;
    check(line == want, QStringLiteral("version line \"%1\", expected \"%2\"").arg(line, want));
  }
  offerShots(window, update ? "update" : "install");

  // The password dialog: masked, Continue does nothing while empty.
  click(window, button);
  QObject* dialog = find(window, "routerPasswordDialog");
  waitFor([&] { return dialog->property("opened").toBool(); }, QStringLiteral("the password dialog"));
  const QString title = dialog->property("title").toString();
  const QString wantTitle = update ? (ru ? "Обновление ядра" : "Core update") : (ru ? "Установка ядра" : "Core installation");
  check(title == wantTitle, QStringLiteral("dialog title \"%1\", expected \"%2\"").arg(title, wantTitle));
  click(window, item(window, "routerPasswordContinue"));
  QTest::qWait(300);
  check(dialog->property("visible").toBool(), QStringLiteral("Continue with an empty field closes nothing"));
  QQuickItem* field = item(window, "routerPasswordField");
  typeInto(window, field, password);
  check(field->property("displayText").toString() == QString(password.size(), QChar(0x2022)),
        QStringLiteral("the password is shown masked with •"));
  shot(window, update ? "router-update-password" : "router-install-password");

  // Continue: the modal progress dialog until the local core answers.
  click(window, item(window, "routerPasswordContinue"));
  QObject* progress = find(window, "routerInstallProgress");
  waitFor([&] { return progress->property("opened").toBool(); }, QStringLiteral("the progress dialog"));
  const QString progressText = item(window, "routerInstallProgressText")->property("text").toString();
  const QString wantProgress = update ? (ru ? "Обновление ядра..." : "Updating the core...")
                                      : (ru ? "Установка ядра..." : "Installing the core...");
  check(progressText == wantProgress, QStringLiteral("progress \"%1\"").arg(progressText));
  check(!button->isEnabled(), QStringLiteral("the button is disabled while installing"));
  shot(window, update ? "router-update-progress" : "router-install-progress");

  const QString wantSnack = update ? (ru ? "Ядро успешно обновлено!" : "Core updated successfully!")
                                   : (ru ? "Ядро успешно установлено!" : "Core installed successfully!");
  waitFor([&] { return !progress->property("visible").toBool(); }, QStringLiteral("the install's answer"), 180000);
  waitFor([&] { return !snackText(window).isEmpty(); }, QStringLiteral("the outcome's snackbar"));
  check(snackText(window) == wantSnack, QStringLiteral("snackbar \"%1\", expected \"%2\"").arg(snackText(window), wantSnack));
  shot(window, update ? "router-updated" : "router-installed");
  check(!item(window, "installCoreButton")->isVisible() && !item(window, "updateCoreButton")->isVisible(),
        QStringLiteral("no offer after a successful install"));
  check(QSettings().value(routerinstall::kRouterVersionKey).toString() == localVersion &&
            QSettings().value(routerinstall::kRouterExistsKey).toBool(),
        QStringLiteral("the versions are saved"));

  // The router's core joins the core switch; choosing it attaches the window to it.
  QQuickItem* coreSwitch = visibleItem(window, "coreSwitch", 40000);
  click(window, coreSwitch);
  QObject* menu = find(window, "coreMenu");
  waitFor([&] { return menu->property("opened").toBool(); }, QStringLiteral("the core menu"));
  QQuickItem* routerEntry = item(window, "coreMenuItem1");
  shot(window, "router-core-menu");
  click(window, routerEntry);
  waitFor([&] { return !Startup::instance().switching() && Startup::instance().activeAddress() == router; },
          QStringLiteral("the switch to the router's core"));
  const QString wantName = ru ? QStringLiteral("Ядро на роутере") : QStringLiteral("Router core");
  waitFor([&] { return item(window, "activeCoreName")->property("text").toString() == wantName; },
          QStringLiteral("the active core named ") + wantName);
  waitFor([&] {
    const QVariantMap info = CoreInfoState::instance().value().toMap();
    return info.value("deviceType").toString() == QLatin1String("router") && StatusState::instance().last().has_value() &&
           StatusState::instance().adaptor()->coreIp() == router;
  }, QStringLiteral("the router core's information and status"), 15000);
  item(window, "mainLayout")->setProperty("sidebarOpen", false);
  shot(window, update ? "router-core-status-after-update" : "router-core-status");

  std::fprintf(stdout, "PASS %s\n", update ? "update" : "install");
  std::fflush(stdout);
  return 0;
}
