/*
 * Turns what the stores know about the core, its tunnel and the client into the values the home
 * page shows, and turns button presses into commands to those stores. Free functions do the
 * deriving from their arguments, while the two models listen to store signals, keep the last
 * result and announce changes. On a status change the connection card first updates the rate
 * history, then rebuilds its view, and then may announce a new connection. Commands report back
 * through callbacks that can outlive the card, so these hold a guarded pointer to it.
 */
#include "homemodels.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

#include "helpers.h"
#include "lang.h"
#include "startup.h"
#include "stores.h"

namespace veyra::client {
namespace {

constexpr double kPopoverMargin = 8;
constexpr double kPopoverGap = 6;
constexpr double kPopoverMaxWidth = 280;
// With less room than this under the icon, the popover opens above it.
constexpr double kPopoverMinSpaceBelow = 160;
constexpr double kPopoverMinHeight = 120;
constexpr double kPopoverMaxHeightShare = 0.7;

QVariant variantList(const QList<double>& values) {
  QVariantList out;
  out.reserve(values.size());
  for (const double v : values) out.append(v);
  return out;
}

}  // namespace

PopoverGeometry popoverGeometry(double iconX, double iconY, double iconW, double iconH, double windowW,
                                double windowH) {
  PopoverGeometry g;
  // Worked example: in a 400 by 800 window with a 20 by 20 icon at (350, 100), the width is 280,
  // the left edge is 370 - 280 = 90, the top is 126, and the height limit of 666 is cut to 560 by
  // the share of the window.
  g.width = std::min(windowW - 2 * kPopoverMargin, kPopoverMaxWidth);
  // Right-aligned with the icon, then kept inside the window; the left margin wins in a tiny window.
  double left = iconX + iconW - g.width;
  left = std::max(left, kPopoverMargin);
  left = std::min(left, windowW - g.width - kPopoverMargin);
  g.x = std::max(left, kPopoverMargin);

  const double iconBottom = iconY + iconH;
  const double spaceBelow = windowH - iconBottom - kPopoverGap;
  if (spaceBelow >= kPopoverMinSpaceBelow) {
    g.above = false;
    g.y = iconBottom + kPopoverGap;
    g.maxHeight = spaceBelow - kPopoverMargin;
  } else {
    g.above = true;
    // Here y is the popover's bottom edge, from which it extends upwards; in the branch above it
    // is the top edge. `above` tells the reader of the result which one is meant.
    g.y = iconY - kPopoverGap;
    g.maxHeight = iconY - kPopoverGap - kPopoverMargin;
  }
  g.maxHeight = std::min(g.maxHeight, windowH * kPopoverMaxHeightShare);
  // The minimum is applied last and so wins over both the free room and the share: a window 150
  // high allows 105 by share, but the result is 120.
  g.maxHeight = std::max(g.maxHeight, kPopoverMinHeight);
  return g;
}

ConnectionView connectionView(const std::optional<Status>& statusIn, const std::optional<ClientInfo>& clientIn,
                              bool coreReachable) {
  // What a silent core told us before is no evidence of its state now.
  const std::optional<Status>& status = coreReachable ? statusIn : std::nullopt;
  // Mixing an optional with nullopt makes the conditional produce a temporary copy; binding it to
  // a const reference keeps that copy alive until the function returns.
  const std::optional<ClientInfo>& client = coreReachable ? clientIn : std::nullopt;
  ConnectionView v;
  v.coreReachable = coreReachable;
  v.buttonEnabled = coreReachable;
  v.up = status && status->tunnelUp;
  v.running = status && !status->paused;
  // Either source is enough to report the ban.
  v.allBanned = (status && status->allBanned) || (client && client->allBanned);
  v.killSwitch = status && status->killSwitch;
  if (v.killSwitch) v.killSwitchText = Lang::tr("Трафик вне туннеля заблокирован");
  // Searching means not paused, no tunnel yet, and at least one node not known to be banned. It
  // therefore excludes both `up` and `allBanned`, which the chains below rely on.
  v.searching = v.running && !v.up && !v.allBanned;

  // A working tunnel takes precedence over a ban of all nodes. With an unreachable core all the
  // flags are false, so the last branch applies.
  if (v.up) {
    v.stateText = Lang::tr("Подключено");
    v.dotRole = QStringLiteral("green");
  } else if (v.allBanned) {
    v.stateText = Lang::tr("Все доступные ноды заблокированы");
    v.dotRole = QStringLiteral("orange");
  } else if (v.searching) {
    v.stateText = Lang::tr("Поиск ноды...");
    v.dotRole = QStringLiteral("orange");
  } else {
    v.stateText = Lang::tr("Отключено");
    v.dotRole = QStringLiteral("error");
  }

  // The exit address and location belong to one session: shown only while it is up, and only when the
  // client information names the node the status names (after a reconnect, a ban or a change of country it
  // may still be the previous node's until it is read again).
  const bool ofThisNode = v.up && client && client->nodeHash == status->nodeHash;
  const bool hasIp = ofThisNode && !client->ip.isEmpty();
  // Silence of the core is checked first, as it explains the missing data. The text stays at its
  // default when disconnected, and also when connected but the matching client information has not
  // arrived.
  if (!coreReachable) {
    v.locationText = Lang::tr("Нет ответа от ядра");
  } else if (v.allBanned) {
    v.locationText =
        Lang::tr("Вы заблокировали все доступные ноды. Разблокируйте хотя бы одну, чтобы подключиться.");
  } else if (hasIp) {
    v.locationText = client->location;
  } else if (v.searching) {
    v.locationText = Lang::tr("Поиск ноды, пожалуйста подождите...");
  }
  v.ipText = QStringLiteral("IP: ") + (hasIp ? client->ip : QStringLiteral("—"));

  v.showDuration = v.up;
  // `up` implies that a status is present, so the dereference needs no further check.
  if (v.up) v.durationText = Lang::tr("Длительность") + QStringLiteral(": ") + formatDuration(status->connected);

  // Each node value comes from the status, and from the client information when the status has none.
  const auto pick = [&](auto ofStatus, auto ofClient) {
    QString value = status ? ofStatus(*status) : QString();
    if (value.isEmpty() && client) value = ofClient(*client);
    return value;
  };
  v.nodeCountryCode = pick([](const Status& s) { return s.nodeCountryCode(); },
                           [](const ClientInfo& c) { return c.nodeCountryCode(); });
  v.nodeHash = pick([](const Status& s) { return s.nodeHash; }, [](const ClientInfo& c) { return c.nodeHash; });
  v.nodeLabel = pick([](const Status& s) { return s.nodeLabel(); }, [](const ClientInfo& c) { return c.nodeLabel(); });
  v.nodeFlag = flagPath(v.nodeCountryCode);
  v.showNode = v.up && !v.nodeLabel.isEmpty();

  // "banned" has the same caption as "connect" but its own role; press() answers that state with a
  // hint instead of a start command.
  if (v.up) {
    v.buttonText = Lang::tr("Отключить");
    v.buttonRole = QStringLiteral("disconnect");
  } else if (v.searching) {
    v.buttonText = Lang::tr("Подключение...");
    v.buttonRole = QStringLiteral("connecting");
  } else if (v.allBanned) {
    v.buttonText = Lang::tr("Подключить");
    v.buttonRole = QStringLiteral("banned");
  } else {
    v.buttonText = Lang::tr("Подключить");
    v.buttonRole = QStringLiteral("connect");
  }
  return v;
}

// ---- ThroughputHistory

void ThroughputHistory::add(qint64 connected, qint64 input, qint64 output, qint64 atMs) {
  const Reading now{connected, input, output, atMs};
  // The counters are running totals, so a value below the base means that they began again, and a
  // difference would give a negative rate. The connection time and the clock are checked the same
  // way.
  const bool newRun = !base_ || connected < base_->connected || input < base_->input ||
                      output < base_->output || atMs < base_->atMs;
  if (newRun) {
    base_ = now;
    // A new run has no earlier reading to compare with, so it starts with a zero sample; samples
    // already held are kept.
    push(0, 0);
    return;
  }
  const qint64 elapsedMs = atMs - base_->atMs;
  // The base stays where it is when a reading comes too soon, so its bytes are not lost: the next
  // accepted sample covers the whole time since the base.
  if (elapsedMs < kMinIntervalMs) return;
  const double seconds = double(elapsedMs) / 1000.0;
  // An input total that grows from 1000 to 5000 bytes over 2000 ms gives 4000 / 2 = 2000 bytes per
  // second.
  push(double(input - base_->input) / seconds, double(output - base_->output) / seconds);
  base_ = now;
}

void ThroughputHistory::clear() {
  base_.reset();
  in_.clear();
  out_.clear();
}

// Both lists grow and are trimmed together, so equal positions belong to the same reading. The
// oldest samples go first.
void ThroughputHistory::push(double in, double out) {
  in_.append(in);
  out_.append(out);
  while (in_.size() > kMaxSamples) in_.removeFirst();
  while (out_.size() > kMaxSamples) out_.removeFirst();
}

double ThroughputHistory::maxRate() const {
  // Starting at 1 keeps the result above zero for an empty or idle history, so it can serve as a
  // divisor when scaling.
  double m = 1;
  for (const double v : in_) m = std::max(m, v);
  for (const double v : out_) m = std::max(m, v);
  return m;
}

QString formatRate(double bytesPerSecond) {
  // Negative rates count as zero and fractions are rounded before formatting: 1536.4 becomes "1.50
  // KB/s" and 0.4 becomes "0 B/s".
  return formatBytes(qint64(std::llround(std::max(bytesPerSecond, 0.0)))) + QStringLiteral("/s");
}

QString currentRateText(const QList<double>& rates, bool up) {
  // The last sample counts as current just while the tunnel is up; otherwise the text shows a zero
  // rate.
  return formatRate(up && !rates.isEmpty() ? rates.constLast() : 0);
}

HomeCounters homeCounters(const std::optional<Status>& status) {
  HomeCounters c;
  if (!status) return c;
  // Traffic below one byte leaves the default text of the counter in place, while the DNS counts
  // below are written even when they are zero.
  if (status->input >= 1) c.inbound = formatBytes(status->input);
  if (status->output >= 1) c.outbound = formatBytes(status->output);
  c.dnsQueries = QString::number(status->dnsQueries);
  c.dnsBlocked = QString::number(status->dnsLocked);
  return c;
}

// ---- ConnectionCardModel

ConnectionCardModel::ConnectionCardModel(QObject* parent) : QObject(parent) {
  clock_.start();
  const auto& status = StatusState::instance().current();
  // A tunnel that is already up when the card is created is taken as known, so the first status
  // signal does not announce it as new.
  lastUp_ = status && status->tunnelUp;
  view_ = currentView();
  connect(&StatusState::instance(), &StatusState::changed, this, &ConnectionCardModel::onStatus);
  connect(&ClientState::instance(), &ClientState::changed, this, &ConnectionCardModel::refresh);
  // The core's text and icon are read from Startup on each call and are not part of the view, so
  // passing the signal on is enough.
  connect(&Startup::instance(), &Startup::stateChanged, this, &ConnectionCardModel::changed);
}

QString ConnectionCardModel::coreText() const { return activeCoreText(Startup::instance().activeAddress()); }

QString ConnectionCardModel::coreIcon() const { return coreIconName(Startup::instance().activeAddress()); }

QVariant ConnectionCardModel::inRates() const { return variantList(history_.inRates()); }
QVariant ConnectionCardModel::outRates() const { return variantList(history_.outRates()); }

QString ConnectionCardModel::inRateText() const { return currentRateText(history_.inRates(), view_.up); }

QString ConnectionCardModel::outRateText() const { return currentRateText(history_.outRates(), view_.up); }

ConnectionView ConnectionCardModel::currentView() const {
  const auto& status = StatusState::instance();
  return connectionView(status.last(), ClientState::instance().last(), status.reachable());
}

void ConnectionCardModel::onStatus() {
  const auto& store = StatusState::instance();
  const auto& status = store.current();
  const bool up = status && status->tunnelUp;
  // Readings are stamped with the card's own clock, not with the time in the status. Any status
  // without a tunnel empties the history, so rates do not carry over to the next connection.
  if (up) history_.add(status->connected, status->input, status->output, clock_.elapsed());
  else history_.clear();
  // While the core is silent its tunnel is unknown, not down: coming back with the same tunnel is no new
  // connection to announce.
  const bool cameUp = up && !lastUp_;
  if (store.reachable()) lastUp_ = up;
  // The view is rebuilt before the message goes out, so that whoever handles the message already
  // sees the connected state.
  refresh();
  if (cameUp) {
    say(Lang::tr("Сеть Veyra подключена!\nВаш трафик идет в соответствии с вашими настройками маршрутизации."),
        QStringLiteral("primary"), 2000);
  }
}

void ConnectionCardModel::refresh() {
  view_ = currentView();
  emit changed();
}

void ConnectionCardModel::say(const QString& text, const QString& role, int durationMs, const QString& actionText,
                              const QString& action) {
  emit message(text, role, durationMs, actionText, action);
}

void ConnectionCardModel::press() {
  if (busy_) return;
  // The state is derived afresh and kept as a local copy, so the checks and the command below all
  // act on the same snapshot, even if signals sent on the way refresh the card.
  const ConnectionView v = currentView();
  if (!v.buttonEnabled) return;
  if (v.searching) {
    say(Lang::tr("Подождите, идёт поиск ноды и подключение..."), QStringLiteral("neutral"), 2000);
    return;
  }
  // With the tunnel up a ban of all nodes does not matter here: the press still has to disconnect.
  if (!v.up && v.allBanned) {
    say(Lang::tr("Все доступные ноды заблокированы. Разблокируйте хотя бы одну в разделе «Заблокированные ноды»."),
        QStringLiteral("neutral"), 0, Lang::tr("Открыть"), QStringLiteral("bannedNodes"));
    return;
  }

  // The flag only guards against a second click while the command is being issued; the answer is not
  // awaited, the store shows the outcome.
  busy_ = true;
  emit changed();
  // The pointer turns null when the card is destroyed, which can happen before the store answers.
  QPointer<ConnectionCardModel> self(this);
  if (v.up) {
    // Told before the command goes out: a refusal that comes back at once must be the last word.
    say(Lang::tr("Сеть Veyra отключена!\nВесь ваш трафик идет напрямую."), QStringLiteral("primary"), 2000);
    StatusState::instance().stopCore([self](std::optional<QString> error) {
      if (self && error) self->say(Lang::tr("Ошибка отключения!"), QStringLiteral("error"), 2000);
    });
  } else {
    // Success is not reported here; the message about a new connection comes from onStatus() once
    // the tunnel is up.
    StatusState::instance().startCore([self](std::optional<QString> error) {
      if (self && error) self->say(Lang::tr("Ошибка подключения!"), QStringLiteral("error"), 2000);
    });
  }
  // Signal handlers and the store run inside the calls above and may have destroyed the card, so
  // members must not be touched before this check.
  if (!self) return;
  busy_ = false;
  emit changed();
}

void ConnectionCardModel::requestBan() {
  const ConnectionView v = currentView();
  if (!v.buttonEnabled) return;
  if (v.nodeLabel.isEmpty() || v.nodeHash.isEmpty()) {
    pendingBan_.reset();
    say(Lang::tr("Нода ещё не выбрана"), QStringLiteral("neutral"), 2000);
    return;
  }
  // Hash and label are stored together so that ban() acts on the node the question named, even if
  // the status has moved on to another node while the dialog was open.
  pendingBan_ = PendingBan{v.nodeHash, v.nodeLabel};
  emit confirmBan(Lang::tr("Заблокировать ноду?"),
                  Lang::tr("Клиент больше не будет подключаться к ноде") + QLatin1Char(' ') + v.nodeLabel +
                      QStringLiteral(". ") + Lang::tr("Текущее подключение прервётся, будет выбрана другая нода."));
}

void ConnectionCardModel::ban() {
  PendingBan target;
  if (pendingBan_) {
    target = *pendingBan_;
  } else {
    // Called without the dialog's first step: the node shown now.
    target = {view_.nodeHash, view_.nodeLabel};
  }
  // Cleared before any exit, so one confirmation is used for a single ban.
  pendingBan_.reset();
  if (target.hash.isEmpty() || target.label.isEmpty()) {
    say(Lang::tr("Нода ещё не выбрана"), QStringLiteral("neutral"), 2000);
    return;
  }
  QPointer<ConnectionCardModel> self(this);
  // The label is copied into the callback because `target` is gone by the time a later answer
  // arrives.
  CoreInfoState::instance().banNode(target.hash, [self, label = target.label](std::optional<QString> error) {
    if (!self) return;
    if (error) {
      self->say(Lang::tr("Ошибка") + QStringLiteral(": ") + *error, QStringLiteral("error"), 2000);
      return;
    }
    self->say(Lang::tr("Нода заблокирована") + QStringLiteral(": ") + label, QStringLiteral("primary"), 3000);
    // The client information may still describe the node just banned, so it is asked for again.
    ClientState::instance().refresh();
  });
}

// ---- HomeModel

HomeModel::HomeModel(QObject* parent) : QObject(parent) {
  // Data the store already holds counts as loaded, without waiting for its next signal.
  if (const auto& client = ClientState::instance().last()) {
    loaded_ = true;
    banner_ = client->banner;
  }
  counters_ = homeCounters(StatusState::instance().current());
  connect(&ClientState::instance(), &ClientState::changed, this, &HomeModel::onClient);
  connect(&ClientState::instance(), &ClientState::failed, this, [this] {
    // The first failure also ends the loading state, so the page does not wait for an answer that
    // did not come. Later failures change nothing and send no signal.
    if (loaded_) return;
    loaded_ = true;
    emit changed();
  });
  connect(&StatusState::instance(), &StatusState::changed, this, &HomeModel::onStatus);
}

void HomeModel::onStatus() {
  HomeCounters now = homeCounters(StatusState::instance().current());
  // Status signals can arrive without a change in these four texts; comparing first avoids
  // needless updates. The counters have their own signal, so the rest of the page is not told to
  // reread.
  if (now == counters_) return;
  counters_ = std::move(now);
  emit countersChanged();
}

void HomeModel::onClient() {
  // A restarting store publishes "nothing known": that neither loads the screen nor clears the banner.
  const auto& client = ClientState::instance().last();
  if (!client) return;
  // An answer with an empty banner also leaves the previous one in place.
  if (!client->banner.isEmpty()) banner_ = client->banner;
  loaded_ = true;
  emit changed();
}

}  // namespace veyra::client
