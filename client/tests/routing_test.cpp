// The routing rules as the GUI shows and edits them: the summary lines, the settings screen's model and
// the exit-settings cache. Runs once per interface language (routing_test with a German locale, which
// gets the English texts, routing_test_ru with a Russian one); each table states both interfaces.
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include "lang.h"
#include "routingmodels.h"

using namespace veyra::client;

namespace {

// Asked anew on each call. Where the two languages put the same rows in a different order, the
// tables use it to choose a whole expected list, because swapping single texts would not be
// enough.
bool russian() { return currentLanguage() == QLatin1String("ru"); }
// Both texts go through fromUtf8() because they hold Cyrillic, emoji and long dashes. Read as
// Latin-1, each of these would turn into several wrong characters and no comparison would match.
QString pick(const char* ru, const char* en) { return QString::fromUtf8(russian() ? ru : en); }

// Joins the marker and the text with one space, so an expected row such as "🔴 XX — blocked" checks
// the colour, the wording and the place of the line in a single comparison.
QStringList texts(const QList<SummaryLine>& lines) {
  QStringList out;
  for (const auto& line : lines) out.append(line.marker + QLatin1Char(' ') + line.text);
  return out;
}

// The order is match type, match value, exit country. exitRule("country", "DE", "US") sends
// traffic matched to Germany out through the United States, so with country rules the two codes
// must not be swapped.
ExitRoutingRule exitRule(const char* type, const char* value, const char* country) {
  return {QString::fromUtf8(type), QString::fromUtf8(value), QString::fromUtf8(country)};
}

// Gives null for a code the screen does not list, so callers load the screen first and ask for
// real country codes. The pointer leads into screen.countries and holds only until that list is
// loaded again or changed in size.
const CountryRule* findCountry(const RoutingScreen& screen, const QString& code) {
  for (const auto& c : screen.countries) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

}  // namespace

// Test tables store their cells by metatype, so the types used as columns are declared here. The
// macro has to stand at global scope, which is why it comes after the unnamed namespace is closed.
Q_DECLARE_METATYPE(RoutingRules)
Q_DECLARE_METATYPE(QList<ExitRoutingRule>)

class RoutingTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once, before the first init(). That order matters: init() already opens
  // QSettings, and the tests below build texts that need the translation in place.
  void initTestCase() {
    // As in the GUI: without an organisation QSettings reports every access as failed.
    QCoreApplication::setOrganizationName(QStringLiteral("Veyra"));
    qInfo() << "interface language" << currentLanguage();
    // Without this check a run whose locale did not take effect would compare the other language's
    // texts with themselves and still pass. When the variable is unset the check is skipped, so
    // the test also runs by hand under whatever locale is active.
    if (const QString expected = qEnvironmentVariable("VEYRA_TEST_LANGUAGE"); !expected.isEmpty()) {
      QCOMPARE(currentLanguage(), expected);
    }
    // The expected result is true for the English interface and false for the Russian one. The
    // application object already exists here, since the main macro at the end creates it before
    // the tests run.
    QCOMPARE(installTranslation(*QCoreApplication::instance(), currentLanguage()), !russian());
  }

  // Qt Test calls this before each test function and again before each row of a table, so nothing
  // one row wrote to the exit cache reaches the next. Only this key is removed; other stored
  // settings stay.
  void init() { QSettings().remove(QLatin1String(kExitSettingsKey)); }

  // Each row pairs a rule set with the complete list of lines. Whole lists are compared, so a
  // missing, additional or misplaced line fails the row just as a wrong word does.
  void trafficLines_data() {
    QTest::addColumn<RoutingRules>("rules");
    QTest::addColumn<QStringList>("lines");

    // The decision is a number: 3 gives the blocked line and 1, used further down, the direct one.
    // With all lists empty the summary is still not empty, because the default line is part of it.
    RoutingRules blockedOnly;
    blockedOnly.defaultDecision = 3;
    QTest::newRow("only the default, blocked")
        << blockedOnly << QStringList{pick("🔴 Весь остальной трафик — заблокирован", "🔴 All other traffic — blocked")};

    // The domain is set first and still comes second, since the order follows the action and not
    // the field. The decision is left alone, so the through line at the end comes from the initial
    // value of RoutingRules.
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
    // Three lists feed one sorted group, so a domain can stand on either side of the countries. In
    // English, "Germany" (G is U+0047) precedes "a.example" (a is U+0061), which comes fourth; in
    // Russian, "Германия" (Г is U+0413) follows it, and a.example comes second. The blue default
    // line would precede green by priority, yet stays last.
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

    // The small "de" finds no country and is shown as it is instead of as Germany. Both lines are
    // blocked, so the text decides: X (U+0058) sorts before d (U+0064).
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
    // QTEST reads the expected value from the column of the given name, so "lines" has to match
    // the addColumn() call of the table.
    QTEST(texts(trafficSummaryLines(rules)), "lines");
  }

  void exitLines_data() {
    QTest::addColumn<QString>("defaultCountry");
    QTest::addColumn<QList<ExitRoutingRule>>("rules");
    QTest::addColumn<QStringList>("lines");
    // An empty default country is a choice of its own: the line then says automatic and names no
    // country.
    QTest::newRow("nothing set: automatic")
        << "" << QList<ExitRoutingRule>{}
        << QStringList{pick("🌍 Весь остальной трафик — автоматически", "🌍 All other traffic — automatic")};
    // Russian needs each name in two forms: Германия when the country is what a rule matches,
    // Германию after через. English uses one name for both, so only the Russian run can tell the
    // forms apart.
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

  // Loads one rule set and then publishes twice without rules, first on the filled screen and then
  // on a new one, to separate what load() takes from the core's rules from what it takes from the
  // exit settings.
  void screenLoadsTheCoreRules() {
    RoutingRules rules;
    rules.defaultDecision = 1;
    // DE is in the direct and blocked lists, FR in direct and through, NL only in blocked. The
    // results below can so tell an override from a plain assignment. US is in no list and has to
    // keep the base rule.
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
    // The exit settings are an argument of their own, although the rules hold the same two values.
    // This lets a caller pass them from the cache while there are no rules from a core.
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
    // Ordered by the name in the interface language, so the order differs between the two runs.
    // toRules() walks the list as it stands, which is why saveBuildsTheLists() expects the codes
    // in name order.
    QVERIFY(std::is_sorted(screen.countries.begin(), screen.countries.end(),
                           [](const CountryRule& a, const CountryRule& b) { return a.name < b.name; }));

    // Three lists become one, sorted by value. Which list an entry came from survives only as its
    // action, and toRules() needs that action to put the entry back.
    const QList<ValueRule> domains{{"a.example", "through"}, {"b.example", "direct"}, {"c.example", "blocked"}};
    QCOMPARE(screen.domains, domains);
    const QList<ValueRule> ips{{"1.1.1.1", "blocked"}, {"10.0.0.0/8", "direct"}, {"10.0.0.1", "direct"}};
    QCOMPARE(screen.ips, ips);
    QCOMPARE(screen.exitDefaultCountry, QStringLiteral("SE"));
    QCOMPARE(screen.exitRules, rules.exitRules);

    // A publication without rules (a core being attached) changes only the exit part.
    screen.load(std::nullopt, {"", {}});
    // The traffic part came with the first call, so the screen does not fall back to loading. The
    // empty exit list replaces the old one and is not merged with it.
    QVERIFY(!screen.loading);
    QCOMPARE(screen.domains, domains);
    QVERIFY(screen.exitRules.isEmpty());

    // The same call on a screen that has had no rules yet leaves it loading, with no countries to
    // show, while the exit part can already be used.
    RoutingScreen fresh;
    fresh.load(std::nullopt, {"DE", {exitRule("ip", "10.0.0.0/8", "NL")}});
    QVERIFY(fresh.loading);
    QVERIFY(fresh.countries.isEmpty());
    QCOMPARE(fresh.exitDefaultCountry, QStringLiteral("DE"));
  }

  // The screen starts at "blocked", so the rows for 0 and 4 can tell keeping the current action
  // from falling back to "through" or "direct". They are the neighbours of the valid range 1 to 3.
  void defaultDecision_data() {
    QTest::addColumn<qint64>("decision");
    QTest::addColumn<QString>("action");  // starting from "blocked"
    // The cast is needed: a test row takes each value with the type it is given, and a plain int
    // does not fit a qint64 column.
    QTest::newRow("1") << qint64(1) << "direct";
    QTest::newRow("2") << qint64(2) << "through";
    QTest::newRow("3") << qint64(3) << "blocked";
    QTest::newRow("0 keeps the current") << qint64(0) << "blocked";
    QTest::newRow("4 keeps the current") << qint64(4) << "blocked";
  }
  // An unknown number is not carried along. After loading 0 onto "blocked" the action stays, and
  // building the rules from the screen gives 3, not 0.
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

  // The way back from the screen to the core's rules: some entries are loaded, others added by
  // hand, and toRules() has to put each into the list of its action.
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
    // Nothing in this test sets a decision, so 2, the number for through, comes from the initial
    // values.
    QCOMPARE(out.defaultDecision, 2);
    // Countries in the screen's order, by display name: Германия < ОАЭ, Germany < UAE.
    QCOMPARE(out.lockCountries, (QStringList{"DE", "AE"}));
    QVERIFY(out.returnCountries.isEmpty());
    QVERIFY(out.toTunCountries.isEmpty());
    QCOMPARE(out.toTunDomains, QStringList{"b.example"});
    QCOMPARE(out.lockDomains, QStringList{"a.example"});
    // The spaces survive, unlike in addExit(), which trims. Traffic values go to the core as
    // typed, and an exit value is trimmed so that it can be matched with the rules already there.
    QCOMPARE(out.returnIps, QStringList{" 10.0.0.0/8 "});
    QCOMPARE(out.exitDefaultCountry, QStringLiteral("DE"));
    QCOMPARE(out.exitRules, (QList<ExitRoutingRule>{exitRule("country", "FR", "NL")}));

    // Every country back at the base rule sends empty country lists.
    for (auto& c : screen.countries) c.action = "default";
    // "default" has no list of its own, so a country set to it drops out of all three lists and is
    // not sent at all.
    const RoutingRules cleared = screen.toRules();
    QVERIFY(cleared.lockCountries.isEmpty() && cleared.returnCountries.isEmpty() && cleared.toTunCountries.isEmpty());
  }

  // One list is changed step by step and each check builds on the one before, so a step added in
  // the middle also changes the later expected lists.
  void exitRuleOperations() {
    RoutingScreen screen;
    // The domain a.example is there twice, with SE and with US. The first setExit() removes both
    // and adds one, so four rules become three; replacing just the first match would leave four.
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
    // One entry for the type shows that the padded address replaced the rule and did not become a
    // second one beside it.
    QCOMPARE(screen.exitRulesOf("ip"), (QList<ExitRoutingRule>{exitRule("ip", "10.0.0.0/8", "SE")}));
    // Text that is blank after trimming and a missing country are both refused. The size check
    // after the two calls shows that neither left anything in the list.
    QVERIFY(!screen.addExit("ip", "   ", "SE"));
    QVERIFY(!screen.addExit("ip", "10.1.0.0/16", ""));
    QCOMPARE(screen.exitRules.size(), 3);

    // Looks the code up among the matched countries and gives an empty string when there is no
    // rule. That is the same value setExit() takes to remove one, so the answer can be passed back
    // as it is.
    QCOMPARE(screen.exitCountryFor("DE"), QStringLiteral("NL"));
    QCOMPARE(screen.exitCountryFor("NL"), QString());  // NL is only an exit, not a matched country
    screen.setExit("country", "DE", "");  // the empty choice removes
    QCOMPARE(screen.exitCountryFor("DE"), QString());
    screen.removeExit("domain", "a.example");
    QCOMPARE(screen.exitRules, (QList<ExitRoutingRule>{exitRule("ip", "10.0.0.0/8", "SE")}));
  }

  // "Добавить" of a traffic-route list takes the text as typed with the draft's action, then clears the
  // text and puts the action back to "through"; an empty text adds nothing and keeps the chosen action.
  void valueDrafts_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("added");
    QTest::newRow("domain, direct") << "domain" << "web.example" << "direct" << true;
    QTest::newRow("IP with spaces, kept as typed") << "ip" << " 10.0.0.0/8 " << "blocked" << true;
    QTest::newRow("a duplicate is allowed") << "domain" << "first.example" << "through" << true;
    QTest::newRow("empty text") << "domain" << "" << "direct" << false;
    // Only a text of length zero is refused here. One space is accepted, whereas the exit lists
    // trim first and refuse it.
    QTest::newRow("a blank text is a text") << "ip" << " " << "through" << true;
    QTest::newRow("unknown kind") << "country" << "DE" << "direct" << false;
  }
  void valueDrafts() {
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QString, action);
    QFETCH(bool, added);
    RoutingScreen screen;
    // first.example is already there as direct, and the duplicate row adds it as through. The list
    // then holds both entries, since traffic values are neither merged nor replaced.
    screen.domains = {{QStringLiteral("first.example"), QStringLiteral("direct")}};
    // A copy of the whole screen, taken after the setup, so that a refusal can be compared with it
    // and a success measured as growth by exactly one.
    const auto before = screen;
    // A kind without a draft may give null, as in the "country" row, so the pointer is checked
    // before use here and again after a refusal.
    if (ValueDraft* draft = screen.valueDraft(kind)) *draft = {text, action};
    QCOMPARE(screen.addValueDraft(kind), added);
    if (!added) {
      QCOMPARE(screen.domains, before.domains);
      QCOMPARE(screen.ips, before.ips);
      if (ValueDraft* draft = screen.valueDraft(kind)) QCOMPARE(*draft, (ValueDraft{text, action}));
      return;
    }
    const QList<ValueRule>& list = kind == "domain" ? screen.domains : screen.ips;
    QCOMPARE(list.constLast(), (ValueRule{text, action}));
    QCOMPARE(list.size(), (kind == "domain" ? before.domains : before.ips).size() + 1);
    // A default-built draft is the cleared state. The next check pins its action to "through", so
    // a changed initial value in ValueDraft would not go unnoticed.
    QCOMPARE(*screen.valueDraft(kind), ValueDraft{});
    QCOMPARE(screen.valueDraft(kind)->action, QStringLiteral("through"));
  }

  // "Добавить" of an exit list: the trimmed text with the draft's country, replacing a rule for the same
  // value; the text is cleared, the country stays for the next entry.
  void exitDrafts_data() {
    QTest::addColumn<QString>("matchType");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("country");
    QTest::addColumn<bool>("added");
    QTest::addColumn<QList<ExitRoutingRule>>("rules");
    // Has to stay the same as the list exitDrafts() sets on its screen: the expected lists are
    // built from this one, and the refused rows expect it back unchanged.
    const QList<ExitRoutingRule> start{exitRule("domain", "a.example", "SE"), exitRule("ip", "10.0.0.0/8", "FR")};
    QTest::newRow("new domain") << "domain" << "b.example" << "DE" << true
                                << (QList<ExitRoutingRule>{start[0], start[1], exitRule("domain", "b.example", "DE")});
    QTest::newRow("padded IP replaces its rule") << "ip" << " 10.0.0.0/8 " << "NL" << true
                                                 << (QList<ExitRoutingRule>{start[0], exitRule("ip", "10.0.0.0/8", "NL")});
    QTest::newRow("no country") << "domain" << "b.example" << "" << false << start;
    QTest::newRow("blank text") << "ip" << "  " << "NL" << false << start;
  }
  void exitDrafts() {
    QFETCH(QString, matchType);
    QFETCH(QString, text);
    QFETCH(QString, country);
    QFETCH(bool, added);
    QFETCH(QList<ExitRoutingRule>, rules);
    RoutingScreen screen;
    screen.exitRules = {exitRule("domain", "a.example", "SE"), exitRule("ip", "10.0.0.0/8", "FR")};
    *screen.exitDraft(matchType) = {text, country};
    QCOMPARE(screen.addExitDraft(matchType), added);
    QCOMPARE(screen.exitRules, rules);
    // Success clears only the text. A refusal leaves the draft exactly as it was, the two spaces
    // of the blank text included.
    QCOMPARE(*screen.exitDraft(matchType), (ExitDraft{added ? QString() : text, country}));
  }

  // The rows of a list view: only what differs is reported, never a reset, so the view keeps its place.
  void rowsReportOnlyChanges_data() {
    // The expected events fit this rule: equal rows at both ends are left out, and the middle is
    // compared by position. From a, x, y, d to a, p, q, r, d the ends a and d match, two old rows
    // face three new ones, so rows 1-2 change and row 3 is inserted.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("append") << QStringList{"a", "b"} << QStringList{"a", "b", "c"} << QStringList{"insert 2-2"};
    QTest::newRow("first row") << QStringList{} << QStringList{"a"} << QStringList{"insert 0-0"};
    QTest::newRow("delete in the middle") << QStringList{"a", "b", "c"} << QStringList{"a", "c"}
                                          << QStringList{"remove 1-1"};
    QTest::newRow("delete the first") << QStringList{"a", "b", "c"} << QStringList{"b", "c"}
                                      << QStringList{"remove 0-0"};
    QTest::newRow("delete the only") << QStringList{"a"} << QStringList{} << QStringList{"remove 0-0"};
    QTest::newRow("edit in place") << QStringList{"a", "b", "c"} << QStringList{"a", "B", "c"}
                                   << QStringList{"change 1-1"};
    QTest::newRow("the same rows") << QStringList{"a", "b"} << QStringList{"a", "b"} << QStringList{};
    // A swap is not reported as a move: a and b trade places as one change of rows 0 to 1, and c
    // is left out as an equal end.
    QTest::newRow("reloaded in another order") << QStringList{"b", "a", "c"} << QStringList{"a", "b", "c"}
                                               << QStringList{"change 0-1"};
    QTest::newRow("two replaced by three") << QStringList{"a", "x", "y", "d"} << QStringList{"a", "p", "q", "r", "d"}
                                           << QStringList{"change 1-2", "insert 3-3"};
    QTest::newRow("three replaced by one") << QStringList{"a", "x", "y", "z"} << QStringList{"a", "p"}
                                           << QStringList{"change 1-1", "remove 2-3"};
    // The old row is matched from the front and may not be counted again from the back, so the new
    // one is row 1. Matching from the back first would give "insert 0-0".
    QTest::newRow("a duplicate appended") << QStringList{"a"} << QStringList{"a", "a"} << QStringList{"insert 1-1"};
    QTest::newRow("all different, fewer") << QStringList{"a", "b"} << QStringList{"c"}
                                          << QStringList{"change 0-0", "remove 1-1"};
  }
  void rowsReportOnlyChanges() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    // All rows carry the same action, so the value alone decides whether two rows are equal.
    const auto rows = [](const QStringList& values) {
      QList<QVariantMap> out;
      for (const auto& v : values) out.append({{QStringLiteral("value"), v}, {QStringLiteral("action"), "direct"}});
      return out;
    };
    RowsModel model({"value", "action"});
    model.setRows(rows(before));
    QStringList events;
    const auto range = [](const char* what, int first, int last) {
      return QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(first).arg(last);
    };
    // The listeners are connected after the first setRows(), so the list holds only the events of
    // the second call, in the order they were sent.
    connect(&model, &QAbstractItemModel::rowsInserted, this,
            [&](const QModelIndex&, int first, int last) { events.append(range("insert", first, last)); });
    connect(&model, &QAbstractItemModel::rowsRemoved, this,
            [&](const QModelIndex&, int first, int last) { events.append(range("remove", first, last)); });
    connect(&model, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex& first, const QModelIndex& last) {
      events.append(range("change", first.row(), last.row()));
    });
    // No table row expects "reset", so recording it makes any reset fail the comparison.
    connect(&model, &QAbstractItemModel::modelReset, this, [&] { events.append(QStringLiteral("reset")); });
    model.setRows(rows(after));
    QTEST(events, "events");
    QStringList shown;
    // The role number is looked up by its name, as a view would do it. The rows are then read
    // back, because correct events alone do not show that the contents are correct.
    const int valueRole = model.roleNames().key("value");
    for (int r = 0; r < model.rowCount(); ++r) shown.append(model.data(model.index(r), valueRole).toString());
    QCOMPARE(shown, after);
    QCOMPARE(model.count(), after.size());
    QCOMPARE(model.data(model.index(0), model.roleNames().key("action")).toString(),
             after.isEmpty() ? QString() : QStringLiteral("direct"));
  }

  // The page's model: a draft typed and added appears as one inserted row; the draft is cleared.
  void pageModelAddsDrafts() {
    RoutingSettingsModel model;
    auto* rows = qobject_cast<RowsModel*>(model.domainRows());
    QVERIFY(rows != nullptr);
    // The spies stay on this one object through the whole test. The page model has to keep
    // updating the same rows; handing out a new object after a change would leave the counts at
    // zero.
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
    QVERIFY(!model.addDraft("domain"));  // nothing typed yet
    model.setDraftText("domain", "a.example");
    model.setDraftChoice("domain", "direct");
    QCOMPARE(model.drafts().value("domain").toMap().value("action").toString(), QStringLiteral("direct"));
    QVERIFY(model.addDraft("domain"));
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(rows->count(), 1);
    QCOMPARE(model.screen().domains, (QList<ValueRule>{{"a.example", "direct"}}));
    // The whole map is compared, so a traffic draft has exactly these two keys. The exit drafts
    // below also carry a country and canAdd.
    QCOMPARE(model.drafts().value("domain").toMap(),
             (QVariantMap{{"text", QString()}, {"action", QStringLiteral("through")}}));
    // The exit draft's button follows what is typed and chosen.
    model.setDraftText("exitIp", " 10.0.0.0/8 ");
    // Text alone is not enough, the country completes the pair. After adding, NL stays chosen, but
    // the text is cleared and canAdd goes back to false.
    QVERIFY(!model.drafts().value("exitIp").toMap().value("canAdd").toBool());
    model.setDraftChoice("exitIp", "NL");
    QVERIFY(model.drafts().value("exitIp").toMap().value("canAdd").toBool());
    QVERIFY(model.addDraft("exitIp"));
    QCOMPARE(qobject_cast<RowsModel*>(model.exitIpRows())->count(), 1);
    QCOMPARE(model.drafts().value("exitIp").toMap().value("country").toString(), QStringLiteral("NL"));
    QVERIFY(!model.drafts().value("exitIp").toMap().value("canAdd").toBool());
    // Deleting the row reports a removal, not a reset.
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    // Rows are removed by index, and 0 is the only one left. The reset spy has been watching since
    // before the first draft, so its zero covers the adding as well.
    model.removeDomain(0);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(reset.count(), 0);
  }

  // The text counts after trimming, which also removes the tab in the blank row, and the country
  // must not be empty. These are the same conditions under which addExit() refuses.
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
    // Parsed directly and not through the loader: if writer and reader both renamed a key, the
    // round trip above would still pass. Index 1 is the FR rule, so the order of the list is
    // checked too.
    const auto json = nlohmann::json::parse(stored.toStdString());
    QCOMPARE(json.at("exit_default_country").get<std::string>(), std::string("DE"));
    QCOMPARE(json.at("exit_rules").at(1).at("match_type").get<std::string>(), std::string("country"));
    QCOMPARE(json.at("exit_rules").at(1).at("match_value").get<std::string>(), std::string("FR"));
    QCOMPARE(json.at("exit_rules").at(1).at("exit_country").get<std::string>(), std::string("SE"));
  }

  void exitCacheRejectsMalformedText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    // A missing field and a null one both count as not set. A field of the wrong type is an error
    // and is not replaced by a default.
    QTest::newRow("empty object") << "{}" << true;
    QTest::newRow("nulls") << R"({"exit_default_country":null,"exit_rules":null})" << true;
    QTest::newRow("not json") << "{exit" << false;
    QTest::newRow("not an object") << "[]" << false;
    QTest::newRow("country not text") << R"({"exit_default_country":7})" << false;
    QTest::newRow("rules not a list") << R"({"exit_rules":{}})" << false;
    // One incomplete rule refuses the whole text; the caller does not get a shortened list.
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

  // The order of the three calls matters: init() has emptied the cache, the second call fills it
  // as a side effect, and the third can only succeed because of that.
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

// An application object without a window system is enough for these models. The .moc include after
// it is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(RoutingTest)
#include "routing_test.moc"
