// Why traffic goes where it goes, as the window shows it: the words for a decision and for the rule that
// made it, the "check a site" field of the routing page, the live list of flows of the connections page,
// and the explanation of the last node selection behind the home page's node line. Also the hand-over of a
// site from the connections page to the routing page's entry field.
#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QVariant>

#include "records.h"

namespace veyra::client {

class RowsModel;

// ---- Words

// A decision as the routing page draws its actions: "through", "direct" or "blocked" ("" for none), and the
// marker and word of the page's drop-downs ("🟢 Через Veyra", "🔵 Напрямую", "🔴 Заблокировать").
struct DecisionLook {
  QString action;
  QString text;
  friend bool operator==(const DecisionLook&, const DecisionLook&) = default;
};
DecisionLook decisionLook(qint64 decision);

// Where a rule lives on the routing page: kind "country", "domain", "ip" or "default" with the entry
// ("" for the default rule) and the action of its list; kind "" for what no list holds (a local
// destination, a name lookup, a network check).
struct RuleSpot {
  QString kind;
  QString value;
  QString action;
  friend bool operator==(const RuleSpot&, const RuleSpot&) = default;
};
RuleSpot ruleSpot(const RuleRef& rule);

// The rule in words: "Домены — Напрямую: example.com", "Страны — Заблокировать: Германия (DE)", "Базовое
// правило", "Локальный адрес — всегда напрямую", ...; a list this window does not know shows its key.
QString ruleText(const RuleRef& rule);

// "Из DNS-ответа для www.example.com (Германия)".
QString learnedText(const LearnedFrom& from);

// "203.0.113.5:443", "[2001:db8::1]:443"; the address alone without a port.
QString addressWithPort(const QString& address, qint64 port);

// ---- From a flow to the routing page's entry field

// A site handed to the routing page for a new rule: kind "domain" or "ip" and the text to pre-fill.
struct RuleDraftRequest {
  QString kind;
  QString text;
  friend bool operator==(const RuleDraftRequest&, const RuleDraftRequest&) = default;
};
// A flow's site: its name when it has one, else its address.
RuleDraftRequest ruleDraftFor(const Flow& flow);

// The channel between the pages: the connections page asks, the routing page's model fills its entry field.
class RuleRequests : public QObject {
  Q_OBJECT
 public:
  static RuleRequests& instance();
  void request(const RuleDraftRequest& draft) { emit requested(draft.kind, draft.text); }
 signals:
  void requested(const QString& kind, const QString& text);

 private:
  RuleRequests() = default;
};

// ---- The check field of the routing page

// What the page shows for one answer of "explain".
struct SiteVerdict {
  QString target;
  DecisionLook decision;
  QString ruleText;
  RuleRef rule;
  bool canShowRule = false;  // the rule is an entry of a list on this page (or the default rule)
  QStringList notes;         // where the answer came from: the DNS answer, the lookup made for it
  struct Address {
    QString address;
    DecisionLook decision;
    QString ruleText;
    RuleRef rule;
    bool canShowRule = false;
    QString learned;  // "" when the verdict did not come from a DNS answer
    friend bool operator==(const Address&, const Address&) = default;
  };
  QList<Address> addresses;
  bool isAddress = false;
  friend bool operator==(const SiteVerdict&, const SiteVerdict&) = default;
};
SiteVerdict siteVerdict(const Explanation& e);

class SiteCheckModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool hasResult READ hasResult NOTIFY changed)
  // {target, action, decisionText, ruleText, ruleList, ruleEntry, canShowRule, notes, isAddress,
  //  addresses: [{address, action, decisionText, ruleText, ruleList, ruleEntry, canShowRule, learned}] (the
  //  first four), moreText ("" when all are shown)}
  Q_PROPERTY(QVariantMap result READ result NOTIFY changed)
 public:
  explicit SiteCheckModel(QObject* parent = nullptr);

  bool busy() const { return busy_; }
  const QString& error() const { return error_; }
  bool hasResult() const { return verdict_.has_value(); }
  QVariantMap result() const;
  const std::optional<SiteVerdict>& verdict() const { return verdict_; }

  // Asks the core about the trimmed text (nothing for an empty one); a newer question wins over an older
  // one still on its way.
  Q_INVOKABLE void check(const QString& text);
  Q_INVOKABLE void clear();

 signals:
  void changed();

 private:
  bool busy_ = false;
  QString error_;
  std::optional<SiteVerdict> verdict_;
  quint64 asked_ = 0;
};

// ---- The connections page

// One row of the page.
QVariantMap flowRow(const Flow& flow, qint64 nowMs);
// Whether a flow passes the page's filters: the text (case-insensitive, in the name or the address) and
// the decision ("all", "through", "direct", "blocked").
bool flowMatches(const Flow& flow, const QString& text, const QString& decision);

class ConnectionsModel : public QObject {
  Q_OBJECT
  // The page is shown: the flows are read every kWatchedPollInterval while it is.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterChanged)
  Q_PROPERTY(QString decisionFilter READ decisionFilter WRITE setDecisionFilter NOTIFY filterChanged)
  // {key, site, endpoint, proto, action, decisionText, ruleText, bytesOut, bytesIn, age}
  Q_PROPERTY(QObject* rows READ rows CONSTANT)
  Q_PROPERTY(int total READ total NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
 public:
  explicit ConnectionsModel(QObject* parent = nullptr);
  ~ConnectionsModel() override;

  bool active() const { return active_; }
  void setActive(bool active);
  const QString& filterText() const { return filterText_; }
  void setFilterText(const QString& text);
  const QString& decisionFilter() const { return decisionFilter_; }
  void setDecisionFilter(const QString& decision);
  QObject* rows() const;
  RowsModel* rowsModel() const { return rows_; }
  int total() const;
  bool loaded() const;
  QString error() const;

  // [{value, text}]: "all" and the three decisions in the routing page's words.
  Q_INVOKABLE QVariant decisionOptions() const;
  // "Добавить правило для этого сайта" of a shown row: the routing page's entry field gets the site.
  Q_INVOKABLE bool addRuleFor(int row);

 signals:
  void activeChanged();
  void filterChanged();
  void changed();

 private:
  void rebuild();

  bool active_ = false;
  QString filterText_;
  QString decisionFilter_ = QStringLiteral("all");
  RowsModel* rows_;
  QList<Flow> shown_;
};

// ---- The last node selection

// The popover's content for one selection reply.
QVariantMap selectionView(const Selection& selection);

class SelectionModel : public QObject {
  Q_OBJECT
  // The popover is open: the selection is read now and every kWatchedPollInterval while it is.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // {known, timeText, preferredText, summary, reason, fallback, candidates: [{hash, country, countryName,
  //  sourceText, connectText, stateText, chosen, excluded, note}]}
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
 public:
  explicit SelectionModel(QObject* parent = nullptr);
  ~SelectionModel() override;

  bool active() const { return active_; }
  void setActive(bool active);
  bool loaded() const;
  QString error() const;
  QVariantMap view() const;

 signals:
  void activeChanged();
  void changed();

 private:
  bool active_ = false;
};

}  // namespace veyra::client
