// The icon in the desktop's notification area and the window's close and raise behaviour around it.
// Everything it shows and does comes from TrayModel; this only draws it with Qt Widgets.
#pragma once

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QQuickWindow>
#include <QSystemTrayIcon>

#include "tray.h"

namespace veyra::client {

// Brings the window to the front: shown, not minimised, raised and focused.
void showWindow(QQuickWindow* window);

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QQuickWindow* window, QObject* parent = nullptr);

 protected:
  // The window's close: hidden into the tray while the tray keeps it, else the program ends.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();
  static QIcon stateIcon(TrayState state);

  QPointer<QQuickWindow> window_;
  TrayModel model_;
  QMenu menu_;
  QAction* toggle_;
  QAction* show_;
  QAction* keep_;
  QAction* quit_;
  QSystemTrayIcon icon_;
};

}  // namespace veyra::client
