/*
 * Drives a running Qt Quick window from a test the way a user would: it finds items by object name
 * or by accessible role and name, sends them mouse and key events, and reads back their
 * properties. Failures pass through one function that prints the reason and ends the process, so
 * helpers return plain results and callers need no error handling. Waits poll a condition against
 * a time limit while Qt goes on processing events. Lookups start from the window again on each
 * call, so pages and delegates created later are found. Clicks need their target in sight, so a
 * closed sidebar is opened or a long page scrolled first.
 */
#include "windowdriver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

#include "lang.h"

namespace veyra::client::testing {

// Does not return: callers such as item() and tabTo() rely on that and have no path for going on
// after a failure. _Exit runs no destructors or exit handlers and need not flush stdio, so the
// message is flushed by hand first.
void fail(const QString& why) {
  std::fprintf(stdout, "FAIL: %s\n", qPrintable(why));
  std::fflush(stdout);
  std::_Exit(1);
}

void check(bool ok, const QString& what) {
  if (!ok) fail(what);
}

// qWaitFor processes events between polls, so animations and bindings advance while it waits. The
// condition may itself call item() or check(), which end the run at once instead of polling on.
void waitFor(const std::function<bool()>& done, const QString& what, int ms) {
  if (!QTest::qWaitFor(done, ms)) fail(QStringLiteral("timed out waiting for ") + what);
}

namespace {

// Depth first through the visual children, starting with the root itself; with duplicate names the
// first match wins.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

// Returns a QObject because a popup or a model is not an item, and null when all three searches
// miss; callers have to check.
QObject* find(QQuickWindow* window, const QString& name) {
  // Popups are no items of the scene and Repeater's items no QObject children: look both ways.
  if (auto* o = window->findChild<QObject*>(name)) return o;
  if (auto* o = window->contentItem()->findChild<QObject*>(name)) return o;
  return findItem(window->contentItem(), name);
}

// For things that must exist already. A name that belongs to a non-item, such as a popup, fails
// just as a missing one does, because the cast gives null for both.
QQuickItem* item(QQuickWindow* window, const QString& name) {
  auto* it = qobject_cast<QQuickItem*>(find(window, name));
  if (it == nullptr) fail(QStringLiteral("no item ") + name);
  return it;
}

// Unlike item(), a miss is not fatal until the time is up. The search is repeated on each poll, so
// an item that is created late is still found.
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

// Clicks the centre in scene coordinates: an unscaled 100 by 40 item at (20, 10) is clicked at
// (70, 30). The position is taken once, so the target must have stopped moving, lie inside the
// window and not be covered by something else.
void click(QQuickWindow* window, QQuickItem* target) {
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Keys go to whatever holds the focus, so typing waits until the click has given it to the field.
// Text already there is not cleared; replaceText() does that. Characters must be Latin-1, since
// toLatin1() turns others into 0.
void typeInto(QQuickWindow* window, QQuickItem* field, const QString& text) {
  click(window, field);
  waitFor([&] { return field->hasActiveFocus(); }, QStringLiteral("the keyboard focus in ") + field->objectName());
  for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

QString text(QQuickWindow* window, const char* name) { return item(window, name)->property("text").toString(); }

// Goes through find() and not item(), since a model need not be a visual item.
QObject* model(QQuickWindow* window, const char* name) {
  QObject* found = find(window, QString::fromLatin1(name));
  check(found != nullptr, QStringLiteral("no model ") + QString::fromLatin1(name));
  return found;
}

// The item must exist from the start: text() goes through item(), which ends the run on a missing
// name. Only its content may arrive late.
void waitText(QQuickWindow* window, const char* name, const QString& expected, int ms) {
  waitFor([&] { return text(window, name) == expected; },
          QStringLiteral("%1 to read \"%2\" (it reads \"%3\")").arg(QString::fromLatin1(name), expected,
                                                                    text(window, name)),
          ms);
}

void waitSnackbar(QQuickWindow* window, const QString& expected, int ms) {
  waitFor(
      [&] {
        QQuickItem* bar = item(window, "snackbar");
        return bar->isVisible() && text(window, "snackbarText") == expected;
      },
      QStringLiteral("the message \"%1\" (shown: \"%2\")").arg(expected, text(window, "snackbarText")), ms);
}

// Does nothing when the page is already selected. Otherwise the slide must be over before the
// click, because click() works out the entry's position only once.
void showPage(QQuickWindow* window, int index) {
  QQuickItem* layout = item(window, "mainLayout");
  if (layout->property("selectedIndex").toInt() == index) return;
  layout->setProperty("sidebarOpen", true);
  QTest::qWait(450);  // the slide takes 300 ms
  click(window, item(window, QStringLiteral("sidebarEntry%1").arg(index)));
  waitFor([&] { return layout->property("selectedIndex").toInt() == index; }, QStringLiteral("page %1").arg(index));
  QTest::qWait(450);
}

void selectComboValue(QQuickWindow* window, QQuickItem* combo, int index) {
  // A drop-down is opened and its entry chosen as a user does: click, then the entry's delegate.
  click(window, combo);
  QObject* popup = combo->property("popup").value<QObject*>();
  check(popup != nullptr, QStringLiteral("drop-down without a popup: ") + combo->objectName());
  waitFor([&] { return popup->property("opened").toBool(); }, QStringLiteral("the drop-down to open"));
  QTest::qWait(150);
  // Home moves to the first entry whatever was selected before, so the number of Down presses
  // equals the index: for index 2, Home, Down, Down, then Return.
  QTest::keyClick(window, Qt::Key_Home);
  for (int i = 0; i < index; ++i) QTest::keyClick(window, Qt::Key_Down);
  QTest::keyClick(window, Qt::Key_Return);
  waitFor([&] { return combo->property("currentIndex").toInt() == index; },
          QStringLiteral("the drop-down's choice %1").arg(index));
}

void replaceText(QQuickWindow* window, QQuickItem* field, const QString& value) {
  click(window, field);
  waitFor([&] { return field->hasActiveFocus(); }, QStringLiteral("the keyboard focus in ") + field->objectName());
  // Selects the old text, so the first typed character replaces it all.
  QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
  for (const QChar c : value) QTest::keyClick(window, c.toLatin1());
}

// Scrolls so that the target sits 40 pixels below the top edge, as far as the content allows. With
// a content height of 1000 and a view of 400 the limit is 600: a target at 300 gives 260, one at
// 900 is held at 600, one at 20 gives 0.
void scrollIntoView(QQuickWindow* window, const char* flickableName, QQuickItem* target) {
  QQuickItem* flick = item(window, flickableName);
  auto* content = flick->property("contentItem").value<QQuickItem*>();
  check(content != nullptr, QStringLiteral("no content in ") + QString::fromLatin1(flickableName));
  // Measured against the content item, which moves along with the scrolling, so the result does
  // not depend on the current contentY.
  const double y = target->mapToItem(content, QPointF(0, 0)).y();
  // Content shorter than the view would give a negative limit; clamp needs its upper bound to be
  // no less than its lower one.
  const double maxY = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
  flick->setProperty("contentY", std::clamp(y - 40.0, 0.0, maxY));
  QTest::qWait(150);
}

// The clock starts with the first call, so the first step reads 0.0 s and later ones count from
// there.
void step(const char* name) {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  std::printf("== %s (at %.1f s)\n", name, double(clock.elapsed()) / 1000.0);
  std::fflush(stdout);
}

QJsonObject coreConfig(const QString& path) {
  QFile file(path);
  check(file.open(QIODevice::ReadOnly), QStringLiteral("cannot read ") + path);
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  check(doc.isObject(), path + QStringLiteral(" is no JSON object"));
  return doc.object();
}

// Reads and parses the file afresh on each poll. coreConfig() ends the run if the file cannot be
// opened or holds no JSON object, so it must be readable throughout the wait.
void waitConfig(const QString& path, const char* key, const QVariant& expected, int ms) {
  waitFor([&] { return coreConfig(path).value(QLatin1String(key)).toVariant() == expected; },
          QStringLiteral("config.json's %1 to be %2 (it is %3)")
              .arg(QLatin1String(key), expected.toString(),
                   coreConfig(path).value(QLatin1String(key)).toVariant().toString()),
          ms);
}

void enableAccessibility() { QAccessible::setActive(true); }

namespace {

// Without an assistive technology on the session's bus the platform never reports accessibility active,
// so controls made later (pages, delegates, dialogs) would not give their roles: every look at the tree
// announces it again, as a screen reader's arrival would, to the controls that exist by then. Names are not
// taken from texts that way; the window sets every control's name itself.
QAccessibleInterface* windowTree(QQuickWindow* window) {
  QAccessible::setActive(true);
  return QAccessible::queryAccessibleInterface(window);
}

}  // namespace

namespace {

// Visits every accessible element under `iface`, depth first.
void walkAccessible(QAccessibleInterface* iface, const std::function<void(QAccessibleInterface*)>& visit,
                    int depth = 0) {
  if (iface == nullptr || depth > 200) return;
  visit(iface);
  const int n = iface->childCount();
  for (int i = 0; i < n; ++i) walkAccessible(iface->child(i), visit, depth + 1);
}

// Null for elements that are not Quick items as well as for hidden ones.
QQuickItem* shownItem(QAccessibleInterface* iface) {
  if (iface->state().invisible) return nullptr;
  auto* item = qobject_cast<QQuickItem*>(iface->object());
  return item != nullptr && item->isVisible() ? item : nullptr;
}

// Roles a user acts on, as opposed to plain text or containers. It limits the name check and the
// failure listing; findAccessible() accepts other roles too.
bool operable(QAccessible::Role role) {
  switch (role) {
    case QAccessible::Button:
    case QAccessible::ButtonMenu:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::Link:
    case QAccessible::ListItem:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
      return true;
    default:
      return false;
  }
}

}  // namespace

QQuickItem* findAccessible(QQuickWindow* window, QAccessible::Role role, const QString& name) {
  QQuickItem* found = nullptr;
  walkAccessible(windowTree(window), [&](QAccessibleInterface* iface) {
    if (found != nullptr || iface->role() != role || iface->text(QAccessible::Name) != name) return;
    // A hidden match leaves this null, so the walk goes on to a shown control with the same role
    // and name.
    found = shownItem(iface);
  });
  return found;
}

QQuickItem* accessible(QQuickWindow* window, QAccessible::Role role, const QString& name, int ms) {
  QQuickItem* found = nullptr;
  if (!QTest::qWaitFor([&] { return (found = findAccessible(window, role, name)) != nullptr; }, ms)) {
    // What there is instead: the shown operable elements with their roles and names.
    walkAccessible(windowTree(window), [](QAccessibleInterface* iface) {
      if (!operable(iface->role()) || shownItem(iface) == nullptr) return;
      std::fprintf(stdout, "  shown: role 0x%x \"%s\" %s\n", unsigned(iface->role()),
                   qPrintable(iface->text(QAccessible::Name)), qPrintable(iface->object()->objectName()));
    });
    fail(QStringLiteral("timed out waiting for a control named \"%1\" (role 0x%2)").arg(name).arg(int(role), 0, 16));
  }
  return found;
}

QStringList unnamedControls(QQuickWindow* window) {
  QStringList out;
  walkAccessible(windowTree(window), [&](QAccessibleInterface* iface) {
    // A name made only of spaces counts as missing.
    if (!operable(iface->role()) || !iface->text(QAccessible::Name).trimmed().isEmpty()) return;
    if (QQuickItem* item = shownItem(iface)) {
      out.append(QStringLiteral("role 0x%1 %2 (%3)")
                     .arg(int(iface->role()), 0, 16)
                     .arg(item->objectName(), QString::fromLatin1(item->metaObject()->className())));
    }
  });
  return out;
}

// Returns the number of presses, at least 1: the focus is compared only after a press, so a target
// that already has it must be reached again. The focus must be on the target itself, not on a
// child of it.
int tabTo(QQuickWindow* window, QQuickItem* target, int maxPresses, bool backwards) {
  for (int presses = 1; presses <= maxPresses; ++presses) {
    QTest::keyClick(window, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    QTest::qWait(30);
    if (window->activeFocusItem() == target) return presses;
  }
  QQuickItem* at = window->activeFocusItem();
  fail(QStringLiteral("%1 Tab presses did not reach %2 (the focus is on %3)")
           .arg(maxPresses)
           .arg(target->objectName(), at != nullptr ? at->objectName() + " " + at->metaObject()->className()
                                                    : QStringLiteral("nothing")));
}

void press(QQuickWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QTest::keyClick(window, key, modifiers);
  QTest::qWait(30);
}

// Types into whatever has the focus, without a click, for tests that get there by keyboard.
void typeKeys(QQuickWindow* window, const QString& text) {
  for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

// Looks at direct children only; a control without a ring counts as not showing one.
bool focusRingShown(QQuickItem* control) {
  for (QQuickItem* child : control->childItems()) {
    if (child->objectName() == QLatin1String("focusRing")) return child->isVisible();
  }
  return false;
}

// Languages other than Russian count as English, which keeps screenshot names to two suffixes.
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
