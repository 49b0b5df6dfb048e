/*
 * Turns the core's JSON log dump into entries, keeps them without duplicates in a bounded book,
 * and shows the filtered ones as a list model, newest first. While the page is really on screen,
 * setActive polls a dump every second; load passes each answer to applyDump, which parses it,
 * appends what is new to book_ and adjusts the rows. Rows are not copies: shown_ holds ascending
 * serials into book_, so entries dropped from the book must leave shown_ too. Filter changes
 * rebuild shown_, and download writes the shown entries to a file.
 */
#include "logsmodel.h"

#include <algorithm>
#include <vector>

#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include "lang.h"
#include "stores.h"

namespace veyra::client {
namespace {

using Json = nlohmann::ordered_json;

QString text(const std::string& s) { return QString::fromStdString(s); }

// A member that must be text when present; null counts as absent.
veyra::Result<std::optional<QString>> textMember(const Json& object, const char* name) {
  // Three outcomes: an empty optional for an absent member, the text, or an error for another
  // type, which makes parseLogDump reject the whole dump.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<QString>();
  if (!it->is_string()) return veyra::Error::format("member \"{}\": expected string", name);
  return std::optional<QString>(text(it->get<std::string>()));
}

// A missing or unreadable time falls back to `now`. A text ending in T10:00:00Z becomes 13:00:00
// on a system at UTC+3.
QDateTime parseTime(const std::optional<QString>& value, const QDateTime& now) {
  if (!value) return now;
  QDateTime time = QDateTime::fromString(*value, Qt::ISODateWithMs);
  if (!time.isValid()) return now;
  // With a zone designator the instant is shown in local time; without one the text is local time.
  if (time.timeSpec() != Qt::LocalTime) time = time.toLocalTime();
  return time;
}

QString valueText(const Json& value) {
  if (value.is_string()) return text(value.get<std::string>());
  // Compact JSON for numbers, booleans, arrays and objects. The replace handler matters: by
  // default dump() throws on invalid UTF-8.
  return text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

veyra::Result<QList<CoreLogEntry>> parseLogDump(QStringView dump, const QDateTime& now) {
  const std::string bytes = dump.toString().toStdString();
  // The last argument turns exceptions off, so malformed input comes back as a discarded value,
  // tested next.
  const Json doc = Json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return veyra::Error("not JSON");
  if (!doc.is_array()) return veyra::Error("not a JSON array");
  QList<CoreLogEntry> out;
  out.reserve(qsizetype(doc.size()));
  for (const Json& element : doc) {
    // Elements that are no objects are skipped, while a time, level or message of the wrong type
    // fails the dump.
    if (!element.is_object()) continue;
    auto time = textMember(element, "time");
    if (!time) return time.error();
    auto level = textMember(element, "level");
    if (!level) return level.error();
    auto message = textMember(element, "message");
    if (!message) return message.error();
    CoreLogEntry entry;
    entry.time = parseTime(*time, now);
    // Upper case is needed because logEntryMatches and logLevelColor compare levels exactly.
    entry.level = level->value_or(QStringLiteral("INFO")).toUpper();
    entry.message = message->value_or(QString());
    // The remaining members become fields in document order, which ordered_json preserves.
    // {"message":"up","port":53} gives level INFO and the field port=53, shown as "up (port=53)".
    for (auto it = element.begin(); it != element.end(); ++it) {
      if (it.key() == "time" || it.key() == "level" || it.key() == "message") continue;
      entry.fields.append({text(it.key()), valueText(it.value())});
    }
    out.append(std::move(entry));
  }
  return out;
}

// The identity by which LogBook recognises an entry it already holds. UTC keeps the key
// independent of the local zone; the fields are not part of it.
QString logEntryKey(const CoreLogEntry& entry) {
  return entry.time.toUTC().toString(Qt::ISODateWithMs) + QLatin1Char('|') + entry.level + QLatin1Char('|') +
         entry.message;
}

QString formatFields(const CoreLogEntry& entry) {
  QString out;
  for (const auto& [name, value] : entry.fields) {
    if (!out.isEmpty()) out += QStringLiteral(", ");
    out += name + QLatin1Char('=') + value;
  }
  return out;
}

QString logEntryText(const CoreLogEntry& entry) {
  if (entry.fields.isEmpty()) return entry.message;
  return entry.message + QStringLiteral(" (") + formatFields(entry) + QLatin1Char(')');
}

QString logEntryClock(const CoreLogEntry& entry) { return entry.time.toString(QStringLiteral("HH:mm:ss")); }

// The level must match exactly unless it is "ALL". The search ignores case and looks in the
// message and in the "name=value" text separately, so "port=53" finds a field, but a match cannot
// span message and fields.
bool logEntryMatches(const CoreLogEntry& entry, const QString& level, const QString& search) {
  if (level != QLatin1String("ALL") && level != entry.level) return false;
  if (search.isEmpty()) return true;
  const QString needle = search.toLower();
  return entry.message.toLower().contains(needle) || formatFields(entry).toLower().contains(needle);
}

QString logLevelColor(const QString& level) {
  if (level == QLatin1String("INFO")) return QStringLiteral("#4CAF50");
  if (level == QLatin1String("WARN")) return QStringLiteral("#FF9800");
  if (level == QLatin1String("ERROR")) return QStringLiteral("#F44336");
  return QStringLiteral("#9E9E9E");
}

QString logLevelDotColor(const QString& level, bool dark) {
  if (level == QLatin1String("ALL")) return dark ? QStringLiteral("#FFFFFF") : QStringLiteral("#1C1C1E");
  return logLevelColor(level);
}

// An inactive application still counts as showing the page: a visible window that merely lost
// focus goes on updating.
bool logsPageShown(bool pageVisible, QWindow::Visibility window, Qt::ApplicationState application) {
  if (!pageVisible) return false;
  if (window == QWindow::Hidden || window == QWindow::Minimized) return false;
  return application != Qt::ApplicationSuspended && application != Qt::ApplicationHidden;
}

QString buildDumpText(const QList<CoreLogEntry>& entries) {
  QString out;
  for (const auto& entry : entries) {
    out += entry.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(' ') + entry.level +
           QLatin1Char(' ') + logEntryText(entry) + QLatin1Char('\n');
  }
  return out;
}

QString logExportFileName(const QDateTime& localTime) {
  return QStringLiteral("veyra-logs-") + localTime.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
         QStringLiteral(".log");
}

// Returns the absolute path written. QSaveFile writes to a temporary file and replaces the target
// at commit(), so a failed write leaves an existing file as it was.
veyra::Result<QString> writeLogExport(const QString& dir, const QString& name, const QString& text) {
  if (dir.isEmpty()) return veyra::Error("no downloads folder");
  if (!QDir().mkpath(dir)) return veyra::Error::format("cannot create {}", dir.toStdString());
  const QString path = QDir(dir).absoluteFilePath(name);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return veyra::Error::format("cannot write {}: {}", path.toStdString(), file.errorString().toStdString());
  }
  const QByteArray bytes = text.toUtf8();
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    return veyra::Error::format("cannot write {}: {}", path.toStdString(), file.errorString().toStdString());
  }
  return path;
}

// ---- LogBook

LogBook::Added LogBook::append(QList<CoreLogEntry> entries) {
  Added added;
  for (auto& entry : entries) {
    QString key = logEntryKey(entry);
    // Successive dumps repeat earlier entries; those whose key is still held are passed over.
    if (keys_.contains(key)) continue;
    keys_.insert(std::move(key));
    entries_.push_back(std::move(entry));
    ++added.appended;
  }
  // Trimming comes after the whole batch, so a batch larger than limit_ loses its own first
  // entries too. Each key leaves with its entry, keeping keys_ in step with entries_.
  while (qsizetype(entries_.size()) > limit_) {
    keys_.remove(logEntryKey(entries_.front()));
    entries_.pop_front();
    ++dropped_;
    ++added.dropped;
  }
  return added;
}

// ---- LogsModel

namespace {

// The GUI application, or nullptr in a process without one (tests); qGuiApp would cast any application.
QGuiApplication* guiApplication() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()); }

}  // namespace

LogsModel::LogsModel(QObject* parent) : QAbstractListModel(parent) {
  // Without a GUI application the application counts as active.
  if (QGuiApplication* app = guiApplication()) {
    connect(app, &QGuiApplication::applicationStateChanged, this, &LogsModel::updateActive);
  }
}

void LogsModel::setPageVisible(bool visible) {
  if (visible == pageVisible_) return;
  pageVisible_ = visible;
  emit stateChanged();
  updateActive();
}

void LogsModel::setWindowVisibility(int visibility) {
  const auto v = QWindow::Visibility(visibility);
  if (v == windowVisibility_) return;
  windowVisibility_ = v;
  emit stateChanged();
  updateActive();
}

// Called after every change of page, window or application state; setActive ignores a result equal
// to the current one.
void LogsModel::updateActive() {
  const Qt::ApplicationState state =
      guiApplication() != nullptr ? QGuiApplication::applicationState() : Qt::ApplicationActive;
  setActive(logsPageShown(pageVisible_, windowVisibility_, state));
}

LogsModel::~LogsModel() = default;

int LogsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

const CoreLogEntry& LogsModel::entryAt(int row) const {
  // shown_ is ascending while rows run newest first, so the index is mirrored: with 3 shown, row 0
  // reads shown_[2]. The row must be in range; data() checks it before calling.
  return book_.bySerial(shown_[shown_.size() - 1 - size_t(row)]);
}

QVariant LogsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const CoreLogEntry& entry = entryAt(index.row());
  switch (role) {
    case TimeRole: return logEntryClock(entry);
    case LevelRole: return entry.level;
    case ColorRole: return logLevelColor(entry.level);
    case TextRole:
    case Qt::DisplayRole: return logEntryText(entry);
    default: return {};
  }
}

QHash<int, QByteArray> LogsModel::roleNames() const {
  return {{TimeRole, "time"}, {LevelRole, "level"}, {ColorRole, "levelColor"}, {TextRole, "text"}};
}

void LogsModel::setLevelFilter(const QString& level) {
  if (level == level_) return;
  level_ = level;
  refilter();
  emit filterChanged();
}

void LogsModel::setSearchText(const QString& text) {
  if (text == search_) return;
  search_ = text;
  refilter();
  emit filterChanged();
}

// Tests the whole book again, since a new filter can bring back entries that were not shown.
void LogsModel::refilter() {
  beginResetModel();
  shown_.clear();
  for (qint64 s = book_.firstSerial(); s < book_.endSerial(); ++s) {
    if (logEntryMatches(book_.bySerial(s), level_, search_)) shown_.push_back(s);
  }
  endResetModel();
  emit countChanged();
}

void LogsModel::dropShown(qint64 belowSerial) {
  // The oldest entries are the last rows.
  qsizetype gone = 0;
  // Ascending order lets the scan stop at the first kept serial. With shown_ 4, 7, 9 and
  // belowSerial 8, two go, and rows 1 to 2 are removed.
  for (auto it = shown_.begin(); it != shown_.end() && *it < belowSerial; ++it) ++gone;
  if (gone == 0) return;
  const int last = count() - 1;
  beginRemoveRows(QModelIndex(), last - int(gone) + 1, last);
  shown_.erase(shown_.begin(), shown_.begin() + gone);
  endRemoveRows();
}

void LogsModel::appendShown(qint64 fromSerial) {
  std::vector<qint64> added;
  // The start is raised to firstSerial() because the book may already have dropped some of the
  // entries just appended.
  for (qint64 s = std::max(fromSerial, book_.firstSerial()); s < book_.endSerial(); ++s) {
    if (logEntryMatches(book_.bySerial(s), level_, search_)) added.push_back(s);
  }
  if (added.empty()) return;
  // Newest first: the new entries become the first rows.
  beginInsertRows(QModelIndex(), 0, int(added.size()) - 1);
  // Added at the back of shown_, which entryAt maps to the top rows.
  shown_.insert(shown_.end(), added.begin(), added.end());
  endInsertRows();
}

// A failed request becomes an ERROR entry in the book like any other. An unreadable dump is only
// noted on the debug output, and an empty one changes nothing; the loading state ends in every
// case.
void LogsModel::applyDump(const QString& dump, const QString& error) {
  if (loading_) {
    loading_ = false;
    emit stateChanged();
  }
  QList<CoreLogEntry> entries;
  if (!error.isEmpty()) {
    entries.append({QDateTime::currentDateTime(), QStringLiteral("ERROR"),
                    Lang::tr("Ошибка загрузки логов") + QStringLiteral(": ") + error, {}});
  } else if (!dump.isEmpty()) {
    auto parsed = parseLogDump(dump, QDateTime::currentDateTime());
    if (!parsed) {
      qDebug().noquote() << "Error parsing logs: " + QString::fromStdString(parsed.error().message());
      return;
    }
    entries = std::move(*parsed);
  }
  if (entries.isEmpty()) return;
  // Taken before append(), so that it marks the first new serial.
  const qint64 from = book_.endSerial();
  const auto added = book_.append(std::move(entries));
  // A dump with nothing new ends here without a model signal, leaving the view undisturbed.
  if (added.appended == 0) return;
  // Dropped serials must leave shown_ first, as the book no longer holds their entries.
  dropShown(book_.firstSerial());
  appendShown(from);
  emit countChanged();
}

// Oldest first, the reverse of the row order; download() writes them in this order.
QList<CoreLogEntry> LogsModel::shownEntries() const {
  QList<CoreLogEntry> out;
  out.reserve(count());
  for (qint64 s : shown_) out.append(book_.bySerial(s));
  return out;
}

void LogsModel::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  // Numbers each change of state. A request sent at activation 5 is dropped after leaving and
  // returning, when the count is 7, although active_ is true again.
  ++activation_;
  if (active) {
    // Set before load(), so that an answer arriving during the call can clear it.
    loading_ = true;
    emit stateChanged();
    load();
    timer_ = makeTicker();
    timer_->start(std::chrono::seconds(1), [this] { load(); });
    return;
  }
  timer_.reset();
  emit stateChanged();
}

void LogsModel::load() {
  if (!active_) return;
  // The answer may come after the model is destroyed; the QPointer is null by then, so it is
  // tested before any member is touched.
  QPointer<LogsModel> self(this);
  LogsState::instance().logDump(
      [self, activation = activation_](std::optional<QString> dump, std::optional<QString> error) {
        // An answer for a page that has gone or been left meanwhile is dropped.
        if (!self || !self->active_ || self->activation_ != activation) return;
        self->applyDump(dump.value_or(QString()), error.value_or(QString()));
      });
}

void LogsModel::download(const QString& dir) {
  // Only entries passing the current level and search filters are saved.
  const QList<CoreLogEntry> entries = shownEntries();
  if (entries.isEmpty()) {
    emit message(Lang::tr("Нет логов для сохранения"), QStringLiteral("error"), 3000, {}, {});
    return;
  }
  // If the platform has no downloads location, the path is empty and writeLogExport reports that
  // as an error.
  const QString folder =
      dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) : dir;
  const auto written =
      writeLogExport(folder, logExportFileName(QDateTime::currentDateTime()), buildDumpText(entries));
  if (!written) {
    emit message(Lang::tr("Ошибка") + QStringLiteral(": ") + QString::fromStdString(written.error().message()),
                 QStringLiteral("error"), 3000, {}, {});
    return;
  }
  emit message(Lang::tr("Логи сохранены") + QStringLiteral(": ") + *written, QStringLiteral("primary"), 3000, {}, {});
  emit exported(*written);
}

}  // namespace veyra::client
