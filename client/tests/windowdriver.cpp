#include "windowdriver.h"

#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QTest>

#include "lang.h"

namespace veyra::client::testing {

void fail(const QString& why) {
  std::fprintf(stdout, "FAIL: %s\n", qPrintable(why));
  std::fflush(stdout);
  std::_Exit(1);
}

void check(bool ok, const QString& what) {
  if (!ok) fail(what);
}

void waitFor(const std::function<bool()>& done, const QString& what, int ms) {
  if (!QTest::qWaitFor(done, ms)) fail(QStringLiteral("timed out waiting for ") + what);
}

namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

QObject* find(QQuickWindow* window, const QString& name) {
  // Popups are no items of the scene and Repeater's items no QObject children: look both ways.
  if (auto* o = window->findChild<QObject*>(name)) return o;
  if (auto* o = window->contentItem()->findChild<QObject*>(name)) return o;
  return findItem(window->contentItem(), name);
}

QQuickItem* item(QQuickWindow* window, const QString& name) {
  auto* it = qobject_cast<QQuickItem*>(find(window, name));
  if (it == nullptr) fail(QStringLiteral("no item ") + name);
  return it;
}

QQuickItem* visibleItem(QQuickWindow* window, const QString& name, int ms) {
  QQuickItem* found = nullptr;
  waitFor(
      [&] {
        found = qobject_cast<QQuickItem*>(find(window, name));
        return found != nullptr && found->isVisible();
      },
      QStringLiteral("the item ") + name + QStringLiteral(" to show"), ms);
  return found;
}

void click(QQuickWindow* window, QQuickItem* target) {
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void typeInto(QQuickWindow* window, QQuickItem* field, const QString& text) {
  click(window, field);
  waitFor([&] { return field->hasActiveFocus(); }, QStringLiteral("the keyboard focus in ") + field->objectName());
  for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

QString shownLanguage() {
  return currentLanguage() == QLatin1String("ru") ? QStringLiteral("ru") : QStringLiteral("en");
}

void screenshot(QQuickWindow* window, const QString& dir, const QString& name) {
  QDir().mkpath(dir);
  const QString file = QStringLiteral("%1/%2-%3.png").arg(dir, name, shownLanguage());
  check(window->grabWindow().save(file), QStringLiteral("cannot write ") + file);
  std::fprintf(stdout, "screenshot %s\n", qPrintable(file));
  std::fflush(stdout);
}

}  // namespace veyra::client::testing
