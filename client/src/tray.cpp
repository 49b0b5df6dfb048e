/*
 * Turns the connection card's view into what the tray shows: a state, a toggle entry and a
 * tooltip. TrayModel recomputes this whenever its card changes and signals only a differing
 * result, while a toggle goes back to the card as a press. The keep-in-tray choice is kept in
 * QSettings.
 */
#include "tray.h"

#include <QSettings>

#include "lang.h"

namespace veyra::client {
namespace {

const QString kKeepInTrayKey = QStringLiteral("keep_in_tray");

}  // namespace

TrayView trayView(const ConnectionView& card, const QString& inRate, const QString& outRate) {
  TrayView v;
  // up wins over searching: with both set the state is Connected, yet the toggle is still
  // disabled.
  v.state = card.up ? TrayState::Connected : card.searching ? TrayState::Connecting : TrayState::Disconnected;
  v.toggleText = card.buttonText;
  v.toggleEnabled = card.buttonEnabled && !card.searching;

  QStringList lines{QStringLiteral("Veyra: ") + card.stateText};
  if (!card.nodeCountryCode.isEmpty()) {
    lines << Lang::tr("Страна") + QStringLiteral(": ") + countryNameByCode(card.nodeCountryCode);
  }
  if (card.up) {
    lines << Lang::tr("Скорость") + QStringLiteral(": ↓ ") + inRate + QStringLiteral("  ↑ ") + outRate;
  }
  v.tooltip = lines.join(QLatin1Char('\n'));
  return v;
}

// True when nothing is stored.
bool keepInTrayPreference() { return QSettings().value(kKeepInTrayKey, true).toBool(); }

void setKeepInTrayPreference(bool keep) {
  QSettings settings;
  settings.setValue(kKeepInTrayKey, keep);
  settings.sync();
}

TrayModel::TrayModel(QObject* parent) : QObject(parent), keepInTray_(keepInTrayPreference()) {
  refresh();
  connect(&card_, &ConnectionCardModel::changed, this, &TrayModel::refresh);
  connect(&card_, &ConnectionCardModel::message, this,
          [this](const QString& text, const QString& role, int, const QString&, const QString&) {
            if (role != QStringLiteral("primary")) emit message(text, role);
          });
}

QString TrayModel::showWindowText() { return Lang::tr("Показать окно"); }
QString TrayModel::keepInTrayText() { return Lang::tr("Оставаться в трее при закрытии окна"); }
QString TrayModel::quitText() { return Lang::tr("Выход"); }

void TrayModel::setKeepInTray(bool keep) {
  if (keep == keepInTray_) return;
  keepInTray_ = keep;
  setKeepInTrayPreference(keep);
  emit changed();
}

void TrayModel::toggle() {
  // Checked here too, so a toggle that arrives while the entry is disabled does not press the
  // card.
  if (view_.toggleEnabled) card_.press();
}

void TrayModel::refresh() {
  TrayView next = trayView(card_.view(), card_.inRateText(), card_.outRateText());
  // Rates enter the view only while the card is up, so a rate change on a card that is down ends
  // here without a signal.
  if (next == view_) return;
  view_ = std::move(next);
  emit changed();
}

}  // namespace veyra::client
