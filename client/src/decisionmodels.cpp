/*
 * Turns decision numbers, rule references, flows and node selections into the texts and maps the
 * window binds to. The word functions at the top are shared: the site check, the connection rows
 * and the filter options all go through decisionLook, and rules through ruleText and ruleSpot.
 * SiteCheckModel sends its own questions and numbers them, while ConnectionsModel and
 * SelectionModel read the last reply from shared state objects and ask for polling only while
 * active. A connection row can be sent back as a rule draft through RuleRequests.
 */
#include "decisionmodels.h"

#include <algorithm>

#include <QDateTime>
#include <QPointer>

#include "helpers.h"
#include "lang.h"
#include "routingmodels.h"
#include "stores.h"

namespace veyra::client {
namespace {

// These strings are both the action in DecisionLook and the value of the decision filter;
// flowMatches compares the two directly, so they must stay identical. kAll occurs only as a filter
// value.
const QString kThrough = QStringLiteral("through");
const QString kDirect = QStringLiteral("direct");
const QString kBlocked = QStringLiteral("blocked");
const QString kAll = QStringLiteral("all");
// The check field shows this many of a name's addresses and counts the rest.
constexpr qsizetype kShownAddresses = 4;

// The action of a rules list key by its prefix ("return_" direct, "to_tun_" through, "lock_" blocked) and
// the rest of the key ("domains", "ips", ...); nothing for a key of another form.
struct ListKey {
  QString action;
  QString kind;  // "country", "domain", "ip"
};
// The first matching prefix settles the result: "lock_cidrs" gives blocked and "ip", while
// "return_ports" gives nothing at once because its rest is unknown. "ips" and "cidrs" share one
// kind.
std::optional<ListKey> parseListKey(const QString& list) {
  static const std::pair<QLatin1String, QString> prefixes[] = {
      {QLatin1String("return_"), kDirect}, {QLatin1String("to_tun_"), kThrough}, {QLatin1String("lock_"), kBlocked}};
  for (const auto& [prefix, action] : prefixes) {
    if (!list.startsWith(prefix)) continue;
    const QStringView rest = QStringView(list).mid(prefix.size());
    if (rest == QLatin1String("countries")) return ListKey{action, QStringLiteral("country")};
    if (rest == QLatin1String("domains")) return ListKey{action, QStringLiteral("domain")};
    if (rest == QLatin1String("ips") || rest == QLatin1String("cidrs")) return ListKey{action, QStringLiteral("ip")};
    return std::nullopt;
  }
  return std::nullopt;
}

// Anything but direct or blocked gets the "through" wording, so callers should pass only an action
// that parseListKey produced.
QString actionWord(const QString& action) {
  if (action == kDirect) return Lang::tr("Напрямую");
  if (action == kBlocked) return Lang::tr("Заблокировать");
  return Lang::tr("Через Veyra");
}

QString kindWord(const QString& kind) {
  if (kind == QLatin1String("country")) return Lang::tr("Страны");
  if (kind == QLatin1String("domain")) return Lang::tr("Домены");
  return QStringLiteral("IP/CIDR");
}

// The rule part common to the verdict and to each of its address rows; the callers add their own
// keys to this map.
QVariantMap ruleFields(const RuleRef& rule) {
  return {{QStringLiteral("ruleText"), ruleText(rule)},
          {QStringLiteral("ruleList"), rule.list},
          {QStringLiteral("ruleEntry"), rule.entry},
          {QStringLiteral("canShowRule"), !ruleSpot(rule).kind.isEmpty()}};
}

QString countryWithCode(const QString& code) {
  const QString upper = code.trimmed().toUpper();
  const QString name = countryNameByCode(upper);
  // When the lookup gives back the code itself, it is shown once, not as "XX (XX)".
  return name == upper ? upper : name + QStringLiteral(" (") + upper + QLatin1Char(')');
}

}  // namespace

// ---- Words

DecisionLook decisionLook(qint64 decision) {
  // 1 is direct, 2 through and 3 blocked. Any other number gets an empty action, which matches
  // none of the three decision filters.
  switch (decision) {
    case 1:
      return {kDirect, QStringLiteral("🔵 ") + Lang::tr("Напрямую")};
    case 2:
      return {kThrough, QStringLiteral("🟢 ") + Lang::tr("Через Veyra")};
    case 3:
      return {kBlocked, QStringLiteral("🔴 ") + Lang::tr("Заблокировать")};
    default:
      return {QString(), QStringLiteral("⚪ ") + Lang::tr("Без решения")};
  }
}

// An empty kind is the sign that the rule cannot be shown on the routing page; canShowRule is
// derived from it everywhere. A list key without an entry counts as such. Country codes are
// normalised, so " de " becomes "DE", while other entries pass unchanged.
RuleSpot ruleSpot(const RuleRef& rule) {
  if (rule.list == QLatin1String("default")) return {QStringLiteral("default"), QString(), QString()};
  const auto key = parseListKey(rule.list);
  if (!key || rule.entry.isEmpty()) return {};
  const QString value = key->kind == QLatin1String("country") ? rule.entry.trimmed().toUpper() : rule.entry;
  return {key->kind, value, key->action};
}

QString ruleText(const RuleRef& rule) {
  if (rule.list == QLatin1String("default")) return Lang::tr("Базовое правило");
  if (rule.list == QLatin1String("private")) return Lang::tr("Локальный адрес — всегда напрямую");
  if (rule.list == QLatin1String("dns")) return Lang::tr("DNS-запрос — всегда через Veyra");
  if (rule.list == QLatin1String("check_host")) {
    const QString text = Lang::tr("Проверка сети — всегда через Veyra");
    return rule.entry.isEmpty() ? text : text + QStringLiteral(": ") + rule.entry;
  }
  if (const auto key = parseListKey(rule.list)) {
    const QString entry = key->kind == QLatin1String("country") ? countryWithCode(rule.entry) : rule.entry;
    return kindWord(key->kind) + QStringLiteral(" — ") + actionWord(key->action) + QStringLiteral(": ") + entry;
  }
  return rule.entry.isEmpty() ? rule.list : rule.list + QStringLiteral(": ") + rule.entry;
}

QString learnedText(const LearnedFrom& from) {
  QString text = Lang::tr("Из DNS-ответа для") + QLatin1Char(' ') + from.name;
  if (!from.country.trimmed().isEmpty()) text += QStringLiteral(" (") + countryNameByCode(from.country) + QLatin1Char(')');
  return text;
}

QString addressWithPort(const QString& address, qint64 port) {
  if (port <= 0) return address;
  // A colon in the address marks it as IPv6; the brackets keep its last group from running into
  // the port.
  const QString host = address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address;
  return host + QLatin1Char(':') + QString::number(port);
}

// ---- From a flow to the routing page

RuleDraftRequest ruleDraftFor(const Flow& flow) {
  if (!flow.name.isEmpty()) return {QStringLiteral("domain"), flow.name};
  return {QStringLiteral("ip"), flow.address};
}

RuleRequests& RuleRequests::instance() {
  static RuleRequests _instance;
  return _instance;
}

// ---- The check field

SiteVerdict siteVerdict(const Explanation& e) {
  SiteVerdict v;
  v.target = e.target;
  v.isAddress = e.isAddress;
  v.decision = decisionLook(e.decision);
  v.rule = e.rule;
  v.ruleText = ruleText(e.rule);
  v.canShowRule = !ruleSpot(e.rule).kind.isEmpty();
  if (e.learnedFrom) v.notes.append(learnedText(*e.learnedFrom));
  // These notes concern names only. A lookup made for the check takes precedence, so the "no DNS
  // answers yet" note appears only when the name was neither resolved nor seen.
  if (!e.isAddress) {
    if (e.resolved) v.notes.append(Lang::tr("Имя найдено проверочным запросом"));
    else if (!e.seenInDns) v.notes.append(Lang::tr("DNS-ответов для этого имени ещё не было"));
  }
  for (const auto& a : e.addresses) {
    v.addresses.append({a.address, decisionLook(a.decision), ruleText(a.rule), a.rule, !ruleSpot(a.rule).kind.isEmpty(),
                        a.learnedFrom ? learnedText(*a.learnedFrom) : QString()});
  }
  return v;
}

SiteCheckModel::SiteCheckModel(QObject* parent) : QObject(parent) {}

QVariantMap SiteCheckModel::result() const {
  // Without a verdict the map is empty, so none of the keys below exist; hasResult tells the two
  // cases apart.
  if (!verdict_) return {};
  const SiteVerdict& v = *verdict_;
  QVariantMap out = ruleFields(v.rule);
  out.insert(QStringLiteral("target"), v.target);
  out.insert(QStringLiteral("action"), v.decision.action);
  out.insert(QStringLiteral("decisionText"), v.decision.text);
  out.insert(QStringLiteral("notes"), v.notes);
  out.insert(QStringLiteral("isAddress"), v.isAddress);
  QVariantList addresses;
  // mid() accepts a shorter list, so fewer than four addresses need no special case.
  for (const auto& a : v.addresses.mid(0, kShownAddresses)) {
    QVariantMap row = ruleFields(a.rule);
    row.insert(QStringLiteral("address"), a.address);
    row.insert(QStringLiteral("action"), a.decision.action);
    row.insert(QStringLiteral("decisionText"), a.decision.text);
    row.insert(QStringLiteral("learned"), a.learned);
    addresses.append(row);
  }
  out.insert(QStringLiteral("addresses"), addresses);
  // Counted from the rows really built: seven addresses give four rows and a remainder of 3, four
  // addresses give 0 and an empty text.
  const qsizetype more = v.addresses.size() - addresses.size();
  out.insert(QStringLiteral("moreText"),
             more > 0 ? Lang::tr("Ещё адресов") + QStringLiteral(": ") + QString::number(more) : QString());
  return out;
}

void SiteCheckModel::check(const QString& text) {
  const QString target = text.trimmed();
  if (target.isEmpty()) return;
  if (!CoreInfoState::instance().adaptor()) {
    error_ = Lang::tr("Ошибка") + QStringLiteral(": ") + adapterNotInitializedText();
    emit changed();
    return;
  }
  // The number ties an answer to its question. If question 2 is asked while 1 is under way, answer
  // 1 carries 1 against an asked_ of 2 and is dropped, and busy_ stays true until answer 2
  // arrives.
  const quint64 seq = ++asked_;
  busy_ = true;
  error_.clear();
  // Announced before the request so that the page shows the busy state; the previous verdict
  // remains in place until the answer comes.
  emit changed();
  QPointer<SiteCheckModel> self(this);
  CoreInfoState::instance().explain(target, [self, seq](std::optional<Explanation> e, std::optional<QString> error) {
    if (!self || seq != self->asked_) return;
    self->busy_ = false;
    if (error) {
      self->error_ = Lang::tr("Ошибка") + QStringLiteral(": ") + *error;
      // A failed check drops the previous verdict, so an old result never stands beside the new
      // error.
      self->verdict_.reset();
    } else {
      self->verdict_ = siteVerdict(*e);
    }
    emit self->changed();
  });
}

// busy_ has to be reset here, because the answer that would have reset it is now ignored.
void SiteCheckModel::clear() {
  ++asked_;  // an answer on its way is not shown any more
  busy_ = false;
  error_.clear();
  verdict_.reset();
  emit changed();
}

// ---- The connections page

QVariantMap flowRow(const Flow& flow, qint64 nowMs) {
  const DecisionLook look = decisionLook(flow.decision);
  // Whole seconds, rounded down: 1500 ms gives 1. A first-seen time later than nowMs counts as 0
  // instead of a negative age.
  const qint64 ageS = std::max<qint64>(0, (nowMs - flow.firstSeenMs) / 1000);
  // The first-seen time in the key sets a later flow apart from an earlier one with the same
  // protocol, address and port.
  return {{QStringLiteral("key"), flow.proto + QLatin1Char('/') + addressWithPort(flow.address, flow.port) +
                                      QLatin1Char('/') + QString::number(flow.firstSeenMs)},
          {QStringLiteral("site"), flow.name.isEmpty() ? flow.address : flow.name},
          {QStringLiteral("endpoint"), addressWithPort(flow.address, flow.port)},
          {QStringLiteral("proto"), flow.proto.toUpper()},
          {QStringLiteral("action"), look.action},
          {QStringLiteral("decisionText"), look.text},
          {QStringLiteral("ruleText"), ruleText(flow.rule)},
          {QStringLiteral("bytesOut"), formatBytes(flow.bytesOut)},
          {QStringLiteral("bytesIn"), formatBytes(flow.bytesIn)},
          {QStringLiteral("age"), formatDuration(ageS)}};
}

bool flowMatches(const Flow& flow, const QString& text, const QString& decision) {
  // Both filters must pass. An empty decision filter works like "all"; flows without a decision
  // have an empty action and so appear only under these two.
  if (!decision.isEmpty() && decision != kAll && decisionLook(flow.decision).action != decision) return false;
  const QString needle = text.trimmed();
  if (needle.isEmpty()) return true;
  return flow.name.contains(needle, Qt::CaseInsensitive) || flow.address.contains(needle, Qt::CaseInsensitive);
}

// The names given to RowsModel are the keys that flowRow fills, so a new column has to be added in
// both places. The closing rebuild() shows a reply that is already held, without waiting for the
// next signal.
ConnectionsModel::ConnectionsModel(QObject* parent)
    : QObject(parent),
      rows_(new RowsModel({"key", "site", "endpoint", "proto", "action", "decisionText", "ruleText", "bytesOut",
                           "bytesIn", "age"},
                          this)) {
  connect(&ConnectionsState::instance(), &ConnectionsState::changed, this, &ConnectionsModel::rebuild);
  rebuild();
}

// Gives back the watch if the page is destroyed while active; when inactive, the early return
// makes this do nothing.
ConnectionsModel::~ConnectionsModel() { setActive(false); }

void ConnectionsModel::setActive(bool active) {
  // This guard keeps watch() and unwatch() strictly paired: setting the same value twice must not
  // register or release a second time.
  if (active == active_) return;
  active_ = active;
  if (active) ConnectionsState::instance().watch();
  else ConnectionsState::instance().unwatch();
  emit activeChanged();
}

void ConnectionsModel::setFilterText(const QString& text) {
  if (text == filterText_) return;
  filterText_ = text;
  emit filterChanged();
  // The filter is applied to the reply already held, so a change takes effect at once and needs no
  // request.
  rebuild();
}

void ConnectionsModel::setDecisionFilter(const QString& decision) {
  if (decision == decisionFilter_) return;
  decisionFilter_ = decision;
  emit filterChanged();
  rebuild();
}

QObject* ConnectionsModel::rows() const { return rows_; }

// Counts the flows before filtering, so it can exceed the number of rows; 0 until a reply is
// there.
int ConnectionsModel::total() const {
  const auto& last = ConnectionsState::instance().last();
  return last ? int(last->flows.size()) : 0;
}

bool ConnectionsModel::loaded() const { return ConnectionsState::instance().last().has_value(); }

QString ConnectionsModel::error() const {
  const QString& e = ConnectionsState::instance().error();
  return e.isEmpty() ? e : Lang::tr("Ошибка") + QStringLiteral(": ") + e;
}

// shown_ and rows grow together, one entry each per accepted flow, so row i always belongs to
// shown_[i]; addRuleFor depends on this. Without a reply both end up empty.
void ConnectionsModel::rebuild() {
  shown_.clear();
  QList<QVariantMap> rows;
  if (const auto& last = ConnectionsState::instance().last()) {
    for (const Flow& flow : last->flows) {
      if (!flowMatches(flow, filterText_, decisionFilter_)) continue;
      shown_.append(flow);
      rows.append(flowRow(flow, last->nowMs));
    }
  }
  rows_->setRows(std::move(rows));
  emit changed();
}

QVariant ConnectionsModel::decisionOptions() const {
  const auto option = [](const QString& value, const QString& text) {
    return QVariantMap{{QStringLiteral("value"), value}, {QStringLiteral("text"), text}};
  };
  // The texts come from decisionLook, so the options read exactly like the decisions in the rows.
  return QVariantList{option(kAll, Lang::tr("Все")), option(kThrough, decisionLook(2).text),
                      option(kDirect, decisionLook(1).text), option(kBlocked, decisionLook(3).text)};
}

bool ConnectionsModel::addRuleFor(int row) {
  // The row number comes from the page, so one outside the current list is refused with false
  // instead of being used as an index.
  if (row < 0 || row >= shown_.size()) return false;
  RuleRequests::instance().request(ruleDraftFor(shown_[row]));
  return true;
}

// ---- The last node selection

namespace {

QString sourceText(const QString& source) {
  if (source == QLatin1String("stored")) return Lang::tr("Сохранённый список");
  if (source == QLatin1String("bootstrap")) return Lang::tr("Загрузочная запись");
  if (source == QLatin1String("builtin")) return Lang::tr("Встроенный список");
  if (source == QLatin1String("reserve")) return Lang::tr("Резервная нода");
  // An unknown source is shown as received.
  return source;
}

// "12.5 / 13.1 ms": the tries of one candidate.
QString millis(const QList<double>& tries) {
  QStringList out;
  for (double ms : tries) out.append(QString::number(ms, 'f', 1));
  return out.join(QStringLiteral(" / ")) + QLatin1Char(' ') + Lang::tr("мс");
}

std::optional<double> best(const SelectionCandidate& c) {
  // An empty list has no minimum to dereference, so a candidate that never connected gets no
  // value.
  if (c.connectMs.isEmpty()) return std::nullopt;
  return *std::min_element(c.connectMs.begin(), c.connectMs.end());
}

// Eligibility includes having at least one measured try, and selectionView relies on this when it
// dereferences best() for such a candidate.
bool eligible(const SelectionCandidate& c) { return !c.banned && c.quarantineS <= 0 && !c.connectMs.isEmpty(); }

QString candidateLabel(const SelectionCandidate& c) {
  const QString name = countryNameByCode(c.country);
  return name.isEmpty() ? c.hash : name + QLatin1Char('-') + c.hash;
}

}  // namespace

QVariantMap selectionView(const Selection& s) {
  QVariantMap out;
  out.insert(QStringLiteral("known"), s.timeMs.has_value());
  out.insert(QStringLiteral("timeText"),
             s.timeMs ? QDateTime::fromMSecsSinceEpoch(*s.timeMs).toLocalTime().toString(QStringLiteral("HH:mm:ss"))
                      : QString());
  out.insert(QStringLiteral("preferredText"),
             s.preferredCountry.isEmpty() ? Lang::tr("Автоматически") : countryNameByCode(s.preferredCountry));
  out.insert(QStringLiteral("reason"), s.reason);
  out.insert(QStringLiteral("fallback"), s.fallback);

  const SelectionCandidate* chosen = nullptr;
  // The loop variable must be a reference: its address is kept in chosen and compared with
  // candidates further down. A candidate qualifies by its own flag or by its hash, and the last
  // match wins.
  for (const auto& c : s.candidates) {
    if (c.chosen || (!s.chosen.isEmpty() && c.hash == s.chosen)) chosen = &c;
  }
  QString summary;
  if (!s.timeMs) {
    summary = Lang::tr("Нода ещё не выбиралась");
  } else if (!chosen && s.chosen.isEmpty()) {
    summary = Lang::tr("Подходящей ноды не нашлось");
  } else {
    // If the chosen hash is not among the candidates, the bare hash is shown and no speed remark
    // can follow.
    summary = Lang::tr("Выбрана") + QStringLiteral(": ") + (chosen ? candidateLabel(*chosen) : s.chosen);
    // The fastest of the nodes that could be taken: no other answered quicker.
    if (chosen && best(*chosen)) {
      // Each candidate counts with its quickest try. With the chosen one at 12.5 and 13.1, an
      // eligible rival at 12.0 removes the remark, a banned one at 9.0 is ignored, and a tie at
      // 12.5 leaves it.
      const bool fastest = std::none_of(s.candidates.begin(), s.candidates.end(), [&](const SelectionCandidate& c) {
        return &c != chosen && eligible(c) && *best(c) < *best(*chosen);
      });
      if (fastest) summary += QStringLiteral(" — ") + Lang::tr("самое быстрое подключение среди доступных нод");
    }
  }
  out.insert(QStringLiteral("summary"), summary);

  QVariantList candidates;
  for (const auto& c : s.candidates) {
    const bool isChosen = chosen == &c;
    QString state;
    // The order sets the priority: a ban hides a quarantine, and both hide a missing answer. An
    // available candidate that was not chosen keeps an empty text.
    if (c.banned) state = Lang::tr("Заблокирована вами");
    else if (c.quarantineS > 0) state = Lang::tr("На карантине ещё") + QLatin1Char(' ') + formatDuration(c.quarantineS);
    else if (c.connectMs.isEmpty()) state = Lang::tr("Не ответила");
    else if (isChosen) state = Lang::tr("Выбрана");
    candidates.append(QVariantMap{{QStringLiteral("hash"), c.hash},
                                  {QStringLiteral("country"), c.country.trimmed().toUpper()},
                                  {QStringLiteral("countryName"), countryNameByCode(c.country)},
                                  {QStringLiteral("sourceText"), sourceText(c.source)},
                                  {QStringLiteral("connectText"), c.connectMs.isEmpty() ? QStringLiteral("—") : millis(c.connectMs)},
                                  {QStringLiteral("stateText"), state},
                                  {QStringLiteral("chosen"), isChosen},
                                  {QStringLiteral("excluded"), !eligible(c)},
                                  {QStringLiteral("note"), c.note}});
  }
  out.insert(QStringLiteral("candidates"), candidates);
  return out;
}

// Nothing is stored here: the getters read SelectionState directly, so passing its signal on is
// enough to keep the page current.
SelectionModel::SelectionModel(QObject* parent) : QObject(parent) {
  connect(&SelectionState::instance(), &SelectionState::changed, this, &SelectionModel::changed);
}

// Releases the watch when the model goes away with the popover still open.
SelectionModel::~SelectionModel() { setActive(false); }

void SelectionModel::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (active) SelectionState::instance().watch();
  else SelectionState::instance().unwatch();
  emit activeChanged();
}

bool SelectionModel::loaded() const { return SelectionState::instance().last().has_value(); }

QString SelectionModel::error() const {
  const QString& e = SelectionState::instance().error();
  return e.isEmpty() ? e : Lang::tr("Ошибка") + QStringLiteral(": ") + e;
}

QVariantMap SelectionModel::view() const {
  const auto& last = SelectionState::instance().last();
  // Before the first reply the map has no keys at all, unlike a reply without a time, which yields
  // "known" as false and a summary.
  return last ? selectionView(*last) : QVariantMap{};
}

}  // namespace veyra::client
