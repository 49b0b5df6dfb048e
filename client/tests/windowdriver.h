// Driving the real window from outside, for the lab's window tests: bounded waits, finding items by
// objectName, real mouse clicks and key presses, screenshots. Every failure prints "FAIL: why" and ends the
// process with status 1.
#pragma once

#include <functional>

#include <QJsonObject>
#include <QQuickItem>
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

// "ru" or "en": the language this run shows.
QString shownLanguage();
// Saves the window as DIR/NAME-LANG.png and prints "screenshot PATH".
void screenshot(QQuickWindow* window, const QString& dir, const QString& name);

}  // namespace veyra::client::testing
