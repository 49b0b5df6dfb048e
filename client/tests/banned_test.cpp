// The banned nodes page and the about page: what each shows, the banned list against a stand-in core (its
// first request, the unban, a refused unban, no core at all), and the about page's lines. Runs with the
// Russian interface, so the messages are the source texts.
#include <QSignalSpy>
#include <QtTest>

#include "bannedmodel.h"
#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "lang.h"
#include "stores.h"

using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::adaptorFor;

namespace {

constexpr int kWaitMs = 5000;

QStringList labels(const BannedNodesModel& model) {
  QStringList out;
  for (const QVariant& v : model.nodesVariant().toList()) out.append(v.toMap().value("label").toString());
  return out;
}

CoreInfo coreInfo(const char* version, const char* osName, const char* os, const char* osVersion) {
  CoreInfo c;
  c.appVersion = QString::fromUtf8(version);
  c.osName = QString::fromUtf8(osName);
  c.os = QString::fromUtf8(os);
  c.osVersion = QString::fromUtf8(osVersion);
  return c;
}

// A client information with the given members after the required ones.
QByteArray clientInfo(const char* rest) {
  return QByteArray(R"({"location":"DE","interface_ip":"","ip":"","client_id":"c","nodes":{},"banner":"",)") + rest + "}";
}

const QByteArray kTwoBanned =
    R"({"banned_nodes":[{"hash":"7f3a","country":"DE"},{"hash":"","country":"NL"},{"country":"US"},{"hash":"b2","country":""},{"hash":"c3","country":" xx "}]})";

}  // namespace

Q_DECLARE_METATYPE(std::optional<CoreInfo>)

class BannedTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QCOMPARE(currentLanguage(), QStringLiteral("ru")); }

  void pageState_data() {
    QTest::addColumn<bool>("loading");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("hasNodes");
    QTest::addColumn<QString>("state");
    QTest::newRow("waiting") << true << "" << false << "loading";
    QTest::newRow("waiting with nodes already known") << true << "" << true << "list";
    QTest::newRow("failed") << false << "network error" << false << "error";
    QTest::newRow("failed, nodes known from the client information") << false << "network error" << true << "list";
    QTest::newRow("nothing banned") << false << "" << false << "empty";
    QTest::newRow("list") << false << "" << true << "list";
  }
  void pageState() {
    QFETCH(bool, loading);
    QFETCH(QString, error);
    QFETCH(bool, hasNodes);
    QFETCH(QString, state);
    QCOMPARE(bannedPageState(loading, error, hasNodes), state);
  }

  void noCore() {
    // First of all: no store has a core yet.
    QVERIFY(!CoreInfoState::instance().adaptor());
    BannedNodesModel model;
    QCOMPARE(model.state(), QStringLiteral("error"));
    QCOMPARE(model.errorText(), QStringLiteral("Ядро недоступно"));
    // No command client: the unban does nothing.
    QSignalSpy messages(&model, &BannedNodesModel::message);
    model.unban("7f3a");
    QTest::qWait(100);
    QCOMPARE(messages.count(), 0);
  }

  void listAndUnban() {
    FakeCore fake;
    QVERIFY(fake.listen());
    fake.setReply("banned_nodes", {200, kTwoBanned});
    auto adaptor = adaptorFor(fake);
    CoreInfoState::instance().start(adaptor);
    BannedNodesModel model;
    QCOMPARE(model.state(), QStringLiteral("loading"));
    QTRY_COMPARE_WITH_TIMEOUT(model.state(), QStringLiteral("list"), kWaitMs);
    // Elements without a hash are not listed; an empty code names no country; an unknown one names itself.
    QCOMPARE(labels(model), (QStringList{"Германия-7f3a", "b2", "XX-c3"}));
    const auto first = model.nodesVariant().toList().at(0).toMap();
    QCOMPARE(first.value("country").toString(), QStringLiteral("DE"));
    QCOMPARE(Ui_flag(first.value("country").toString()), QStringLiteral("qrc:/qt/qml/Veyra/assets/flags/DE.svg"));

    // Unban: the answer's list at once, then the client information read again.
    QSignalSpy messages(&model, &BannedNodesModel::message);
    fake.setReply("unban_node", {200, R"({"banned_nodes":[{"hash":"b2","country":""}]})"});
    model.unban("7f3a");
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Нода разблокирована"));
    QCOMPARE(messages.at(0).at(1).toString(), QStringLiteral("primary"));
    QCOMPARE(messages.at(0).at(2).toInt(), 2000);
    QCOMPARE(labels(model), QStringList{"b2"});
    const auto sent = fake.requests().last();
    QCOMPARE(sent.cmd, QStringLiteral("unban_node"));
    QCOMPARE(QString::fromStdString(sent.data.dump()), QStringLiteral(R"("7f3a")"));

    // Refused: the message, the list unchanged.
    fake.setReply("unban_node", {200, R"({"error":"node is not banned"})"});
    model.unban("b2");
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 2, kWaitMs);
    QCOMPARE(messages.at(1).at(0).toString(), QStringLiteral("Ошибка: node is not banned"));
    QCOMPARE(messages.at(1).at(1).toString(), QStringLiteral("error"));
    QCOMPARE(labels(model), QStringList{"b2"});
  }

  void followsClientInfo() {
    FakeCore fake;
    QVERIFY(fake.listen());
    fake.setReply("banned_nodes", {200, R"({"error":"boom"})"});
    auto adaptor = adaptorFor(fake);
    CoreInfoState::instance().start(adaptor);
    BannedNodesModel model;
    QTRY_COMPARE_WITH_TIMEOUT(model.state(), QStringLiteral("error"), kWaitMs);
    QCOMPARE(model.errorText(), QStringLiteral("boom"));

    // The client information brings the list, ends the error, and every later refresh follows it.
    fake.setReply("client_info", {200, clientInfo(R"("banned_nodes":[{"hash":"aa","country":"NL"}])")});
    ClientState::instance().start(adaptor);
    QTRY_COMPARE_WITH_TIMEOUT(model.state(), QStringLiteral("list"), kWaitMs);
    QCOMPARE(model.errorText(), QString());
    QCOMPARE(labels(model), QStringList{"Нидерланды-aa"});
    fake.setReply("client_info", {200, clientInfo(R"("banned_nodes":[])")});
    fake.setReply("unban_node", {200, R"({"banned_nodes":[]})"});
    const int infos = fake.count("client_info");
    model.unban("aa");
    QTRY_COMPARE_WITH_TIMEOUT(fake.count("client_info"), infos + 1, kWaitMs);  // the refresh after the unban
    QTRY_COMPARE_WITH_TIMEOUT(model.state(), QStringLiteral("empty"), kWaitMs);
    ClientState::instance().stop();
  }

  // The page made while one core was active acts on the core that is active when the user acts: after a
  // switch it lists the new core's nodes, its unban goes to that core, and a late answer of the old core
  // changes nothing.
  void actsOnTheActiveCore() {
    FakeCore first, second;
    QVERIFY(first.listen());
    QVERIFY(second.listen());
    first.setReply("banned_nodes", {200, R"({"banned_nodes":[{"hash":"aa","country":"DE"}]})"});
    first.setReply("unban_node", {200, R"({"banned_nodes":[]})", 400});
    second.setReply("banned_nodes", {200, R"({"banned_nodes":[{"hash":"bb","country":"NL"}]})"});
    second.setReply("unban_node", {200, R"({"banned_nodes":[]})"});
    CoreInfoState::instance().start(adaptorFor(first));
    BannedNodesModel model;
    QSignalSpy messages(&model, &BannedNodesModel::message);
    QTRY_COMPARE_WITH_TIMEOUT(labels(model), QStringList{"Германия-aa"}, kWaitMs);

    // An unban is on its way to the first core when the second becomes the active one.
    model.unban("aa");
    QTRY_COMPARE_WITH_TIMEOUT(first.count("unban_node"), 1, kWaitMs);
    CoreInfoState::instance().start(adaptorFor(second));
    QCOMPARE(model.state(), QStringLiteral("loading"));  // the first core's list is not the second's
    QTRY_COMPARE_WITH_TIMEOUT(labels(model), QStringList{"Нидерланды-bb"}, kWaitMs);
    QTest::qWait(600);  // the first core's answer has come in by now
    QCOMPARE(labels(model), QStringList{"Нидерланды-bb"});
    QCOMPARE(messages.count(), 0);

    model.unban("bb");
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Нода разблокирована"));
    QCOMPARE(second.count("unban_node"), 1);
    QCOMPARE(first.count("unban_node"), 1);
    QCOMPARE(QString::fromStdString(second.requests().last().data.dump()), QStringLiteral(R"("bb")"));
    QCOMPARE(model.state(), QStringLiteral("empty"));
  }

  void coreLines_data() {
    QTest::addColumn<std::optional<CoreInfo>>("core");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("os");
    QTest::newRow("before hello") << std::optional<CoreInfo>() << "Veyra Kernel v—" << "— (—) v—";
    QTest::newRow("Windows") << std::optional(coreInfo("26.1.0", "Windows 11 Pro", "windows", "10.0.22631"))
                             << "Veyra Kernel v26.1.0" << "Windows 11 Pro (windows) v10.0.22631";
    QTest::newRow("parts unknown") << std::optional(coreInfo("", "Debian GNU/Linux", "", ""))
                                   << "Veyra Kernel v—" << "Debian GNU/Linux (—) v—";
    // A Linux core sends the PRETTY_NAME and kernel as its version: the name is said once.
    QTest::newRow("Linux: the version begins with the name")
        << std::optional(coreInfo("26.11.22", "Debian GNU/Linux", "linux", "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"))
        << "Veyra Kernel v26.11.22" << "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64 (linux)";
    QTest::newRow("version is the name alone")
        << std::optional(coreInfo("1", "OpenWrt", "linux", "OpenWrt")) << "Veyra Kernel v1" << "OpenWrt (linux)";
    // Only a whole word counts: "Debian" is not the name "Deb".
    QTest::newRow("name is a prefix of a longer word")
        << std::optional(coreInfo("1", "Deb", "linux", "Debian 12")) << "Veyra Kernel v1" << "Deb (linux) vDebian 12";
  }
  void coreLines() {
    QFETCH(std::optional<CoreInfo>, core);
    QFETCH(QString, version);
    QFETCH(QString, os);
    QCOMPARE(coreVersionLine(core), version);
    QCOMPARE(coreOsLine(core), os);
  }

  void aboutPage() {
    ClientState::instance().stop();
    FakeCore fake;
    QVERIFY(fake.listen());
    auto adaptor = adaptorFor(fake);
    CoreInfoState::instance().start(adaptor);
    ClientState::instance().start(adaptor);  // publishes "none" at once, then the answer
    CoreScreenModel model;
    QCOMPARE(model.clientId(), QStringLiteral("-"));
    QVERIFY(!model.canCopy());
    QSignalSpy messages(&model, &CoreScreenModel::message);
    model.copyClientId();
    QCOMPARE(messages.count(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(model.canCopy(), kWaitMs);
    QCOMPARE(model.clientId(), QStringLiteral("7f1c2a9e-3b1d-4c55-9e2a-5d6f7a8b9c0d"));
    QCOMPARE(model.links().toList().size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(model.versionLine(), QStringLiteral("Veyra Kernel v26.11.22"), kWaitMs);
    QCOMPARE(model.osLine(), QStringLiteral("Debian GNU/Linux 12 (bookworm) 6.1.0 (linux)"));
    model.copyClientId();
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("ID клиента скопирован"));
    QCOMPARE(messages.at(0).at(2).toInt(), 2000);

    // Links in the order received; a publication of nothing empties the page again. (The addresses are
    // split after "https:/" because moc reads a "//" inside a raw string as a comment.)
    fake.setReply("client_info", {200, clientInfo("\"banned_nodes\":[],\"links\":[{\"icon\":\"📘\",\"title\":\"Guide\",\"url\":\"https:/"
                                  "/example.com/guide\"},{\"icon\":\"💬\",\"title\":\"Chat\",\"url\":\"https:/"
                                  "/example.com/chat\"}]")});
    ClientState::instance().refresh();
    QTRY_COMPARE_WITH_TIMEOUT(model.links().toList().size(), 2, kWaitMs);
    QCOMPARE(model.links().toList().at(0).toMap().value("title").toString(), QStringLiteral("Guide"));
    QCOMPARE(model.links().toList().at(1).toMap().value("url").toString(), QStringLiteral("https://example.com/chat"));
    // Client information without an identifier: nothing to show or copy.
    fake.setReply("client_info", {200, clientInfo(R"("banned_nodes":[])").replace(R"("client_id":"c")", R"("client_id":"")")});
    ClientState::instance().refresh();
    QTRY_COMPARE_WITH_TIMEOUT(model.links().toList().size(), 0, kWaitMs);
    QCOMPARE(model.clientId(), QStringLiteral("-"));
    QVERIFY(!model.canCopy());
    ClientState::instance().start(adaptorFor(fake));
    QCOMPARE(model.clientId(), QStringLiteral("-"));
    ClientState::instance().stop();
  }

 private:
  static QString Ui_flag(const QString& code) { return flagPath(code); }
};

QTEST_GUILESS_MAIN(BannedTest)
#include "banned_test.moc"
