// The routing rules as the GUI shows and edits them: the summary lines, the settings screen's model and
// the exit-settings cache. Runs once per interface language (routing_test with a German locale, which
// gets the English texts, routing_test_ru with a Russian one); each table states both interfaces.
#include <QSettings>
#include <QtTest>

#include "lang.h"
#include "routingmodels.h"

using namespace veyra::client;

namespace {

bool russian() { return currentLanguage() == QLatin1String("ru"); }
QString pick(const char* ru, const char* en) { return QString::fromUtf8(russian() ? ru : en); }

QStringList texts(const QList<SummaryLine>& lines) {
  QStringList out;
  for (const auto& line : lines) out.append(line.marker + QLatin1Char(' ') + line.text);
  return out;
}

ExitRoutingRule exitRule(const char* type, const char* value, const char* country) {
  return {QString::fromUtf8(type), QString::fromUtf8(value), QString::fromUtf8(country)};
}

const CountryRule* findCountry(const RoutingScreen& screen, const QString& code) {
  for (const auto& c : screen.countries) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

}  // namespace

Q_DECLARE_METATYPE(RoutingRules)
Q_DECLARE_METATYPE(QList<ExitRoutingRule>)

class RoutingTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // As in the GUI: without an organisation QSettings reports every access as failed.
    QCoreApplication::setOrganizationName(QStringLiteral("Veyra"));
    qInfo() << "interface language" << currentLanguage();
    if (const QString expected = qEnvironmentVariable("VEYRA_TEST_LANGUAGE"); !expected.isEmpty()) {
      QCOMPARE(currentLanguage(), expected);
    }
    QCOMPARE(installTranslation(*QCoreApplication::instance(), currentLanguage()), !russian());
  }

  void init() { QSettings().remove(QLatin1String(kExitSettingsKey)); }

  void trafficLines_data() {
    QTest::addColumn<RoutingRules>("rules");
    QTest::addColumn<QStringList>("lines");

    RoutingRules blockedOnly;
    blockedOnly.defaultDecision = 3;
    QTest::newRow("only the default, blocked")
        << blockedOnly << QStringList{pick("🔴 Весь остальной трафик — заблокирован", "🔴 All other traffic — blocked")};

    RoutingRules byPriority;
    byPriority.returnDomains = {"example.com"};
    byPriority.lockCountries = {"DE"};
    QTest::newRow("blocked before direct before the default")
        << byPriority
        << QStringList{pick("🔴 Германия — заблокирован", "🔴 Germany — blocked"),
                       pick("🔵 example.com — напрямую", "🔵 example.com — directly"),
                       pick("🟢 Весь остальной трафик — через Veyra", "🟢 All other traffic — via Veyra")};

    // Within a priority the translated texts sort by code units: digits, Latin capitals, Latin small
    // letters, Cyrillic.
    RoutingRules mixed;
    mixed.defaultDecision = 1;
    mixed.toTunCountries = {"US", "DE"};
    mixed.toTunDomains = {"a.example"};
    mixed.toTunIps = {"10.0.0.0/8"};
    QTest::newRow("sorted by translated text; the default line last whatever its colour")
        << mixed
        << (russian() ? QStringList{"🟢 10.0.0.0/8 — через Veyra", "🟢 a.example — через Veyra",
                                    "🟢 Германия — через Veyra", "🟢 США — через Veyra",
                                    "🔵 Весь остальной трафик — напрямую"}
                      : QStringList{"🟢 10.0.0.0/8 — via Veyra", "🟢 Germany — via Veyra",
                                    "🟢 United States — via Veyra", "🟢 a.example — via Veyra",
                                    "🔵 All other traffic — directly"});

    RoutingRules unknown;
    unknown.defaultDecision = 7;
    unknown.lockCountries = {"XX", "de"};
    QTest::newRow("codes looked up exactly; any other default is through")
        << unknown
        << QStringList{pick("🔴 XX — заблокирован", "🔴 XX — blocked"), pick("🔴 de — заблокирован", "🔴 de — blocked"),
                       pick("🟢 Весь остальной трафик — через Veyra", "🟢 All other traffic — via Veyra")};
  }
  void trafficLines() {
    QFETCH(RoutingRules, rules);
    QTEST(texts(trafficSummaryLines(rules)), "lines");
  }

  void exitLines_data() {
    QTest::addColumn<QString>("defaultCountry");
    QTest::addColumn<QList<ExitRoutingRule>>("rules");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("nothing set: automatic")
        << "" << QList<ExitRoutingRule>{}
        << QStringList{pick("🌍 Весь остальной трафик — автоматически", "🌍 All other traffic — automatic")};
    QTest::newRow("default Germany: the form after через")
        << "DE" << QList<ExitRoutingRule>{}
        << QStringList{pick("🌍 Весь остальной трафик — через Германию", "🌍 All other traffic — via Germany")};
    QTest::newRow("rules sorted by match value, countries by name, forms after через")
        << "NL"
        << QList<ExitRoutingRule>{exitRule("domain", "b.example", "NL"), exitRule("country", "DE", "US"),
                                  exitRule("ip", "10.0.0.0/8", "DE"), exitRule("country", "XX", "FR")}
        << (russian() ? QStringList{"🌍 10.0.0.0/8 — через Германию", "🌍 Германия — через США",
                                    "🌍 XX — через Францию", "🌍 b.example — через Нидерланды",
                                    "🌍 Весь остальной трафик — через Нидерланды"}
                      : QStringList{"🌍 10.0.0.0/8 — via Germany", "🌍 Germany — via United States",
                                    "🌍 XX — via France", "🌍 b.example — via Netherlands",
                                    "🌍 All other traffic — via Netherlands"});
  }
  void exitLines() {
    QFETCH(QString, defaultCountry);
    QFETCH(QList<ExitRoutingRule>, rules);
    QTEST(texts(exitSummaryLines(defaultCountry, rules)), "lines");
  }

  void screenLoadsTheCoreRules() {
    RoutingRules rules;
    rules.defaultDecision = 1;
    rules.returnCountries = {"DE", "FR"};
    rules.toTunCountries = {"FR"};
    rules.lockCountries = {"DE", "NL"};
    rules.returnDomains = {"b.example"};
    rules.toTunDomains = {"a.example"};
    rules.lockDomains = {"c.example"};
    rules.returnIps = {"10.0.0.1", "10.0.0.0/8"};
    rules.lockIps = {"1.1.1.1"};
    rules.exitDefaultCountry = "SE";
    rules.exitRules = {exitRule("domain", "a.example", "NL")};

    RoutingScreen screen;
    screen.load(rules, {rules.exitDefaultCountry, rules.exitRules});
    QVERIFY(!screen.loading);
    QCOMPARE(screen.defaultAction, QStringLiteral("direct"));

    // A country in several lists takes the later of direct, through, blocked.
    QCOMPARE(screen.countries.size(), allCountries().size());
    QCOMPARE(findCountry(screen, "DE")->action, QStringLiteral("blocked"));
    QCOMPARE(findCountry(screen, "FR")->action, QStringLiteral("through"));
    QCOMPARE(findCountry(screen, "NL")->action, QStringLiteral("blocked"));
    QCOMPARE(findCountry(screen, "US")->action, QStringLiteral("default"));
    QCOMPARE(findCountry(screen, "DE")->name, countryNameByCode(u"DE"));
    QVERIFY(std::is_sorted(screen.countries.begin(), screen.countries.end(),
                           [](const CountryRule& a, const CountryRule& b) { return a.name < b.name; }));

    const QList<ValueRule> domains{{"a.example", "through"}, {"b.example", "direct"}, {"c.example", "blocked"}};
    QCOMPARE(screen.domains, domains);
    const QList<ValueRule> ips{{"1.1.1.1", "blocked"}, {"10.0.0.0/8", "direct"}, {"10.0.0.1", "direct"}};
    QCOMPARE(screen.ips, ips);
    QCOMPARE(screen.exitDefaultCountry, QStringLiteral("SE"));
    QCOMPARE(screen.exitRules, rules.exitRules);

    // A publication without rules (a core being attached) changes only the exit part.
    screen.load(std::nullopt, {"", {}});
    QVERIFY(!screen.loading);
    QCOMPARE(screen.domains, domains);
    QVERIFY(screen.exitRules.isEmpty());

    RoutingScreen fresh;
    fresh.load(std::nullopt, {"DE", {exitRule("ip", "10.0.0.0/8", "NL")}});
    QVERIFY(fresh.loading);
    QVERIFY(fresh.countries.isEmpty());
    QCOMPARE(fresh.exitDefaultCountry, QStringLiteral("DE"));
  }

  void defaultDecision_data() {
    QTest::addColumn<qint64>("decision");
    QTest::addColumn<QString>("action");  // starting from "blocked"
    QTest::newRow("1") << qint64(1) << "direct";
    QTest::newRow("2") << qint64(2) << "through";
    QTest::newRow("3") << qint64(3) << "blocked";
    QTest::newRow("0 keeps the current") << qint64(0) << "blocked";
    QTest::newRow("4 keeps the current") << qint64(4) << "blocked";
  }
  void defaultDecision() {
    QFETCH(qint64, decision);
    QFETCH(QString, action);
    RoutingScreen screen;
    screen.defaultAction = "blocked";
    RoutingRules rules;
    rules.defaultDecision = decision;
    screen.load(rules, {});
    QCOMPARE(screen.defaultAction, action);
    // And back: every action the screen can hold gives 1, 2 or 3.
    QCOMPARE(screen.toRules().defaultDecision, action == "direct" ? 1 : action == "blocked" ? 3 : 2);
  }

  void saveBuildsTheLists() {
    RoutingRules rules;
    rules.lockCountries = {"AE", "DE"};
    rules.toTunDomains = {"b.example"};
    RoutingScreen screen;
    screen.load(rules, {});
    screen.domains.append(ValueRule{"a.example", "blocked"});
    screen.ips.append(ValueRule{" 10.0.0.0/8 ", "direct"});  // kept as typed
    screen.exitDefaultCountry = "DE";
    screen.setExit("country", "FR", "NL");

    const RoutingRules out = screen.toRules();
    QCOMPARE(out.defaultDecision, 2);
    // Countries in the screen's order, by display name: Германия < ОАЭ, Germany < UAE.
    QCOMPARE(out.lockCountries, (QStringList{"DE", "AE"}));
    QVERIFY(out.returnCountries.isEmpty());
    QVERIFY(out.toTunCountries.isEmpty());
    QCOMPARE(out.toTunDomains, QStringList{"b.example"});
    QCOMPARE(out.lockDomains, QStringList{"a.example"});
    QCOMPARE(out.returnIps, QStringList{" 10.0.0.0/8 "});
    QCOMPARE(out.exitDefaultCountry, QStringLiteral("DE"));
    QCOMPARE(out.exitRules, (QList<ExitRoutingRule>{exitRule("country", "FR", "NL")}));

    // Every country back at the base rule sends empty country lists.
    for (auto& c : screen.countries) c.action = "default";
    const RoutingRules cleared = screen.toRules();
    QVERIFY(cleared.lockCountries.isEmpty() && cleared.returnCountries.isEmpty() && cleared.toTunCountries.isEmpty());
  }

  void exitRuleOperations() {
    RoutingScreen screen;
    screen.exitRules = {exitRule("country", "DE", "NL"), exitRule("domain", "a.example", "SE"),
                        exitRule("ip", "10.0.0.0/8", "FR"), exitRule("domain", "a.example", "US")};

    // A changed rule replaces every rule of that type and value and moves to the end.
    screen.setExit("domain", "a.example", "DE");
    QCOMPARE(screen.exitRules, (QList<ExitRoutingRule>{exitRule("country", "DE", "NL"),
                                                       exitRule("ip", "10.0.0.0/8", "FR"),
                                                       exitRule("domain", "a.example", "DE")}));
    // Adding trims the text and so replaces the rule for the same value.
    QVERIFY(screen.addExit("ip", "  10.0.0.0/8 ", "SE"));
    QCOMPARE(screen.exitRules.constLast(), exitRule("ip", "10.0.0.0/8", "SE"));
    QCOMPARE(screen.exitRulesOf("ip"), (QList<ExitRoutingRule>{exitRule("ip", "10.0.0.0/8", "SE")}));
    QVERIFY(!screen.addExit("ip", "   ", "SE"));
    QVERIFY(!screen.addExit("ip", "10.1.0.0/16", ""));
    QCOMPARE(screen.exitRules.size(), 3);

    QCOMPARE(screen.exitCountryFor("DE"), QStringLiteral("NL"));
    QCOMPARE(screen.exitCountryFor("NL"), QString());  // NL is only an exit, not a matched country
    screen.setExit("country", "DE", "");  // the empty choice removes
    QCOMPARE(screen.exitCountryFor("DE"), QString());
    screen.removeExit("domain", "a.example");
    QCOMPARE(screen.exitRules, (QList<ExitRoutingRule>{exitRule("ip", "10.0.0.0/8", "SE")}));
  }

  void canAddExit_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("country");
    QTest::addColumn<bool>("can");
    QTest::newRow("text and country") << "a.example" << "DE" << true;
    QTest::newRow("padded text") << " a.example " << "DE" << true;
    QTest::newRow("no country") << "a.example" << "" << false;
    QTest::newRow("blank text") << " \t " << "DE" << false;
    QTest::newRow("neither") << "" << "" << false;
  }
  void canAddExit() {
    QFETCH(QString, text);
    QFETCH(QString, country);
    QTEST(RoutingScreen::canAddExit(text, country), "can");
  }

  void exitCacheRoundTripAndFormat() {
    const ExitSettings settings{"DE", {exitRule("domain", "a.example", "NL"), exitRule("country", "FR", "SE")}};
    QVERIFY(saveExitSettings(settings).ok());
    const auto back = loadExitSettings();
    QVERIFY(back.ok());
    QCOMPARE(*back, settings);

    // The stored text is the JSON the routing screens share.
    const QString stored = QSettings().value(QLatin1String(kExitSettingsKey)).toString();
    const auto json = nlohmann::json::parse(stored.toStdString());
    QCOMPARE(json.at("exit_default_country").get<std::string>(), std::string("DE"));
    QCOMPARE(json.at("exit_rules").at(1).at("match_type").get<std::string>(), std::string("country"));
    QCOMPARE(json.at("exit_rules").at(1).at("match_value").get<std::string>(), std::string("FR"));
    QCOMPARE(json.at("exit_rules").at(1).at("exit_country").get<std::string>(), std::string("SE"));
  }

  void exitCacheRejectsMalformedText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("empty object") << "{}" << true;
    QTest::newRow("nulls") << R"({"exit_default_country":null,"exit_rules":null})" << true;
    QTest::newRow("not json") << "{exit" << false;
    QTest::newRow("not an object") << "[]" << false;
    QTest::newRow("country not text") << R"({"exit_default_country":7})" << false;
    QTest::newRow("rules not a list") << R"({"exit_rules":{}})" << false;
    QTest::newRow("rule without exit_country") << R"({"exit_rules":[{"match_type":"ip","match_value":"1.1.1.1"}]})"
                                               << false;
    QTest::newRow("rule not an object") << R"({"exit_rules":["DE"]})" << false;
  }
  void exitCacheRejectsMalformedText() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QCOMPARE(exitSettingsFromJson(text).ok(), ok);
    // What the preference store holds goes through the same reader.
    QSettings().setValue(QLatin1String(kExitSettingsKey), text);
    QCOMPARE(loadExitSettings().ok(), ok);
  }

  void exitPartComesFromTheCoreElseFromTheCache() {
    // Nothing stored: empty.
    auto empty = currentExitSettings(std::nullopt);
    QVERIFY(empty.ok());
    QCOMPARE(*empty, ExitSettings{});

    // The core's rules win and are written to the cache...
    RoutingRules rules;
    rules.exitDefaultCountry = "NL";
    rules.exitRules = {exitRule("ip", "10.0.0.0/8", "DE")};
    auto fromCore = currentExitSettings(rules);
    QVERIFY(fromCore.ok());
    QCOMPARE(fromCore->defaultCountry, QStringLiteral("NL"));

    // ...so that without rules (a core still being attached) the cache gives the same.
    auto fromCache = currentExitSettings(std::nullopt);
    QVERIFY(fromCache.ok());
    QCOMPARE(*fromCache, *fromCore);
  }
};

QTEST_GUILESS_MAIN(RoutingTest)
#include "routing_test.moc"
