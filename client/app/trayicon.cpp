/*
 * Joins the window, the tray model and the desktop's notification icon. The toggle and keep
 * entries of the menu feed the model, and its change signal leads to one refresh that sets icon,
 * tooltip and menu from the model's state. The window's close event is caught by an event filter,
 * where the model chooses between hiding and quitting. The window is held by a QPointer, which
 * turns null once the window is destroyed.
 */
#include "trayicon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>

namespace veyra::client {

void showWindow(QQuickWindow* window) {
  if (window == nullptr) return;
  // Only the minimised flag is cleared, so a maximised window comes back maximised.
  window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->requestActivate();
}

TrayIcon::TrayIcon(QQuickWindow* window, QObject* parent) : QObject(parent), window_(window) {
  toggle_ = menu_.addAction(QString());
  show_ = menu_.addAction(TrayModel::showWindowText());
  menu_.addSeparator();
  keep_ = menu_.addAction(TrayModel::keepInTrayText());
  keep_->setCheckable(true);
  menu_.addSeparator();
  quit_ = menu_.addAction(TrayModel::quitText());

  connect(toggle_, &QAction::triggered, &model_, &TrayModel::toggle);
  connect(show_, &QAction::triggered, this, [this] { showWindow(window_); });
  connect(keep_, &QAction::toggled, &model_, &TrayModel::setKeepInTray);
  connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit);
  connect(&model_, &TrayModel::changed, this, &TrayIcon::update);
  connect(&model_, &TrayModel::message, this, [this](const QString& text, const QString& role) {
    icon_.showMessage(QStringLiteral("Veyra"), text,
                      role == QStringLiteral("error") ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                      4000);
  });
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showWindow(window_);
  });

  // The icon does not own the menu; declared after menu_, icon_ is destroyed first and does not
  // outlive it.
  icon_.setContextMenu(&menu_);
  update();
  icon_.show();
  // The program ends through the menu or a close the tray does not keep, never because its only window
  // was hidden.
  qApp->setQuitOnLastWindowClosed(false);
  if (window_) window_->installEventFilter(this);
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    // The model also learns whether an icon is really on display, since a hidden window needs one
    // to be brought back.
    if (model_.hidesOnClose(QSystemTrayIcon::isSystemTrayAvailable() && icon_.isVisible())) {
      event->ignore();
      window_->hide();
      return true;
    }
    // Needed because the constructor turned off quitting on the last closed window.
    QCoreApplication::quit();
  }
  return QObject::eventFilter(watched, event);
}

void TrayIcon::update() {
  const TrayView& v = model_.view();
  icon_.setIcon(stateIcon(v.state));
  icon_.setToolTip(v.tooltip);
  toggle_->setText(v.toggleText);
  toggle_->setEnabled(v.toggleEnabled);
  // setChecked() emits toggled, which would send the model's own value back into setKeepInTray.
  const QSignalBlocker quiet(keep_);
  keep_->setChecked(model_.keepInTray());
}

// The logo with a dot in the corner: green connected, orange connecting, red disconnected (the colours of
// the connection card's dot).
QIcon TrayIcon::stateIcon(TrayState state) {
  static const QImage logo(QStringLiteral(":/tray/logo.png"));
  QColor dot;
  switch (state) {
    case TrayState::Connected: dot = QColor(0x2e, 0xb8, 0x4f); break;
    case TrayState::Connecting: dot = QColor(0xf5, 0x9e, 0x0b); break;
    case TrayState::Disconnected: dot = QColor(0xd9, 0x30, 0x25); break;
  }
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, 0, size, size), logo);
    // The dot fills the lower right quarter: at size 16 its box is 8 wide at (8, 8) with an
    // outline of 1, at size 64 it is 32 wide at (32, 32) with an outline of 4.
    const double d = size * 0.5;
    const QRectF circle(size - d, size - d, d, d);
    p.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
    p.setBrush(dot);
    p.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    p.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

}  // namespace veyra::client
