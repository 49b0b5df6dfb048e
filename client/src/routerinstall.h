// The texts of the router core installation offered by the sidebar: the password dialog, the progress
// dialog, the outcome and the two buttons. Marked here so that the English table holds them; shown through
// Lang::tr.
#pragma once

#include <QtGlobal>

namespace veyra::client::routerinstall {

inline constexpr const char* kUpdateTitle = QT_TRANSLATE_NOOP("Lang", "Обновление ядра");
inline constexpr const char* kInstallTitle = QT_TRANSLATE_NOOP("Lang", "Установка ядра");
inline constexpr const char* kUpdatePrompt =
    QT_TRANSLATE_NOOP("Lang", "Для обновления ядра на роутере введите root пароль:");
inline constexpr const char* kInstallPrompt = QT_TRANSLATE_NOOP("Lang", "Для установки ядра на роутер введите root пароль:");
inline constexpr const char* kPasswordLabel = QT_TRANSLATE_NOOP("Lang", "Пароль пользователя root");
inline constexpr const char* kContinue = QT_TRANSLATE_NOOP("Lang", "Продолжить");
inline constexpr const char* kUpdating = QT_TRANSLATE_NOOP("Lang", "Обновление ядра...");
inline constexpr const char* kInstalling = QT_TRANSLATE_NOOP("Lang", "Установка ядра...");
inline constexpr const char* kUpdated = QT_TRANSLATE_NOOP("Lang", "Ядро успешно обновлено!");
inline constexpr const char* kInstalled = QT_TRANSLATE_NOOP("Lang", "Ядро успешно установлено!");
inline constexpr const char* kInstallButton = QT_TRANSLATE_NOOP("Lang", "Установить ядро на роутер");
inline constexpr const char* kUpdateButton = QT_TRANSLATE_NOOP("Lang", "Обновить ядро на роутере");

}  // namespace veyra::client::routerinstall
