// The home screen's pure logic: the help popover's placement, the connection card's state table and the
// throughput history. Runs with the Russian interface, so the card's texts are the source texts.
#include <QtTest>

#include "helpers.h"
#include "homemodels.h"
#include "lang.h"

using namespace veyra::client;

namespace {

Status status(bool paused, bool tunnelUp, const QString& hash = {}, const QString& country = {},
              bool allBanned = false) {
  Status s;
  // Fixed at 65 seconds, which connectionState expects back as "1 мин 5 сек" in each row where the
  // tunnel is up.
  s.connected = 65;
  s.paused = paused;
  s.tunnelUp = tunnelUp;
  s.nodeHash = hash;
  s.nodeCountry = country;
  s.allBanned = allBanned;
  return s;
}

// The location is the same in each fixture, so whether it shows up in a result depends on the
// other arguments and the status, above all on whether the two node hashes agree.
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
  // input and output are running totals in bytes, not amounts since the previous reading; atMs is
  // the time of the reading in milliseconds.
  qint64 connected, input, output, atMs;
};

}  // namespace

// Lets the struct be a table column; QTest handles columns through Qt's metatype system.
Q_DECLARE_METATYPE(PopoverGeometry)
Q_DECLARE_METATYPE(OptStatus)
Q_DECLARE_METATYPE(OptClient)
Q_DECLARE_METATYPE(QList<Reading>)

class HomeTest : public QObject {
  Q_OBJECT

 private slots:
  // QTest calls this before the other slots and runs none of them if it fails, so a wrong
  // interface language shows up once here instead of as a mismatch in each text row.
  void initTestCase() { QCOMPARE(currentLanguage(), QStringLiteral("ru")); }

  // The popover is up to 280 wide, its right edge level with the icon's: 500 + 20 - 280 = 240. It
  // sits 6 away from the icon, keeps 8 to the window's edges, and its height is limited to 70% of
  // the window, 420 of 600.
  void popoverGeometry_data() {
    QTest::addColumn<QRectF>("icon");
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<PopoverGeometry>("expected");
    const QSizeF window(800, 600);
    // x, y, width, maxHeight, above
    QTest::newRow("below, height cut to 70% of the window")
        << QRectF(500, 100, 20, 20) << window << PopoverGeometry{240, 126, 280, 420, false};
    // The icon ends at 434, so the popover starts at 440 and 600 - 440 = 160 is just enough to
    // stay below. Its height is then limited by the space, not by the 70%.
    QTest::newRow("below with exactly 160 left, height = space - 8")
        << QRectF(500, 414, 20, 20) << window << PopoverGeometry{240, 440, 280, 152, false};
    // One pixel lower and only 159 remain, so it flips. y now means the bottom edge, 415 - 6 =
    // 409, and the height is the 409 above it less the margin of 8.
    QTest::newRow("159 left below: opens above, y is its bottom")
        << QRectF(500, 415, 20, 20) << window << PopoverGeometry{240, 409, 280, 401, true};
    QTest::newRow("near the bottom: above, height cut to 70%")
        << QRectF(500, 540, 20, 20) << window << PopoverGeometry{240, 534, 280, 420, true};
    // Level with the icon it would start at 10 + 20 - 280 = -250, so it is pushed to the margin.
    QTest::newRow("left edge: moved right to 8")
        << QRectF(10, 100, 20, 20) << window << PopoverGeometry{8, 126, 280, 420, false};
    // Level with the icon it would start at 530 and end at 810, outside the window; 800 - 280 - 8
    // = 512 is the last position that fits.
    QTest::newRow("right edge: ends 8 before the window's edge")
        << QRectF(790, 100, 20, 20) << window << PopoverGeometry{512, 126, 280, 420, false};
    QTest::newRow("narrow window: width = window - 16, both margins 8")
        << QRectF(150, 50, 20, 20) << QSizeF(200, 600) << PopoverGeometry{8, 76, 184, 420, false};
    // Below, only 200 - 126 = 74 is left, so it opens above. There 94 - 8 = 86 would fit and 70%
    // would allow 140; the minimum of 120 is applied after both limits.
    QTest::newRow("low window above: height raised to 120")
        << QRectF(500, 100, 20, 20) << QSizeF(800, 200) << PopoverGeometry{240, 94, 280, 120, true};
  }
  void popoverGeometry() {
    QFETCH(QRectF, icon);
    QFETCH(QSizeF, window);
    QFETCH(PopoverGeometry, expected);
    // Qualified because this slot hides the free function of the same name.
    const auto g = veyra::client::popoverGeometry(icon.x(), icon.y(), icon.width(), icon.height(), window.width(),
                                                  window.height());
    QCOMPARE(g.x, expected.x);
    QCOMPARE(g.y, expected.y);
    QCOMPARE(g.width, expected.width);
    QCOMPARE(g.maxHeight, expected.maxHeight);
    QCOMPARE(g.above, expected.above);
  }

  // The rows fix which condition wins: an unreachable core overrides everything, then a tunnel
  // that is up, then all nodes banned, then searching, and last the disconnected state.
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
    // Searching means running with the tunnel down and not every node banned. The button stays
    // enabled, so the attempt can be ended.
    QTest::newRow("running, tunnel down: searching")
        << OptStatus(status(false, false)) << OptClient() << true << "0101" << "Поиск ноды..." << "orange"
        << "Подключение..." << "connecting" << true << waitText << "IP: —";
    // Location and address are shown because the client information carries the same node hash as
    // the status.
    QTest::newRow("up, public address of this node known")
        << OptStatus(status(false, true, "a1b2", "de")) << OptClient(client("203.0.113.7", "a1b2")) << true << "1100"
        << "Подключено" << "green" << "Отключить" << "disconnect" << true << "Frankfurt, DE" << "IP: 203.0.113.7";
    // After a change of node the client information can lag behind. With "ffff" against "a1b2" its
    // location and address belong to the old node and are held back, while the state itself still
    // reads connected.
    QTest::newRow("up, the client information still of the previous node")
        << OptStatus(status(false, true, "a1b2", "de")) << OptClient(client("203.0.113.7", "ffff")) << true
        << "1100" << "Подключено" << "green" << "Отключить" << "disconnect" << true << "" << "IP: —";
    // The flag counts from either source. The core is still running here, yet searching is off,
    // because there is no node left to look for.
    QTest::newRow("all banned by the client information only")
        << OptStatus(status(false, false)) << OptClient(client("203.0.113.7", {}, {}, true)) << true << "0110"
        << "Все доступные ноды заблокированы" << "orange" << "Подключить" << "banned" << true << bannedText
        << "IP: —";
    QTest::newRow("all banned while paused") << OptStatus(status(true, false, {}, {}, true)) << OptClient() << true
                                             << "0010" << "Все доступные ноды заблокированы" << "orange"
                                             << "Подключить" << "banned" << true << bannedText << "IP: —";
    // State, dot and button follow the tunnel; only the location line still carries the banned
    // text.
    QTest::newRow("up wins over all banned")
        << OptStatus(status(false, true, "a1b2", "de", true)) << OptClient() << true << "1110" << "Подключено"
        << "green" << "Отключить" << "disconnect" << true << bannedText << "IP: —";
    // Status and client information are both present and match, but they date from before the
    // silence, so none of it is used. This is the one row with a disabled button.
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
    // Packs the four booleans into one string in the column's order, so "0110" reads as running
    // and all banned. A mismatch then shows all four flags at once.
    QCOMPARE(QString("%1%2%3%4").arg(int(v.up)).arg(int(v.running)).arg(int(v.allBanned)).arg(int(v.searching)),
             flags);
    QTEST(v.stateText, "stateText");
    QTEST(v.dotRole, "dotRole");
    QTEST(v.buttonText, "buttonText");
    QTEST(v.buttonRole, "buttonRole");
    QTEST(v.buttonEnabled, "buttonEnabled");
    QTEST(v.locationText, "locationText");
    QTEST(v.ipText, "ipText");
    // These checks need no column because they hold for each row: reachability is passed through,
    // the duration appears exactly while the tunnel is up, and a node line is never shown without
    // it.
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
    // The status wins although the client information has both values too. Its country " de " is
    // trimmed and put in upper case before it is used.
    QTest::newRow("from the status")
        << OptStatus(status(false, true, "a1b2", " de ")) << OptClient(client("x", "ffff", "NL")) << true
        << "Германия-a1b2" << "a1b2" << "DE" << flagPath(u"DE");
    QTest::newRow("from the client information")
        << OptStatus(status(false, true)) << OptClient(client("x", "ffff", "nl")) << true << "Нидерланды-ffff"
        << "ffff" << "NL" << flagPath(u"NL");
    // The two sources describe different nodes here. Code and flag fall back to the client's
    // country, but the label stays the bare hash.
    QTest::newRow("hash from the status, country from the client")
        << OptStatus(status(false, true, "a1b2")) << OptClient(client("x", "ffff", "nl")) << true << "a1b2"
        << "a1b2" << "NL" << flagPath(u"NL");
    // A code without a known name stands in for the name in the label, in upper case, and gives an
    // empty flag path.
    QTest::newRow("unknown country: the code, no flag")
        << OptStatus(status(false, true, "a1b2", "xx")) << OptClient() << true << "XX-a1b2" << "a1b2" << "XX" << "";
    // The hash decides whether there is a node line; the country code and flag are still filled in
    // without one.
    QTest::newRow("no hash anywhere: no node line")
        << OptStatus(status(false, true, {}, "de")) << OptClient(client("x")) << false << "" << "" << "DE"
        << flagPath(u"DE");
    // The values are worked out even with the tunnel down. Only showNode keeps them off the
    // screen, so it has to be checked before they are drawn.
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

  // A rate is the growth of a counter since the base reading, per second. The first reading has
  // nothing to compare with, so it records 0 and becomes the base.
  void throughput_data() {
    QTest::addColumn<QList<Reading>>("readings");
    QTest::addColumn<QList<double>>("in");
    QTest::addColumn<QList<double>>("out");
    // The last step spans two seconds: (7144 - 3048) / 2 = 2048, so the rate does not double when
    // a reading comes late.
    QTest::newRow("first reading is 0, then bytes per second")
        << QList<Reading>{{1, 1000, 100, 0}, {2, 3048, 612, 1000}, {4, 7144, 612, 3000}}
        << QList<double>{0, 2048, 2048} << QList<double>{0, 512, 0};
    // Only the inbound counter drops in the third reading, but both rates restart at 0: the
    // outbound growth from 6000 to 7000 is not counted either.
    QTest::newRow("a counter going down restarts at 0, never negative")
        << QList<Reading>{{10, 5000, 5000, 0}, {11, 6000, 6000, 1000}, {12, 100, 7000, 2000}, {13, 300, 7100, 3000}}
        << QList<double>{0, 1000, 0, 200} << QList<double>{0, 1000, 0, 100};
    // The counters alone look like plain growth; it is the connected time falling from 100 to 2
    // that reveals a new session. Without that check the sample would be about 900 MB/s.
    QTest::newRow("reset connected time with larger counters: 0, not a huge rate")
        << QList<Reading>{{100, 1000, 1000, 0}, {2, 900000000, 1000, 1000}, {3, 900001000, 1000, 2000}}
        << QList<double>{0, 0, 1000} << QList<double>{0, 0, 0};
    // Breaking the base adds no sample of its own: four real readings give four samples, and the
    // one after the break is 0 instead of 8000 bytes spread over four seconds.
    QTest::newRow("reconnect (tunnel down in between) restarts at 0")
        << QList<Reading>{{1, 0, 0, 0}, {2, 1000, 0, 1000}, {-1, 0, 0, 0}, {3, 9000, 0, 5000}, {4, 10000, 0, 6000}}
        << QList<double>{0, 1000, 0, 1000} << QList<double>{0, 0, 0, 0};
    // The reading after 100 ms adds no sample and leaves the base alone, so the next one is
    // measured from the first: 2000 bytes in one second.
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
    // With no samples the maximum falls back to 1, not to 0, so it can be divided by.
    QCOMPARE(history.maxRate(), 1.0);
    // The next reading starts a new base rather than a rate against the cleared one.
    history.add(3, 8192, 2048, 2000);
    // Had the base survived clear(), this would be (8192 - 4096) / 1 = 4096 instead of 0.
    QCOMPARE(history.inRates(), QList<double>{0});
  }

  void throughputKeepsTheNewestSixty() {
    ThroughputHistory history;
    QCOMPARE(history.maxRate(), 1.0);  // the graph's scale is never 0
    // Squares make each rate different from all others, so the values at both ends show exactly
    // which samples were kept. The loop adds 101 readings, more than the history holds.
    for (qint64 i = 0; i <= 100; ++i) history.add(i, i * i * 1000, 0, i * 1000);
    QCOMPARE(history.inRates().size(), ThroughputHistory::kMaxSamples);
    QCOMPARE(history.outRates().size(), ThroughputHistory::kMaxSamples);
    // Reading i gives (i² - (i-1)²)·1000 = (2i - 1)·1000: the newest is i = 100, the oldest kept i = 41.
    QCOMPARE(history.inRates().constLast(), 199000.0);
    QCOMPARE(history.inRates().constFirst(), 81000.0);
    QCOMPARE(history.maxRate(), 199000.0);
    QCOMPARE(history.outRates().constLast(), 0.0);
  }

  // The rate is one alphabet: the Latin units of the byte format and "/s", in the Russian interface too.
  void rateText_data() {
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<QString>("text");
    QTest::newRow("megabytes") << 1.2 * 1024 * 1024 << "1.20 MB/s";
    QTest::newRow("nothing") << 0.0 << "0 B/s";
    // The rate is rounded to whole bytes before it is formatted, hence 1000.00 and not 999.60.
    QTest::newRow("a fraction rounds to bytes") << 999.6 << "1000.00 B/s";
    QTest::newRow("negative is nothing") << -3.0 << "0 B/s";
    QTest::newRow("gigabytes") << 3.0 * 1024 * 1024 * 1024 << "3.00 GB/s";
  }
  void rateText() {
    QFETCH(double, bytesPerSecond);
    QFETCH(QString, text);
    QCOMPARE(formatRate(bytesPerSecond), text);
    QVERIFY(!containsCyrillic(formatRate(bytesPerSecond)));
  }

  void currentRate_data() {
    QTest::addColumn<QList<double>>("rates");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("text");
    // The text follows the last element, not the largest: 1536 bytes per second although 2048 came
    // before it.
    QTest::newRow("up: the newest sample") << QList<double>{0, 2048, 1536} << true << "1.50 KB/s";
    QTest::newRow("up, no sample yet") << QList<double>{} << true << "0 B/s";
    QTest::newRow("down: nothing flows, whatever the graph keeps") << QList<double>{0, 2048, 1536} << false
                                                                   << "0 B/s";
  }
  void currentRate() {
    QFETCH(QList<double>, rates);
    QFETCH(bool, up);
    QTEST(currentRateText(rates, up), "text");
  }

  // The traffic and DNS figures: "0" without a status, a traffic count below one byte also "0" (not "0 B").
  void counters_data() {
    QTest::addColumn<OptStatus>("st");
    QTest::addColumn<QStringList>("figures");  // inbound, outbound, queries, blocked
    QTest::newRow("no status") << OptStatus() << QStringList{"0", "0", "0", "0"};
    // Left as constructed: its counters start at zero, so a status without traffic looks the same
    // as no status.
    Status zero;
    QTest::newRow("all zero") << OptStatus(zero) << QStringList{"0", "0", "0", "0"};
    Status some;
    some.input = 1536;
    some.output = 1;
    some.dnsQueries = 120;
    some.dnsLocked = 7;
    QTest::newRow("counts") << OptStatus(some) << QStringList{"1.50 KB", "1.00 B", "120", "7"};
    // The figure is "0" for -5, where formatBytes alone would give "0 B"; the DNS counts stay at
    // their initial zero.
    Status negative;
    negative.input = -5;
    negative.output = 1024 * 1024;
    QTest::newRow("a negative count is 0") << OptStatus(negative) << QStringList{"0", "1.00 MB", "0", "0"};
  }
  void counters() {
    QFETCH(OptStatus, st);
    QFETCH(QStringList, figures);
    const HomeCounters c = homeCounters(st);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    QCOMPARE((QStringList{c.inbound, c.outbound, c.dnsQueries, c.dnsBlocked}), figures);
  }

  // The kill switch's lock says what it means next to it.
  void killSwitchText() {
    Status on = status(false, true, "a1b2", "de");
    on.killSwitch = true;
    const auto v = connectionView(on, OptClient());
    QVERIFY(v.killSwitch);
    QCOMPARE(v.killSwitchText, QStringLiteral("Трафик вне туннеля заблокирован"));
    // The same status without the switch must give an empty text, so the warning cannot outlast
    // the lock.
    const auto off = connectionView(status(false, true, "a1b2", "de"), OptClient());
    QVERIFY(!off.killSwitch);
    QCOMPARE(off.killSwitchText, QString());
  }

  // Which core the window shows: its name (sidebar, home page) and icon, by address.
  void coreNames_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("homeText");
    QTest::addColumn<QString>("icon");
    QTest::newRow("local") << "127.0.0.1" << "Локальное ядро" << "Локальное ядро" << "computer";
    QTest::newRow("router") << "192.168.1.1" << "Ядро на роутере" << "Ядро на роутере · 192.168.1.1" << "router";
    // The address is compared as a whole: the rest of the loopback range counts as a router's
    // core.
    QTest::newRow("another loopback address is no local core")
        << "127.0.0.2" << "Ядро на роутере" << "Ядро на роутере · 127.0.0.2" << "router";
    // With no address both texts are empty, but the icon still has a value, the router's.
    QTest::newRow("none yet") << "" << "" << "" << "router";
  }
  void coreNames() {
    QFETCH(QString, address);
    QTEST(coreName(address), "name");
    QTEST(activeCoreText(address), "homeText");
    QTEST(coreIconName(address), "icon");
  }

  // The suffix starts with a space, as it is appended directly to a title. Both "osx" and "macos"
  // map to macOS, and a name that matches nothing else falls back to Linux.
  void platformSuffixes_data() {
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("windows") << "windows" << " (Windows)";
    QTest::newRow("osx") << "osx" << " (macOS)";
    QTest::newRow("macos") << "macos" << " (macOS)";
    QTest::newRow("android") << "android" << " (Android)";
    QTest::newRow("ios") << "ios" << " (iOS)";
    QTest::newRow("linux") << "linux" << " (Linux)";
    QTest::newRow("any other unix") << "freebsd" << " (Linux)";
  }
  void platformSuffixes() {
    QFETCH(QString, os);
    QTEST(platformSuffix(os), "suffix");
  }

  // The expected text names Linux, so this check fits a build for a system that platformSuffix
  // reports that way.
  void localCoreTitleOfThisBuild() { QCOMPARE(localCoreTitle(), QStringLiteral("Локальное ядро (Linux)")); }

  // Where a scrolling page goes when the keyboard focus lands on an item: nowhere while the item is in
  // view, else the least move (margin 8), never past either end.
  void scrollToShow_data() {
    QTest::addColumn<QList<double>>("args");  // contentY, viewHeight, contentHeight, itemTop, itemBottom
    QTest::addColumn<double>("y");
    QTest::newRow("in view: stays") << QList<double>{100, 400, 2000, 200, 260} << 100.0;
    // The bottom edge plus the margin has to meet the end of the view: 540 + 8 - 400 = 148.
    QTest::newRow("below: bottom edge shows") << QList<double>{0, 400, 2000, 500, 540} << 148.0;
    QTest::newRow("above: top edge shows") << QList<double>{600, 400, 2000, 300, 340} << 292.0;
    // A partly hidden item counts as out of view; its top goes to the margin, 290 - 8 = 282.
    QTest::newRow("partly above") << QList<double>{300, 400, 2000, 290, 330} << 282.0;
    // The item is 600 high in a view of 400. Aligning its bottom would scroll to 1108 and hide its
    // beginning, so the top wins: 900 - 8.
    QTest::newRow("taller than the view: its top") << QList<double>{0, 400, 2000, 900, 1500} << 892.0;
    // The bottom rule asks for 995 + 8 - 400 = 603, but the content ends at 1000 - 400 = 600.
    QTest::newRow("near the end: not past it") << QList<double>{0, 400, 1000, 960, 995} << 600.0;
    QTest::newRow("near the start: not before it") << QList<double>{200, 400, 2000, 2, 40} << 0.0;
    // Content minus view is -100 here, so the upper limit must itself not fall below 0.
    QTest::newRow("content shorter than the view") << QList<double>{0, 400, 300, 250, 290} << 0.0;
  }
  void scrollToShow() {
    QFETCH(QList<double>, args);
    QTEST(veyra::client::scrollToShow(args[0], args[1], args[2], args[3], args[4], 8), "y");
  }
};

// A QCoreApplication is enough, because the tested functions return plain values and no window is
// opened.
QTEST_GUILESS_MAIN(HomeTest)
#include "home_test.moc"
