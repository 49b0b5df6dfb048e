// The sidebar's router installation: the version order, the offer from the router's answer and the
// preferences, the password gate, and the outcome of "router_install" against a FakeCore over real HTTP.
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "fakecore.h"
#include "lang.h"
#include "routerinstall.h"

using namespace veyra::client;
using veyra::client::test::FakeCore;

namespace {

// Upper bound for the QTRY waits, which return as soon as their condition holds, so a large value
// slows only a failing run.
constexpr int kWaitMs = 10000;

// Runs RouterInstallModel against one FakeCore that plays both the router's web page and the local
// core. Each test prepares the preferences and the fake's replies first, then starts the model and
// waits for its flags or its message. Qt calls init() before every data row, so no row sees
// another's preferences or requests.
class RouterInstallTest : public QObject {
  Q_OBJECT
 private slots:
  // A default-constructed QSettings takes its location from these two names. The test's own
  // application name keeps the clear() in init() away from preferences stored under another name.
  void initTestCase() {
    QCoreApplication::setOrganizationName(QStringLiteral("Veyra"));
    QCoreApplication::setApplicationName(QStringLiteral("routerinstall_test"));
  }
  void init() {
    QSettings().clear();
    core_ = std::make_unique<FakeCore>();
    // The fake must be listening before model() reads its port; if this fails, Qt does not run the
    // test function.
    QVERIFY(core_->listen());
  }

  void compareVersions_data();
  void compareVersions();
  void offer_data();
  void offer();
  void noRouterAddressAsksNothing();
  void emptyPasswordDoesNothing();
  void installOutcome_data();
  void installOutcome();

 private:
  // A model that finds the router at 127.0.0.1 (the FakeCore's web port) and the local core on its port.
  std::unique_ptr<RouterInstallModel> model(bool withRouter = true) {
    auto m = std::make_unique<RouterInstallModel>();
    // Both ports lead to the same fake, so core_->requests() mixes the router's page request with
    // the commands to the local core.
    m->setPorts({core_->port(), core_->port()});
    // The lookup answers at once, inside the call; nullopt stands for a router address that could
    // not be found.
    m->setRouterLookup([withRouter](std::function<void(std::optional<QString>)> cb) {
      cb(withRouter ? std::optional<QString>(QStringLiteral("127.0.0.1")) : std::nullopt);
    });
    return m;
  }
  std::unique_ptr<FakeCore> core_;
};

void RouterInstallTest::compareVersions_data() {
  QTest::addColumn<QString>("a");
  QTest::addColumn<QString>("b");
  QTest::addColumn<int>("result");
  // Compared as text, "1.10.0" would come before "1.9.9"; as numbers, 10 > 9 decides in the second
  // part.
  QTest::newRow("minor by number, not text") << "1.10.0" << "1.9.9" << 1;
  QTest::newRow("fourth part only in a") << "1.2.3.4" << "1.2.3" << 1;
  QTest::newRow("fourth part only in b") << "1.2.3" << "1.2.3.1" << -1;
  QTest::newRow("fourth parts decide") << "1.2.3.4" << "1.2.3.5" << -1;
  // The missing third part is not taken as 0, or 0 < 9 would give -1.
  QTest::newRow("missing third counts equal") << "1.2" << "1.2.9" << 0;
  QTest::newRow("not a number counts 0") << "1.x.0" << "1.0.0" << 0;
  QTest::newRow("fifth part never looked at") << "1.2.3.4.9" << "1.2.3.4.1" << 0;
  QTest::newRow("empty router version") << "26.11.22" << "" << 0;
  QTest::newRow("older") << "26.11.22" << "26.12.1" << -1;
  QTest::newRow("equal") << "26.11.22" << "26.11.22" << 0;
}

void RouterInstallTest::compareVersions() {
  QFETCH(QString, a);
  QFETCH(QString, b);
  QFETCH(int, result);
  // The exact values -1, 0 and 1 are required, not just the sign.
  QCOMPARE(routerinstall::_compareVersions(a, b), result);
}

// The local core's version is what it answers to "hello"; the window records it. A local core that does not
// answer leaves the version recorded before.
void RouterInstallTest::offer_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("page");
  QTest::addColumn<QVariant>("localCore");      // the version "hello" gives; invalid: no answer
  QTest::addColumn<QVariant>("localRecorded");  // invalid: preference absent
  QTest::addColumn<QVariant>("router");
  QTest::addColumn<QVariant>("exists");
  QTest::addColumn<bool>("install");
  QTest::addColumn<bool>("update");

  const QByteArray luci("<title>OpenWrt - LuCI</title>");
  // An invalid QVariant keeps "absent" apart from a stored empty or false value.
  const QVariant none;
  QTest::newRow("fresh: install") << 200 << luci << QVariant("26.11.22") << none << none << none << true << false;
  QTest::newRow("not OpenWrt") << 200 << QByteArray("RouterOS") << QVariant("26.11.22") << none << none << none
                               << false << false;
  // The same page as in the fresh row, so the status alone must withhold the offer.
  QTest::newRow("error status") << 403 << luci << QVariant("26.11.22") << none << none << none << false << false;
  QTest::newRow("installed, same version") << 200 << luci << QVariant("26.11.22") << none << QVariant("26.11.22")
                                           << QVariant(true) << false << false;
  // 12 > 11 in the second part makes the local core newer, although its third part, 1, is below
  // 22.
  QTest::newRow("installed, the local core is newer: update")
      << 200 << luci << QVariant("26.12.1") << none << QVariant("26.11.22") << QVariant(true) << false << true;
  QTest::newRow("the local core's answer wins over an older record")
      << 200 << luci << QVariant("26.12.1") << QVariant("26.11.22") << QVariant("26.11.22") << QVariant(true)
      << false << true;
  // The older record, 26.12.1, would have offered an update over 26.11.22; the answered 26.11.22
  // equals the router's version, so nothing is offered.
  QTest::newRow("the local core's answer wins over a newer record")
      << 200 << luci << QVariant("26.11.22") << QVariant("26.12.1") << QVariant("26.11.22") << QVariant(true)
      << false << false;
  QTest::newRow("local core silent: the recorded version")
      << 200 << luci << none << QVariant("26.12.1") << QVariant("26.11.22") << QVariant(true) << false << true;
  QTest::newRow("local core silent, nothing recorded") << 200 << luci << none << none << QVariant("26.11.22")
                                                       << QVariant(true) << false << false;
  QTest::newRow("installed, router version unknown") << 200 << luci << QVariant("26.12.1") << none << QVariant("")
                                                     << QVariant(true) << false << false;
  // Without the exists flag the recorded router version does not count: the install is offered,
  // although 26.12.1 is newer than 1.0.
  QTest::newRow("newer local but not installed by us") << 200 << luci << QVariant("26.12.1") << none
                                                       << QVariant("1.0") << none << true << false;
}

void RouterInstallTest::offer() {
  QFETCH(int, status);
  QFETCH(QByteArray, page);
  QFETCH(QVariant, localCore);
  QFETCH(QVariant, localRecorded);
  QFETCH(QVariant, router);
  QFETCH(QVariant, exists);
  QFETCH(bool, install);
  QFETCH(bool, update);
  {
    QSettings s;
    // Storing an invalid value would not be the same as leaving the key out, so absent columns
    // write nothing.
    if (localRecorded.isValid()) s.setValue(routerinstall::kLocalVersionKey, localRecorded);
    if (router.isValid()) s.setValue(routerinstall::kRouterVersionKey, router);
    if (exists.isValid()) s.setValue(routerinstall::kRouterExistsKey, exists);
  }
  core_->setPage("/cgi-bin/luci/", {status, page});
  if (localCore.isValid()) core_->setCoreInfo(localCore.toString(), QStringLiteral("pc"));
  else core_->setReply("hello", {0, {}, 0, true});
  auto m = model();
  m->start();
  // The router's page and the local core's "hello" (a dropped one may be sent again), in either order.
  QTRY_VERIFY_WITH_TIMEOUT(core_->requests().size() >= 2 && core_->count("hello") >= 1, kWaitMs);
  // Rows that expect neither button meet this condition from the start. The pause and the second
  // comparison below catch a flag that changes late.
  QTRY_VERIFY_WITH_TIMEOUT(m->showInstall() == install && m->showUpdate() == update, kWaitMs);
  QTest::qWait(100);
  QCOMPARE(m->showInstall(), install);
  QCOMPARE(m->showUpdate(), update);
  // An answered version replaces the record; without an answer the old record must survive, and if
  // there was none the key must still be absent.
  const QVariant recorded = localCore.isValid() ? localCore : localRecorded;
  QCOMPARE(QSettings().value(routerinstall::kLocalVersionKey), recorded);
  if (update) {
    // The fixed versions fit because every update row pairs router 26.11.22 with local 26.12.1.
    // The expected texts are Russian, so the client's language must be Russian here.
    QCOMPARE(m->versionLine(), QStringLiteral("Версия: 26.11.22 → 26.12.1"));
    QCOMPARE(m->dialogTitle(), QStringLiteral("Обновление ядра"));
  } else {
    QCOMPARE(m->dialogTitle(), QStringLiteral("Установка ядра"));
  }
}

void RouterInstallTest::noRouterAddressAsksNothing() {
  // A page that would bring the install offer if it were asked for, so the missing offer below
  // comes from the missing address.
  core_->setPage("/cgi-bin/luci/", {200, "OpenWrt"});
  auto m = model(false);
  m->start();
  QTest::qWait(200);
  // Only the local core is asked (its version); nothing goes to a router.
  for (const auto& r : core_->requests()) QCOMPARE(r.cmd, QStringLiteral("hello"));
  QVERIFY(!m->showInstall());
  QVERIFY(!m->showUpdate());
}

// The refusal must come from install() itself: it returns false, and the pause gives a wrongly
// sent request time to reach the fake.
void RouterInstallTest::emptyPasswordDoesNothing() {
  auto m = model();
  QVERIFY(!m->install(QString()));
  QTest::qWait(100);
  QCOMPARE(core_->count("router_install"), 0);
  QVERIFY(!m->installing());
}

void RouterInstallTest::installOutcome_data() {
  QTest::addColumn<bool>("update");
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("role");

  QTest::newRow("install succeeds") << false << QByteArray("null") << "Ядро успешно установлено!" << "primary";
  QTest::newRow("update succeeds") << true << QByteArray("null") << "Ядро успешно обновлено!" << "primary";
  // This reply differs from the successful ones only in its body, so the model has to find the
  // failure there and pass the error text on after its prefix.
  QTest::newRow("wrong password")
      << false << QByteArray(R"({"error":"dial error: password authentication failed: Access denied"})")
      << "Ошибка: dial error: password authentication failed: Access denied" << "error";
}

void RouterInstallTest::installOutcome() {
  QFETCH(bool, update);
  QFETCH(QByteArray, reply);
  QFETCH(QString, message);
  QFETCH(QString, role);
  {
    QSettings s;
    if (update) {
      // With the local core at 26.12.1 this older record leads to the update offer; without it the
      // row gets the install offer.
      s.setValue(routerinstall::kRouterVersionKey, "26.11.22");
      s.setValue(routerinstall::kRouterExistsKey, true);
    }
  }
  core_->setCoreInfo(QStringLiteral("26.12.1"), QStringLiteral("pc"));
  core_->setPage("/cgi-bin/luci/", {200, "OpenWrt"});
  core_->setReply("router_install", {200, reply, 200});
  auto m = model();
  m->start();
  // Waiting for the offer first puts the model in the state the row names before install() is
  // called.
  QTRY_VERIFY_WITH_TIMEOUT(update ? m->showUpdate() : m->showInstall(), kWaitMs);

  // The spy has to be connected before install(), or the outcome's signal could be missed.
  QSignalSpy messages(m.get(), &RouterInstallModel::message);
  // True means the install was accepted, not finished. No events are processed before the next
  // checks, so the answer cannot arrive between them.
  QVERIFY(m->install(QStringLiteral("s3cret")));
  QVERIFY(m->installing());
  QCOMPARE(m->progressText(), update ? QStringLiteral("Обновление ядра...") : QStringLiteral("Установка ядра..."));
  QVERIFY(!m->install(QStringLiteral("again")));  // one at a time
  QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, kWaitMs);
  QCOMPARE(messages[0][0].toString(), message);
  QCOMPARE(messages[0][1].toString(), role);
  QCOMPARE(messages[0][2].toInt(), 3000);
  QVERIFY(!m->installing());
  // The refused second call must not have sent anything either.
  QCOMPARE(core_->count("router_install"), 1);
  for (const auto& sent : core_->requests()) {
    if (sent.cmd == QLatin1String("router_install")) {
      // The command's data is the password itself as a JSON string, not an object around it.
      QCOMPARE(QString::fromStdString(sent.data.get<std::string>()), QStringLiteral("s3cret"));
    }
  }

  QSettings s;
  if (role == QLatin1String("primary")) {
    // The version of the local core that did the install, as it answers after it.
    QCOMPARE(s.value(routerinstall::kRouterVersionKey).toString(), QStringLiteral("26.12.1"));
    QCOMPARE(s.value(routerinstall::kRouterExistsKey).toBool(), true);
    QVERIFY(!m->showInstall());
    QVERIFY(!m->showUpdate());
    // A later run offers nothing either, until the local version changes.
    auto again = model();
    // A new model has only the preferences to go by: router 26.12.1 equals the local core's
    // answer, so no button appears.
    again->start();
    QTest::qWait(300);
    // Shows that the router was found, so the hidden buttons follow from the equal versions and
    // not from a router that did not answer.
    QVERIFY(again->installAvailable());
    QVERIFY(!again->showInstall() && !again->showUpdate());
  } else {
    QVERIFY(!s.contains(routerinstall::kRouterVersionKey) || update);
    QCOMPARE(s.value(routerinstall::kRouterExistsKey, false).toBool(), update);
    // After a failed install the offer stays, so the user can try again.
    QCOMPARE(m->showInstall(), !update);
  }
}

}  // namespace

// Runs under QCoreApplication, without a GUI. The .moc include is needed because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(RouterInstallTest)
#include "routerinstall_test.moc"
