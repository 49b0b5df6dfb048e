// What every process that shows the window does before loading it: the translation of this run, the
// Material style, the stores as QML singletons, the saved theme. Shared by veyra_client and its window tests.
#pragma once

#include <optional>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace veyra::client {

// Call once, after the application object exists and before any QML engine is made.
void prepareClient(QGuiApplication& app);

// Loads the window into `engine`; nullptr when it cannot be loaded.
QQuickWindow* loadMainWindow(QQmlApplicationEngine& engine);

// Milliseconds since this process started (from /proc/self/stat), for the start-up figure.
std::optional<double> millisecondsSinceProcessStart();

}  // namespace veyra::client
