// The language tables. The program runs once per interface language (ctest lang_test with a German
// system locale, lang_test_ru with a Russian one): the language is fixed for a run, like in the GUI, and
// each table below states what both interfaces must show.
#include <QtTest>

#include "lang.h"

using namespace veyra::client;

namespace {

// Collects the debug lines printed while it lives.
class DebugCapture {
 public:
  // The handler is a plain function pointer, so the lambda can capture nothing and reaches the
  // list through the static lines(). Clearing first drops what an earlier capture left behind.
  // While the object lives, messages of other types are dropped too: nothing is passed on to the
  // previous handler.
  DebugCapture() {
    lines().clear();
    _previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
      if (type == QtDebugMsg) lines().append(msg);
    });
  }
  // Puts the earlier handler back, so nested captures must end in reverse order, as scopes do. The
  // collected lines stay readable until the next capture clears them.
  ~DebugCapture() { qInstallMessageHandler(_previous); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // One list shared by all captures, held in a function static because the message handler gets no
  // object to work on.
  static QStringList& lines() {
    static QStringList captured;
    return captured;
  }

 private:
  QtMessageHandler _previous;
};

}  // namespace

// Qt Test runs initTestCase first, and the other slots rely on the _russian flag and the
// translator it sets up. A slot ending in _data fills the table for the slot of the same name,
// which then runs once per row.
class LangTest : public QObject {
  Q_OBJECT

  bool _russian = false;

  // The expected text of the running interface.
  QString pick(const QString& ru, const QString& en) const { return _russian ? ru : en; }

 private slots:
  void initTestCase() {
    // Only "ru" selects the Russian column of the tables; any other language, such as "de", is
    // expected to show English.
    _russian = currentLanguage() == QLatin1String("ru");
    qInfo() << "interface language" << currentLanguage();
    QCOMPARE(currentLanguage(), languageCode(QLocale::system()));
    // ctest states the language its locale must give, so that a locale the platform ignores cannot
    // turn both runs into the same one.
    if (const QString expected = qEnvironmentVariable("VEYRA_TEST_LANGUAGE"); !expected.isEmpty()) {
      // Without the variable, or with an empty one, this check is skipped and the run takes
      // whatever language the system locale gives.
      QCOMPARE(currentLanguage(), expected);
    }
    // The source texts are Russian, so a Russian run must install nothing and get false, while any
    // other must get true. This has to happen before the table tests: without a translator,
    // translate() would hand back the Russian source.
    QCOMPARE(installTranslation(*QCoreApplication::instance(), currentLanguage()), !_russian);
  }

  void languageCodeIsCanonical_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("code");
    QTest::newRow("ru_RU") << "ru_RU" << "ru";
    QTest::newRow("ru") << "ru" << "ru";
    QTest::newRow("ru_UA") << "ru_UA" << "ru";
    QTest::newRow("de_DE") << "de_DE" << "de";
    QTest::newRow("uk_UA") << "uk_UA" << "uk";
    // "iw" and "in" are the withdrawn ISO codes for Hebrew and Indonesian; either spelling must
    // end in the current code.
    QTest::newRow("iw -> he") << "iw" << "he";
    QTest::newRow("iw_IL -> he") << "iw_IL" << "he";
    QTest::newRow("in -> id") << "in" << "id";
    QTest::newRow("en-US") << "en-US" << "en";
  }
  void languageCodeIsCanonical() {
    QFETCH(QString, locale);
    QFETCH(QString, code);
    // The name goes through QLocale's own parsing first, so a row covers both separators, "de_DE"
    // and "en-US", and the region never reaches the result.
    QCOMPARE(languageCode(QLocale(locale)), code);
  }

  void translatesTexts_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("english");
    QTest::newRow("adapter") << "Адаптер не инициализирован" << "Adapter not initialised";
    QTest::newRow("unit d") << "д" << "d";
    QTest::newRow("unit hr") << "ч" << "hr";
    QTest::newRow("unit min") << "мин" << "min";
    QTest::newRow("unit sec") << "сек" << "sec";
    QTest::newRow("1 node") << "нода" << "node";
    QTest::newRow("2 nodes") << "ноды" << "nodes";
    // Each Russian plural form is a separate source text, so two of them lead to the same English
    // "nodes".
    QTest::newRow("5 nodes") << "нод" << "nodes";
    QTest::newRow("country") << "Германия" << "Germany";
    QTest::newRow("accusative") << "Южную Корею" << "South Korea";
  }
  void translatesTexts() {
    QFETCH(QString, source);
    QFETCH(QString, english);
    // QML's qsTr ends in the same translators under its own context.
    const QByteArray utf8 = source.toUtf8();
    // A text that is found must print no report; the capture starts afresh for each row.
    const DebugCapture capture;
    QCOMPARE(QCoreApplication::translate("Lang", utf8.constData()), pick(source, english));
    QCOMPARE(DebugCapture::lines(), QStringList());
  }

  // printedOtherwise holds the lines that a single call prints in a run that is not Russian.
  void missingTextIsReported_data() {
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("printedOtherwise");
    QTest::newRow("Russian") << QByteArray("Lang") << "Текст без перевода"
                             << QStringList{"'Текст без перевода': '',"};
    // Every text of ours is reported, not only those with Cyrillic letters.
    QTest::newRow("ours without Cyrillic") << QByteArray("Lang") << "SOCKS5 config"
                                           << QStringList{"'SOCKS5 config': '',"};
    QTest::newRow("a QML page's") << QByteArray("SettingsScreen") << "Нет такой подписи"
                                  << QStringList{"'Нет такой подписи': '',"};
    QTest::newRow("a QML page's, Latin") << QByteArray("LogsScreen") << "Level"
                                         << QStringList{"'Level': '',"};
    // Qt's own texts are English already.
    QTest::newRow("Qt's QShortcut") << QByteArray("QShortcut") << "Ctrl" << QStringList{};
    QTest::newRow("Qt's QPlatformTheme") << QByteArray("QPlatformTheme") << "Cancel" << QStringList{};
  }
  void missingTextIsReported() {
    QFETCH(QByteArray, context);
    QFETCH(QString, source);
    QFETCH(QStringList, printedOtherwise);
    const QByteArray utf8 = source.toUtf8();
    const DebugCapture capture;
    // Reported on every call, not only on the first.
    for (int i = 0; i < 2; ++i) QCOMPARE(QCoreApplication::translate(context.constData(), utf8.constData()), source);
    // Two calls give the row's lines twice, so "Level" expects two copies of "'Level': '',", and
    // Qt's own texts still expect none. A Russian run has no translator installed to report
    // anything.
    QCOMPARE(DebugCapture::lines(), _russian ? QStringList{} : printedOtherwise + printedOtherwise);
  }

  void translatorObject() {
    // Whatever the interface language, the translator itself answers from the English table.
    ReportingTranslator translator;
    QVERIFY(translator.loadEnglish());
    QCOMPARE(translator.translate("Lang", "Германия"), QString("Germany"));
    const DebugCapture capture;
    // The result must be null, not merely empty: QCoreApplication::translate() falls back to the
    // source text only on a null string, and an empty one would be shown as a blank.
    QVERIFY(translator.translate("Lang", "Нет такого текста").isNull());
    QCOMPARE(DebugCapture::lines(), QStringList{"'Нет такого текста': '',"});
  }

  void countryList() {
    const auto& countries = allCountries();
    // Adding or removing a country means changing this number as well.
    QCOMPARE(countries.size(), 60);
    for (qsizetype i = 1; i < countries.size(); ++i) {
      // The strict comparison checks the order by code and rules out duplicates at once.
      QVERIFY2(countries[i - 1].code < countries[i].code, qPrintable(countries[i].code));
    }
    for (const auto& c : countries) {
      QVERIFY(c.code.size() == 2 && c.code == c.code.toUpper());
      // In an English run this also catches a country missing from the translations, since its
      // name would stay Russian.
      QVERIFY2(containsCyrillic(c.name) == _russian, qPrintable(c.code + " " + c.name));
    }
    QCOMPARE(countries.first().code, QString("AE"));
    QCOMPARE(countries.first().name, pick("ОАЭ", "UAE"));
    QCOMPARE(countries.last().code, QString("ZA"));
    QCOMPARE(countries.last().name, pick("ЮАР", "South Africa"));
  }

  void countryNameByCode_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("ru");
    QTest::addColumn<QString>("en");
    QTest::newRow("plain") << "DE" << "Германия" << "Germany";
    QTest::newRow("trimmed, lower case") << " de " << "Германия" << "Germany";
    QTest::newRow("two words") << "gb" << "Великобритания" << "United Kingdom";
    QTest::newRow("island") << "IM" << "Остров Мэн" << "Isle of Man";
    QTest::newRow("US") << "US" << "США" << "United States";
    // An unknown code comes back trimmed and in upper case in place of a name, so "\tq1 " gives
    // "Q1".
    QTest::newRow("unknown names itself") << "xx" << "XX" << "XX";
    QTest::newRow("unknown, trimmed") << "\tq1 " << "Q1" << "Q1";
    QTest::newRow("empty") << "" << "" << "";
    QTest::newRow("blank") << "   " << "" << "";
  }
  void countryNameByCode() {
    QFETCH(QString, code);
    QFETCH(QString, ru);
    QFETCH(QString, en);
    // The qualified name is needed because the test slot of the same name hides the function under
    // test.
    QCOMPARE(veyra::client::countryNameByCode(code), pick(ru, en));
  }

  void exitCountryName_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("ru");
    QTest::addColumn<QString>("en");
    QTest::newRow("accusative") << "DE" << "Германию" << "Germany";
    // A country without a separate accusative form falls back to its ordinary name.
    QTest::newRow("no accusative form") << "NL" << "Нидерланды" << "Netherlands";
    QTest::newRow("two-word accusative") << "sa" << "Саудовскую Аравию" << "Saudi Arabia";
    QTest::newRow("same form") << "UY" << "Уругвай" << "Uruguay";
    QTest::newRow("unknown") << "XX" << "XX" << "XX";
    QTest::newRow("unknown, lower case") << "qz" << "QZ" << "QZ";
  }
  void exitCountryName() {
    QFETCH(QString, code);
    QFETCH(QString, ru);
    QFETCH(QString, en);
    // The name is finished in either language: no translator's line for an English name or a bare code.
    const DebugCapture capture;
    QCOMPARE(veyra::client::exitCountryName(code), pick(ru, en));
    QCOMPARE(DebugCapture::lines(), QStringList());
  }

  void flagPath_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("path");
    QTest::newRow("known") << "DE" << "qrc:/qt/qml/Veyra/assets/flags/DE.svg";
    QTest::newRow("normalised") << " za" << "qrc:/qt/qml/Veyra/assets/flags/ZA.svg";
    // An unknown code gives an empty path, not the path of a flag that does not exist.
    QTest::newRow("unknown") << "XX" << "";
    QTest::newRow("empty") << "" << "";
  }
  void flagPath() {
    QFETCH(QString, code);
    QFETCH(QString, path);
    QCOMPARE(veyra::client::flagPath(code), path);
  }

  // Russian goes by the last digit: 1 takes "нода", 2 to 4 "ноды", the rest "нод", except that 11
  // to 14 as the last two digits always take "нод". So 22 gives "ноды" but 112 gives "нод".
  // English is singular for exactly 1, so 21 needs "nodes" although its Russian word is "нода",
  // whose own translation is "node"; translating the chosen Russian word is not enough.
  void nodeWord_data() {
    QTest::addColumn<qint64>("n");
    QTest::addColumn<QString>("ru");
    QTest::addColumn<QString>("en");
    QTest::newRow("0") << qint64(0) << "нод" << "nodes";
    QTest::newRow("1") << qint64(1) << "нода" << "node";
    QTest::newRow("2") << qint64(2) << "ноды" << "nodes";
    QTest::newRow("4") << qint64(4) << "ноды" << "nodes";
    QTest::newRow("5") << qint64(5) << "нод" << "nodes";
    QTest::newRow("11") << qint64(11) << "нод" << "nodes";
    QTest::newRow("12") << qint64(12) << "нод" << "nodes";
    QTest::newRow("21") << qint64(21) << "нода" << "nodes";
    QTest::newRow("22") << qint64(22) << "ноды" << "nodes";
    QTest::newRow("111") << qint64(111) << "нод" << "nodes";
    QTest::newRow("112") << qint64(112) << "нод" << "nodes";
    QTest::newRow("1001") << qint64(1001) << "нода" << "nodes";
  }
  void nodeWord() {
    QFETCH(qint64, n);
    QFETCH(QString, ru);
    QFETCH(QString, en);
    QCOMPARE(veyra::client::nodeWord(n), pick(ru, en));
  }

  // The letters А to я are contiguous in Unicode, but Ё and ё lie outside that range and need rows
  // of their own. One such letter anywhere is enough, as in "xА", where it follows a Latin x.
  void cyrillicLetters_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cyrillic");
    QTest::newRow("first capital") << "xА" << true;
    QTest::newRow("last small") << "я" << true;
    QTest::newRow("Ё") << "Ё" << true;
    QTest::newRow("ё") << "ё" << true;
    QTest::newRow("Latin") << "Germany" << false;
    QTest::newRow("Ukrainian є is outside") << "є" << false;
    QTest::newRow("empty") << "" << false;
  }
  void cyrillicLetters() {
    QFETCH(QString, text);
    QFETCH(bool, cyrillic);
    QCOMPARE(containsCyrillic(text), cyrillic);
  }
};

// Creates a QCoreApplication without a GUI, which initTestCase needs for installing the
// translator. The moc output is included below because a Q_OBJECT class defined in a .cpp file has
// no header to generate it from.
QTEST_GUILESS_MAIN(LangTest)
#include "lang_test.moc"
