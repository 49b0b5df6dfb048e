// The GUI's language: its texts are written in Russian and shown in English on every system whose
// language is not Russian. C++ texts go through Lang::tr, QML texts through qsTr; both end in the
// translator installed by installTranslation. Also the fixed country list shared by all screens.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringView>
#include <QTranslator>

namespace veyra::client {

// Lang::tr("Русский текст") is the C++ entry point for every user-visible text (context "Lang").
class Lang {
  Q_DECLARE_TR_FUNCTIONS(Lang)
};

// Canonical language code of a locale ("iw" gives "he", "ru_RU" gives "ru").
QString languageCode(const QLocale& locale);

// Language code of the system locale, computed on every call.
QString systemLanguage();

// The language of this run: systemLanguage() at the first call, fixed afterwards.
QString currentLanguage();

// The English table. A text of ours without a finished entry is answered with a null string (so Qt shows
// the Russian source) and reported on the debug output, on every call, as a ready-made line for the
// translator: 'текст': '', (Qt's own texts, under contexts named after Qt's classes, are left alone.)
class ReportingTranslator : public QTranslator {
  Q_OBJECT
 public:
  using QTranslator::QTranslator;

  // Loads the English table from the application's resources.
  bool loadEnglish();

  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
};

// Unless `language` is exactly "ru", installs a ReportingTranslator owned by `app`.
// Returns whether one was installed.
bool installTranslation(QCoreApplication& app, const QString& language);

struct Country {
  QString code;  // ISO 3166-1 alpha-2, upper case
  QString name;  // display name, translated when the list is first used
};

// The 60 countries, in alphabetical order of their codes.
const QList<Country>& allCountries();

// Display name of a country code (trimmed, upper-cased); "" for an empty code, the normalised code itself
// for a code not in the list.
QString countryNameByCode(QStringView code);

// The country's name as written after "через": in the Russian interface its accusative form where it
// differs from the display name's table, otherwise the display name; passed through translation.
QString exitCountryName(const QString& code);

// Resource URL of the country's flag, "" when the code is not in the list.
QString flagPath(QStringView code);

// The word for `n` nodes: in the Russian interface by the Russian plural rule ("нода", "ноды", "нод"), in
// the English one "node" for exactly 1 and "nodes" otherwise.
QString nodeWord(qint64 n);

// Whether the text contains a Cyrillic letter (А-Я, а-я, Ё, ё).
bool containsCyrillic(QStringView text);

}  // namespace veyra::client
