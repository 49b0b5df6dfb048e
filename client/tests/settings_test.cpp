// The settings page's logic: the capture methods per core, the notes, the port rules of Save, the country
// choices with their node counts, loading the core's settings and building the record Save sends; then
// the page model against a stand-in core. Runs once per interface language (settings_test with a German
// locale, which gets the English texts, settings_test_ru with a Russian one).
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "lang.h"
#include "settingsmodel.h"
#include "stores.h"

using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::adaptorFor;

namespace {

constexpr int kWaitMs = 5000;

bool russian() { return currentLanguage() == QLatin1String("ru"); }
QString pick(const char* ru, const char* en) { return QString::fromUtf8(russian() ? ru : en); }

CoreInfo core(const char* os, const char* deviceType = "pc") {
  CoreInfo info;
  info.appVersion = "1.0";
  info.os = QString::fromLatin1(os);
  info.deviceType = QString::fromLatin1(deviceType);
  return info;
}

QStringList texts(const QList<CountryOption>& options) {
  QStringList out;
  for (const auto& o : options) out.append(o.code + '=' + o.text);
  return out;
}

Settings settingsOf(const char* transport, const char* country, const char* capture, bool socks, qint64 port) {
  Settings s;
  s.transport = QString::fromLatin1(transport);
  s.connectCountry = QString::fromLatin1(country);
  s.captureMethod = QString::fromLatin1(capture);
  s.socks5Enabled = socks;
  s.socks5Port = port;
  return s;
}

}  // namespace

Q_DECLARE_METATYPE(std::optional<CoreInfo>)
Q_DECLARE_METATYPE(std::optional<Settings>)
Q_DECLARE_METATYPE(SettingsForm)

class SettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    qInfo() << "interface language" << currentLanguage();
    if (const QString expected = qEnvironmentVariable("VEYRA_TEST_LANGUAGE"); !expected.isEmpty()) {
      QCOMPARE(currentLanguage(), expected);
    }
    QCOMPARE(installTranslation(*QCoreApplication::instance(), currentLanguage()), !russian());
  }

  void captureMethods_data() {
    QTest::addColumn<std::optional<CoreInfo>>("core");
    QTest::addColumn<QStringList>("methods");
    QTest::newRow("no core information") << std::optional<CoreInfo>() << QStringList{};
    QTest::newRow("linux") << std::optional(core("linux")) << QStringList{"tun", "nfqueue"};
    QTest::newRow("Linux in capitals") << std::optional(core("Linux")) << QStringList{"tun", "nfqueue"};
    QTest::newRow("windows") << std::optional(core("windows")) << QStringList{"tun", "windivert"};
    QTest::newRow("win32") << std::optional(core("win32")) << QStringList{"tun", "windivert"};
    QTest::newRow("a router hides the choice") << std::optional(core("linux", "router")) << QStringList{};
    QTest::newRow("darwin") << std::optional(core("darwin")) << QStringList{};
    QTest::newRow("empty os") << std::optional(core("")) << QStringList{};
  }
  void captureMethods() {
    QFETCH(std::optional<CoreInfo>, core);
    QFETCH(QStringList, methods);
    QCOMPARE(captureMethodsFor(core), methods);
  }

  void namesAndNotes() {
    QCOMPARE(captureMethodName("tun"), QStringLiteral("TUN"));
    QCOMPARE(captureMethodName("windivert"), QStringLiteral("WinDivert"));
    QCOMPARE(captureMethodName("nfqueue"), QStringLiteral("NfQueue"));
    QCOMPARE(transportNote("http_post"),
             pick("Основной протокол. Самый быстрый и универсальный вариант для большинства сетей и повседневного "
                  "использования.",
                  "Main protocol. The fastest and most universal choice for most networks and everyday use."));
    QCOMPARE(transportNote("quic"),
             pick("Современный альтернативный протокол, который может быть полезен в отдельных сетевых условиях.",
                  "Modern alternative protocol that can help in particular network conditions."));
    QVERIFY(!transportNote("websocket").isEmpty());
    QCOMPARE(transportNote("tls"), QString());  // another value from the core: no tile, no note
    QCOMPARE(captureNote("nfqueue").contains("Netfilter"), true);
    QCOMPARE(captureNote("windivert").contains("Windows"), true);
    QCOMPARE(captureNote("anything"), captureNote("tun"));
  }

  void portRules_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<bool>("reset");
    QTest::newRow("plain") << "1081" << true << qint64(1081) << false;
    QTest::newRow("trimmed") << "  1081 " << true << qint64(1081) << false;
    QTest::newRow("lowest") << "1" << true << qint64(1) << false;
    QTest::newRow("highest") << "65535" << true << qint64(65535) << false;
    QTest::newRow("letters: 1080 and the field reset") << "abc" << true << qint64(1080) << true;
    QTest::newRow("zero: 1080 and the field reset") << "0" << true << qint64(1080) << true;
    QTest::newRow("empty: 1080 and the field reset") << "" << true << qint64(1080) << true;
    QTest::newRow("decimal point is no integer") << "1080.5" << true << qint64(1080) << true;
    QTest::newRow("digits then letters") << "80abc" << true << qint64(1080) << true;
    QTest::newRow("beyond 64 bits") << "99999999999999999999" << true << qint64(1080) << true;
    // The core refuses these; the page says so instead of sending them.
    QTest::newRow("above 65535 refused") << "65536" << false << qint64(0) << false;
    QTest::newRow("negative refused") << "-5" << false << qint64(0) << false;
  }
  void portRules() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qint64, port);
    QFETCH(bool, reset);
    const auto result = socksPortFromText(text);
    QCOMPARE(result.ok(), ok);
    if (!ok) return;
    QCOMPARE(result->port, port);
    QCOMPARE(result->resetField, reset);
  }

  void countryChoices_data() {
    QTest::addColumn<QStringList>("counts");  // "CODE=N"
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("no counts") << QStringList{} << "auto" << QStringList{pick("auto=Автоматически", "auto=Automatically")};
    QTest::newRow("sorted by display name, plural words")
        << QStringList{"US=22", "NL=5", "DE=1"} << "auto"
        << QStringList{pick("auto=Автоматически", "auto=Automatically"),
                       pick("DE=Германия (1 нода)", "DE=Germany (1 node)"),
                       pick("NL=Нидерланды (5 нод)", "NL=Netherlands (5 nodes)"),
                       pick("US=США (22 ноды)", "US=United States (22 nodes)")};
    QTest::newRow("11, 21, 112 and an unknown code sorting under itself")
        << QStringList{"FR=11", "XK=21", "AT=112"} << "FR"
        << QStringList{pick("auto=Автоматически", "auto=Automatically"),
                       pick("XK=XK (21 нода)", "AT=Austria (112 nodes)"),
                       pick("AT=Австрия (112 нод)", "FR=France (11 nodes)"),
                       pick("FR=Франция (11 нод)", "XK=XK (21 nodes)")};
    QTest::newRow("a saved country without nodes keeps an entry")
        << QStringList{"DE=2"} << "JP"
        << QStringList{pick("auto=Автоматически", "auto=Automatically"), pick("JP=Япония", "JP=Japan"),
                       pick("DE=Германия (2 ноды)", "DE=Germany (2 nodes)")};
  }
  void countryChoices() {
    QFETCH(QStringList, counts);
    QFETCH(QString, selected);
    QFETCH(QStringList, options);
    QMap<QString, qint64> map;
    for (const QString& c : counts) map.insert(c.section('=', 0, 0), c.section('=', 1).toLongLong());
    QCOMPARE(texts(countryOptions(map, selected)), options);
  }

  void loadForm_data() {
    QTest::addColumn<std::optional<Settings>>("settings");
    QTest::addColumn<QStringList>("methods");
    QTest::addColumn<SettingsForm>("form");
    QTest::newRow("no settings: the defaults")
        << std::optional<Settings>() << QStringList{"tun", "nfqueue"}
        << SettingsForm{"auto", "http_post", "tun", false, "1080"};
    QTest::newRow("all set")
        << std::optional(settingsOf("websocket", "DE", "nfqueue", true, 1081)) << QStringList{"tun", "nfqueue"}
        << SettingsForm{"DE", "websocket", "nfqueue", true, "1081"};
    QTest::newRow("empty country is automatic, empty transport http_post, port 0 is 1080")
        << std::optional(settingsOf("", "", "tun", false, 0)) << QStringList{"tun", "nfqueue"}
        << SettingsForm{"auto", "http_post", "tun", false, "1080"};
    QTest::newRow("windivert on a Linux core shows tun")
        << std::optional(settingsOf("quic", "NL", "windivert", false, 1080)) << QStringList{"tun", "nfqueue"}
        << SettingsForm{"NL", "quic", "tun", false, "1080"};
    QTest::newRow("an unknown transport stays selected")
        << std::optional(settingsOf("tls", "", "tun", false, -3)) << QStringList{"tun", "nfqueue"}
        << SettingsForm{"auto", "tls", "tun", false, "1080"};
    QTest::newRow("no methods offered: tun")
        << std::optional(settingsOf("http_post", "", "nfqueue", false, 1080)) << QStringList{}
        << SettingsForm{"auto", "http_post", "tun", false, "1080"};
  }
  void loadForm() {
    QFETCH(std::optional<Settings>, settings);
    QFETCH(QStringList, methods);
    QFETCH(SettingsForm, form);
    SettingsForm loaded;
    loaded.portText = "stale edit";
    loaded.load(settings, methods);
    QCOMPARE(loaded, form);
  }

  void formToRecord() {
    const SettingsForm automatic{"auto", "quic", "nfqueue", true, "1081"};
    QCOMPARE(automatic.toSettings(1081), settingsOf("quic", "", "nfqueue", true, 1081));
    const SettingsForm germany{"DE", "http_post", "tun", false, "x"};
    QCOMPARE(germany.toSettings(1080), settingsOf("http_post", "DE", "tun", false, 1080));
  }

  void proxyTexts() {
    QCOMPARE(socksConfigText("192.168.1.5", " 1081 "), QStringLiteral("SOCKS5 192.168.1.5:1081"));
    QCOMPARE(proxyAddressLine("192.168.1.5", " 1081 "), QStringLiteral("192.168.1.5:1081"));
    QCOMPARE(proxyHostValue("192.168.1.5"), QStringLiteral("192.168.1.5"));
    // No address on the local network: the block says so instead of showing ":1080".
    QCOMPARE(proxyAddressLine("", "1080"), pick("Адрес в локальной сети не найден", "No local network address found"));
    QCOMPARE(proxyHostValue(""), QStringLiteral("—"));
  }

  void proxyCopies_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("role");
    const QString noAddress = pick("Адрес в локальной сети не найден", "No local network address found");
    QTest::newRow("all") << "all" << "192.168.1.5" << "SOCKS5 192.168.1.5:1081"
                         << pick("Конфигурация скопирована", "Configuration copied") << "primary";
    QTest::newRow("address") << "address" << "192.168.1.5" << "192.168.1.5:1081"
                             << pick("Адрес скопирован", "Address copied") << "primary";
    QTest::newRow("host") << "host" << "10.0.0.2" << "10.0.0.2" << pick("Адрес скопирован", "Address copied")
                          << "primary";
    QTest::newRow("type") << "type" << "10.0.0.2" << "SOCKS5" << pick("Тип скопирован", "Type copied") << "primary";
    QTest::newRow("port, trimmed") << "port" << "10.0.0.2" << "1081" << pick("Порт скопирован", "Port copied")
                                   << "primary";
    QTest::newRow("all without an address") << "all" << "" << "" << noAddress << "error";
    QTest::newRow("address without an address") << "address" << "" << "" << noAddress << "error";
    QTest::newRow("host without an address") << "host" << "" << "" << noAddress << "error";
    // What carries no address is still copied.
    QTest::newRow("type without an address") << "type" << "" << "SOCKS5" << pick("Тип скопирован", "Type copied")
                                             << "primary";
    QTest::newRow("port without an address") << "port" << "" << "1081" << pick("Порт скопирован", "Port copied")
                                             << "primary";
  }
  void proxyCopies() {
    QFETCH(QString, kind);
    QFETCH(QString, address);
    QFETCH(QString, text);
    QFETCH(QString, message);
    QFETCH(QString, role);
    const auto copied = proxyCopy(kind, address, QStringLiteral(" 1081 "));
    QVERIFY(copied.has_value());
    QCOMPARE(*copied, (ProxyCopy{text, message, role}));
    QVERIFY(!proxyCopy(QStringLiteral("nothing"), address, QStringLiteral("1081")).has_value());
  }

  void winDivertFiles() {
    QTemporaryDir dir;
    QCOMPARE(missingWinDivertFiles(dir.path()), kWinDivertFiles);
    for (const char* name : {"WinDivert.dll", "WinDivert.lib"}) {
      QFile f(dir.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QCOMPARE(missingWinDivertFiles(dir.path()), QStringList{"WinDivert64.sys"});
  }

  void modelLoadsSavesAndRefuses() {
    FakeCore fake;
    QVERIFY(fake.listen());
    fake.setReply("settings", {200, R"({"transport":"http_post","connect_country":"","capture_method":"windivert",
                                        "socks5_enabled":false,"socks5_port":0})"});
    auto adaptor = adaptorFor(fake);
    CoreInfoState::instance().start(adaptor);
    ClientState::instance().start(adaptor);
    SettingsState::instance().start(adaptor);
    QTRY_VERIFY_WITH_TIMEOUT(CoreInfoState::instance().last().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(SettingsState::instance().last().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(ClientState::instance().last().has_value(), kWaitMs);

    SettingsModel model;
    QSignalSpy messages(&model, &SettingsModel::message);
    QSignalSpy winDivert(&model, &SettingsModel::winDivertRequired);
    // The stand-in is a Linux core: windivert shows as tun; node counts from the client information.
    QCOMPARE(model.form(), (SettingsForm{"auto", "http_post", "tun", false, "1080"}));
    QVERIFY(model.showCapture());
    QVERIFY(model.showSocks());
    QCOMPARE(model.captureMethodsVariant().toList().size(), 2);
    QCOMPARE(model.countryOptionsVariant().toList().size(), 3);  // auto, DE, NL

    // A Linux core never offers WinDivert, but the check holds for a Windows one.
    QTemporaryDir empty;
    model.setWinDivertDir(empty.path());
    model.chooseCaptureMethod("windivert");
    QCOMPARE(winDivert.count(), 1);
    QCOMPARE(winDivert.at(0).at(0).toStringList(), kWinDivertFiles);
    QCOMPARE(model.captureMethod(), QStringLiteral("tun"));
    model.chooseCaptureMethod("nfqueue");

    model.setCountry("NL");
    model.setTransport("websocket");
    model.setSocks5Enabled(true);
    model.setKillSwitch(true);
    model.setPortText("abc");
    fake.clearReply("settings");
    fake.clearRequests();
    model.save();
    QCOMPARE(model.portText(), QStringLiteral("1080"));  // reset at once
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(messages.at(0).at(0).toString(), pick("Настройки сохранены", "Settings saved"));
    QCOMPARE(messages.at(0).at(1).toString(), QStringLiteral("primary"));
    const auto sent = fake.requests().at(0).data;
    QCOMPARE(QString::fromStdString(sent.dump()),
             QStringLiteral(R"({"transport":"websocket","connect_country":"NL","capture_method":"nfqueue",)"
                            R"("socks5_enabled":true,"socks5_port":1080,"kill_switch":true})"));

    // Out of range: nothing is sent and the field keeps what was typed.
    model.setPortText("70000");
    fake.clearRequests();
    model.save();
    QCOMPARE(messages.count(), 2);
    QCOMPARE(messages.at(1).at(1).toString(), QStringLiteral("error"));
    QCOMPARE(model.portText(), QStringLiteral("70000"));
    QTest::qWait(200);
    QCOMPARE(fake.count("settings"), 0);

    // The core refuses: the page says so and keeps the edits.
    fake.setReply("settings", {200, "{\"error\":\"\\\"transport\\\" is unknown\"}"});
    model.setPortText("1081");
    model.save();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 3, kWaitMs);
    QCOMPARE(messages.at(2).at(0).toString(), pick("Ошибка", "Error") + ": \"transport\" is unknown");
    QCOMPARE(messages.at(2).at(1).toString(), QStringLiteral("error"));
    QCOMPARE(model.portText(), QStringLiteral("1081"));

    // Copies: the texts built from the local address and the port as typed.
    QCOMPARE(model.copy("type"), QStringLiteral("SOCKS5"));
    QCOMPARE(model.copy("port"), QStringLiteral("1081"));
    QCOMPARE(model.copy("all"), QStringLiteral("SOCKS5 ") + model.localAddress() + ":1081");
    QCOMPARE(messages.last().at(0).toString(), pick("Конфигурация скопирована", "Configuration copied"));
    QCOMPARE(messages.last().at(2).toInt(), 1000);

    // A router core hides the capture method and the proxy.
    fake.setCoreInfo("2.0", "router");
    CoreInfoState::instance().start(adaptor);
    QTRY_VERIFY_WITH_TIMEOUT(!model.showCapture() && CoreInfoState::instance().last(), kWaitMs);
    QVERIFY(!model.showSocks());
  }
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
