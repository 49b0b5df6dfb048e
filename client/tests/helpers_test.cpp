// Number formats, local address and gateway discovery, and the GUI's own log.
#include <QHostAddress>
#include <QtTest>

#include "helpers.h"
#include "lang.h"
#include "logservice.h"

using namespace veyra::client;

using Interfaces = QList<InterfaceAddresses>;
// addColumn and QFETCH identify a column's type through Qt's metatype system, so the types used as
// columns below are declared to it here, outside any namespace.
Q_DECLARE_METATYPE(Interfaces)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// 64-bit on purpose: the tables multiply it up to six times, and 1024^6 = 2^60 still fits in a
// qint64, while an int product would overflow at the fourth factor.
constexpr qint64 kKiB = 1024;

const QString kRouteHeader = QStringLiteral(
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n");

// One line of /proc/net/route as Linux pads it.
QString routeLine(const char* iface, const char* dest, const char* gw, const char* flags, int metric,
                  const char* mask) {
  return QStringLiteral("%1\t%2\t%3\t%4\t0\t0\t%5\t%6\t0\t0\t0"
                        "                                                                               \n")
      .arg(QLatin1String(iface), QLatin1String(dest), QLatin1String(gw), QLatin1String(flags))
      .arg(metric)
      .arg(QLatin1String(mask));
}

}  // namespace

// QTest runs the private slots in declaration order and feeds each one from the slot of the same
// name ending in _data. The order matters at the end: the last slot installs a translation for the
// whole process, and the duration table above it expects the Russian texts.
class HelpersTest : public QObject {
  Q_OBJECT

 private slots:
  // Units step by 1024 and carry two decimals, while zero and negative counts collapse to a bare
  // "0 B".
  void formatBytes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << qint64(-5) << "0 B";
    QTest::newRow("zero") << qint64(0) << "0 B";
    QTest::newRow("one") << qint64(1) << "1.00 B";
    QTest::newRow("below KB") << qint64(1023) << "1023.00 B";
    QTest::newRow("KB") << kKiB << "1.00 KB";
    QTest::newRow("KB and a half") << qint64(1536) << "1.50 KB";
    // The unit is picked before rounding: 1048575 bytes are below 1 MB, and 1023.999 KB then
    // rounds to "1024.00 KB" instead of moving up to "1.00 MB".
    QTest::newRow("rounded up to 1024.00") << kKiB * kKiB - 1 << "1024.00 KB";
    QTest::newRow("MB") << kKiB * kKiB << "1.00 MB";
    QTest::newRow("GB") << kKiB * kKiB * kKiB << "1.00 GB";
    // Multiplied before divided: 9/4 on its own would be 2 in integers and the row would test 2
    // GB.
    QTest::newRow("2.25 GB") << kKiB * kKiB * kKiB * 9 / 4 << "2.25 GB";
    QTest::newRow("TB") << kKiB * kKiB * kKiB * kKiB << "1.00 TB";
    QTest::newRow("PB") << kKiB * kKiB * kKiB * kKiB * kKiB << "1.00 PB";
    QTest::newRow("beyond the units stays in PB") << kKiB * kKiB * kKiB * kKiB * kKiB * kKiB << "1024.00 PB";
    // 2^63 - 1 bytes is one byte short of 8192 PB, so this also shows that the largest input
    // neither overflows nor runs out of units.
    QTest::newRow("largest count") << std::numeric_limits<qint64>::max() << "8192.00 PB";
  }
  void formatBytes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    // The separator is a point whatever the user's locale.
    QLocale::setDefault(QLocale(QLocale::German));
    // The qualified name is needed, since this slot hides the free function of the same name. With
    // the German default set above, a locale-aware format would give "1,50 KB" for 1536.
    QCOMPARE(veyra::client::formatBytes(bytes), text);
    QLocale::setDefault(QLocale::c());
  }

  // Parts that are zero are left out, except that a duration of zero still prints its seconds. For
  // example 90061 = 86400 + 3600 + 60 + 1 shows all four parts.
  void formatDuration_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 сек";
    QTest::newRow("59") << qint64(59) << "59 сек";
    QTest::newRow("minute") << qint64(60) << "1 мин";
    QTest::newRow("hour") << qint64(3600) << "1 ч";
    QTest::newRow("hour minute second") << qint64(3661) << "1 ч 1 мин 1 сек";
    QTest::newRow("day") << qint64(86400) << "1 д";
    QTest::newRow("day hour minute second") << qint64(90061) << "1 д 1 ч 1 мин 1 сек";
    // The empty hours and minutes between two filled parts vanish too, rather than being printed
    // as zeros.
    QTest::newRow("day and seconds") << qint64(86405) << "1 д 5 сек";
    // Days are the largest unit, so 40 of them are not turned into months.
    QTest::newRow("days beyond a month") << qint64(40 * 86400 + 23 * 3600 + 59 * 60 + 59)
                                         << "40 д 23 ч 59 мин 59 сек";
    // For -1 only the seconds wrap, to 59; minutes, hours and days come out as zero and are left
    // out.
    QTest::newRow("negative: remainders stay positive") << qint64(-1) << "59 сек";
  }
  void formatDuration() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(veyra::client::formatDuration(seconds), text);
  }

  // The rows describe two passes. The first wants a private IPv4 address on an interface that is
  // not virtual; the second takes what is left in listing order, still refusing loopback addresses
  // and the program's own tunnel. When both find nothing the result is an empty string.
  void pickLocalIpAddress_data() {
    QTest::addColumn<Interfaces>("interfaces");
    QTest::addColumn<QString>("address");
    QTest::newRow("nothing") << Interfaces{} << "";
    QTest::newRow("home LAN") << Interfaces{{"eth0", {"192.168.1.5"}}} << "192.168.1.5";
    QTest::newRow("private IPv4 before IPv6 on one interface")
        << Interfaces{{"eth0", {"2001:db8::5", "192.168.0.2"}}} << "192.168.0.2";
    QTest::newRow("carrier-grade NAT from the second pass") << Interfaces{{"eth0", {"100.64.0.5"}}} << "100.64.0.5";
    QTest::newRow("tap skipped in the first pass")
        << Interfaces{{"tap0", {"192.168.56.1"}}, {"eth0", {"10.0.0.7"}}} << "10.0.0.7";
    QTest::newRow("tap taken by the second pass")
        << Interfaces{{"tap0", {"192.168.56.1"}}, {"eth0", {"100.64.0.5"}}} << "192.168.56.1";
    // Every virtual link here has a private address and stands before wlp2s0, so a prefix missing
    // from the skip list would make its address the answer.
    QTest::newRow("virtual links skipped")
        << Interfaces{{"docker0", {"172.17.0.1"}}, {"br-1a2b", {"172.18.0.1"}}, {"veth9", {"10.1.1.1"}},
                      {"tun0", {"10.8.0.2"}}, {"utun3", {"10.2.2.2"}}, {"wlp2s0", {"192.168.1.20"}}}
        << "192.168.1.20";
    // The core's own tunnel comes up with a private address; the proxy's address must be the LAN's.
    QTest::newRow("our tunnel skipped in the first pass")
        << Interfaces{{"veyra0", {"10.77.0.2"}}, {"eth0", {"192.168.1.5"}}} << "192.168.1.5";
    QTest::newRow("our tunnel skipped in the second pass too")
        << Interfaces{{"veyra0", {"10.77.0.2"}}, {"eth0", {"198.51.100.20"}}} << "198.51.100.20";
    QTest::newRow("only our tunnel: nothing") << Interfaces{{"veyra0", {"10.77.0.2"}}} << "";
    QTest::newRow("172.16-31 only")
        << Interfaces{{"eth0", {"172.15.0.1", "172.32.0.1", "172.160.0.1"}}, {"eth1", {"172.31.0.9"}}}
        << "172.31.0.9";
    QTest::newRow("172.16 lower edge") << Interfaces{{"eth0", {"8.8.4.4"}}, {"eth1", {"172.16.0.1"}}}
                                       << "172.16.0.1";
    QTest::newRow("public address") << Interfaces{{"eth0", {"203.0.113.7"}}} << "203.0.113.7";
    QTest::newRow("IPv6 only") << Interfaces{{"eth0", {"2001:db8::1"}}} << "2001:db8::1";
    QTest::newRow("127/8 never") << Interfaces{{"dummy0", {"127.0.0.2"}}} << "";
    QTest::newRow("second pass in listing order")
        << Interfaces{{"eth0", {"127.0.1.1", "100.64.0.9"}}, {"eth1", {"203.0.113.1"}}} << "100.64.0.9";
  }
  void pickLocalIpAddress() {
    QFETCH(Interfaces, interfaces);
    QFETCH(QString, address);
    QCOMPARE(veyra::client::pickLocalIpAddress(interfaces), address);
  }

  // Runs on the real interfaces of the machine, so it checks a property of whatever is listed
  // instead of fixed addresses, and passes when the list is empty.
  void listingLeavesOutLoopbackAndLinkLocal() {
    for (const auto& iface : listInterfaceAddresses()) {
      for (const auto& text : iface.addresses) {
        const QHostAddress address(text);
        QVERIFY2(!address.isLoopback() && !address.isLinkLocal(), qPrintable(iface.name + " " + text));
      }
    }
  }

  // A line counts as the default route only with destination and mask both zero and a gateway that
  // is not zero; among several, the lowest metric wins. An empty optional means no such line was
  // found.
  void parseProcNetRoute_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QString>>("gateway");
    QTest::newRow("empty") << QString() << std::optional<QString>();
    QTest::newRow("header only") << kRouteHeader << std::optional<QString>();
    QTest::newRow("home router")
        << kRouteHeader + routeLine("eth0", "00000000", "0101A8C0", "0003", 100, "00000000") +
               routeLine("eth0", "0001A8C0", "00000000", "0001", 100, "00FFFFFF")
        << std::optional<QString>("192.168.1.1");
    QTest::newRow("high octets") << kRouteHeader + routeLine("ens3", "00000000", "01FE10AC", "0003", 0, "00000000")
                                 << std::optional<QString>("172.16.254.1");
    QTest::newRow("lowest metric wins")
        << kRouteHeader + routeLine("wlan0", "00000000", "0100A8C0", "0003", 600, "00000000") +
               routeLine("eth0", "00000000", "0100000A", "0003", 100, "00000000")
        << std::optional<QString>("10.0.0.1");
    QTest::newRow("equal metrics: the first")
        << kRouteHeader + routeLine("eth0", "00000000", "0100000A", "0003", 100, "00000000") +
               routeLine("eth1", "00000000", "0100A8C0", "0003", 100, "00000000")
        << std::optional<QString>("10.0.0.1");
    QTest::newRow("tunnel halves are not the default route")
        << kRouteHeader + routeLine("veyra0", "00000000", "00000000", "0001", 5, "00000080") +
               routeLine("veyra0", "00000080", "00000000", "0001", 5, "00000080") +
               routeLine("eth0", "00000000", "FE01A8C0", "0003", 100, "00000000")
        << std::optional<QString>("192.168.1.254");
    // Here the half has a real gateway and metric 1, which leaves the mask as the only ground for
    // refusing it.
    QTest::newRow("a half through a gateway is not the default route either")
        << kRouteHeader + routeLine("eth1", "00000000", "0100000A", "0003", 1, "00000080") +
               routeLine("eth0", "00000000", "FE01A8C0", "0003", 100, "00000000")
        << std::optional<QString>("192.168.1.254");
    QTest::newRow("device default route has no gateway")
        << kRouteHeader + routeLine("wg0", "00000000", "00000000", "0001", 0, "00000000")
        << std::optional<QString>();
    QTest::newRow("no default route")
        << kRouteHeader + routeLine("eth0", "0001A8C0", "00000000", "0001", 100, "00FFFFFF")
        << std::optional<QString>();
    // The line with destination "zz" has metric 1 against 7 and the same gateway, so columns must
    // split on any whitespace and the last line must count without its newline.
    QTest::newRow("space-separated, no trailing newline, garbage around")
        << QStringLiteral("garbage\neth0 zz 0101A8C0 0003 0 0 1 00000000\n"
                          "eth0 00000000 0101A8C0 0003 0 0 7 00000000 0 0 0")
        << std::optional<QString>("192.168.1.1");
  }
  void parseProcNetRoute() {
    QFETCH(QString, text);
    QFETCH(std::optional<QString>, gateway);
    QCOMPARE(veyra::client::parseProcNetRoute(text), gateway);
  }

  // The value is what follows the colon on a "Default Gateway" line, trimmed; a line whose value
  // is empty is passed over and the search goes on.
  void parseWindowsGateway_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<std::optional<QString>>("gateway");
    // Shared start of most rows: it has addresses and colons but no gateway line, so nothing in it
    // may be taken for the answer.
    const QString ethernet = QStringLiteral(
        "\r\nWindows IP Configuration\r\n\r\n\r\nEthernet adapter Ethernet:\r\n\r\n"
        "   Connection-specific DNS Suffix  . : lan\r\n"
        "   IPv4 Address. . . . . . . . . . . : 192.168.1.23\r\n"
        "   Subnet Mask . . . . . . . . . . . : 255.255.255.0\r\n");
    QTest::newRow("empty") << QString() << std::optional<QString>();
    QTest::newRow("one adapter") << ethernet + "   Default Gateway . . . . . . . . . : 192.168.1.1\r\n"
                                 << std::optional<QString>("192.168.1.1");
    QTest::newRow("empty value: the next adapter")
        << ethernet + "   Default Gateway . . . . . . . . . : \r\n\r\nWireless LAN adapter Wi-Fi:\r\n\r\n" +
               "   Default Gateway . . . . . . . . . : 10.0.0.1\r\n"
        << std::optional<QString>("10.0.0.1");
    QTest::newRow("no gateway line") << ethernet << std::optional<QString>();
    QTest::newRow("only empty values") << ethernet + "   Default Gateway . . . . . . . . . :\r\n"
                                       << std::optional<QString>();
    QTest::newRow("label without colon") << QStringLiteral("Default Gateway 192.168.1.1\n")
                                         << std::optional<QString>();
    QTest::newRow("other languages are not read")
        << ethernet + "   Standardgateway . . . . . . . . . : 192.168.1.1\r\n" << std::optional<QString>();
    // Only the text up to the second colon is taken: an IPv6 gateway yields its first group.
    QTest::newRow("IPv6 gateway") << QStringLiteral("   Default Gateway . . . : fe80::1%12\n")
                                  << std::optional<QString>("fe80");
  }
  void parseWindowsGateway() {
    QFETCH(QString, output);
    QFETCH(std::optional<QString>, gateway);
    QCOMPARE(_parseWindowsGateway(output), gateway);
  }

  void discoveryCallsBackThroughTheEventLoop() {
    std::optional<QString> local;
    // The outer optional tells whether the callback has run, the inner one is its answer, which
    // may be empty on a machine without a default route.
    std::optional<std::optional<QString>> router;
    getLocalIpAddress([&local](QString address) { local = address; });
    getRouterIpAddress([&router](std::optional<QString> gateway) { router = gateway; });
    // Neither callback may run inside the call itself; one round of the event loop must then
    // deliver both.
    QVERIFY(!local && !router);
    QCoreApplication::processEvents();
    QCOMPARE(local, std::optional<QString>(veyra::client::pickLocalIpAddress(listInterfaceAddresses())));
    QVERIFY(router.has_value());
  }

  void logServiceKeepsTheNewestEntries() {
    auto& log = LogService::instance();
    QSignalSpy spy(&log, &LogService::entryAdded);
    const int extra = 5;
    const int total = static_cast<int>(LogService::kMaxEntries) + extra;
    // The service prints each entry through Qt's message handler, so a silent one is installed
    // while the loop adds them and the previous handler is put back before anything is compared.
    const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    for (int i = 0; i < total; ++i) log.add(QStringLiteral("INFO"), QStringLiteral("entry %1").arg(i));
    qInstallMessageHandler(previous);
    // The signal is counted for every entry added, including the five that the limit pushes out
    // again.
    QCOMPARE(spy.size(), total);
    QCOMPARE(spy.last().first().value<LogEntry>().message, QStringLiteral("entry %1").arg(total - 1));
    const auto entries = log.entries();
    QCOMPARE(entries.size(), LogService::kMaxEntries);
    // The oldest entries go first: with five too many, "entry 0" to "entry 4" are gone, as is
    // anything logged before this test.
    QCOMPARE(entries.first().message, QStringLiteral("entry %1").arg(extra));
    QCOMPARE(entries.last().message, QStringLiteral("entry %1").arg(total - 1));
    // Equal times are accepted, since many entries can be added within one millisecond.
    QVERIFY(entries.first().time <= entries.last().time);
    QVERIFY(entries.last().time.isValid());
  }

  void logServicePrintsLevelAndMessage() {
    // Static because a lambda used as a message handler must convert to a plain function pointer
    // and so cannot capture a local list.
    static QStringList printed;
    printed.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& msg) { printed.append(msg); });
    LogService::instance().add(QStringLiteral("ERROR"), QStringLiteral("Not found local IP"));
    // Restored before the comparison, so that a failure is reported through the normal handler and
    // not collected in the list.
    qInstallMessageHandler(previous);
    QCOMPARE(printed, QStringList{"ERROR: Not found local IP"});
    QCOMPARE(LogService::instance().entries().last().level, QString("ERROR"));
  }

  // Last: from here on the process shows English texts.
  void durationUnitsAreTranslated() {
    // Asking for "de" gives English units here, not German ones.
    QVERIFY(installTranslation(*QCoreApplication::instance(), QStringLiteral("de")));
    QCOMPARE(veyra::client::formatDuration(90061), QString("1 d 1 hr 1 min 1 sec"));
  }
};

// Creates a QCoreApplication without a GUI, which the event loop and the translation test both
// rely on.
QTEST_GUILESS_MAIN(HelpersTest)
#include "helpers_test.moc"
