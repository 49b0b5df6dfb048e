// The logs page's logic: reading the core's dump, de-duplication, the filter, the row texts, the export's
// text and file name, and the page model refreshing against a stand-in core only while it is active. Runs
// with the Russian interface, so the messages are the source texts, and in the time zone Asia/Tokyo (UTC+9,
// no summer time), so that local times differ from the core's offsets and from UTC.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "lang.h"
#include "logsmodel.h"
#include "manualticker.h"
#include "stores.h"

using namespace std::chrono_literals;
using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::adaptorFor;
using veyra::client::test::ManualClock;

namespace {

// Upper bound for the QTRY_ checks, not a delay: they poll and go on as soon as the condition
// holds, so a long limit costs time only when a test fails.
constexpr int kWaitMs = 5000;

// The fallback moment handed to parseLogDump, so entries without a readable time show as 09:05:07.
// The 250 ms never appear in the HH:mm:ss texts.
const QDateTime kNow(QDate(2026, 2, 3), QTime(9, 5, 7, 250), Qt::LocalTime);

// Builds an expected entry by hand. The level is stored as given, so callers write it in capitals,
// the form the parser produces; the message is read as UTF-8 because some tests use Cyrillic.
CoreLogEntry entry(const char* time, const char* level, const char* message,
                   QList<std::pair<QString, QString>> fields = {}) {
  QDateTime t = QDateTime::fromString(QString::fromLatin1(time), Qt::ISODateWithMs);
  // Text with Z or an offset is moved to local time, as the parser's entries are: 09:00:00Z
  // becomes 18:00:00. Text without a zone is already local and stays as it is.
  if (t.timeSpec() != Qt::LocalTime) t = t.toLocalTime();
  return {t, QString::fromLatin1(level), QString::fromUtf8(message), std::move(fields)};
}

// "HH:mm:ss LEVEL text" of each entry, for compact comparisons.
QStringList rows(const QList<CoreLogEntry>& entries) {
  QStringList out;
  for (const auto& e : entries) out.append(logEntryClock(e) + ' ' + e.level + ' ' + logEntryText(e));
  return out;
}

// Reads the rows through data() in view order, newest first, and joins them in the same format as
// rows(), which lists entries in the order it is given.
QStringList modelRows(const LogsModel& model) {
  QStringList out;
  for (int r = 0; r < model.rowCount(); ++r) {
    const QModelIndex i = model.index(r);
    out.append(model.data(i, LogsModel::TimeRole).toString() + ' ' + model.data(i, LogsModel::LevelRole).toString() +
               ' ' + model.data(i, LogsModel::TextRole).toString());
  }
  return out;
}

QByteArray dumpBody(const char* json) { return QByteArray(json); }

}  // namespace

Q_DECLARE_METATYPE(QList<CoreLogEntry>)

class LogsTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this first and skips the other tests if it fails. Every expected Russian message
  // and every local time below depends on these two conditions.
  void initTestCase() {
    QCOMPARE(currentLanguage(), QStringLiteral("ru"));
    QCOMPARE(kNow.offsetFromUtc(), 9 * 3600);
  }

  // Each row runs parse() once. Both list columns hold one string per parsed entry, so an entry
  // without fields is an empty string in "fields", not a missing item.
  void parse_data() {
    QTest::addColumn<QString>("dump");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("fields");  // "name=value, ..." of each entry

    // 12:05:07 at +03:00 is 09:05:07 UTC, hence 18:05:07 at +09:00. The members time, level and
    // message are taken out, and what remains becomes the fields.
    QTest::newRow("core line with its offset, shown in local time")
        << R"([{"level":"info","node":"n1","transport":"http_post","time":"2026-02-03T12:05:07+03:00","message":"node has been successfully connected"}])"
        << QStringList{"18:05:07 INFO node has been successfully connected (node=n1, transport=http_post)"}
        << QStringList{"node=n1, transport=http_post"};
    // 23:59:59 UTC plus nine hours is 08:59:59 on the next day. QJsonObject sorts its keys, which
    // would give alpha, mid, zeta, so the expected order needs the element's own text. A null in
    // an extra member is kept as a field.
    QTest::newRow("Z is UTC, shown in local time; fields keep the element's order, not the alphabet")
        << R"([{"zeta":1,"time":"2026-02-03T23:59:59Z","alpha":true,"level":"error","message":"m","mid":null}])"
        << QStringList{"08:59:59 ERROR m (zeta=1, alpha=true, mid=null)"} << QStringList{"zeta=1, alpha=true, mid=null"};
    // A time that is a string but no date falls back to kNow, while a time of another JSON type
    // makes the whole dump fail, see parseFailsWholeDump_data().
    QTest::newRow("unreadable time is the moment of parsing; lower-case level; one more member")
        << R"([{"time":"yesterday","level":"warn","message":"x","peer":"1.2.3.4"}])"
        << QStringList{"09:05:07 WARN x (peer=1.2.3.4)"} << QStringList{"peer=1.2.3.4"};
    // The trailing space in the expected row comes from rows(), which puts a space before the text
    // even when the text is empty.
    QTest::newRow("missing members: parse time, INFO, empty message")
        << R"([{}])" << QStringList{"09:05:07 INFO "} << QStringList{""};
    QTest::newRow("null members count as missing")
        << R"([{"time":null,"level":null,"message":null}])" << QStringList{"09:05:07 INFO "} << QStringList{""};
    QTest::newRow("time without a zone is local time")
        << R"([{"time":"2026-02-03T08:00:01","message":"local"}])" << QStringList{"08:00:01 INFO local"}
        << QStringList{""};
    QTest::newRow("objects and arrays as JSON, text as it is")
        << R"([{"message":"m","obj":{"a":[1,2]},"text":"a b","n":-2.5}])"
        << QStringList{"09:05:07 INFO m (obj={\"a\":[1,2]}, text=a b, n=-2.5)"}
        << QStringList{"obj={\"a\":[1,2]}, text=a b, n=-2.5"};
    // null, 5, "text" and [1] leave no entry and cause no error; only a wrong type inside an
    // object does that.
    QTest::newRow("elements that are no objects are skipped; order kept")
        << R"([null, 5, "text", {"message":"first"}, [1], {"message":"second"}])"
        << QStringList{"09:05:07 INFO first", "09:05:07 INFO second"} << QStringList{"", ""};
    // An empty dump is a success with no entries, to be told apart from a failed parse.
    QTest::newRow("empty array") << "[]" << QStringList{} << QStringList{};
  }
  void parse() {
    QFETCH(QString, dump);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, fields);
    const auto parsed = parseLogDump(dump, kNow);
    // The conditional keeps error() from being called on a successful result, as the macro may
    // evaluate its description even when the check passes.
    QVERIFY2(parsed.ok(), parsed.ok() ? "" : parsed.error().message().c_str());
    // The leading :: is needed: QFETCH declares a local variable named rows, which hides the
    // helper function of that name.
    QCOMPARE(::rows(*parsed), rows);
    QStringList formatted;
    for (const auto& e : *parsed) formatted.append(formatFields(e));
    QCOMPARE(formatted, fields);
  }

  // The first three dumps fail as a whole, being no JSON array. The last three are valid arrays
  // with one member of a wrong type; null or a missing member would have been accepted there.
  void parseFailsWholeDump_data() {
    QTest::addColumn<QString>("dump");
    QTest::newRow("not JSON") << "level=info message=x";
    QTest::newRow("truncated") << R"([{"message":"x"})";
    QTest::newRow("an object, not an array") << R"({"message":"x"})";
    // One bad element discards the good ones around it too.
    QTest::newRow("time is a number") << R"([{"message":"good"},{"time":1700000000,"message":"bad"}])";
    QTest::newRow("level is an object") << R"([{"message":"good"},{"level":{"name":"info"}}])";
    // Here the bad element comes first and the good one after it, so the position of the bad
    // element makes no difference.
    QTest::newRow("message is a list") << R"([{"message":["a"]},{"message":"good"}])";
  }
  void parseFailsWholeDump() {
    QFETCH(QString, dump);
    QVERIFY(!parseLogDump(dump, kNow).ok());
  }

  void keysAndDeduplication() {
    // A capacity of 100 is far above what is added here, so no entry is dropped and the counts
    // show de-duplication alone.
    LogBook book(100);
    const auto a = entry("2026-02-03T09:00:00Z", "INFO", "same");
    auto aWithOtherFields = a;
    aWithOtherFields.fields = {{"peer", "x"}};
    const auto b = entry("2026-02-03T09:00:00Z", "WARN", "same");
    const auto c = entry("2026-02-03T09:00:01Z", "INFO", "same");
    // The key is the UTC time with milliseconds, the level and the message. The entry itself holds
    // 18:00 local time, yet the key says 09:00 UTC, which makes it independent of zone and offset.
    QCOMPARE(logEntryKey(a), QStringLiteral("2026-02-03T09:00:00.000Z|INFO|same"));

    QCOMPARE(book.append({a, b}).appended, 2);
    // The same dump again adds nothing; an entry differing only in its fields is the same entry, the first
    // one stays.
    QCOMPARE(book.append({a, b}).appended, 0);
    // Of three entries only the first c counts: aWithOtherFields has the key of a, and the second
    // c repeats one added within the same call.
    QCOMPARE(book.append({aWithOtherFields, c, c}).appended, 1);
    QCOMPARE(book.size(), 3);
    // Comparing with a, which has no fields, proves that the later entry with the peer field did
    // not replace it.
    QCOMPARE(book.at(0), a);
    QCOMPARE(book.at(2), c);
    // The same instant written with another offset is the same key.
    QCOMPARE(book.append(*parseLogDump(QStringLiteral(R"([{"time":"2026-02-03T12:00:00+03:00","level":"info","message":"same"}])"), kNow))
                 .appended,
             0);
  }

  // Five entries share time and level and differ only in the messages "0" to "4", which is enough
  // to give them different keys.
  void bookKeepsTheNewest() {
    LogBook book(3);
    QList<CoreLogEntry> five;
    for (int i = 0; i < 5; ++i) five.append(entry("2026-02-03T09:00:00Z", "INFO", QByteArray::number(i).constData()));
    const auto added = book.append(five);
    // appended counts all new entries, including the two that are pushed out again by the same
    // call: 5 appended, 2 dropped, 3 left.
    QCOMPARE(added.appended, 5);
    QCOMPARE(added.dropped, 2);
    QCOMPARE(book.size(), 3);
    QCOMPARE(book.at(0).message, QStringLiteral("2"));
    // Serials start at 0 and do not shift when entries are dropped. After 0 and 1 are gone the
    // first is 2, so serial 4 is found at position 2.
    QCOMPARE(book.firstSerial(), 2);
    QCOMPARE(book.bySerial(4).message, QStringLiteral("4"));
    // A dropped entry's key is forgotten with it.
    QCOMPARE(book.append({five[0]}).appended, 1);
  }

  void filter_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("shown");  // messages
    QTest::newRow("all") << "ALL" << "" << QStringList{"dial failed", "Connected", "peer gone", "Тоннель поднят"};
    // None of the entries is WARN, and the ERROR one is not let through: a level selects itself
    // only, not the more severe ones.
    QTest::newRow("level is exact") << "WARN" << "" << QStringList{};
    // "peer" is the name of the field here, so names are searched as well as values. The INFO
    // entry "peer gone" also contains it and is held back by the level.
    QTest::newRow("ERROR and PEER in capitals finds the field") << "ERROR" << "PEER" << QStringList{"dial failed"};
    QTest::newRow("search in the message, any case") << "ALL" << "connected" << QStringList{"Connected"};
    QTest::newRow("search in field values") << "ALL" << "10.0.0" << QStringList{"dial failed", "Connected"};
    QTest::newRow("Cyrillic search, lower-cased") << "ALL" << "ТОННЕЛЬ" << QStringList{"Тоннель поднят"};
    QTest::newRow("level and search both") << "INFO" << "peer" << QStringList{"peer gone"};
    QTest::newRow("the joint between message and fields is no text") << "ALL" << "failed (" << QStringList{};
  }
  void filter() {
    QFETCH(QString, level);
    QFETCH(QString, search);
    QFETCH(QStringList, shown);
    const QList<CoreLogEntry> entries{
        entry("2026-02-03T09:00:00Z", "ERROR", "dial failed", {{"peer", "10.0.0.1"}}),
        entry("2026-02-03T09:00:01Z", "DEBUG", "Connected", {{"node", "10.0.0.2"}}),
        entry("2026-02-03T09:00:02Z", "INFO", "peer gone"),
        entry("2026-02-03T09:00:03Z", "INFO", "Тоннель поднят"),
    };
    QStringList got;
    for (const auto& e : entries) {
      // The search text goes in exactly as typed, capitals included, so ignoring case is up to
      // logEntryMatches and not to its caller.
      if (logEntryMatches(e, level, search)) got.append(e.message);
    }
    QCOMPARE(got, shown);
  }

  void levelColours() {
    QCOMPARE(logLevelColor("DEBUG"), QStringLiteral("#9E9E9E"));
    QCOMPARE(logLevelColor("INFO"), QStringLiteral("#4CAF50"));
    QCOMPARE(logLevelColor("WARN"), QStringLiteral("#FF9800"));
    QCOMPARE(logLevelColor("ERROR"), QStringLiteral("#F44336"));
    // A level outside the four known ones gets the same grey as DEBUG.
    QCOMPARE(logLevelColor("FATAL"), QStringLiteral("#9E9E9E"));
  }

  // The theme matters for ALL, which has no level colour of its own and must contrast with the
  // background. The other rows expect the colours of levelColours().
  void levelDots_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("colour");
    QTest::newRow("ALL, light") << "ALL" << false << "#1C1C1E";
    QTest::newRow("ALL, dark") << "ALL" << true << "#FFFFFF";
    QTest::newRow("ERROR, either theme") << "ERROR" << true << "#F44336";
    QTest::newRow("INFO") << "INFO" << false << "#4CAF50";
    QTest::newRow("WARN") << "WARN" << true << "#FF9800";
    QTest::newRow("DEBUG") << "DEBUG" << false << "#9E9E9E";
    QTest::newRow("another level") << "TRACE" << true << "#9E9E9E";
  }
  void levelDots() {
    QFETCH(QString, level);
    QFETCH(bool, dark);
    QFETCH(QString, colour);
    QCOMPARE(logLevelDotColor(level, dark), colour);
  }

  // The page counts as shown when it is the current page, its window is visible and the
  // application is neither suspended nor hidden. Focus is not required. In the tray row it is the
  // Hidden window that decides, since an inactive application alone still gives true.
  void pageShown_data() {
    QTest::addColumn<bool>("pageVisible");
    QTest::addColumn<QWindow::Visibility>("window");
    QTest::addColumn<Qt::ApplicationState>("application");
    QTest::addColumn<bool>("shown");
    QTest::newRow("the page in a window in front") << true << QWindow::Windowed << Qt::ApplicationActive << true;
    QTest::newRow("another window has the focus") << true << QWindow::Maximized << Qt::ApplicationInactive << true;
    QTest::newRow("full screen") << true << QWindow::FullScreen << Qt::ApplicationActive << true;
    QTest::newRow("another page") << false << QWindow::Windowed << Qt::ApplicationActive << false;
    QTest::newRow("minimised") << true << QWindow::Minimized << Qt::ApplicationActive << false;
    QTest::newRow("hidden to the tray") << true << QWindow::Hidden << Qt::ApplicationInactive << false;
    QTest::newRow("application suspended") << true << QWindow::Windowed << Qt::ApplicationSuspended << false;
    QTest::newRow("application hidden") << true << QWindow::Windowed << Qt::ApplicationHidden << false;
  }
  void pageShown() {
    QFETCH(bool, pageVisible);
    QFETCH(QWindow::Visibility, window);
    QFETCH(Qt::ApplicationState, application);
    QFETCH(bool, shown);
    QCOMPARE(logsPageShown(pageVisible, window, application), shown);
  }

  void pageReportsDecideTheRefresh() {
    // Must come before the model, so that the ticker factory is already replaced when the model
    // asks for its ticker. Being declared first, it is also destroyed after the model.
    ManualClock clock;
    LogsState::instance().setAdaptor(nullptr);
    LogsModel model;
    QVERIFY(!model.active());
    model.setPageVisible(true);  // the window has not been shown yet
    QVERIFY(!model.active());
    model.setWindowVisibility(QWindow::Windowed);
    QVERIFY(model.active());
    // Active and a running ticker go together: one ticker while the page is shown, none as soon as
    // either report says otherwise.
    QCOMPARE(clock.running().size(), size_t(1));
    model.setWindowVisibility(QWindow::Minimized);
    QVERIFY(!model.active());
    QCOMPARE(clock.running().size(), size_t(0));
    model.setWindowVisibility(QWindow::Maximized);
    QVERIFY(model.active());
    model.setPageVisible(false);
    QVERIFY(!model.active());
    QCOMPARE(clock.running().size(), size_t(0));
  }

  // 22:10 at +03:00 is 19:10 UTC and so 04:10 on 4 February in local time; 23:59:59 UTC on 31
  // December is 08:59:59 on 1 January 2027.
  void exportTextAndName() {
    const QList<CoreLogEntry> entries{
        entry("2026-02-03T22:10:00+03:00", "INFO", "connected", {{"node", "n1"}, {"transport", "http_post"}}),
        entry("2026-12-31T23:59:59Z", "ERROR", "Ошибка загрузки логов: network error"),
    };
    // Local dates and times, like the file name: the day and the year roll over with the local clock.
    QCOMPARE(buildDumpText(entries), QStringLiteral("2026-02-04 04:10:00 INFO connected (node=n1, transport=http_post)\n"
                                                   "2027-01-01 08:59:59 ERROR Ошибка загрузки логов: network error\n"));
    QCOMPARE(buildDumpText({}), QString());
    QCOMPARE(logExportFileName(QDateTime(QDate(2026, 2, 3), QTime(9, 5, 7))),
             QStringLiteral("veyra-logs-20260203-090507.log"));
    // The 999 ms are cut off, not rounded; rounding up would turn the name into one of the next
    // year.
    QCOMPARE(logExportFileName(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999))),
             QStringLiteral("veyra-logs-20261231-235959.log"));
  }

  void exportWrites() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath("Downloads/sub");  // made when missing
    const auto written = writeLogExport(dir, "veyra-logs-20260203-090507.log", QStringLiteral("строка\n"));
    QVERIFY(written.ok());
    QFile file(*written);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compares raw bytes, so the file must be UTF-8 with a plain "\n" on every platform and
    // without a byte order mark.
    QCOMPARE(file.readAll(), QStringLiteral("строка\n").toUtf8());
    // An empty folder name is an error and does not mean the current directory.
    QVERIFY(!writeLogExport(QString(), "x.log", "x").ok());
    // A folder that cannot be made: its parent is a file.
    QVERIFY(!writeLogExport(*written + "/inside", "x.log", "x").ok());
  }

  // The model is never activated here. Dumps are fed in directly as a body and an error text, so
  // each step is synchronous and needs no waiting. The steps build on each other: later counts
  // include the entries of earlier ones.
  void modelRowsFilterAndExport() {
    LogsModel model;
    QSignalSpy messages(&model, &LogsModel::message);
    QSignalSpy exported(&model, &LogsModel::exported);
    model.applyDump(R"([{"time":"2026-02-03T09:00:00Z","level":"info","message":"one"},
                        {"time":"2026-02-03T09:00:01Z","level":"error","message":"two","peer":"p"}])",
                    {});
    QVERIFY(!model.loading());
    // The view runs newest first, the reverse of the order in the dump.
    QCOMPARE(modelRows(model), (QStringList{"18:00:01 ERROR two (peer=p)", "18:00:00 INFO one"}));
    QCOMPARE(model.data(model.index(0), LogsModel::ColorRole).toString(), QStringLiteral("#F44336"));

    // New entries come in on top; the repeated one is dropped.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.applyDump(R"([{"time":"2026-02-03T09:00:01Z","level":"error","message":"two"},
                        {"time":"2026-02-03T09:00:02Z","level":"warn","message":"three"}])",
                    {});
    // One insertion is reported for the one new entry. Arguments 1 and 2 of rowsInserted are the
    // first and last row, both 0, as it goes on top.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(1).toInt(), 0);
    QCOMPARE(inserted.at(0).at(2).toInt(), 0);
    QCOMPARE(model.count(), 3);

    // A dump that cannot be read changes nothing; an error answer adds one ERROR line.
    model.applyDump("not json", {});
    QCOMPARE(model.total(), 3);
    model.applyDump({}, QStringLiteral("network error: refused"));
    QCOMPARE(model.total(), 4);
    QCOMPARE(model.data(model.index(0), LogsModel::TextRole).toString(),
             QStringLiteral("Ошибка загрузки логов: network error: refused"));

    model.setLevelFilter("ERROR");
    model.setSearchText("PEER");
    // The load error line is ERROR too but does not contain "peer". The peer field of "two" is
    // still there, although its repetition came without one.
    QCOMPARE(modelRows(model), QStringList{"18:00:01 ERROR two (peer=p)"});
    // New entries that do not pass the filter add no rows.
    model.applyDump(R"([{"time":"2026-02-03T09:00:03Z","level":"info","message":"peer four"}])", {});
    // count() is the rows that pass the filter, total() all entries kept. The total of 5 is one,
    // two, three, the load error and "peer four".
    QCOMPARE(model.count(), 1);
    QCOMPARE(model.total(), 5);

    QTemporaryDir tmp;
    model.setSearchText("ERROR-NOTHING");
    model.download(tmp.path());
    // This is the first message so far: neither the unreadable dump nor the error answer above
    // sent one. With no rows shown, download() reports that and exports nothing.
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Нет логов для сохранения"));
    QCOMPARE(messages.at(0).at(1).toString(), QStringLiteral("error"));
    QCOMPARE(messages.at(0).at(2).toInt(), 3000);

    // The export holds the shown entries, oldest first.
    model.setLevelFilter("ALL");
    model.setSearchText("p");
    QCOMPARE(model.count(), 2);  // two (peer=p), peer four
    model.download(tmp.path());
    QCOMPARE(exported.count(), 1);
    const QString path = exported.at(0).at(0).toString();
    // The rest of the name depends on the time of the run, so only its beginning can be checked.
    QVERIFY2(QFileInfo(path).fileName().startsWith("veyra-logs-"), qPrintable(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The view shows "peer four" on top, but the file is written in the order of arrival.
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("2026-02-03 18:00:01 ERROR two (peer=p)\n"
                                                               "2026-02-03 18:00:03 INFO peer four\n"));
    QCOMPARE(messages.at(1).at(0).toString(), QStringLiteral("Логи сохранены: ") + path);
    QCOMPARE(messages.at(1).at(1).toString(), QStringLiteral("primary"));
  }

  void modelWithTenThousandEntries() {
    // More than the model keeps: the oldest go, rows follow, and a filter over all of them still works.
    LogsModel model;
    // 220 batches of 50 make 11000 entries, numbered 0 to 10999. With 10000 kept, the oldest one
    // left is "event 1000".
    for (int batch = 0; batch < 220; ++batch) {
      QString dump = "[";
      for (int i = 0; i < 50; ++i) {
        const int n = batch * 50 + i;
        // All entries have the same time, so only the differing messages keep them from being
        // taken as duplicates, and their order is that of arrival. The first argument puts a comma
        // before each element but the first.
        dump += QStringLiteral(R"(%1{"time":"2026-02-03T09:00:00Z","level":"%2","message":"event %3"})")
                    .arg(i ? "," : "", n % 10 == 0 ? "warn" : "info")
                    .arg(n);
      }
      model.applyDump(dump + "]", {});
    }
    // The cast gives both sides the type int, as QCOMPARE wants equal types.
    QCOMPARE(model.total(), int(LogsModel::kMaxEntries));
    QCOMPARE(model.count(), int(LogsModel::kMaxEntries));
    QCOMPARE(model.data(model.index(0), LogsModel::TextRole).toString(), QStringLiteral("event 10999"));
    QCOMPARE(model.data(model.index(model.count() - 1), LogsModel::TextRole).toString(), QStringLiteral("event 1000"));
    model.setLevelFilter("WARN");
    // Every tenth event is a warning, which leaves 1000 of the numbers 1000 to 10999.
    QCOMPARE(model.count(), 1000);
    model.setSearchText("event 10990");
    QCOMPARE(model.count(), 1);
  }

  void refreshesOnlyWhileActive() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("log_dump", {200, dumpBody(R"([{"time":"2026-02-03T09:00:00Z","level":"info","message":"m"}])")});
    LogsState::instance().setAdaptor(adaptorFor(core));

    LogsModel model;
    // A new model counts as loading until its first answer, so an empty list can be told from one
    // not yet read.
    QVERIFY(model.loading());
    QCOMPARE(core.count("log_dump"), 0);  // not before the page is shown
    model.setActive(true);
    // The clock has not been fired yet, so this first request comes from the activation itself and
    // not from a tick.
    QTRY_COMPARE_WITH_TIMEOUT(core.count("log_dump"), 1, kWaitMs);  // at once
    QTRY_VERIFY_WITH_TIMEOUT(!model.loading(), kWaitMs);
    QCOMPARE(model.count(), 1);
    // The return value shows that exactly one ticker runs at this interval; the test, not real
    // time, triggers the second request.
    QCOMPARE(clock.fire(1000ms), 1);  // then once a second
    QTRY_COMPARE_WITH_TIMEOUT(core.count("log_dump"), 2, kWaitMs);
    // The core counts a request before the model has dealt with the answer. Nothing visible
    // changes when the answer is a repetition, so there is no condition to poll and a fixed wait
    // is used.
    QTest::qWait(100);
    QCOMPARE(model.count(), 1);  // the same dump twice adds nothing

    model.setActive(false);
    QCOMPARE(clock.running().size(), size_t(0));
    QCOMPARE(model.count(), 1);  // the entries stay
    // An answer on its way when the page was left is dropped.
    core.setReply("log_dump", {200, dumpBody(R"([{"message":"late"}])"), 300});
    model.setActive(true);
    model.setActive(false);
    // Gives the late answer time to arrive, so that a total of 1 means it was discarded and is not
    // merely still pending.
    QTest::qWait(500);
    QCOMPARE(model.total(), 1);
    // One request on the first activation, one from the tick, one on the second activation. The
    // last was really sent, so the unchanged total is not due to a request that never went out.
    QCOMPARE(core.count("log_dump"), 3);
  }

  void noCoreGivesAnErrorLine() {
    ManualClock clock;
    // LogsState is shared by the whole process and may still hold the adaptor of an earlier test,
    // so it has to be cleared here.
    LogsState::instance().setAdaptor(nullptr);
    LogsModel model;
    model.setActive(true);
    // Checked without waiting: with no adaptor the error line is added within setActive() itself.
    // It takes the same form as a failed request, with the reason after the prefix.
    QCOMPARE(model.total(), 1);
    QCOMPARE(model.data(model.index(0), LogsModel::TextRole).toString(),
             QStringLiteral("Ошибка загрузки логов: Адаптер не инициализирован"));
    QCOMPARE(model.data(model.index(0), LogsModel::LevelRole).toString(), QStringLiteral("ERROR"));
  }
};

// Runs on a QCoreApplication and so needs no display; window and application states are passed in
// as plain values. The .moc include below is required because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(LogsTest)
#include "logs_test.moc"
