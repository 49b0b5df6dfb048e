// The home screen's pure logic: the help popover's placement, the connection card's state table and the
// throughput history. Runs with the Russian interface, so the card's texts are the source texts.
#include <QtTest>

#include "homemodels.h"
#include "lang.h"

using namespace veyra::client;

namespace {

Status status(bool paused, bool tunnelUp, const QString& hash = {}, const QString& country = {},
              bool allBanned = false) {
  Status s;
  s.connected = 65;
  s.paused = paused;
  s.tunnelUp = tunnelUp;
  s.nodeHash = hash;
  s.nodeCountry = country;
  s.allBanned = allBanned;
  return s;
}

ClientInfo client(const QString& ip, const QString& hash = {}, const QString& country = {}, bool allBanned = false) {
  ClientInfo c;
  c.location = QStringLiteral("Frankfurt, DE");
  c.ip = ip;
  c.nodeHash = hash;
  c.nodeCountry = country;
  c.allBanned = allBanned;
  return c;
}

using OptStatus = std::optional<Status>;
using OptClient = std::optional<ClientInfo>;

// A reading for the throughput table; connected < 0 stands for breakBase().
struct Reading {
  qint64 connected, input, output, atMs;
};

}  // namespace

Q_DECLARE_METATYPE(PopoverGeometry)
Q_DECLARE_METATYPE(OptStatus)
Q_DECLARE_METATYPE(OptClient)
Q_DECLARE_METATYPE(QList<Reading>)

class HomeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QCOMPARE(currentLanguage(), QStringLiteral("ru")); }

  void popoverGeometry_data() {
    QTest::addColumn<QRectF>("icon");
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<PopoverGeometry>("expected");
    const QSizeF window(800, 600);
    // x, y, width, maxHeight, above
    QTest::newRow("below, height cut to 70% of the window")
        << QRectF(500, 100, 20, 20) << window << PopoverGeometry{240, 126, 280, 420, false};
    QTest::newRow("below with exactly 160 left, height = space - 8")
        << QRectF(500, 414, 20, 20) << window << PopoverGeometry{240, 440, 280, 152, false};
    QTest::newRow("159 left below: opens above, y is its bottom")
        << QRectF(500, 415, 20, 20) << window << PopoverGeometry{240, 409, 280, 401, true};
    QTest::newRow("near the bottom: above, height cut to 70%")
        << QRectF(500, 540, 20, 20) << window << PopoverGeometry{240, 534, 280, 420, true};
    QTest::newRow("left edge: moved right to 8")
        << QRectF(10, 100, 20, 20) << window << PopoverGeometry{8, 126, 280, 420, false};
    QTest::newRow("right edge: ends 8 before the window's edge")
        << QRectF(790, 100, 20, 20) << window << PopoverGeometry{512, 126, 280, 420, false};
    QTest::newRow("narrow window: width = window - 16, both margins 8")
        << QRectF(150, 50, 20, 20) << QSizeF(200, 600) << PopoverGeometry{8, 76, 184, 420, false};
    QTest::newRow("low window above: height raised to 120")
        << QRectF(500, 100, 20, 20) << QSizeF(800, 200) << PopoverGeometry{240, 94, 280, 120, true};
  }
  void popoverGeometry() {
    QFETCH(QRectF, icon);
    QFETCH(QSizeF, window);
    QFETCH(PopoverGeometry, expected);
    const auto g = veyra::client::popoverGeometry(icon.x(), icon.y(), icon.width(), icon.height(), window.width(),
                                                  window.height());
    QCOMPARE(g.x, expected.x);
    QCOMPARE(g.y, expected.y);
    QCOMPARE(g.width, expected.width);
    QCOMPARE(g.maxHeight, expected.maxHeight);
    QCOMPARE(g.above, expected.above);
  }

  void connectionState_data() {
    QTest::addColumn<OptStatus>("st");
    QTest::addColumn<OptClient>("cl");
    QTest::addColumn<bool>("reachable");
    // up, running, allBanned, searching as "1010"
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QString>("stateText");
    QTest::addColumn<QString>("dotRole");
    QTest::addColumn<QString>("buttonText");
    QTest::addColumn<QString>("buttonRole");
    QTest::addColumn<bool>("buttonEnabled");
    QTest::addColumn<QString>("locationText");
    QTest::addColumn<QString>("ipText");

    const QString waitText = QStringLiteral("Поиск ноды, пожалуйста подождите...");
    const QString bannedText =
        QStringLiteral("Вы заблокировали все доступные ноды. Разблокируйте хотя бы одну, чтобы подключиться.");
    QTest::newRow("no status yet") << OptStatus() << OptClient() << true << "0000" << "Отключено" << "error"
                                   << "Подключить" << "connect" << true << "" << "IP: —";
    QTest::newRow("paused: no location, though the last session's is known")
        << OptStatus(status(true, false, "a1b2", "de")) << OptClient(client("203.0.113.7", "a1b2")) << true << "0000"
        << "Отключено" << "error" << "Подключить" << "connect" << true << "" << "IP: —";
    QTest::newRow("running, tunnel down: searching")
        << OptStatus(status(false, false)) << OptClient() << true << "0101" << "Поиск ноды..." << "orange"
        << "Подключение..." << "connecting" << true << waitText << "IP: —";
    QTest::newRow("up, public address of this node known")
        << OptStatus(status(false, true, "a1b2", "de")) << OptClient(client("203.0.113.7", "a1b2")) << true << "1100"
        << "Подключено" << "green" << "Отключить" << "disconnect" << true << "Frankfurt, DE" << "IP: 203.0.113.7";
    QTest::newRow("up, the client information still of the previous node")
        << OptStatus(status(false, true, "a1b2", "de")) << OptClient(client("203.0.113.7", "ffff")) << true
        << "1100" << "Подключено" << "green" << "Отключить" << "disconnect" << true << "" << "IP: —";
    QTest::newRow("all banned by the client information only")
        << OptStatus(status(false, false)) << OptClient(client("203.0.113.7", {}, {}, true)) << true << "0110"
        << "Все доступные ноды заблокированы" << "orange" << "Подключить" << "banned" << true << bannedText
        << "IP: —";
    QTest::newRow("all banned while paused") << OptStatus(status(true, false, {}, {}, true)) << OptClient() << true
                                             << "0010" << "Все доступные ноды заблокированы" << "orange"
                                             << "Подключить" << "banned" << true << bannedText << "IP: —";
    QTest::newRow("up wins over all banned")
        << OptStatus(status(false, true, "a1b2", "de", true)) << OptClient() << true << "1110" << "Подключено"
        << "green" << "Отключить" << "disconnect" << true << bannedText << "IP: —";
    QTest::newRow("a silent core: nothing it said before, no button")
        << OptStatus(status(false, true, "a1b2", "de", true)) << OptClient(client("203.0.113.7", "a1b2", "de", true))
        << false << "0000" << "Отключено" << "error" << "Подключить" << "connect" << false << "Нет ответа от ядра"
        << "IP: —";
  }
  void connectionState() {
    QFETCH(OptStatus, st);
    QFETCH(OptClient, cl);
    QFETCH(bool, reachable);
    QFETCH(QString, flags);
    const auto v = connectionView(st, cl, reachable);
    QCOMPARE(QString("%1%2%3%4").arg(int(v.up)).arg(int(v.running)).arg(int(v.allBanned)).arg(int(v.searching)),
             flags);
    QTEST(v.stateText, "stateText");
    QTEST(v.dotRole, "dotRole");
    QTEST(v.buttonText, "buttonText");
    QTEST(v.buttonRole, "buttonRole");
    QTEST(v.buttonEnabled, "buttonEnabled");
    QTEST(v.locationText, "locationText");
    QTEST(v.ipText, "ipText");
    QCOMPARE(v.coreReachable, reachable);
    QCOMPARE(v.showDuration, v.up);
    QCOMPARE(v.durationText, v.up ? QStringLiteral("Длительность: 1 мин 5 сек") : QString());
    QVERIFY(v.up || !v.showNode);
  }

  // Each node value comes from the status, and from the client information where the status has none.
  void nodeValues_data() {
    QTest::addColumn<OptStatus>("st");
    QTest::addColumn<OptClient>("cl");
    QTest::addColumn<bool>("showNode");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("flag");
    QTest::newRow("from the status")
        << OptStatus(status(false, true, "a1b2", " de ")) << OptClient(client("x", "ffff", "NL")) << true
        << "Германия-a1b2" << "a1b2" << "DE" << flagPath(u"DE");
    QTest::newRow("from the client information")
        << OptStatus(status(false, true)) << OptClient(client("x", "ffff", "nl")) << true << "Нидерланды-ffff"
        << "ffff" << "NL" << flagPath(u"NL");
    QTest::newRow("hash from the status, country from the client")
        << OptStatus(status(false, true, "a1b2")) << OptClient(client("x", "ffff", "nl")) << true << "a1b2"
        << "a1b2" << "NL" << flagPath(u"NL");
    QTest::newRow("unknown country: the code, no flag")
        << OptStatus(status(false, true, "a1b2", "xx")) << OptClient() << true << "XX-a1b2" << "a1b2" << "XX" << "";
    QTest::newRow("no hash anywhere: no node line")
        << OptStatus(status(false, true, {}, "de")) << OptClient(client("x")) << false << "" << "" << "DE"
        << flagPath(u"DE");
    QTest::newRow("node known but tunnel down: no node line")
        << OptStatus(status(false, false, "a1b2", "de")) << OptClient() << false << "Германия-a1b2" << "a1b2"
        << "DE" << flagPath(u"DE");
  }
  void nodeValues() {
    QFETCH(OptStatus, st);
    QFETCH(OptClient, cl);
    const auto v = connectionView(st, cl);
    QTEST(v.showNode, "showNode");
    QTEST(v.nodeLabel, "label");
    QTEST(v.nodeHash, "hash");
    QTEST(v.nodeCountryCode, "code");
    QTEST(v.nodeFlag, "flag");
  }

  void throughput_data() {
    QTest::addColumn<QList<Reading>>("readings");
    QTest::addColumn<QList<double>>("in");
    QTest::addColumn<QList<double>>("out");
    QTest::newRow("first reading is 0, then bytes per second")
        << QList<Reading>{{1, 1000, 100, 0}, {2, 3048, 612, 1000}, {4, 7144, 612, 3000}}
        << QList<double>{0, 2048, 2048} << QList<double>{0, 512, 0};
    QTest::newRow("a counter going down restarts at 0, never negative")
        << QList<Reading>{{10, 5000, 5000, 0}, {11, 6000, 6000, 1000}, {12, 100, 7000, 2000}, {13, 300, 7100, 3000}}
        << QList<double>{0, 1000, 0, 200} << QList<double>{0, 1000, 0, 100};
    QTest::newRow("reset connected time with larger counters: 0, not a huge rate")
        << QList<Reading>{{100, 1000, 1000, 0}, {2, 900000000, 1000, 1000}, {3, 900001000, 1000, 2000}}
        << QList<double>{0, 0, 1000} << QList<double>{0, 0, 0};
    QTest::newRow("reconnect (tunnel down in between) restarts at 0")
        << QList<Reading>{{1, 0, 0, 0}, {2, 1000, 0, 1000}, {-1, 0, 0, 0}, {3, 9000, 0, 5000}, {4, 10000, 0, 6000}}
        << QList<double>{0, 1000, 0, 1000} << QList<double>{0, 0, 0, 0};
    QTest::newRow("a reading right after another is folded into the next")
        << QList<Reading>{{1, 0, 0, 0}, {1, 900, 0, 100}, {2, 2000, 0, 1000}}
        << QList<double>{0, 2000} << QList<double>{0, 0};
  }
  void throughput() {
    QFETCH(QList<Reading>, readings);
    ThroughputHistory history;
    for (const auto& r : readings) {
      if (r.connected < 0) history.breakBase();
      else history.add(r.connected, r.input, r.output, r.atMs);
    }
    QTEST(history.inRates(), "in");
    QTEST(history.outRates(), "out");
  }

  void clearForgetsEverySampleAndTheBase() {
    ThroughputHistory history;
    history.add(1, 0, 0, 0);
    history.add(2, 4096, 1024, 1000);
    history.clear();
    QVERIFY(history.inRates().isEmpty() && history.outRates().isEmpty());
    QCOMPARE(history.maxRate(), 1.0);
    // The next reading starts a new base rather than a rate against the cleared one.
    history.add(3, 8192, 2048, 2000);
    QCOMPARE(history.inRates(), QList<double>{0});
  }

  void throughputKeepsTheNewestSixty() {
    ThroughputHistory history;
    QCOMPARE(history.maxRate(), 1.0);  // the graph's scale is never 0
    for (qint64 i = 0; i <= 100; ++i) history.add(i, i * i * 1000, 0, i * 1000);
    QCOMPARE(history.inRates().size(), ThroughputHistory::kMaxSamples);
    QCOMPARE(history.outRates().size(), ThroughputHistory::kMaxSamples);
    // Reading i gives (i² - (i-1)²)·1000 = (2i - 1)·1000: the newest is i = 100, the oldest kept i = 41.
    QCOMPARE(history.inRates().constLast(), 199000.0);
    QCOMPARE(history.inRates().constFirst(), 81000.0);
    QCOMPARE(history.maxRate(), 199000.0);
    QCOMPARE(history.outRates().constLast(), 0.0);
  }

  void rateText() {
    QCOMPARE(formatRate(1.2 * 1024 * 1024), QStringLiteral("1.20 MB/с"));
    QCOMPARE(formatRate(0), QStringLiteral("0 B/с"));
  }
};

QTEST_GUILESS_MAIN(HomeTest)
#include "home_test.moc"
