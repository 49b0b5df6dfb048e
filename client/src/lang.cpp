#include "lang.h"

#include <QDebug>

#include <array>
#include <memory>

namespace veyra::client {
namespace {

struct CountryRow {
  const char* code;
  const char* name;        // Russian display name
  const char* accusative;  // form after "через", nullptr when the display name is used unchanged
};

// clang-format off
constexpr std::array<CountryRow, 60> kCountries{{
    {"AE", QT_TRANSLATE_NOOP("Lang", "ОАЭ"), nullptr},
    {"AI", QT_TRANSLATE_NOOP("Lang", "Ангилья"), QT_TRANSLATE_NOOP("Lang", "Ангилью")},
    {"AR", QT_TRANSLATE_NOOP("Lang", "Аргентина"), QT_TRANSLATE_NOOP("Lang", "Аргентину")},
    {"AT", QT_TRANSLATE_NOOP("Lang", "Австрия"), QT_TRANSLATE_NOOP("Lang", "Австрию")},
    {"AU", QT_TRANSLATE_NOOP("Lang", "Австралия"), QT_TRANSLATE_NOOP("Lang", "Австралию")},
    {"BE", QT_TRANSLATE_NOOP("Lang", "Бельгия"), QT_TRANSLATE_NOOP("Lang", "Бельгию")},
    {"BG", QT_TRANSLATE_NOOP("Lang", "Болгария"), QT_TRANSLATE_NOOP("Lang", "Болгарию")},
    {"BR", QT_TRANSLATE_NOOP("Lang", "Бразилия"), QT_TRANSLATE_NOOP("Lang", "Бразилию")},
    {"BY", QT_TRANSLATE_NOOP("Lang", "Беларусь"), nullptr},
    {"CA", QT_TRANSLATE_NOOP("Lang", "Канада"), QT_TRANSLATE_NOOP("Lang", "Канаду")},
    {"CH", QT_TRANSLATE_NOOP("Lang", "Швейцария"), QT_TRANSLATE_NOOP("Lang", "Швейцарию")},
    {"CL", QT_TRANSLATE_NOOP("Lang", "Чили"), nullptr},
    {"CO", QT_TRANSLATE_NOOP("Lang", "Колумбия"), QT_TRANSLATE_NOOP("Lang", "Колумбию")},
    {"CZ", QT_TRANSLATE_NOOP("Lang", "Чехия"), QT_TRANSLATE_NOOP("Lang", "Чехию")},
    {"DE", QT_TRANSLATE_NOOP("Lang", "Германия"), QT_TRANSLATE_NOOP("Lang", "Германию")},
    {"DK", QT_TRANSLATE_NOOP("Lang", "Дания"), QT_TRANSLATE_NOOP("Lang", "Данию")},
    {"EE", QT_TRANSLATE_NOOP("Lang", "Эстония"), QT_TRANSLATE_NOOP("Lang", "Эстонию")},
    {"ES", QT_TRANSLATE_NOOP("Lang", "Испания"), QT_TRANSLATE_NOOP("Lang", "Испанию")},
    {"FI", QT_TRANSLATE_NOOP("Lang", "Финляндия"), QT_TRANSLATE_NOOP("Lang", "Финляндию")},
    {"FM", QT_TRANSLATE_NOOP("Lang", "Микронезия"), QT_TRANSLATE_NOOP("Lang", "Микронезию")},
    {"FR", QT_TRANSLATE_NOOP("Lang", "Франция"), QT_TRANSLATE_NOOP("Lang", "Францию")},
    {"GB", QT_TRANSLATE_NOOP("Lang", "Великобритания"), QT_TRANSLATE_NOOP("Lang", "Великобританию")},
    {"GG", QT_TRANSLATE_NOOP("Lang", "Гернси"), nullptr},
    {"GR", QT_TRANSLATE_NOOP("Lang", "Греция"), QT_TRANSLATE_NOOP("Lang", "Грецию")},
    {"HK", QT_TRANSLATE_NOOP("Lang", "Гонконг"), nullptr},
    {"IE", QT_TRANSLATE_NOOP("Lang", "Ирландия"), QT_TRANSLATE_NOOP("Lang", "Ирландию")},
    {"IL", QT_TRANSLATE_NOOP("Lang", "Израиль"), nullptr},
    {"IM", QT_TRANSLATE_NOOP("Lang", "Остров Мэн"), nullptr},
    {"IN", QT_TRANSLATE_NOOP("Lang", "Индия"), QT_TRANSLATE_NOOP("Lang", "Индию")},
    {"IO", QT_TRANSLATE_NOOP("Lang", "Британская территория"), QT_TRANSLATE_NOOP("Lang", "Британскую территорию")},
    {"IT", QT_TRANSLATE_NOOP("Lang", "Италия"), QT_TRANSLATE_NOOP("Lang", "Италию")},
    {"JE", QT_TRANSLATE_NOOP("Lang", "Джерси"), nullptr},
    {"JP", QT_TRANSLATE_NOOP("Lang", "Япония"), QT_TRANSLATE_NOOP("Lang", "Японию")},
    {"KR", QT_TRANSLATE_NOOP("Lang", "Южная Корея"), QT_TRANSLATE_NOOP("Lang", "Южную Корею")},
    {"KZ", QT_TRANSLATE_NOOP("Lang", "Казахстан"), nullptr},
    {"LT", QT_TRANSLATE_NOOP("Lang", "Литва"), QT_TRANSLATE_NOOP("Lang", "Литву")},
    {"LV", QT_TRANSLATE_NOOP("Lang", "Латвия"), QT_TRANSLATE_NOOP("Lang", "Латвию")},
    {"ME", QT_TRANSLATE_NOOP("Lang", "Черногория"), QT_TRANSLATE_NOOP("Lang", "Черногорию")},
    {"MX", QT_TRANSLATE_NOOP("Lang", "Мексика"), QT_TRANSLATE_NOOP("Lang", "Мексику")},
    {"MY", QT_TRANSLATE_NOOP("Lang", "Малайзия"), QT_TRANSLATE_NOOP("Lang", "Малайзию")},
    {"NL", QT_TRANSLATE_NOOP("Lang", "Нидерланды"), nullptr},
    {"NO", QT_TRANSLATE_NOOP("Lang", "Норвегия"), QT_TRANSLATE_NOOP("Lang", "Норвегию")},
    {"NZ", QT_TRANSLATE_NOOP("Lang", "Новая Зеландия"), QT_TRANSLATE_NOOP("Lang", "Новую Зеландию")},
    {"PE", QT_TRANSLATE_NOOP("Lang", "Перу"), nullptr},
    {"PH", QT_TRANSLATE_NOOP("Lang", "Филиппины"), nullptr},
    {"PL", QT_TRANSLATE_NOOP("Lang", "Польша"), QT_TRANSLATE_NOOP("Lang", "Польшу")},
    {"PT", QT_TRANSLATE_NOOP("Lang", "Португалия"), QT_TRANSLATE_NOOP("Lang", "Португалию")},
    {"RO", QT_TRANSLATE_NOOP("Lang", "Румыния"), QT_TRANSLATE_NOOP("Lang", "Румынию")},
    {"RU", QT_TRANSLATE_NOOP("Lang", "Россия"), QT_TRANSLATE_NOOP("Lang", "Россию")},
    {"SA", QT_TRANSLATE_NOOP("Lang", "Саудовская Аравия"), QT_TRANSLATE_NOOP("Lang", "Саудовскую Аравию")},
    {"SE", QT_TRANSLATE_NOOP("Lang", "Швеция"), QT_TRANSLATE_NOOP("Lang", "Швецию")},
    {"SG", QT_TRANSLATE_NOOP("Lang", "Сингапур"), nullptr},
    {"TH", QT_TRANSLATE_NOOP("Lang", "Таиланд"), nullptr},
    {"TR", QT_TRANSLATE_NOOP("Lang", "Турция"), QT_TRANSLATE_NOOP("Lang", "Турцию")},
    {"TW", QT_TRANSLATE_NOOP("Lang", "Тайвань"), nullptr},
    {"UA", QT_TRANSLATE_NOOP("Lang", "Украина"), QT_TRANSLATE_NOOP("Lang", "Украину")},
    {"US", QT_TRANSLATE_NOOP("Lang", "США"), nullptr},
    {"UY", QT_TRANSLATE_NOOP("Lang", "Уругвай"), QT_TRANSLATE_NOOP("Lang", "Уругвай")},
    {"VN", QT_TRANSLATE_NOOP("Lang", "Вьетнам"), QT_TRANSLATE_NOOP("Lang", "Вьетнам")},
    {"ZA", QT_TRANSLATE_NOOP("Lang", "ЮАР"), nullptr},
}};
// clang-format on

const CountryRow* findRow(QStringView normalisedCode) {
  for (const auto& row : kCountries) {
    if (normalisedCode == QLatin1String(row.code)) return &row;
  }
  return nullptr;
}

QString normaliseCode(QStringView code) { return code.trimmed().toString().toUpper(); }

constexpr auto kEnglishTable = ":/i18n/veyra_client_en.qm";

// Qt names the contexts of its own texts after its classes: "Q" and a capital letter.
bool isQtContext(const char* context) {
  return context != nullptr && context[0] == 'Q' && context[1] >= 'A' && context[1] <= 'Z';
}

// Lang::tr for a text held in a variable; the texts themselves are marked where they are written.
QString trText(const char* text) { return QCoreApplication::translate("Lang", text); }

}  // namespace

QString languageCode(const QLocale& locale) {
  // languageToCode gives the current ISO code of the language enum, so deprecated tags such as "iw" or
  // "in" have already been folded into "he" and "id" by QLocale's parser.
  return QLocale::languageToCode(locale.language());
}

QString systemLanguage() { return languageCode(QLocale::system()); }

QString currentLanguage() {
  static const QString lang = systemLanguage();
  return lang;
}

bool ReportingTranslator::loadEnglish() { return load(QString::fromLatin1(kEnglishTable)); }

QString ReportingTranslator::translate(const char* context, const char* sourceText, const char* disambiguation,
                                       int n) const {
  QString english = QTranslator::translate(context, sourceText, disambiguation, n);
  if (!english.isEmpty()) return english;
  // Every text of ours without an entry gets a translator's line, whatever its letters. Qt's own texts
  // (contexts named after its classes: QShortcut, QPlatformTheme, ...) are English already.
  if (sourceText != nullptr && *sourceText != '\0' && !isQtContext(context)) {
    qDebug().noquote().nospace() << "'" << QString::fromUtf8(sourceText) << "': '',";
  }
  return QString();
}

bool installTranslation(QCoreApplication& app, const QString& language) {
  if (language == QLatin1String("ru")) return false;
  auto translator = std::make_unique<ReportingTranslator>();
  if (!translator->loadEnglish()) {
    qWarning().noquote() << "cannot load the English texts from" << kEnglishTable;
    return false;
  }
  app.installTranslator(translator.get());
  // The application owns it from now on: it must live as long as texts are translated.
  translator.release()->setParent(&app);
  return true;
}

const QList<Country>& allCountries() {
  static const QList<Country> countries = [] {
    QList<Country> list;
    list.reserve(static_cast<qsizetype>(kCountries.size()));
    for (const auto& row : kCountries) list.append({QString::fromLatin1(row.code), trText(row.name)});
    return list;
  }();
  return countries;
}

QString countryNameByCode(QStringView code) {
  const QString normalised = normaliseCode(code);
  if (normalised.isEmpty()) return QString();
  for (const auto& country : allCountries()) {
    if (country.code == normalised) return country.name;
  }
  return normalised;
}

QString exitCountryName(const QString& code) {
  // The display name is already in the interface's language. Only while it is still the Russian name (the
  // Russian interface) does the accusative form replace it; an English name, or a code that names itself,
  // is no text of the table and must not be looked up there.
  const QString name = countryNameByCode(code);
  const CountryRow* row = findRow(normaliseCode(code));
  if (row == nullptr || row->accusative == nullptr || name != QString::fromUtf8(row->name)) return name;
  return trText(row->accusative);
}

QString flagPath(QStringView code) {
  const QString normalised = normaliseCode(code);
  if (!findRow(normalised)) return QString();
  return QStringLiteral("qrc:/qt/qml/Veyra/assets/flags/%1.svg").arg(normalised);
}

QString nodeWord(qint64 n) {
  // English has one singular only: 21 is "21 nodes", not the Russian rule's "21 node".
  if (currentLanguage() != QLatin1String("ru")) return n == 1 ? Lang::tr("нода") : Lang::tr("нод");
  const qint64 r10 = n % 10;
  const qint64 r100 = n % 100;
  if (r10 == 1 && r100 != 11) return Lang::tr("нода");
  if (r10 >= 2 && r10 <= 4 && (r100 < 10 || r100 > 19)) return Lang::tr("ноды");
  return Lang::tr("нод");
}

bool containsCyrillic(QStringView text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= u'А' && u <= u'я') || u == u'Ё' || u == u'ё') return true;
  }
  return false;
}

}  // namespace veyra::client
