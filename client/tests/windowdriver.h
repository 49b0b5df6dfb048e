// Driving the real window from outside, for the lab's window tests: bounded waits, finding items by
// objectName, real mouse clicks and key presses, screenshots. Every failure prints "FAIL: why" and ends the
// process with status 1.
#pragma once

#include <functional>

#include <QJsonObject>

#include <QAccessible>
#include <QQuickItem>
#include <QStringList>
#include <QQuickWindow>
#include <QString>

namespace veyra::client::testing {

[[noreturn]] void fail(const QString& why);
void check(bool ok, const QString& what);

// Runs the event loop until `done` holds; fails after `ms`.
void waitFor(const std::function<bool()>& done, const QString& what, int ms = 10000);

// The object named `name` among the window's objects, its items (Repeater children included) and its popups;
// nullptr when there is none.
QObject* find(QQuickWindow* window, const QString& name);
// Like find, but the object must be an item; fails when there is none.
QQuickItem* item(QQuickWindow* window, const QString& name);
// Waits until the named item exists and is visible.
QQuickItem* visibleItem(QQuickWindow* window, const QString& name, int ms = 10000);

// A left click in the middle of the item, as a user's mouse would.
void click(QQuickWindow* window, QQuickItem* target);
// Gives the item the keyboard focus by a click and types `text` key by key.
void typeInto(QQuickWindow* window, QQuickItem* field, const QString& text);

// The "text" property of the named item.
QString text(QQuickWindow* window, const char* name);
// The named object, which must exist (a page's model, a dialog).
QObject* model(QQuickWindow* window, const char* name);
// Waits until the named item's text reads `expected`.
void waitText(QQuickWindow* window, const char* name, const QString& expected, int ms = 10000);
// Waits until the message bar shows `expected`.
void waitSnackbar(QQuickWindow* window, const QString& expected, int ms = 10000);
// Selects a page of the main layout through the sidebar, as a user does.
void showPage(QQuickWindow* window, int index);
// Opens a drop-down by a click and chooses its entry `index` with the keys.
void selectComboValue(QQuickWindow* window, QQuickItem* combo, int index);
// Replaces the field's text as a user does: click, select all, type.
void replaceText(QQuickWindow* window, QQuickItem* field, const QString& value);
// Scrolls the named Flickable so that `target` is on screen, as a user's wheel would.
void scrollIntoView(QQuickWindow* window, const char* flickableName, QQuickItem* target);

// Prints "== STEP (at N.N s)": where a slow or stuck run spent its time.
void step(const char* name);
// The core's stored settings, read from its config.json (FILE), and a wait for one of its members.
QJsonObject coreConfig(const QString& path);
void waitConfig(const QString& path, const char* key, const QVariant& expected, int ms = 10000);

// ---- The window as assistive technology sees it (Qt's accessibility tree)

// Turns Qt's accessibility on, as a screen reader would; call before the window is loaded, so that every
// control gives its role.
void enableAccessibility();
// The shown item with this accessible role and exactly this name; nullptr when there is none.
QQuickItem* findAccessible(QQuickWindow* window, QAccessible::Role role, const QString& name);
// Waits until it shows.
QQuickItem* accessible(QQuickWindow* window, QAccessible::Role role, const QString& name, int ms = 10000);
// Every shown control a user can operate (buttons, switches, drop-downs, text fields, tabs, menu entries,
// links) that has no accessible name, as "role objectName".
QStringList unnamedControls(QQuickWindow* window);

// ---- Keys only

// Presses Tab (Shift+Tab when `backwards`) until `target` has the keyboard focus; fails after `maxPresses`.
// Returns how many presses it took.
int tabTo(QQuickWindow* window, QQuickItem* target, int maxPresses = 80, bool backwards = false);
// One key press and release at the item with the keyboard focus.
void press(QQuickWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Types `text` key by key into the item with the keyboard focus.
void typeKeys(QQuickWindow* window, const QString& text);
// Whether the item's focus ring (FocusRing) shows.
bool focusRingShown(QQuickItem* control);

// "ru" or "en": the language this run shows.
QString shownLanguage();
// Saves the window as DIR/NAME-LANG.png and prints "screenshot PATH".
void screenshot(QQuickWindow* window, const QString& dir, const QString& name);

}  // namespace veyra::client::testing
