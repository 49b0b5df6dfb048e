// The home screen's logic: the connection card's derived state and its actions, the throughput history
// behind its graph, the help popover's placement, and the banner/overlay rule of the screen. QML only
// draws what these give; colours are role names ("green", "orange", "error") that QML maps to the theme.
#pragma once

#include <optional>

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "records.h"

namespace veyra::client {

// Where the help popover of an InfoIcon goes, in window coordinates. `x` is the left edge; `y` is the top
// edge when the popover opens below the icon and the bottom edge when it opens above.
struct PopoverGeometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double maxHeight = 0;
  bool above = false;
  friend bool operator==(const PopoverGeometry&, const PopoverGeometry&) = default;
};

// The icon's rectangle and the window's size give the popover: at most 280 wide and 8 from either window
// edge, below the icon when 160 or more remain there, else above it; its height at most 70 % of the
// window, but never below 120.
PopoverGeometry popoverGeometry(double iconX, double iconY, double iconW, double iconH, double windowW,
                                double windowH);

// Everything the connection card shows, derived from the latest status and client information (no status
// counts as paused with the tunnel down). A core that is not reachable counts as having no status and no
// client information: the card says so, and its buttons, which need the core, are off. The location and
// the public address are shown only while the tunnel is up and only when the client information is that of
// the node in use.
struct ConnectionView {
  bool coreReachable = true;
  bool up = false;
  bool running = false;
  bool allBanned = false;
  bool searching = false;
  QString stateText;
  QString dotRole;  // "green", "orange" or "error"
  QString locationText;
  QString ipText;  // "IP: ..." or "IP: —"
  bool showDuration = false;
  QString durationText;
  bool showNode = false;
  QString nodeLabel;
  QString nodeHash;
  QString nodeCountryCode;
  QString nodeFlag;    // flag URL, "" when the code is empty or unknown
  QString buttonText;
  QString buttonRole;  // "disconnect", "connecting", "banned" or "connect"
  bool buttonEnabled = true;  // the main button and the ban button: only with a core that answers
  bool killSwitch = false;  // the lock: traffic outside the tunnel is blocked
  QString killSwitchText;   // what the lock means, shown beside it; "" without the lock
  friend bool operator==(const ConnectionView&, const ConnectionView&) = default;
};

ConnectionView connectionView(const std::optional<Status>& status, const std::optional<ClientInfo>& client,
                              bool coreReachable = true);

// Bytes per second in and out, one sample per status reading while the tunnel is up, the newest
// kMaxSamples kept. A rate is only ever taken between two readings of the same run of the core's
// counters: the first reading, a reading after break(), and a reading whose counters went down (the core
// reset them) give a 0 sample and start a new base. Readings closer than kMinIntervalMs to the base are
// folded into the next sample, so two replies arriving together cannot make a spike.
class ThroughputHistory {
 public:
  static constexpr qsizetype kMaxSamples = 60;
  static constexpr qint64 kMinIntervalMs = 500;

  // `connected`, `input`, `output` as in Status; `atMs` from a monotonic clock.
  void add(qint64 connected, qint64 input, qint64 output, qint64 atMs);
  // The tunnel went down: the next reading starts a new base.
  void breakBase() { base_.reset(); }
  // The tunnel went down: no rate is shown from a link that is gone.
  void clear();

  const QList<double>& inRates() const { return in_; }
  const QList<double>& outRates() const { return out_; }
  // The largest sample of both directions, at least 1 (the graph's scale).
  double maxRate() const;

 private:
  struct Reading {
    qint64 connected, input, output, atMs;
  };
  void push(double in, double out);

  std::optional<Reading> base_;
  QList<double> in_;
  QList<double> out_;
};

// "1.20 MB/s": the byte format with its Latin units, and "/s" after it, the same in both languages (a
// Cyrillic "/с" after a Latin "MB" would mix two alphabets in one figure).
QString formatRate(double bytesPerSecond);
// The rate beside the graph: the newest sample while the tunnel is up, "0 B/s" otherwise (the graph keeps
// the last minute, but nothing flows now).
QString currentRateText(const QList<double>& rates, bool up);

// The figures of the traffic and DNS cards: "0" without a status (and for a traffic count below 1 byte),
// otherwise the bytes by formatBytes and the DNS counts as plain numbers.
struct HomeCounters {
  QString inbound = QStringLiteral("0");
  QString outbound = QStringLiteral("0");
  QString dnsQueries = QStringLiteral("0");
  QString dnsBlocked = QStringLiteral("0");
  friend bool operator==(const HomeCounters&, const HomeCounters&) = default;
};
HomeCounters homeCounters(const std::optional<Status>& status);

// One connection card: follows StatusState and ClientState, carries out the main button and the ban of
// the current node, and reports what the user should be told through `message`.
class ConnectionCardModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool up READ up NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(bool allBanned READ allBanned NOTIFY changed)
  Q_PROPERTY(bool searching READ searching NOTIFY changed)
  Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
  Q_PROPERTY(QString dotRole READ dotRole NOTIFY changed)
  Q_PROPERTY(QString locationText READ locationText NOTIFY changed)
  Q_PROPERTY(QString ipText READ ipText NOTIFY changed)
  Q_PROPERTY(bool showDuration READ showDuration NOTIFY changed)
  Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
  Q_PROPERTY(bool showNode READ showNode NOTIFY changed)
  Q_PROPERTY(QString nodeLabel READ nodeLabel NOTIFY changed)
  Q_PROPERTY(QString nodeHash READ nodeHash NOTIFY changed)
  Q_PROPERTY(QString nodeCountryCode READ nodeCountryCode NOTIFY changed)
  Q_PROPERTY(QString nodeFlag READ nodeFlag NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(QString buttonRole READ buttonRole NOTIFY changed)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
  Q_PROPERTY(bool coreReachable READ coreReachable NOTIFY changed)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
  Q_PROPERTY(QString killSwitchText READ killSwitchText NOTIFY changed)
  // Which core the card shows (local or the router's) and its icon.
  Q_PROPERTY(QString coreText READ coreText NOTIFY changed)
  Q_PROPERTY(QString coreIcon READ coreIcon NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QVariant inRates READ inRates NOTIFY changed)
  Q_PROPERTY(QVariant outRates READ outRates NOTIFY changed)
  Q_PROPERTY(double maxRate READ maxRate NOTIFY changed)
  Q_PROPERTY(QString inRateText READ inRateText NOTIFY changed)
  Q_PROPERTY(QString outRateText READ outRateText NOTIFY changed)

 public:
  explicit ConnectionCardModel(QObject* parent = nullptr);

  const ConnectionView& view() const { return view_; }
  bool up() const { return view_.up; }
  bool running() const { return view_.running; }
  bool allBanned() const { return view_.allBanned; }
  bool searching() const { return view_.searching; }
  QString stateText() const { return view_.stateText; }
  QString dotRole() const { return view_.dotRole; }
  QString locationText() const { return view_.locationText; }
  QString ipText() const { return view_.ipText; }
  bool showDuration() const { return view_.showDuration; }
  QString durationText() const { return view_.durationText; }
  bool showNode() const { return view_.showNode; }
  QString nodeLabel() const { return view_.nodeLabel; }
  QString nodeHash() const { return view_.nodeHash; }
  QString nodeCountryCode() const { return view_.nodeCountryCode; }
  QString nodeFlag() const { return view_.nodeFlag; }
  bool killSwitch() const { return view_.killSwitch; }
  QString killSwitchText() const { return view_.killSwitchText; }
  QString coreText() const;
  QString coreIcon() const;
  QString buttonText() const { return view_.buttonText; }
  QString buttonRole() const { return view_.buttonRole; }
  bool buttonEnabled() const { return view_.buttonEnabled; }
  bool coreReachable() const { return view_.coreReachable; }
  bool busy() const { return busy_; }
  QVariant inRates() const;
  QVariant outRates() const;
  double maxRate() const { return history_.maxRate(); }
  QString inRateText() const;
  QString outRateText() const;

  // The main button: disconnect, connect, or the message of the searching and all-banned states.
  Q_INVOKABLE void press();
  // First step of the ban: "no node yet", or confirmBan for the dialog (the node is remembered).
  Q_INVOKABLE void requestBan();
  // The dialog's "Заблокировать": bans the remembered node through CoreInfoState's Adaptor.
  Q_INVOKABLE void ban();

 signals:
  void changed();
  // role: "primary", "error" or "neutral"; durationMs 0 lasts until dismissed; action "" or "bannedNodes".
  void message(const QString& text, const QString& role, int durationMs, const QString& actionText,
               const QString& action);
  void confirmBan(const QString& title, const QString& text);

 private:
  void onStatus();
  void refresh();
  void say(const QString& text, const QString& role, int durationMs, const QString& actionText = {},
           const QString& action = {});

  // The view of the stores as they are now.
  ConnectionView currentView() const;

  ConnectionView view_;
  ThroughputHistory history_;
  QElapsedTimer clock_;
  bool lastUp_ = false;
  bool busy_ = false;
  struct PendingBan {
    QString hash, label;
  };
  std::optional<PendingBan> pendingBan_;
};

// The home screen's own state: the banner (the last non-empty one), whether the first request for the
// client information has ended (until then the loading overlay covers the window; a failure ends the wait
// too, so a core that never gives its client information never locks the window), and the figures of the
// traffic and DNS cards.
class HomeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString banner READ banner NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString inboundText READ inboundText NOTIFY countersChanged)
  Q_PROPERTY(QString outboundText READ outboundText NOTIFY countersChanged)
  Q_PROPERTY(QString dnsQueriesText READ dnsQueriesText NOTIFY countersChanged)
  Q_PROPERTY(QString dnsBlockedText READ dnsBlockedText NOTIFY countersChanged)
 public:
  explicit HomeModel(QObject* parent = nullptr);

  QString banner() const { return banner_; }
  bool loaded() const { return loaded_; }
  QString inboundText() const { return counters_.inbound; }
  QString outboundText() const { return counters_.outbound; }
  QString dnsQueriesText() const { return counters_.dnsQueries; }
  QString dnsBlockedText() const { return counters_.dnsBlocked; }

 signals:
  void changed();
  void countersChanged();

 private:
  void onClient();
  void onStatus();

  QString banner_;
  bool loaded_ = false;
  HomeCounters counters_;
};

}  // namespace veyra::client
