// veyra_client_windowtest: the real window (same QML, same start-up as veyra_client) driven from outside,
// for the lab: it waits for what discovery must lead to, clicks through the selection dialog like a user,
// checks the layout, and writes screenshots.
//
//   veyra_client_windowtest --expect=started --address=127.0.0.1 [--version=V] [--shots=DIR]
//   veyra_client_windowtest --expect=dialog --choose=ADDRESS [--version=V]
//   veyra_client_windowtest --expect=error
//
// Prints "PASS ..." and exits 0, or prints "FAIL: why" and exits 1. Every wait is bounded.
#include <cstdio>
#include <functional>

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "clientapp.h"
#include "lang.h"
#include "startup.h"
#include "stores.h"
#include "windowdriver.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

using namespace veyra::client;
using namespace veyra::client::testing;

namespace {

void expectStartedLayout(QQuickWindow* window, const QString& address, const QString& version) {
  waitFor([] { return Startup::instance().started(); }, QStringLiteral("the main layout"));
  check(Startup::instance().activeAddress() == address,
        QStringLiteral("active core %1, expected %2").arg(Startup::instance().activeAddress(), address));
  QQuickItem* layout = item(window, "mainLayout");
  // The closed sidebar is out of sight (and of the Tab order); the switch shows in the open one.
  check(!item(window, "sidebar")->isVisible(), QStringLiteral("the closed sidebar is hidden"));
  layout->setProperty("sidebarOpen", true);
  QTest::qWait(450);  // the slide takes 300 ms
  QQuickItem* coreSwitch = item(window, "coreSwitch");
  check(coreSwitch->isVisible() == (Startup::instance().cores().size() > 1),
        QStringLiteral("core switch shown only with a choice of cores"));
  layout->setProperty("sidebarOpen", false);
  QTest::qWait(450);

  // The translation of this run reaches the window: the first page title.
  const QString home = currentLanguage() == QLatin1String("ru") ? QStringLiteral("Главная") : QStringLiteral("Home");
  check(item(window, "pageTitle")->property("text").toString() == home,
        QStringLiteral("page title %1, expected %2").arg(item(window, "pageTitle")->property("text").toString(), home));

  if (!version.isEmpty()) {
    waitFor([&] { return item(window, "coreVersion")->property("text").toString() == "v" + version; },
            QStringLiteral("the footer version v") + version);
  }
  (void)layout;
}

void setSidebar(QQuickItem* layout, bool open) {
  layout->setProperty("sidebarOpen", open);
  QTest::qWait(450);  // the slide takes 300 ms
}

void screenshots(QQuickWindow* window, const QString& dir) {
  QDir().mkpath(dir);
  QQuickItem* layout = item(window, "mainLayout");
  const QString lang = shownLanguage();
  for (bool dark : {false, true}) {
    ThemeState::instance().toggle(dark);
    for (QSize size : {QSize(1280, 800), QSize(700, 800)}) {
      window->resize(size);
      QTest::qWait(300);
      setSidebar(layout, true);
      QTest::qWait(300);  // the theme fades over 200 ms
      const QString file = QStringLiteral("%1/main-%2-%3-%4x%5.png")
                               .arg(dir, lang, dark ? "dark" : "light")
                               .arg(size.width())
                               .arg(size.height());
      check(window->grabWindow().save(file), QStringLiteral("cannot write ") + file);
      std::fprintf(stdout, "screenshot %s\n", qPrintable(file));
    }
  }
  ThemeState::instance().toggle(false);
}

void narrowLayoutBehaviour(QQuickWindow* window) {
  QQuickItem* layout = item(window, "mainLayout");
  window->resize(700, 800);
  QTest::qWait(200);
  check(!layout->property("wide").toBool(), QStringLiteral("a 700-pixel window is narrow"));

  // The menu button opens the sidebar; a click on the shade (right of the sidebar) closes it.
  setSidebar(layout, false);
  click(window, item(window, "menuButton"));
  QTest::qWait(450);
  check(layout->property("sidebarOpen").toBool(), QStringLiteral("the menu button opens the sidebar"));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(600, 400));
  QTest::qWait(450);
  check(!layout->property("sidebarOpen").toBool(), QStringLiteral("a click on the shade closes the sidebar"));

  // Choosing a page in the sidebar selects it and closes the sidebar.
  setSidebar(layout, true);
  click(window, item(window, "sidebarEntry4"));
  QTest::qWait(450);
  check(layout->property("selectedIndex").toInt() == 4, QStringLiteral("sidebar entry selects its page"));
  check(!layout->property("sidebarOpen").toBool(), QStringLiteral("selecting a page closes the sidebar"));

  window->resize(1280, 800);
  QTest::qWait(200);
  check(layout->property("wide").toBool(), QStringLiteral("a 1280-pixel window is wide"));
  click(window, item(window, "sidebarEntry0"));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"expect", "started, dialog or error", "what"},
                   {"address", "expected active core", "address"},
                   {"choose", "core to choose in the dialog", "address"},
                   {"version", "expected core version in the sidebar footer", "version"},
                   {"shots", "folder for screenshots", "dir"}});
  args.process(app);

  prepareClient(app);
  int selectionDialogs = 0;
  QObject::connect(&Startup::instance(), &Startup::selectionRequested, [&] { ++selectionDialogs; });
  QQmlApplicationEngine engine;
  QQuickWindow* window = loadMainWindow(engine);
  check(window != nullptr, QStringLiteral("the window did not load"));
  check(QTest::qWaitForWindowExposed(window, 10000), QStringLiteral("the window was never shown"));

  const QString expect = args.value("expect");
  if (expect == QLatin1String("error")) {
    waitFor([] { return !Startup::instance().errorText().isEmpty(); }, QStringLiteral("the error face"));
    check(item(window, "retryButton")->isVisible(), QStringLiteral("Retry is shown"));
    check(!Startup::instance().started(), QStringLiteral("nothing started"));
    if (args.isSet("shots")) screenshot(window, args.value("shots"), QStringLiteral("error"));
  } else if (expect == QLatin1String("dialog")) {
    QObject* dialog = find(window, "coreSelectionDialog");
    check(dialog != nullptr, QStringLiteral("no selection dialog"));
    waitFor([&] { return dialog->property("opened").toBool(); }, QStringLiteral("the selection dialog"));
    QQuickItem* confirm = item(window, "confirmButton");
    check(confirm->isVisible() && !confirm->isEnabled(), QStringLiteral("Confirm shown but disabled at first"));
    const QString choose = args.value("choose");
    click(window, item(window, choose == QLatin1String("127.0.0.1") ? "localTile" : "routerTile"));
    waitFor([&] { return confirm->isEnabled(); }, QStringLiteral("Confirm enabled after a tile click"));
    if (args.isSet("shots")) screenshot(window, args.value("shots"), QStringLiteral("dialog"));
    click(window, confirm);
    expectStartedLayout(window, choose, args.value("version"));

    // The sidebar's core switch lists both cores; choosing the other one attaches every store to it.
    QQuickItem* layout = item(window, "mainLayout");
    setSidebar(layout, true);
    click(window, item(window, "coreSwitch"));
    QObject* menu = find(window, "coreMenu");
    check(menu != nullptr, QStringLiteral("no core menu"));
    waitFor([&] { return menu->property("opened").toBool(); }, QStringLiteral("the core menu"));
    // The menu lists the local core first.
    click(window, item(window, choose == QLatin1String("127.0.0.1") ? "coreMenuItem1" : "coreMenuItem0"));
    waitFor([&] { return !Startup::instance().switching() && Startup::instance().activeAddress() != choose; },
            QStringLiteral("the switch to the other core"));
    check(StatusState::instance().adaptor()->coreIp() == Startup::instance().activeAddress(),
          QStringLiteral("the stores follow the switch"));
    QTest::qWait(400);  // the menu fades out
    if (args.isSet("shots")) screenshot(window, args.value("shots"), QStringLiteral("switched"));
  } else if (expect == QLatin1String("started")) {
    expectStartedLayout(window, args.value("address"), args.value("version"));
    check(selectionDialogs == 0, QStringLiteral("one answering core starts without the dialog"));
    narrowLayoutBehaviour(window);
    if (args.isSet("shots")) screenshots(window, args.value("shots"));
  } else {
    fail(QStringLiteral("unknown --expect"));
  }
  std::fprintf(stdout, "PASS %s\n", qPrintable(expect));
  std::fflush(stdout);
  return 0;
}
