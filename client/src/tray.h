// The notification-area icon's logic: which icon it shows, its menu's texts, its tooltip and what its
// connect/disconnect entry does. The entry presses a connection card of its own, so the tray and the home
// screen's button start and stop the tunnel through one mechanism. The widgets (QSystemTrayIcon, the menu)
// live with the program and only draw what this gives.
#pragma once

#include <QObject>
#include <QString>

#include "homemodels.h"

namespace veyra::client {

enum class TrayState { Disconnected, Connecting, Connected };

struct TrayView {
  TrayState state = TrayState::Disconnected;
  QString toggleText;           // the connect/disconnect entry: the card's button text
  bool toggleEnabled = true;    // off while a node is being searched (the card would only ask to wait)
                                // and while the core does not answer
  QString tooltip;              // state; the node's country when known; the speed while connected
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

// `inRate` and `outRate` as the card formats them ("1.20 MB/с").
TrayView trayView(const ConnectionView& card, const QString& inRate, const QString& outRate);

// The preference "keep_in_tray" in the per-user preference store: closing the window leaves the program
// in the tray. On unless turned off.
bool keepInTrayPreference();
void setKeepInTrayPreference(bool keep);

class TrayModel : public QObject {
  Q_OBJECT
 public:
  explicit TrayModel(QObject* parent = nullptr);

  const TrayView& view() const { return view_; }
  static QString showWindowText();
  static QString keepInTrayText();
  static QString quitText();

  bool keepInTray() const { return keepInTray_; }
  void setKeepInTray(bool keep);
  // Whether closing the window only hides it: a tray must exist to bring it back.
  bool hidesOnClose(bool trayAvailable) const { return trayAvailable && keepInTray_; }

  // The connect/disconnect entry.
  void toggle();

 signals:
  void changed();
  // What the user should be told after an entry was used: refusals and errors ("neutral", "error"). The
  // card's confirmations are left out: the icon already shows the new state.
  void message(const QString& text, const QString& role);

 private:
  void refresh();

  ConnectionCardModel card_;
  TrayView view_;
  bool keepInTray_;
};

}  // namespace veyra::client
