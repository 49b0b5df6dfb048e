// The settings page's logic: the capture methods per core, the notes, the port rules of Save, the country
// choices with their node counts, loading the core's settings and building the record Save sends; then
// the page model against a stand-in core. Runs once per interface language (settings_test with a German
// locale, which gets the English texts, settings_test_ru with a Russian one).
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "lang.h"
#include "logservice.h"
#include "settingsmodel.h"
#include "stores.h"

using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::adaptorFor;

namespace {

// An upper limit and not a delay: the waiting macros go on as soon as their condition holds, so a
// larger value costs time only when a test fails.
constexpr int kWaitMs = 5000;

bool russian() { return currentLanguage() == QLatin1String("ru"); }
QString pick(const char* ru, const char* en) { return QString::fromUtf8(russian() ? ru : en); }

// The device type defaults to "pc", so a row names it only where it matters. The system name is
// passed on unchanged, which lets a row test "Linux" with a capital.
CoreInfo core(const char* os, const char* deviceType = "pc") {
  CoreInfo info;
  info.appVersion = "1.0";
  info.os = QString::fromLatin1(os);
  info.deviceType = QString::fromLatin1(deviceType);
  return info;
}

// Gives "code=text", the value the form stores and the text the user reads, so one comparison
// covers both and also the order of the entries.
QStringList texts(const QList<CountryOption>& options) {
  QStringList out;
  for (const auto& o : options) out.append(o.code + '=' + o.text);
  return out;
}

// Fields without a parameter keep the initial values of Settings. A comparison with this record
// therefore also checks that the form left them alone.
Settings settingsOf(const char* transport, const char* country, const char* capture, bool socks, qint64 port) {
  Settings s;
  s.transport = QString::fromLatin1(transport);
  s.connectCountry = QString::fromLatin1(country);
  s.captureMethod = QString::fromLatin1(capture);
  s.socks5Enabled = socks;
  s.socks5Port = port;
  return s;
}

// A form as loading leaves it: nothing chosen; `loaded` is the core's capture method (none: no settings).
SettingsForm formOf(const char* country, const char* transport, const char* capture, bool socks, const char* port,
                    std::optional<QString> loaded) {
  // The values follow the order in which SettingsForm declares its fields, so a field added or
  // moved there has to be matched here.
  return SettingsForm{country, transport, capture, socks, port, false, std::move(loaded), false};
}

// The ERROR entries of the GUI's log.
QStringList errorTexts() {
  // The log is one instance for the whole process and may hold entries from earlier tests, so the
  // result is good for finding a certain text, not for counting.
  QStringList out;
  for (const auto& e : LogService::instance().entries()) {
    if (e.level == QLatin1String("ERROR")) out.append(e.message);
  }
  return out;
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
    // Both language runs share this source. If the locale did not take effect, one run would
    // silently repeat the other's checks, so the expected language is compared whenever the
    // variable is set.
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
    // The device type outranks the system: the same "linux" that offers two methods above offers
    // none on a router.
    QTest::newRow("a router hides the choice") << std::optional(core("linux", "router")) << QStringList{};
    // "darwin" contains the letters "win", so a search for that part alone would take it for
    // Windows and offer windivert.
    QTest::newRow("darwin") << std::optional(core("darwin")) << QStringList{};
    QTest::newRow("empty os") << std::optional(core("")) << QStringList{};
  }
  void captureMethods() {
    // The macro declares a local variable named core, which hides the helper function of that name
    // inside this body.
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
    // These notes are checked by a word that is the same in both languages, so the rest of the
    // text may be reworded without touching the test.
    QCOMPARE(captureNote("nfqueue").contains("Netfilter"), true);
    QCOMPARE(captureNote("windivert").contains("Windows"), true);
    // An unknown method gets the note of tun, while an unknown transport above gets none.
    QCOMPARE(captureNote("anything"), captureNote("tun"));
  }

  // There are three outcomes: a number from 1 to 65535 is taken, a text that gives no usable
  // number becomes 1080 with the reset flag set, and an integer outside the range is an error.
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
    // Zero is an integer but belongs with the unreadable texts: it succeeds with 1080 and a reset,
    // unlike -5, which is refused.
    QTest::newRow("zero: 1080 and the field reset") << "0" << true << qint64(1080) << true;
    QTest::newRow("empty: 1080 and the field reset") << "" << true << qint64(1080) << true;
    QTest::newRow("decimal point is no integer") << "1080.5" << true << qint64(1080) << true;
    QTest::newRow("digits then letters") << "80abc" << true << qint64(1080) << true;
    // Too large to be read as a 64-bit number, so it counts as unreadable and resets the field.
    // 65536 can be read and is therefore refused for its value.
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
    // The result may be read only when it is ok, so the port and reset cells of the refused rows
    // are not compared.
    if (!ok) return;
    QCOMPARE(result->port, port);
    QCOMPARE(result->resetField, reset);
  }

  void countryChoices_data() {
    QTest::addColumn<QStringList>("counts");  // "CODE=N"
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("no counts") << QStringList{} << "auto" << QStringList{pick("auto=Автоматически", "auto=Automatically")};
    // The automatic entry comes first whatever its text; the others follow by display name, not by
    // count. Russian has three plural forms, all seen here: 1 нода, 22 ноды, 5 нод. English has
    // two.
    QTest::newRow("sorted by display name, plural words")
        << QStringList{"US=22", "NL=5", "DE=1"} << "auto"
        << QStringList{pick("auto=Автоматически", "auto=Automatically"),
                       pick("DE=Германия (1 нода)", "DE=Germany (1 node)"),
                       pick("NL=Нидерланды (5 нод)", "NL=Netherlands (5 nodes)"),
                       pick("US=США (22 ноды)", "US=United States (22 nodes)")};
    // Russian chooses the form by the last digits: 21 takes the singular нода, but 11 and 112 take
    // нод, because endings 11 to 14 are an exception. XK has no name and sorts as Latin text, so
    // it comes before the Cyrillic names and after "France".
    QTest::newRow("11, 21, 112 and an unknown code sorting under itself")
        << QStringList{"FR=11", "XK=21", "AT=112"} << "FR"
        << QStringList{pick("auto=Автоматически", "auto=Automatically"),
                       pick("XK=XK (21 нода)", "AT=Austria (112 nodes)"),
                       pick("AT=Австрия (112 нод)", "FR=France (11 nodes)"),
                       pick("FR=Франция (11 нод)", "XK=XK (21 nodes)")};
    // JP has no count, so its text has no number. It stands directly after the automatic entry,
    // ahead of Germany in both languages, and so is not sorted in among the countries that have
    // nodes. Without it the saved choice could not be shown.
    QTest::newRow("a saved country without nodes keeps an entry")
        << QStringList{"DE=2"} << "JP"
        << QStringList{pick("auto=Автоматически", "auto=Automatically"), pick("JP=Япония", "JP=Japan"),
                       pick("DE=Германия (2 ноды)", "DE=Germany (2 nodes)")};
  }
  void countryChoices() {
    QFETCH(QStringList, counts);
    QFETCH(QString, selected);
    QFETCH(QStringList, options);
    // The map orders by code, so the order written in the table does not reach countryOptions();
    // the order of the result is its own work.
    QMap<QString, qint64> map;
    for (const QString& c : counts) map.insert(c.section('=', 0, 0), c.section('=', 1).toLongLong());
    QCOMPARE(texts(countryOptions(map, selected)), options);
  }

  void loadForm_data() {
    QTest::addColumn<std::optional<Settings>>("settings");
    QTest::addColumn<QStringList>("methods");
    QTest::addColumn<SettingsForm>("form");
    // The last value of formOf() is the method the core reported, kept apart from the one shown.
    // Here no settings came, so tun is shown and nothing counts as loaded.
    QTest::newRow("no settings: the defaults")
        << std::optional<Settings>() << QStringList{"tun", "nfqueue"}
        << formOf("auto", "http_post", "tun", false, "1080", std::nullopt);
    QTest::newRow("all set")
        << std::optional(settingsOf("websocket", "DE", "nfqueue", true, 1081)) << QStringList{"tun", "nfqueue"}
        << formOf("DE", "websocket", "nfqueue", true, "1081", "nfqueue");
    QTest::newRow("empty country is automatic, empty transport http_post, port 0 is 1080")
        << std::optional(settingsOf("", "", "tun", false, 0)) << QStringList{"tun", "nfqueue"}
        << formOf("auto", "http_post", "tun", false, "1080", "tun");
    // The two methods differ on purpose: windivert is not offered, so the form shows tun, but it
    // remembers windivert as what the core has. captureGuard() relies on this.
    QTest::newRow("windivert on a Linux core shows tun")
        << std::optional(settingsOf("quic", "NL", "windivert", false, 1080)) << QStringList{"tun", "nfqueue"}
        << formOf("NL", "quic", "tun", false, "1080", "windivert");
    // The transport is not checked against the known ones, so saving will not replace it. The port
    // is: -3 is treated like 0 and becomes 1080.
    QTest::newRow("an unknown transport stays selected")
        << std::optional(settingsOf("tls", "", "tun", false, -3)) << QStringList{"tun", "nfqueue"}
        << formOf("auto", "tls", "tun", false, "1080", "tun");
    QTest::newRow("no methods offered: tun")
        << std::optional(settingsOf("http_post", "", "nfqueue", false, 1080)) << QStringList{}
        << formOf("auto", "http_post", "tun", false, "1080", "nfqueue");
  }
  void loadForm() {
    QFETCH(std::optional<Settings>, settings);
    QFETCH(QStringList, methods);
    QFETCH(SettingsForm, form);
    SettingsForm loaded;
    // An old edit is planted first. Comparing the whole form afterwards shows that load()
    // overwrites it and does not merge with what was typed.
    loaded.portText = "stale edit";
    loaded.load(settings, methods);
    QCOMPARE(loaded, form);
  }

  // The port comes in as a number the caller has already checked; the form's own text has no
  // influence, as the "x" in the second form shows. "auto" turns into an empty country, the
  // reverse of what load() does.
  void formToRecord() {
    const SettingsForm automatic = formOf("auto", "quic", "nfqueue", true, "1081", "nfqueue");
    QCOMPARE(automatic.toSettings(1081), settingsOf("quic", "", "nfqueue", true, 1081));
    SettingsForm germany = formOf("DE", "http_post", "nfqueue", false, "x", "nfqueue");
    germany.choose("tun");
    QCOMPARE(germany.toSettings(1080), settingsOf("http_post", "DE", "tun", false, 1080));
  }

  // Save never sends a capture method the page did not load from the core, whatever the order in which
  // the core's settings and its information arrive; only the user's own choice changes it. Each step is
  // "settings:METHOD" (a publication; "settings:" none), "offer:M1,M2" (the core's methods; "offer:" none)
  // or "choose:METHOD".
  void captureGuard_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("sent");  // "" : the record carries no capture method
    QTest::addColumn<bool>("restarts");
    // The empty offer makes the form show tun at first. The later offer has to bring nfqueue back,
    // which works only if the loaded method is kept beside the shown one.
    QTest::newRow("settings before the core's information")
        << QStringList{"offer:", "settings:nfqueue", "offer:tun,nfqueue"} << "nfqueue" << "nfqueue" << false;
    // The shown method and the sent one differ. Sending what is shown would switch the core to tun
    // and restart it without the user having chosen anything.
    QTest::newRow("the core's information never came") << QStringList{"offer:", "settings:nfqueue"} << "tun"
                                                        << "nfqueue" << false;
    QTest::newRow("a router core offers no method") << QStringList{"offer:", "settings:nfqueue", "offer:"} << "tun"
                                                    << "nfqueue" << false;
    // Neither loaded nor chosen: tun is only a display value here, so the record carries no method
    // and the core's own stays untouched.
    QTest::newRow("no settings from the core") << QStringList{"offer:tun,nfqueue", "settings:"} << "tun" << ""
                                               << false;
    QTest::newRow("windivert on a Linux core: shown as tun, kept as it is")
        << QStringList{"offer:tun,nfqueue", "settings:windivert"} << "tun" << "windivert" << false;
    QTest::newRow("the user's choice") << QStringList{"offer:tun,nfqueue", "settings:tun", "choose:nfqueue"}
                                       << "nfqueue" << "nfqueue" << true;
    // The restart is judged by comparing the choice with the loaded method, not by whether
    // something was chosen. Going to tun and back to nfqueue leaves no difference.
    QTest::newRow("choosing what the core has changes nothing")
        << QStringList{"offer:tun,nfqueue", "settings:nfqueue", "choose:tun", "choose:nfqueue"} << "nfqueue"
        << "nfqueue" << false;
    // The second publication holds the same method as the first, and still load() drops the choice
    // made in between.
    QTest::newRow("a publication undoes the choice")
        << QStringList{"offer:tun,nfqueue", "settings:tun", "choose:nfqueue", "settings:tun"} << "tun" << "tun"
        << false;
    QTest::newRow("a core switch: nothing known, then the new core's settings")
        << QStringList{"offer:tun,nfqueue", "settings:nfqueue", "settings:", "offer:", "settings:nfqueue",
                       "offer:tun,nfqueue"}
        << "nfqueue" << "nfqueue" << false;
  }
  void captureGuard() {
    QFETCH(QStringList, steps);
    QStringList methods;
    SettingsForm form;
    for (const QString& step : steps) {
      const QString kind = step.section(':', 0, 0);
      const QString value = step.section(':', 1);
      if (kind == "offer") {
        // The empty case is handled apart because splitting an empty string gives a list with one
        // empty entry, which would count as an offered method.
        methods = value.isEmpty() ? QStringList() : value.split(',');
        form.offer(methods);
      } else if (kind == "settings") {
        // load() is given the latest offer as well, since it has to decide at once which method to
        // show; offer() repeats that decision when the methods arrive later. The list is therefore
        // kept between the steps.
        form.load(value.isEmpty() ? std::nullopt : std::optional(settingsOf("quic", "", qPrintable(value), false, 1080)),
                  methods);
      } else {
        form.choose(value);
      }
    }
    QTEST(form.captureMethod, "shown");
    const Settings record = form.toSettings(1080);
    QTEST(record.captureMethod, "sent");
    QTEST(form.changesCaptureMethod(), "restarts");
    // Without a method the key is missing from the JSON altogether. An empty string would still be
    // a value sent to the core.
    QCOMPARE(record.toJson().contains("capture_method"), !record.captureMethod.isEmpty());
  }

  void proxyTexts() {
    // The port is the text of the field and not a parsed number, so each of these functions trims
    // it itself.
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
    // Each row gives the text to copy, the message to show and its role. The test body passes the
    // port as " 1081 ", so the rows with a port also check the trimming.
    QTest::newRow("all") << "all" << "192.168.1.5" << "SOCKS5 192.168.1.5:1081"
                         << pick("Конфигурация скопирована", "Configuration copied") << "primary";
    QTest::newRow("address") << "address" << "192.168.1.5" << "192.168.1.5:1081"
                             << pick("Адрес скопирован", "Address copied") << "primary";
    QTest::newRow("host") << "host" << "10.0.0.2" << "10.0.0.2" << pick("Адрес скопирован", "Address copied")
                          << "primary";
    QTest::newRow("type") << "type" << "10.0.0.2" << "SOCKS5" << pick("Тип скопирован", "Type copied") << "primary";
    QTest::newRow("port, trimmed") << "port" << "10.0.0.2" << "1081" << pick("Порт скопирован", "Port copied")
                                   << "primary";
    // Where the address is needed but missing, the text is empty and the role is "error", so
    // nothing like "SOCKS5 :1081" can be copied.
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
    // No value is reserved for a kind that does not exist. A missing address still gives a value,
    // because there is a message to show.
    QVERIFY(copied.has_value());
    QCOMPARE(*copied, (ProxyCopy{text, message, role}));
    QVERIFY(!proxyCopy(QStringLiteral("nothing"), address, QStringLiteral("1081")).has_value());
  }

  void winDivertFiles() {
    QTemporaryDir dir;
    // With no file present the result is the complete list, in the order of kWinDivertFiles.
    QCOMPARE(missingWinDivertFiles(dir.path()), kWinDivertFiles);
    // The files are created empty: only their names are looked for, not their contents. Two of the
    // three exist afterwards, and the result names just the third.
    for (const char* name : {"WinDivert.dll", "WinDivert.lib"}) {
      QFile f(dir.filePath(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QCOMPARE(missingWinDivertFiles(dir.path()), QStringList{"WinDivert64.sys"});
  }

  // One long scenario in which every part starts from the state the previous one left: load, a
  // refused method, a save with restart, two refused saves, the copies, and a change to a router
  // core.
  void modelLoadsSavesAndRefuses() {
    FakeCore fake;
    QVERIFY(fake.listen());
    fake.setReply("settings", {200, R"({"transport":"http_post","connect_country":"","capture_method":"windivert",
                                        "socks5_enabled":false,"socks5_port":0})"});
    auto adaptor = adaptorFor(fake);
    // These states are single instances shared by the whole process, so each test starts them
    // again with its own adaptor.
    CoreInfoState::instance().start(adaptor);
    ClientState::instance().start(adaptor);
    SettingsState::instance().start(adaptor);
    // The model is built only after all three states hold a value. Its form is then complete from
    // the start and can be compared without waiting.
    QTRY_VERIFY_WITH_TIMEOUT(CoreInfoState::instance().last().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(SettingsState::instance().last().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(ClientState::instance().last().has_value(), kWaitMs);

    SettingsModel model;
    QSignalSpy messages(&model, &SettingsModel::message);
    QSignalSpy winDivert(&model, &SettingsModel::winDivertRequired);
    // The stand-in is a Linux core: windivert shows as tun; node counts from the client information.
    QCOMPARE(model.form(), formOf("auto", "http_post", "tun", false, "1080", "windivert"));
    QVERIFY(model.showCapture());
    QVERIFY(model.showSocks());
    QCOMPARE(model.captureMethodsVariant().toList().size(), 2);
    QCOMPARE(model.countryOptionsVariant().toList().size(), 3);  // auto, DE, NL

    // A Linux core never offers WinDivert, but the check holds for a Windows one.
    QTemporaryDir empty;
    // Pointing the check at an empty directory makes every file missing on any machine, whatever
    // is installed there.
    model.setWinDivertDir(empty.path());
    model.chooseCaptureMethod("windivert");
    QCOMPARE(winDivert.count(), 1);
    QCOMPARE(winDivert.at(0).at(0).toStringList(), kWinDivertFiles);
    QCOMPARE(model.captureMethod(), QStringLiteral("tun"));
    // Differs from the windivert the core reported, so the save below is one that restarts the
    // core.
    model.chooseCaptureMethod("nfqueue");

    model.setCountry("NL");
    model.setTransport("websocket");
    model.setSocks5Enabled(true);
    model.setKillSwitch(true);
    model.setPortText("abc");
    fake.clearReply("settings");
    fake.clearRequests();
    // A new capture method: the stand-in, like the core, stores it and ends the connection unanswered. The
    // page says the core restarts, reads the settings until a core answers, and confirms.
    model.setRestartWait(std::chrono::milliseconds(100), 20);
    model.save();
    QCOMPARE(model.portText(), QStringLiteral("1080"));  // reset at once
    // Saving again is blocked until the outcome is known; the check after the second message shows
    // it allowed again.
    QVERIFY(!model.canSave());
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 2, kWaitMs);
    QCOMPARE(messages.at(0).at(0).toString(), pick("Ядро перезапускается, чтобы применить способ перехвата...",
                                                   "The core is restarting to apply the capture method..."));
    QCOMPARE(messages.at(1).at(0).toString(),
             pick("Настройки сохранены. Ядро перезапускается, чтобы применить способ перехвата.",
                  "Settings saved. The core is restarting to apply the capture method."));
    QCOMPARE(messages.at(1).at(1).toString(), QStringLiteral("primary"));
    QVERIFY(model.canSave());
    // The body is compared as text, so the order of the keys counts along with their values. It
    // carries the chosen nfqueue and the number 1080, not the "abc" that was typed.
    const auto sent = fake.requests().at(0).data;
    QCOMPARE(QString::fromStdString(sent.dump()),
             QStringLiteral(R"({"transport":"websocket","connect_country":"NL","capture_method":"nfqueue",)"
                            R"("socks5_enabled":true,"socks5_port":1080,"kill_switch":true})"));
    QCOMPARE(model.captureMethod(), QStringLiteral("nfqueue"));  // reloaded from the core
    messages.clear();

    // Out of range: nothing is sent and the field keeps what was typed.
    model.setPortText("70000");
    fake.clearRequests();
    model.save();
    // Checked without waiting, because this refusal comes from save() itself and not from an
    // answer.
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(1).toString(), QStringLiteral("error"));
    QCOMPARE(model.portText(), QStringLiteral("70000"));
    QTest::qWait(200);
    QCOMPARE(fake.count("settings"), 0);

    // The core refuses: the page says so and keeps the edits.
    fake.setReply("settings", {200, "{\"error\":\"\\\"transport\\\" is unknown\"}"});
    model.setPortText("1081");
    model.save();
    // The spy still holds the message about 70000 at index 0, so the core's refusal is the second.
    // The reply has the code 200 and an error in its body, and it is the body that makes the save
    // fail.
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 2, kWaitMs);
    QCOMPARE(messages.at(1).at(0).toString(), pick("Ошибка", "Error") + ": \"transport\" is unknown");
    QCOMPARE(messages.at(1).at(1).toString(), QStringLiteral("error"));
    QCOMPARE(model.portText(), QStringLiteral("1081"));

    // Copies: the texts built from the local address and the port as typed.
    QCOMPARE(model.copy("type"), QStringLiteral("SOCKS5"));
    QCOMPARE(model.copy("port"), QStringLiteral("1081"));
    // The address is that of the machine running the test. proxyCopy() gives an empty text without
    // one, so this check needs a local network address.
    QCOMPARE(model.copy("all"), QStringLiteral("SOCKS5 ") + model.localAddress() + ":1081");
    QCOMPARE(messages.last().at(0).toString(), pick("Конфигурация скопирована", "Configuration copied"));
    QCOMPARE(messages.last().at(2).toInt(), 1000);

    // A router core hides the capture method and the proxy.
    fake.setCoreInfo("2.0", "router");
    CoreInfoState::instance().start(adaptor);
    // The capture choice is hidden as well while nothing is known about the core, so the wait also
    // asks for information to be present. Otherwise it could end before the router has answered.
    QTRY_VERIFY_WITH_TIMEOUT(!model.showCapture() && CoreInfoState::instance().last(), kWaitMs);
    QVERIFY(!model.showSocks());
  }

  // Save against a core that does not answer as it should: a hung core (the time limit ends the wait and
  // the edits stay), a capture-method change answered before the core restarts, one whose core never comes
  // back, and one whose core comes back without the new method.
  void saveOutcomesWithoutAnAnswer() {
    FakeCore fake;
    QVERIFY(fake.listen());
    // Built directly and not with adaptorFor(), in order to set a limit of 300 ms. It keeps the
    // hung case short, and the same number is expected in the log text below.
    const auto adaptor = Adaptor::create(QStringLiteral("127.0.0.1"),
                                         AdaptorPorts{fake.port(), 1, std::chrono::milliseconds(300)});
    CoreInfoState::instance().start(adaptor);
    SettingsState::instance().start(adaptor);
    QTRY_VERIFY_WITH_TIMEOUT(CoreInfoState::instance().last().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(SettingsState::instance().last().has_value(), kWaitMs);
    SettingsModel model;
    // After a restart the page gives up after five reads. The request count further down is based
    // on this five, so the two have to change together.
    model.setRestartWait(std::chrono::milliseconds(100), 5);
    QSignalSpy messages(&model, &SettingsModel::message);
    const auto lastText = [&] { return messages.isEmpty() ? QString() : messages.last().at(0).toString(); };
    const QString savedRestarting = pick("Настройки сохранены. Ядро перезапускается, чтобы применить способ перехвата.",
                                         "Settings saved. The core is restarting to apply the capture method.");

    // Hung: the core takes the request and never answers.
    fake.setReply("settings", {200, "{}", 60000});
    model.setPortText("1090");
    model.setCountry("NL");
    // Watches for a publication during the hung save. There must be none, because a publication
    // reloads the form and would wipe the edits that are checked below.
    QSignalSpy published(&SettingsState::instance(), &SettingsState::changed);
    QElapsedTimer took;
    took.start();
    model.save();
    QVERIFY(model.saving());
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    // The bound leaves a slow machine ample room above the 300 ms limit and still proves that the
    // save did not wait for the answer.
    QVERIFY2(took.elapsed() < 3000, "the time limit ends the wait");
    QCOMPARE(lastText(), pick("Ядро не ответило вовремя, изменения остались на странице",
                              "The core did not answer in time; the changes are still on the page"));
    QCOMPARE(messages.last().at(1).toString(), QStringLiteral("error"));
    QVERIFY(!model.saving());
    QCOMPARE(model.portText(), QStringLiteral("1090"));
    QCOMPARE(model.country(), QStringLiteral("NL"));
    QCOMPARE(published.count(), 0);
    // The page shows a plain sentence, and the technical reason goes to the log. The list is
    // filtered by text because other errors may have been logged as well.
    QVERIFY(!errorTexts().filter("Settings update failed: network error: no answer within 300 ms").isEmpty());

    // A new method answered before the core ends itself: saved, and the restart said at once.
    fake.setReply("settings", {200, R"({"transport":"quic","connect_country":"","capture_method":"nfqueue",
                                        "socks5_enabled":false,"socks5_port":1080})"});
    model.chooseCaptureMethod("nfqueue");
    messages.clear();
    model.save();
    // One message is enough here: the answer already names the chosen method, so the page does not
    // have to read the settings again before it confirms.
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(lastText(), savedRestarting);
    QCOMPARE(model.captureMethod(), QStringLiteral("nfqueue"));

    // A new method, and the core never comes back: the page says so and keeps the edits.
    fake.setReply("settings", {0, {}, 0, true});
    // The previous save left the page with nfqueue, so tun is a change again and the save takes
    // the restart path.
    model.chooseCaptureMethod("tun");
    model.setPortText("1091");
    messages.clear();
    model.save();
    // First the notice that the core is restarting, then the result once the five reads have gone
    // unanswered.
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 2, kWaitMs);
    QCOMPARE(lastText(), pick("Ядро не вернулось после перезапуска", "The core did not come back after the restart"));
    QCOMPARE(model.portText(), QStringLiteral("1091"));
    QCOMPARE(model.captureMethod(), QStringLiteral("tun"));
    QVERIFY(model.canSave());
    // Start, hung, answered; the save and five reads (a dropped request may be sent twice).
    QVERIFY(fake.count("settings") >= 1 + 1 + 1 + 1 + 5);

    // A new method, and the core comes back with the old one.
    QObject::connect(&fake, &FakeCore::requestReceived, &fake, [&fake](const QString& cmd) {
      // Replaces the dropped connection with an answer as soon as a settings request arrives. The
      // reads after the save then find a core that is back but still reports nfqueue, although tun
      // was sent.
      if (cmd == QLatin1String("settings")) fake.setReply("settings", {200, R"({"transport":"quic",
          "connect_country":"","capture_method":"nfqueue","socks5_enabled":false,"socks5_port":1080})"});
    });
    messages.clear();
    // Nothing is chosen again: the failed save kept tun on the page, so saving once more sends the
    // same change.
    model.save();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 2, kWaitMs);
    QCOMPARE(lastText(), pick("Ядро не применило новый способ перехвата", "The core did not apply the new capture method"));
    QCOMPARE(messages.last().at(1).toString(), QStringLiteral("error"));
    QCOMPARE(model.captureMethod(), QStringLiteral("nfqueue"));  // what the core has
  }
};

// Qt Test runs the slots in the order they are declared, in one process. The states and the log
// therefore carry over from one test to the next.
QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
