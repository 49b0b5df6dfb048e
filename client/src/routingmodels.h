// The routing rules as the GUI shows and edits them: the plain-sentence summary of the home screen, the
// routing settings screen's model (rules <-> per-country, per-domain and per-IP rows plus the exit
// rules), and the exit-settings cache the two share ("exit_routing_settings" in the preference store).
#pragma once

#include <optional>

#include <QAbstractListModel>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

class QTimer;

#include "base/result.h"
#include "records.h"

namespace veyra::client {

// ---- The summary

struct SummaryLine {
  QString marker;  // emoji
  QString text;
  int priority = 0;  // 1 blocked, 2 direct, 3 through the service, 999 the default line
  friend bool operator==(const SummaryLine&, const SummaryLine&) = default;
};

// One line per entry of the rules ("value — action"), countries by display name, then the default line;
// sorted by priority, then by text.
QList<SummaryLine> trafficSummaryLines(const RoutingRules& rules);

// One line per exit rule sorted by its match value ("value — через Name"), then the line for all other
// traffic (the default exit country, or automatic).
QList<SummaryLine> exitSummaryLines(const QString& exitDefaultCountry, const QList<ExitRoutingRule>& exitRules);

// ---- The exit-settings cache

struct ExitSettings {
  QString defaultCountry;
  QList<ExitRoutingRule> rules;
  friend bool operator==(const ExitSettings&, const ExitSettings&) = default;
};

inline constexpr const char* kExitSettingsKey = "exit_routing_settings";

// JSON text {"exit_default_country": "DE", "exit_rules": [{"match_type", "match_value", "exit_country"}]}.
QString exitSettingsToJson(const ExitSettings& settings);
// Absent members give an empty default country and no rules; anything else malformed is an error.
veyra::Result<ExitSettings> exitSettingsFromJson(const QString& text);

// The cache in the per-user preference store; nothing stored reads as empty settings.
veyra::Result<ExitSettings> loadExitSettings();
veyra::Status saveExitSettings(const ExitSettings& settings);

// The exit part the screens show: the core's own when it has sent rules (and then also written to the
// cache), otherwise the cache's.
veyra::Result<ExitSettings> currentExitSettings(const std::optional<RoutingRules>& rules);

// ---- The routing settings screen's model

// Actions of the screen: "through", "direct", "blocked", and for countries also "default".
struct CountryRule {
  QString code;
  QString name;
  QString action;
  friend bool operator==(const CountryRule&, const CountryRule&) = default;
};

struct ValueRule {
  QString value;
  QString action;
  friend bool operator==(const ValueRule&, const ValueRule&) = default;
};

// What the user types for the next entry of a traffic-route list, and its action.
struct ValueDraft {
  QString text;
  QString action = QStringLiteral("through");
  friend bool operator==(const ValueDraft&, const ValueDraft&) = default;
};

// What the user types for the next exit rule of a kind, and its exit country (kept for the next entry).
struct ExitDraft {
  QString text;
  QString country;
  friend bool operator==(const ExitDraft&, const ExitDraft&) = default;
};

struct RoutingScreen {
  bool loading = true;
  QString defaultAction = QStringLiteral("through");
  QList<CountryRule> countries;  // by display name
  QList<ValueRule> domains;
  QList<ValueRule> ips;
  QString exitDefaultCountry;
  QList<ExitRoutingRule> exitRules;
  // The entries being typed; a publication of the core's rules leaves them alone.
  ValueDraft domainDraft;
  ValueDraft ipDraft;
  ExitDraft exitDomainDraft;
  ExitDraft exitIpDraft;

  // Replaces the screen with the core's rules and the exit settings; without rules only the exit part
  // changes and the screen keeps loading.
  void load(const std::optional<RoutingRules>& rules, const ExitSettings& exit);
  // The record "Save" sends.
  RoutingRules toRules() const;
  ExitSettings exitSettings() const { return {exitDefaultCountry, exitRules}; }

  // Removes every exit rule of this match type and value, then appends (type, value, exitCountry) unless
  // the country is empty: a changed rule moves to the end.
  void setExit(const QString& matchType, const QString& value, const QString& exitCountry);
  void removeExit(const QString& matchType, const QString& value);
  // The exit country of the "country" rule of this code, "" without one.
  QString exitCountryFor(const QString& code) const;
  QList<ExitRoutingRule> exitRulesOf(const QString& matchType) const;
  // An exit entry can be added once a country is chosen and the trimmed text is not empty.
  static bool canAddExit(const QString& text, const QString& country);
  // Adds the trimmed text with setExit; false (and nothing changes) when canAddExit says no.
  bool addExit(const QString& matchType, const QString& text, const QString& country);

  // "Добавить" of a traffic-route list ("domain" or "ip"): the draft's text exactly as typed (not trimmed,
  // duplicates allowed) with its action; then the text is cleared and the action goes back to "through".
  // Nothing happens (false) for an empty text.
  bool addValueDraft(const QString& kind);
  // "Добавить" of an exit list ("domain" or "ip"): addExit with the draft; then the text is cleared and the
  // country stays for the next entry. False (the draft unchanged) when canAddExit says no.
  bool addExitDraft(const QString& matchType);
  ValueDraft* valueDraft(const QString& kind);
  ExitDraft* exitDraft(const QString& matchType);
};

// A list model whose rows are maps with the same keys (its roles). setRows() reports only what differs
// from the rows held: rows added or taken at one place come or go as such, rows changed in place are
// reported changed, equal rows are left alone; so a view keeps its position over an add, a delete, an
// edit or a reload with the same rows.
class RowsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  explicit RowsModel(QByteArrayList roles, QObject* parent = nullptr);

  void setRows(QList<QVariantMap> rows);
  const QList<QVariantMap>& rows() const { return rows_; }
  int count() const { return int(rows_.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  QByteArrayList roles_;
  QList<QVariantMap> rows_;
};

// defaultDecision of an action ("direct" 1, "blocked" 3, anything else 2) and back (1, 2, 3; otherwise
// absent).
qint64 decisionOfAction(const QString& action);
std::optional<QString> actionOfDecision(qint64 decision);

// ---- QML models

// The summary card: follows RoutingRulesState (its values and its change signal) and keeps the
// exit-settings cache up to date.
class RoutingSummaryModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool noRules READ noRules NOTIFY changed)
  Q_PROPERTY(QVariant trafficLines READ trafficLines NOTIFY changed)
  Q_PROPERTY(QVariant exitLines READ exitLines NOTIFY changed)
  Q_PROPERTY(bool exitLoaded READ exitLoaded NOTIFY changed)
 public:
  explicit RoutingSummaryModel(QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool noRules() const { return !loading_ && !rules_; }
  QVariant trafficLines() const;
  QVariant exitLines() const;
  bool exitLoaded() const { return exitLoaded_; }

 signals:
  void changed();

 private:
  void onRules();
  void loadExit();

  std::optional<RoutingRules> rules_;
  bool loading_ = true;
  bool exitLoaded_ = false;
  ExitSettings exit_;
};

// The routing settings page: the screen model above, the node counts for the exit choices, and Save.
class RoutingSettingsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString defaultAction READ defaultAction NOTIFY changed)
  Q_PROPERTY(QVariant countryRules READ countryRules NOTIFY changed)
  Q_PROPERTY(QVariant domainRules READ domainRules NOTIFY changed)
  Q_PROPERTY(QVariant ipRules READ ipRules NOTIFY changed)
  Q_PROPERTY(QString exitDefaultCountry READ exitDefaultCountry NOTIFY changed)
  Q_PROPERTY(QVariant exitRules READ exitRules NOTIFY changed)
  Q_PROPERTY(bool nodeInfoKnown READ nodeInfoKnown NOTIFY changed)
  // The lists as rows for the page's views ({value, action}; exit rules {matchValue, exitCountry}).
  Q_PROPERTY(QObject* domainRows READ domainRows CONSTANT)
  Q_PROPERTY(QObject* ipRows READ ipRows CONSTANT)
  Q_PROPERTY(QObject* exitDomainRows READ exitDomainRows CONSTANT)
  Q_PROPERTY(QObject* exitIpRows READ exitIpRows CONSTANT)
  // The entries being typed: {domain: {text, action}, ip: {...}, exitDomain: {text, country, canAdd},
  // exitIp: {...}}.
  Q_PROPERTY(QVariantMap drafts READ drafts NOTIFY draftsChanged)
  // The page is shown: the rules' hit counts are read every kWatchedPollInterval while it is. Every row
  // carries "hits" (new flows its rule decided since the rules last changed) and "highlighted".
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(qint64 defaultHits READ defaultHits NOTIFY changed)
  // The core has given hit counts (a core without them: the page shows none rather than zeros).
  Q_PROPERTY(bool hitsKnown READ hitsKnown NOTIFY changed)
  Q_PROPERTY(bool defaultHighlighted READ defaultHighlighted NOTIFY changed)
 public:
  explicit RoutingSettingsModel(QObject* parent = nullptr);
  ~RoutingSettingsModel() override;

  bool active() const { return active_; }
  void setActive(bool active);
  qint64 defaultHits() const;
  bool hitsKnown() const;
  bool defaultHighlighted() const { return highlight_ && highlight_->kind == QLatin1String("default"); }
  // The hits of the rule a row of this kind ("country", "domain", "ip") with this value and action stands
  // for; 0 for a country at "default".
  qint64 hitsFor(const QString& kind, const QString& value, const QString& action) const;
  // Brings the rule (a "rule" object of the core's answers) into view: {tab, index} with tab 0 countries,
  // 1 domains, 2 IP/CIDR, -1 the default rule, and the row's index in its list (-1 when the page has no such
  // row, e.g. after an unsaved delete). The row, or the default rule's card, is highlighted for a while.
  Q_INVOKABLE QVariantMap showRule(const QString& list, const QString& entry);

  RowsModel* domainRows() const { return domainRows_; }
  RowsModel* ipRows() const { return ipRows_; }
  RowsModel* exitDomainRows() const { return exitDomainRows_; }
  RowsModel* exitIpRows() const { return exitIpRows_; }
  QVariantMap drafts() const;

  // kind: "domain", "ip" (traffic route), "exitDomain", "exitIp" (exit country).
  Q_INVOKABLE void setDraftText(const QString& kind, const QString& text);
  // The action of a traffic-route draft, or the country of an exit draft (which runs the no-nodes notice).
  Q_INVOKABLE void setDraftChoice(const QString& kind, const QString& value);
  // "Добавить": true when an entry was added (the draft's text is then cleared).
  Q_INVOKABLE bool addDraft(const QString& kind);

  const RoutingScreen& screen() const { return screen_; }
  bool loading() const { return screen_.loading; }
  QString defaultAction() const { return screen_.defaultAction; }
  QVariant countryRules() const;
  QVariant domainRules() const;
  QVariant ipRules() const;
  QString exitDefaultCountry() const { return screen_.exitDefaultCountry; }
  QVariant exitRules() const;
  bool nodeInfoKnown() const { return nodeInfoKnown_; }

  // [{value, text}]: "through", "direct", "blocked", with "default" first when asked for.
  Q_INVOKABLE QVariant actionOptions(bool withDefault) const;
  Q_INVOKABLE QString defaultActionDescription(const QString& action) const;

  Q_INVOKABLE void setDefaultAction(const QString& action);
  Q_INVOKABLE void setCountryAction(const QString& code, const QString& action);
  Q_INVOKABLE void addDomain(const QString& text, const QString& action);
  Q_INVOKABLE void setDomainAction(int index, const QString& action);
  Q_INVOKABLE void removeDomain(int index);
  Q_INVOKABLE void addIp(const QString& text, const QString& action);
  Q_INVOKABLE void setIpAction(int index, const QString& action);
  Q_INVOKABLE void removeIp(int index);

  // The exit setters run the no-nodes notice for the chosen country themselves.
  Q_INVOKABLE void setExitDefault(const QString& code);
  Q_INVOKABLE QString exitCountryFor(const QString& code) const { return screen_.exitCountryFor(code); }
  Q_INVOKABLE void setCountryExit(const QString& code, const QString& exitCode);
  Q_INVOKABLE bool canAddExit(const QString& text, const QString& country) const {
    return RoutingScreen::canAddExit(text, country);
  }
  Q_INVOKABLE void addExit(const QString& matchType, const QString& text, const QString& country);
  Q_INVOKABLE void setExit(const QString& matchType, const QString& value, const QString& exitCode);
  Q_INVOKABLE void removeExit(const QString& matchType, const QString& value);
  Q_INVOKABLE QVariant exitRulesOf(const QString& matchType) const;
  // [{code, text, flag, muted}]: the empty choice, the current value when it is not a listed country,
  // then the countries with nodes and those without, each in list order.
  Q_INVOKABLE QVariant exitCountryOptions(const QString& current, const QString& emptyLabel) const;
  // The notice for a chosen country without nodes (once node information has arrived).
  Q_INVOKABLE void notifyNoNodes(const QString& code);
  // Writes the exit settings to the cache, then sends the rules; tells the outcome through `message`.
  Q_INVOKABLE void save();

 signals:
  void changed();
  void draftsChanged();
  void activeChanged();
  // The connections page handed over a site: the entry field of this kind ("domain", "ip") holds it.
  void prefilled(const QString& kind);
  void message(const QString& text, const QString& role, int durationMs, const QString& actionText,
               const QString& action);

 private:
  void loadRules(bool fromConstructor);
  void syncRows();
  void onClient();
  void edited();
  void say(const QString& text, const QString& role, int durationMs);
  void setValueAction(QList<ValueRule>& rules, int index, const QString& action);

  struct Highlight {
    QString kind;  // "country", "domain", "ip", "default"
    QString value;
    int index = -1;
  };
  std::optional<Highlight> highlight_;
  QTimer* highlightTimer_;
  bool active_ = false;
  RoutingScreen screen_;
  QSet<QString> countriesWithNodes_;
  bool nodeInfoKnown_ = false;
  RowsModel* domainRows_;
  RowsModel* ipRows_;
  RowsModel* exitDomainRows_;
  RowsModel* exitIpRows_;
};

}  // namespace veyra::client
