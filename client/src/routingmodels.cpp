/*
 * Turns the core's routing rules into summary lines and editable page state, and turns the edits
 * back into rules. The exit part of the rules is also kept as JSON in the preferences, so it can
 * be shown before the core has published anything. Both models start from the last state in
 * RoutingRulesState and load again on its signals. In the settings model an edit changes the
 * RoutingScreen, edited() rebuilds the row models and then announces the change, and save() writes
 * the exit cache before it sends the rules to the core. Rule hits and node counts come from other
 * shared states and only decorate what is shown.
 */
#include "routingmodels.h"

#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <algorithm>

#include "decisionmodels.h"
#include "lang.h"
#include "logservice.h"
#include "stores.h"

namespace veyra::client {
namespace {

// The action names stored in the screen's rows and offered by actionOptions(). "default" means the
// row has no rule of its own: toRules() puts a country with that action in none of the three
// lists, so the default decision covers it.
const QString kThrough = QStringLiteral("through");
const QString kDirect = QStringLiteral("direct");
const QString kBlocked = QStringLiteral("blocked");
const QString kDefault = QStringLiteral("default");
// The matchType of an exit rule whose matchValue is a country code; the other exit rules match a
// "domain" or an "ip".
const QString kCountryMatch = QStringLiteral("country");
const QString kGlobe = QStringLiteral("🌍");
// How long a rule brought into view stays highlighted.
constexpr int kHighlightMs = 4000;

void logError(const QString& message) { LogService::instance().add(QStringLiteral("ERROR"), message); }

QString errorText(const veyra::Error& error) { return QString::fromStdString(error.message()); }

// The display name of a code exactly as listed; a code not in the list shows unchanged.
QString listedCountryName(const QString& code) {
  for (const auto& country : allCountries()) {
    if (country.code == code) return country.name;
  }
  return code;
}

// Decides in exitCountryOptions() whether the current choice needs an entry of its own. The
// comparison is exact, so a code in another letter case counts as not listed.
bool isListedCountry(const QString& code) {
  const auto& countries = allCountries();
  return std::any_of(countries.begin(), countries.end(), [&](const Country& c) { return c.code == code; });
}

QVariantMap lineVariant(const SummaryLine& line) {
  return {{QStringLiteral("marker"), line.marker}, {QStringLiteral("text"), line.text}};
}

QVariant linesVariant(const QList<SummaryLine>& lines) {
  QVariantList out;
  for (const auto& line : lines) out.append(lineVariant(line));
  return out;
}

QVariant valueRulesVariant(const QList<ValueRule>& rules) {
  QVariantList out;
  for (const auto& rule : rules) {
    out.append(QVariantMap{{QStringLiteral("value"), rule.value}, {QStringLiteral("action"), rule.action}});
  }
  return out;
}

QVariant exitRulesVariant(const QList<ExitRoutingRule>& rules) {
  QVariantList out;
  for (const auto& rule : rules) out.append(rule.toVariant());
  return out;
}

// Settings and error can both be set: when the core's rules are there but the cache write fails,
// the settings are still good and the error is only to be reported. A plain Result could not carry
// both.
struct ExitLoad {
  ExitSettings settings;
  std::optional<QString> error;
};

// The exit part of the rules when there are rules (written to the cache too), else the cache's. A cache
// that cannot be written still gives the core's exit part.
ExitLoad loadExitPart(const std::optional<RoutingRules>& rules) {
  if (rules) {
    ExitSettings settings{rules->exitDefaultCountry, rules->exitRules};
    // The write must come before the return below, which moves the settings out.
    const auto saved = saveExitSettings(settings);
    return {std::move(settings), saved ? std::nullopt : std::optional(errorText(saved.error()))};
  }
  auto cached = loadExitSettings();
  // With neither rules nor a readable cache the caller gets empty settings, meaning automatic exit
  // and no exit rules, together with the error.
  if (!cached) return {{}, errorText(cached.error())};
  return {std::move(*cached), std::nullopt};
}

}  // namespace

// ---- The summary

QList<SummaryLine> trafficSummaryLines(const RoutingRules& rules) {
  // Each listed address, domain and country gives one line. The priority number sets the order of
  // the groups: blocked 1, direct 2, through 3, and the line for all other traffic 999, so it ends
  // up last.
  QList<SummaryLine> lines;
  const QString dash = QStringLiteral(" — ");
  const auto add = [&](const QStringList& ips, const QStringList& domains, const QStringList& countries,
                       const QString& action, const QString& marker, int priority) {
    for (const auto& ip : ips) lines.append({marker, ip + dash + action, priority});
    for (const auto& domain : domains) lines.append({marker, domain + dash + action, priority});
    for (const auto& code : countries) lines.append({marker, listedCountryName(code) + dash + action, priority});
  };
  add(rules.lockIps, rules.lockDomains, rules.lockCountries, Lang::tr("заблокирован"), QStringLiteral("🔴"), 1);
  add(rules.returnIps, rules.returnDomains, rules.returnCountries, Lang::tr("напрямую"), QStringLiteral("🔵"), 2);
  add(rules.toTunIps, rules.toTunDomains, rules.toTunCountries, Lang::tr("через Veyra"), QStringLiteral("🟢"), 3);

  switch (rules.defaultDecision) {
    case 1:
      lines.append({QStringLiteral("🔵"), Lang::tr("Весь остальной трафик — напрямую"), 999});
      break;
    case 3:
      lines.append({QStringLiteral("🔴"), Lang::tr("Весь остальной трафик — заблокирован"), 999});
      break;
    // Any decision other than 1 and 3 reads as "through", which agrees with decisionOfAction(),
    // where every action but direct and blocked gives 2.
    default:
      lines.append({QStringLiteral("🟢"), Lang::tr("Весь остальной трафик — через Veyra"), 999});
      break;
  }
  std::stable_sort(lines.begin(), lines.end(), [](const SummaryLine& a, const SummaryLine& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.text < b.text;
  });
  return lines;
}

QList<SummaryLine> exitSummaryLines(const QString& exitDefaultCountry, const QList<ExitRoutingRule>& exitRules) {
  // Works on a sorted copy, so the caller's rule order is left alone. The key is the raw
  // matchValue: countries are ordered by code, not by the name shown. The lines are not sorted
  // again afterwards, so the priority stays 0 and the line for the remaining traffic is last
  // simply because it is added last.
  QList<ExitRoutingRule> sorted = exitRules;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ExitRoutingRule& a, const ExitRoutingRule& b) { return a.matchValue < b.matchValue; });
  QList<SummaryLine> lines;
  for (const auto& rule : sorted) {
    const QString value = rule.matchType == kCountryMatch ? countryNameByCode(rule.matchValue) : rule.matchValue;
    lines.append({kGlobe, value + QStringLiteral(" — ") + Lang::tr("через") + QLatin1Char(' ') +
                              exitCountryName(rule.exitCountry),
                  0});
  }
  // An empty default country means no fixed exit, and the line says the choice is automatic.
  if (exitDefaultCountry.isEmpty()) {
    lines.append({kGlobe, Lang::tr("Весь остальной трафик — автоматически"), 0});
  } else {
    lines.append({kGlobe,
                  Lang::tr("Весь остальной трафик — через") + QLatin1Char(' ') + exitCountryName(exitDefaultCountry),
                  0});
  }
  return lines;
}

// ---- The exit-settings cache

QString exitSettingsToJson(const ExitSettings& settings) {
  // The member names written here are the ones exitSettingsFromJson() looks up; a change to one
  // side needs the same change on the other, and settings already stored under the old name would
  // then read as absent.
  Json rules = Json::array();
  for (const auto& rule : settings.rules) rules.push_back(rule.toJson());
  const Json obj{{"exit_default_country", settings.defaultCountry.toStdString()}, {"exit_rules", std::move(rules)}};
  return QString::fromStdString(obj.dump());
}

// Reads strictly, except that a missing or null member keeps its empty default: "{}" gives no
// default country and no rules. Broken JSON, a member of the wrong type or a single bad rule fails
// the whole text, so a partly read rule list is not returned.
veyra::Result<ExitSettings> exitSettingsFromJson(const QString& text) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before any other use of obj.
  const Json obj = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return veyra::Error("exit settings: invalid json");
  if (!obj.is_object()) return veyra::Error("exit settings: expected an object");
  ExitSettings settings;
  if (const auto it = obj.find("exit_default_country"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return veyra::Error("exit settings: member \"exit_default_country\": expected text");
    settings.defaultCountry = QString::fromStdString(it->get<std::string>());
  }
  if (const auto it = obj.find("exit_rules"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return veyra::Error("exit settings: member \"exit_rules\": expected list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto rule = ExitRoutingRule::fromJson((*it)[i]);
      if (!rule) {
        // The element index is counted from 0, so a bad second rule is reported as element 1.
        return veyra::Error::wrap(fmt::format("exit settings: member \"exit_rules\": element {}", i), rule.error());
      }
      settings.rules.append(std::move(*rule));
    }
  }
  return settings;
}

veyra::Result<ExitSettings> loadExitSettings() {
  QSettings store;
  const QVariant value = store.value(QLatin1String(kExitSettingsKey));
  // The status is checked before the value because a store that failed to read also yields an
  // invalid value, and that would pass for "nothing saved yet" below.
  if (store.status() != QSettings::NoError) {
    return veyra::Error("exit settings: the preference store cannot be read");
  }
  // Nothing stored is the normal first start, not an error: the result is empty settings.
  if (!value.isValid() || value.isNull()) return ExitSettings{};
  return exitSettingsFromJson(value.toString());
}

veyra::Status saveExitSettings(const ExitSettings& settings) {
  QSettings store;
  store.setValue(QLatin1String(kExitSettingsKey), exitSettingsToJson(settings));
  // setValue() only changes QSettings' memory; sync() forces the write, so that the status read
  // next tells whether it succeeded.
  store.sync();
  if (store.status() != QSettings::NoError) {
    return veyra::Error("exit settings: the preference store cannot be written");
  }
  return {};
}

// Stricter than the models' own loading: the error of a failed cache write is returned even when
// the core's rules supplied usable settings.
veyra::Result<ExitSettings> currentExitSettings(const std::optional<RoutingRules>& rules) {
  auto load = loadExitPart(rules);
  if (load.error) return veyra::Error(load.error->toStdString());
  return std::move(load.settings);
}

// ---- The screen model

qint64 decisionOfAction(const QString& action) {
  // The reverse of actionOfDecision() for the three real actions: direct 1, through 2, blocked 3.
  // Anything else, "default" included, gives 2.
  if (action == kDirect) return 1;
  if (action == kBlocked) return 3;
  return 2;
}

std::optional<QString> actionOfDecision(qint64 decision) {
  switch (decision) {
    case 1:
      return kDirect;
    case 2:
      return kThrough;
    case 3:
      return kBlocked;
    // An unknown decision gives no action, which lets load() keep the default action the screen
    // already has.
    default:
      return std::nullopt;
  }
}

// Takes over the exit part in any case, but the traffic part only when there are rules. Without
// them the countries, domains, addresses and the loading flag stay as they were. The drafts are
// not touched, so a half-typed entry survives a reload.
void RoutingScreen::load(const std::optional<RoutingRules>& rules, const ExitSettings& exit) {
  exitDefaultCountry = exit.defaultCountry;
  exitRules = exit.rules;
  if (!rules) return;

  if (const auto action = actionOfDecision(rules->defaultDecision)) defaultAction = *action;

  // The list is built anew because load() runs again for each publication. Every listed country
  // gets a row, with or without a rule. For example, a code found in both returnCountries and
  // lockCountries is first set to direct and then to blocked, so the row shows blocked.
  countries.clear();
  for (const auto& country : allCountries()) {
    // A code in several lists takes the last of direct, through, blocked.
    QString action = kDefault;
    if (rules->returnCountries.contains(country.code)) action = kDirect;
    if (rules->toTunCountries.contains(country.code)) action = kThrough;
    if (rules->lockCountries.contains(country.code)) action = kBlocked;
    countries.append({country.code, country.name, action});
  }
  std::stable_sort(countries.begin(), countries.end(),
                   [](const CountryRule& a, const CountryRule& b) { return a.name < b.name; });

  const auto valueRules = [](const QStringList& direct, const QStringList& through, const QStringList& blocked) {
    QList<ValueRule> out;
    for (const auto& v : direct) out.append({v, kDirect});
    for (const auto& v : through) out.append({v, kThrough});
    for (const auto& v : blocked) out.append({v, kBlocked});
    // The sort is stable, so rows with the same value keep the order they were added in: direct,
    // through, blocked.
    std::stable_sort(out.begin(), out.end(), [](const ValueRule& a, const ValueRule& b) { return a.value < b.value; });
    return out;
  };
  domains = valueRules(rules->returnDomains, rules->toTunDomains, rules->lockDomains);
  ips = valueRules(rules->returnIps, rules->toTunIps, rules->lockIps);
  loading = false;
}

// The reverse of load(): each row goes back to the list its action names, and a row whose action
// is none of the three goes to no list. Rows keep their order on the page within each list.
RoutingRules RoutingScreen::toRules() const {
  RoutingRules rules;
  rules.defaultDecision = decisionOfAction(defaultAction);
  for (const auto& c : countries) {
    if (c.action == kDirect) rules.returnCountries.append(c.code);
    else if (c.action == kThrough) rules.toTunCountries.append(c.code);
    else if (c.action == kBlocked) rules.lockCountries.append(c.code);
  }
  const auto split = [](const QList<ValueRule>& from, QStringList& direct, QStringList& through, QStringList& blocked) {
    for (const auto& r : from) {
      if (r.action == kDirect) direct.append(r.value);
      else if (r.action == kThrough) through.append(r.value);
      else if (r.action == kBlocked) blocked.append(r.value);
    }
  };
  split(domains, rules.returnDomains, rules.toTunDomains, rules.lockDomains);
  split(ips, rules.returnIps, rules.toTunIps, rules.lockIps);
  rules.exitDefaultCountry = exitDefaultCountry;
  rules.exitRules = exitRules;
  return rules;
}

// Removing first keeps at most one rule for a pair of match type and value: setting "DE" to a
// second exit replaces the first one, and the new rule goes to the end. An empty exit country
// leaves just the removal, which is how a country goes back to the default exit.
void RoutingScreen::setExit(const QString& matchType, const QString& value, const QString& exitCountry) {
  removeExit(matchType, value);
  if (!exitCountry.isEmpty()) exitRules.append({matchType, value, exitCountry});
}

void RoutingScreen::removeExit(const QString& matchType, const QString& value) {
  exitRules.removeIf([&](const ExitRoutingRule& r) { return r.matchType == matchType && r.matchValue == value; });
}

// An empty result means the country has no exit rule of its own and follows the default exit.
QString RoutingScreen::exitCountryFor(const QString& code) const {
  for (const auto& r : exitRules) {
    if (r.matchType == kCountryMatch && r.matchValue == code) return r.exitCountry;
  }
  return QString();
}

QList<ExitRoutingRule> RoutingScreen::exitRulesOf(const QString& matchType) const {
  QList<ExitRoutingRule> out;
  for (const auto& r : exitRules) {
    if (r.matchType == matchType) out.append(r);
  }
  return out;
}

// Static, so that drafts() can report with the same test that addExit() applies before it adds.
// Text of blanks alone does not count as an entry.
bool RoutingScreen::canAddExit(const QString& text, const QString& country) {
  return !country.isEmpty() && !text.trimmed().isEmpty();
}

bool RoutingScreen::addExit(const QString& matchType, const QString& text, const QString& country) {
  if (!canAddExit(text, country)) return false;
  // The value is stored trimmed, so " a.com " and "a.com" are one rule and the second replaces the
  // first.
  setExit(matchType, text.trimmed(), country);
  return true;
}

// The pointer leads into this screen, so writing through it changes the draft itself. A null
// answer is also the test for a kind that has no such draft; the callers rely on it to ignore
// other kinds.
ValueDraft* RoutingScreen::valueDraft(const QString& kind) {
  if (kind == QLatin1String("domain")) return &domainDraft;
  if (kind == QLatin1String("ip")) return &ipDraft;
  return nullptr;
}

ExitDraft* RoutingScreen::exitDraft(const QString& matchType) {
  if (matchType == QLatin1String("domain")) return &exitDomainDraft;
  if (matchType == QLatin1String("ip")) return &exitIpDraft;
  return nullptr;
}

bool RoutingScreen::addValueDraft(const QString& kind) {
  ValueDraft* draft = valueDraft(kind);
  if (draft == nullptr || draft->text.isEmpty()) return false;
  // Only "domain" and "ip" reach this line, since valueDraft() gave null for the rest; that is why
  // everything but "domain" may mean the address list.
  QList<ValueRule>& rules = kind == QLatin1String("domain") ? domains : ips;
  rules.append({draft->text, draft->action});
  *draft = ValueDraft{};
  return true;
}

bool RoutingScreen::addExitDraft(const QString& matchType) {
  ExitDraft* draft = exitDraft(matchType);
  if (draft == nullptr || !addExit(matchType, draft->text, draft->country)) return false;
  // Only the text is cleared and the chosen country stays, so several entries can be added for one
  // exit. addValueDraft() differs: it resets the action as well.
  draft->text.clear();
  return true;
}

// ---- RowsModel

RowsModel::RowsModel(QByteArrayList roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {}

// A list has no children, so a valid parent gets 0 rows, as Qt expects from a flat model.
int RowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant RowsModel::data(const QModelIndex& index, int role) const {
  // Undoes the numbering of roleNames(): the first role is Qt::UserRole + 1 and gives key 0, the
  // second gives key 1. Built-in roles such as Qt::DisplayRole come out negative and get an empty
  // value.
  const int key = role - Qt::UserRole - 1;
  if (!index.isValid() || index.row() >= count() || key < 0 || key >= roles_.size()) return {};
  return rows_[index.row()].value(QString::fromLatin1(roles_[key]));
}

QHash<int, QByteArray> RowsModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i]);
  return names;
}

// Changes the model to the given rows with the narrowest signals, so a view keeps the delegates of
// rows that did not change. For example, from A, B, C, D to A, X, D the head is 1 and the tail is
// 1. The middles are then 2 and 1 rows long: B becomes X in place and C is removed at row 2.
void RowsModel::setRows(QList<QVariantMap> rows) {
  const qsizetype oldSize = rows_.size();
  const qsizetype newSize = rows.size();
  // The equal rows at the start and at the end stay as they are.
  qsizetype head = 0;
  while (head < oldSize && head < newSize && rows_[head] == rows[head]) ++head;
  qsizetype tail = 0;
  // The tail is limited to what the head left over, otherwise a row could be counted twice. From
  // A, A to A the head takes 1, the tail must stay 0, and exactly one row is removed.
  while (tail < oldSize - head && tail < newSize - head && rows_[oldSize - 1 - tail] == rows[newSize - 1 - tail]) {
    ++tail;
  }
  const qsizetype oldMiddle = oldSize - head - tail;
  const qsizetype newMiddle = newSize - head - tail;
  // The middle: as many rows as both have are changed in place, the rest come or go after them.
  const qsizetype inPlace = std::min(oldMiddle, newMiddle);
  for (qsizetype i = 0; i < inPlace; ++i) rows_[head + i] = rows[head + i];
  // Sent before any insert or remove, while the row numbers are still those the view knows. No
  // roles are named, so the view rereads all of them.
  if (inPlace > 0) emit dataChanged(index(int(head)), index(int(head + inPlace - 1)));
  const int at = int(head + inPlace);
  if (newMiddle > oldMiddle) {
    // The last row of the range is inclusive, hence the -1. The list may change only between the
    // begin and end calls, because views follow the row count through them.
    beginInsertRows(QModelIndex(), at, at + int(newMiddle - oldMiddle) - 1);
    for (qsizetype i = inPlace; i < newMiddle; ++i) rows_.insert(head + i, rows[head + i]);
    endInsertRows();
  } else if (oldMiddle > newMiddle) {
    beginRemoveRows(QModelIndex(), at, at + int(oldMiddle - newMiddle) - 1);
    rows_.remove(at, oldMiddle - newMiddle);
    endRemoveRows();
  }
  // Comes after the end calls, so a listener reading the count finds the model already complete.
  if (oldSize != newSize) emit countChanged();
}

// ---- RoutingSummaryModel

RoutingSummaryModel::RoutingSummaryModel(QObject* parent) : QObject(parent) {
  // The last known rules are taken at once, since the signals connected below report only later
  // changes. Until there are rules the model counts as loading, while the exit part may already
  // come from the cache.
  auto& store = RoutingRulesState::instance();
  rules_ = store.last();
  loading_ = !rules_;
  loadExit();
  connect(&store, &RoutingRulesState::changed, this, &RoutingSummaryModel::onRules);
  connect(&store, &RoutingRulesState::updated, this, [this] {
    rules_ = RoutingRulesState::instance().last();
    // Unlike onRules(), which ends loading in any case, this signal ends it only when there are
    // rules to show.
    if (rules_) loading_ = false;
    loadExit();
    emit changed();
  });
}

void RoutingSummaryModel::onRules() {
  rules_ = RoutingRulesState::instance().last();
  loading_ = false;
  loadExit();
  emit changed();
}

void RoutingSummaryModel::loadExit() {
  auto load = loadExitPart(rules_);
  if (load.error) logError(QStringLiteral("Failed to load saved exit routing rules: ") + *load.error);
  exit_ = std::move(load.settings);
  // Set even after a failure: the exit lines are then drawn from whatever settings came back, if
  // need be just the line for the automatic exit.
  exitLoaded_ = true;
}

QVariant RoutingSummaryModel::trafficLines() const {
  return rules_ ? linesVariant(trafficSummaryLines(*rules_)) : QVariant(QVariantList());
}

QVariant RoutingSummaryModel::exitLines() const {
  return exitLoaded_ ? linesVariant(exitSummaryLines(exit_.defaultCountry, exit_.rules)) : QVariant(QVariantList());
}

// ---- RoutingSettingsModel

RoutingSettingsModel::RoutingSettingsModel(QObject* parent)
    : QObject(parent),
      highlightTimer_(new QTimer(this)),
      domainRows_(new RowsModel({"value", "action", "hits", "highlighted"}, this)),
      ipRows_(new RowsModel({"value", "action", "hits", "highlighted"}, this)),
      exitDomainRows_(new RowsModel({"matchValue", "exitCountry"}, this)),
      exitIpRows_(new RowsModel({"matchValue", "exitCountry"}, this)) {
  // The node counts and the rules are read before the connections are made, so the model is filled
  // by the time the first signal can arrive. Both calls emit changed() as well, which nobody can
  // hear yet during construction.
  onClient();
  loadRules(true);
  connect(&RoutingRulesState::instance(), &RoutingRulesState::changed, this, [this] { loadRules(false); });
  connect(&ClientState::instance(), &ClientState::changed, this, &RoutingSettingsModel::onClient);
  // New hit counts go through edited() because the counts are part of the rows, which have to be
  // rebuilt before the page is told.
  connect(&RuleHitsState::instance(), &RuleHitsState::changed, this, &RoutingSettingsModel::edited);
  connect(&RuleRequests::instance(), &RuleRequests::requested, this, [this](const QString& kind, const QString& text) {
    // Only kinds with a value draft, "domain" and "ip", can be prefilled; a request for another
    // kind is ignored.
    if (!screen_.valueDraft(kind)) return;
    setDraftText(kind, text);
    emit prefilled(kind);
  });
  highlightTimer_->setSingleShot(true);
  // One interval for every highlight; showRule() starts the timer again, so a second rule shown
  // within the 4 seconds gets its full time.
  highlightTimer_->setInterval(kHighlightMs);
  connect(highlightTimer_, &QTimer::timeout, this, [this] {
    highlight_.reset();
    edited();
  });
}

// Gives back the watch() of a page destroyed while active; for an inactive one setActive() returns
// at once.
RoutingSettingsModel::~RoutingSettingsModel() { setActive(false); }

void RoutingSettingsModel::setActive(bool active) {
  // Skipping a repeated value keeps watch() and unwatch() in pairs: two calls with true take one
  // watch, and one call with false returns it.
  if (active == active_) return;
  active_ = active;
  if (active) RuleHitsState::instance().watch();
  else RuleHitsState::instance().unwatch();
  emit activeChanged();
}

qint64 RoutingSettingsModel::defaultHits() const {
  // The result is 0 both for no hits and for counts not yet received; hitsKnown() tells the two
  // apart.
  const auto& hits = RuleHitsState::instance().last();
  return hits ? hits->count(QStringLiteral("default")) : 0;
}

bool RoutingSettingsModel::hitsKnown() const { return RuleHitsState::instance().last().has_value(); }

// Builds the counter's name from the action and the kind: a blocked domain is looked up in
// "lock_domains", a direct country in "return_countries". A changed action therefore shows the
// count of the list the row would now belong to. A row with the "default" action is in no list and
// gets 0.
qint64 RoutingSettingsModel::hitsFor(const QString& kind, const QString& value, const QString& action) const {
  const auto& hits = RuleHitsState::instance().last();
  if (!hits) return 0;
  QString prefix;
  if (action == kDirect) prefix = QStringLiteral("return_");
  else if (action == kThrough) prefix = QStringLiteral("to_tun_");
  else if (action == kBlocked) prefix = QStringLiteral("lock_");
  else return 0;
  if (kind == QLatin1String("country")) return hits->count(prefix + QStringLiteral("countries"), value);
  if (kind == QLatin1String("domain")) return hits->count(prefix + QStringLiteral("domains"), value);
  // Addresses and networks share one list on this page; the core keeps them apart by the "/".
  return hits->count(prefix + QStringLiteral("ips"), value) + hits->count(prefix + QStringLiteral("cidrs"), value);
}

// Finds the row of a rule, highlights it and tells the page where it is. Tab 0 holds countries, 1
// domains, 2 addresses. An index of -1 means the row is not there, a tab of -1 that the spot
// belongs to none of the three lists. A tab of -2 means ruleSpot() found no kind, and then any
// earlier highlight and its timer are left alone.
QVariantMap RoutingSettingsModel::showRule(const QString& list, const QString& entry) {
  const RuleSpot spot = ruleSpot({list, entry});
  int tab = -1;
  int index = -1;
  if (spot.kind == QLatin1String("country")) {
    tab = 0;
    for (int i = 0; i < screen_.countries.size(); ++i) {
      if (screen_.countries[i].code == spot.value) index = i;
    }
  } else if (spot.kind == QLatin1String("domain") || spot.kind == QLatin1String("ip")) {
    tab = spot.kind == QLatin1String("domain") ? 1 : 2;
    const QList<ValueRule>& rules = tab == 1 ? screen_.domains : screen_.ips;
    // The row of that list first; a row whose action was changed since still holds the entry.
    for (int i = 0; i < rules.size() && index < 0; ++i) {
      // If "a.com" is listed both as direct and as blocked, a spot with the blocked action picks
      // the blocked row, even though the direct one comes first.
      if (rules[i].value == spot.value && rules[i].action == spot.action) index = i;
    }
    for (int i = 0; i < rules.size() && index < 0; ++i) {
      if (rules[i].value == spot.value) index = i;
    }
  } else if (spot.kind.isEmpty()) {
    return {{QStringLiteral("tab"), -2}, {QStringLiteral("index"), -1}};
  }
  // Value rows are marked by index, because two rows may hold the same value; country rows are
  // marked by their code.
  highlight_ = Highlight{spot.kind, spot.value, index};
  highlightTimer_->start();
  edited();
  return {{QStringLiteral("tab"), tab}, {QStringLiteral("index"), index}};
}

// Runs once from the constructor and then for each change of the core's rules. A failure to load
// or store the exit part is logged and shown, but the screen is still filled with what
// loadExitPart() returned.
void RoutingSettingsModel::loadRules(bool fromConstructor) {
  const auto& rules = RoutingRulesState::instance().last();
  auto load = loadExitPart(rules);
  if (load.error) {
    logError(QStringLiteral("Failed to load exit routing settings: ") + *load.error);
    const QString text = Lang::tr("Не удалось загрузить настройки выхода");
    // Nobody listens yet while the page is being created: the message waits for the event loop.
    if (fromConstructor) QTimer::singleShot(0, this, [this, text] { say(text, QStringLiteral("error"), 2000); });
    else say(text, QStringLiteral("error"), 2000);
  }
  // A publication of the core replaces whatever was edited.
  screen_.load(rules, load.settings);
  // The rows have to match the new screen before changed() goes out, as the page may read both in
  // answer to it.
  syncRows();
  emit changed();
}

// Row i of a value model is built from entry i of the screen's list, which is why the index the
// page passes to setDomainAction() or removeIp() can be used on that list directly. Each call
// rebuilds all four lists; setRows() then reduces this to the rows that differ.
void RoutingSettingsModel::syncRows() {
  const auto valueRows = [this](const QList<ValueRule>& rules, const QString& kind) {
    QList<QVariantMap> rows;
    for (int i = 0; i < rules.size(); ++i) {
      const ValueRule& r = rules[i];
      rows.append({{QStringLiteral("value"), r.value},
                   {QStringLiteral("action"), r.action},
                   {QStringLiteral("hits"), hitsFor(kind, r.value, r.action)},
                   {QStringLiteral("highlighted"), highlight_ && highlight_->kind == kind && highlight_->index == i}});
    }
    return rows;
  };
  const auto exitRows = [this](const QString& matchType) {
    QList<QVariantMap> rows;
    for (const auto& r : screen_.exitRulesOf(matchType)) {
      rows.append({{QStringLiteral("matchValue"), r.matchValue}, {QStringLiteral("exitCountry"), r.exitCountry}});
    }
    return rows;
  };
  domainRows_->setRows(valueRows(screen_.domains, QStringLiteral("domain")));
  ipRows_->setRows(valueRows(screen_.ips, QStringLiteral("ip")));
  exitDomainRows_->setRows(exitRows(QStringLiteral("domain")));
  exitIpRows_->setRows(exitRows(QStringLiteral("ip")));
}

QVariantMap RoutingSettingsModel::drafts() const {
  const auto value = [](const ValueDraft& d) {
    return QVariantMap{{QStringLiteral("text"), d.text}, {QStringLiteral("action"), d.action}};
  };
  const auto exit = [](const ExitDraft& d) {
    return QVariantMap{{QStringLiteral("text"), d.text},
                       {QStringLiteral("country"), d.country},
                       {QStringLiteral("canAdd"), RoutingScreen::canAddExit(d.text, d.country)}};
  };
  // The keys are the same kind names that setDraftText(), setDraftChoice() and addDraft() accept.
  return {{QStringLiteral("domain"), value(screen_.domainDraft)},
          {QStringLiteral("ip"), value(screen_.ipDraft)},
          {QStringLiteral("exitDomain"), exit(screen_.exitDomainDraft)},
          {QStringLiteral("exitIp"), exit(screen_.exitIpDraft)}};
}

namespace {

// "exitDomain" -> "domain", "exitIp" -> "ip"; "" for the traffic-route kinds.
QString exitMatchType(const QString& kind) {
  if (kind == QLatin1String("exitDomain")) return QStringLiteral("domain");
  if (kind == QLatin1String("exitIp")) return QStringLiteral("ip");
  return QString();
}

}  // namespace

void RoutingSettingsModel::setDraftText(const QString& kind, const QString& text) {
  if (ValueDraft* d = screen_.valueDraft(kind)) {
    // An unchanged text sends no signal, so a field that writes its text back after
    // draftsChanged() does not set off another round.
    if (d->text == text) return;
    d->text = text;
  } else if (ExitDraft* e = screen_.exitDraft(exitMatchType(kind))) {
    if (e->text == text) return;
    e->text = text;
  } else {
    return;
  }
  emit draftsChanged();
}

void RoutingSettingsModel::setDraftChoice(const QString& kind, const QString& value) {
  if (ValueDraft* d = screen_.valueDraft(kind)) {
    d->action = value;
  } else if (ExitDraft* e = screen_.exitDraft(exitMatchType(kind))) {
    e->country = value;
    emit draftsChanged();
    // The warning comes as soon as the exit country is picked, before the entry is added.
    // addDraft() therefore does not repeat it.
    notifyNoNodes(value);
    return;
  } else {
    return;
  }
  emit draftsChanged();
}

bool RoutingSettingsModel::addDraft(const QString& kind) {
  const QString matchType = exitMatchType(kind);
  // An empty match type means a traffic kind or an unknown one; the unknown one finds no draft in
  // addValueDraft() and ends as false, with nothing changed and no signal.
  const bool added = matchType.isEmpty() ? screen_.addValueDraft(kind) : screen_.addExitDraft(matchType);
  if (!added) return false;
  emit draftsChanged();
  edited();
  return true;
}

void RoutingSettingsModel::onClient() {
  const auto& client = ClientState::instance().last();
  // Without a client state the node information stays as it was, and nodeInfoKnown_ stays false
  // until the first one arrives. This separates "no nodes there" from "not known yet".
  if (!client) return;
  countriesWithNodes_.clear();
  for (auto it = client->nodes.cbegin(); it != client->nodes.cend(); ++it) {
    // Only countries with at least one node count. The keys are put in upper case because
    // notifyNoNodes() looks codes up in that form.
    if (it.value() > 0) countriesWithNodes_.insert(it.key().toUpper());
  }
  nodeInfoKnown_ = true;
  emit changed();
}

// The last step of every change to the rules: rows first, then the signal. A method that changes
// screen_ without calling it leaves the row models showing the old state.
void RoutingSettingsModel::edited() {
  syncRows();
  emit changed();
}

void RoutingSettingsModel::say(const QString& text, const QString& role, int durationMs) {
  emit message(text, role, durationMs, QString(), QString());
}

QVariant RoutingSettingsModel::countryRules() const {
  QVariantList out;
  for (const auto& c : screen_.countries) {
    out.append(QVariantMap{{QStringLiteral("code"), c.code},
                           {QStringLiteral("name"), c.name},
                           {QStringLiteral("flag"), flagPath(c.code)},
                           {QStringLiteral("action"), c.action},
                           {QStringLiteral("hits"), hitsFor(QStringLiteral("country"), c.code, c.action)},
                           {QStringLiteral("highlighted"), highlight_ && highlight_->kind == QLatin1String("country") &&
                                                               highlight_->value == c.code}});
  }
  return out;
}

QVariant RoutingSettingsModel::domainRules() const { return valueRulesVariant(screen_.domains); }
QVariant RoutingSettingsModel::ipRules() const { return valueRulesVariant(screen_.ips); }
QVariant RoutingSettingsModel::exitRules() const { return exitRulesVariant(screen_.exitRules); }

QVariant RoutingSettingsModel::actionOptions(bool withDefault) const {
  const auto option = [](const QString& value, const QString& text) {
    return QVariantMap{{QStringLiteral("value"), value}, {QStringLiteral("text"), text}};
  };
  QVariantList out;
  if (withDefault) out.append(option(kDefault, QStringLiteral("⚪ ") + Lang::tr("Базовое правило")));
  out.append(option(kThrough, QStringLiteral("🟢 ") + Lang::tr("Через Veyra")));
  out.append(option(kDirect, QStringLiteral("🔵 ") + Lang::tr("Напрямую")));
  out.append(option(kBlocked, QStringLiteral("🔴 ") + Lang::tr("Заблокировать")));
  return out;
}

QString RoutingSettingsModel::defaultActionDescription(const QString& action) const {
  if (action == kDirect) return Lang::tr("Весь трафик идет напрямую, минуя Veyra");
  if (action == kBlocked) return Lang::tr("Весь трафик блокируется");
  return Lang::tr("Весь трафик идет через Veyra");
}

void RoutingSettingsModel::setDefaultAction(const QString& action) {
  screen_.defaultAction = action;
  edited();
}

void RoutingSettingsModel::setCountryAction(const QString& code, const QString& action) {
  // A code that matches no row changes nothing, though the signal is still sent.
  for (auto& c : screen_.countries) {
    if (c.code == code) c.action = action;
  }
  edited();
}

void RoutingSettingsModel::addDomain(const QString& text, const QString& action) {
  if (text.isEmpty()) return;
  // Added at the end rather than in sorted place, so the indexes of the existing rows stay valid.
  // The order by value returns with the next load().
  screen_.domains.append({text, action});
  edited();
}

// The list passed in must be one of screen_, because edited() rebuilds the rows from there. An
// index outside the list is ignored without a signal, which covers a row that has gone in the
// meantime.
void RoutingSettingsModel::setValueAction(QList<ValueRule>& rules, int index, const QString& action) {
  if (index < 0 || index >= rules.size()) return;
  rules[index].action = action;
  edited();
}

void RoutingSettingsModel::setDomainAction(int index, const QString& action) {
  setValueAction(screen_.domains, index, action);
}

void RoutingSettingsModel::removeDomain(int index) {
  if (index < 0 || index >= screen_.domains.size()) return;
  screen_.domains.removeAt(index);
  edited();
}

void RoutingSettingsModel::addIp(const QString& text, const QString& action) {
  if (text.isEmpty()) return;
  screen_.ips.append({text, action});
  edited();
}

void RoutingSettingsModel::setIpAction(int index, const QString& action) { setValueAction(screen_.ips, index, action); }

void RoutingSettingsModel::removeIp(int index) {
  if (index < 0 || index >= screen_.ips.size()) return;
  screen_.ips.removeAt(index);
  edited();
}

void RoutingSettingsModel::setExitDefault(const QString& code) {
  screen_.exitDefaultCountry = code;
  edited();
  // An empty code, the automatic exit, gives no warning: notifyNoNodes() returns at once for it.
  notifyNoNodes(code);
}

void RoutingSettingsModel::setCountryExit(const QString& code, const QString& exitCode) {
  // An empty exit code removes the country's rule, so the page can hand over the first entry of
  // exitCountryOptions() unchanged.
  screen_.setExit(kCountryMatch, code, exitCode);
  edited();
  notifyNoNodes(exitCode);
}

void RoutingSettingsModel::addExit(const QString& matchType, const QString& text, const QString& country) {
  if (screen_.addExit(matchType, text, country)) edited();
}

void RoutingSettingsModel::setExit(const QString& matchType, const QString& value, const QString& exitCode) {
  screen_.setExit(matchType, value, exitCode);
  edited();
  notifyNoNodes(exitCode);
}

void RoutingSettingsModel::removeExit(const QString& matchType, const QString& value) {
  screen_.removeExit(matchType, value);
  edited();
}

QVariant RoutingSettingsModel::exitRulesOf(const QString& matchType) const {
  return exitRulesVariant(screen_.exitRulesOf(matchType));
}

// Lists the choices in this order: the empty one, a current code missing from the country list,
// countries with nodes, then the rest. With nodes known only in DE and a list of DE and FR, the
// result is the empty entry, DE, and a muted FR marked as having no nodes.
QVariant RoutingSettingsModel::exitCountryOptions(const QString& current, const QString& emptyLabel) const {
  const auto option = [](const QString& code, const QString& text, bool muted) {
    return QVariantMap{{QStringLiteral("code"), code},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("flag"), flagPath(code)},
                       {QStringLiteral("muted"), muted}};
  };
  QVariantList out;
  out.append(option(QString(), emptyLabel, false));
  // Keeps a saved code that is not in the list selectable; otherwise the page would have no entry
  // for the present value.
  if (!current.isEmpty() && !isListedCountry(current)) out.append(option(current, countryNameByCode(current), false));
  QVariantList without;
  for (const auto& country : allCountries()) {
    if (countriesWithNodes_.contains(country.code)) {
      out.append(option(country.code, country.name, false));
      continue;
    }
    // Before any node information arrives all countries land in this branch, and they are then
    // shown plain and in list order instead of being marked as empty.
    const bool noNodes = nodeInfoKnown_;
    const QString text =
        noNodes ? country.name + QStringLiteral(" (") + Lang::tr("Нет нод") + QLatin1Char(')') : country.name;
    without.append(option(country.code, text, noNodes));
  }
  // Appends the entries one by one, since a QVariantList given to append() is joined to the list
  // and not nested in it.
  out.append(without);
  return out;
}

void RoutingSettingsModel::notifyNoNodes(const QString& code) {
  // Silent while nothing is known about the nodes, so a country is not reported as empty on
  // missing data. The choice itself is kept; the message only informs.
  if (code.isEmpty() || !nodeInfoKnown_ || countriesWithNodes_.contains(code.trimmed().toUpper())) return;
  say(Lang::tr("В выбранной стране сейчас нет нод. Запросы будут направлены через ближайшую доступную страну. "
               "Пожелание о размещении ноды в этой стране будет рассмотрено администрацией сервиса."),
      QStringLiteral("neutral"), 6000);
}

void RoutingSettingsModel::save() {
  // The exit cache goes first, and if it cannot be written the core is not asked at all, so the
  // error shown means the rules were not sent.
  if (const auto saved = saveExitSettings(screen_.exitSettings()); !saved) {
    logError(QStringLiteral("Failed to save exit routing settings: ") + errorText(saved.error()));
    say(Lang::tr("Не удалось сохранить настройки выхода"), QStringLiteral("error"), 2000);
    return;
  }
  // The core's answer may arrive after the page is destroyed. The guarded pointer then reads as
  // null, where a captured this would dangle.
  QPointer<RoutingSettingsModel> self(this);
  RoutingRulesState::instance().update(screen_.toRules(), [self](std::optional<QString> error) {
    // The other screens reload even when this page has gone meanwhile.
    if (!error) RoutingRulesState::instance().notifyUpdate();
    if (!self) return;
    if (error) {
      self->say(Lang::tr("Не удалось сохранить настройки маршрутизации"), QStringLiteral("error"), 2000);
      return;
    }
    self->say(Lang::tr("Настройки сохранены"), QStringLiteral("primary"), 2000);
  });
}

}  // namespace veyra::client
