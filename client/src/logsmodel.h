// The logs page: the core's log dump turned into entries, the accumulated de-duplicated list, the level
// and search filter, the export text and its file name, and the list model the page draws (newest first).
// The model refreshes once a second only while the page is shown: the current page of a window that is on
// screen, in an application that is not suspended or hidden.
#pragma once

#include <deque>
#include <memory>
#include <utility>

#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>
#include <QWindow>

#include "base/result.h"
#include "ticker.h"

namespace veyra::client {

// One element of the core's log dump (distinct from the GUI's own LogEntry of logservice.h).
struct CoreLogEntry {
  // Local time, like the export's file name: a time with a zone designator is that instant in local time,
  // one without a designator is local time already; missing or unreadable: the moment of parsing.
  QDateTime time;
  QString level;    // upper case; "INFO" when missing
  QString message;  // "" when missing
  // Every other member in the element's order; strings as they are, other values as JSON text.
  QList<std::pair<QString, QString>> fields;
  friend bool operator==(const CoreLogEntry&, const CoreLogEntry&) = default;
};

// The dump must be a JSON array; objects become entries, other elements are skipped. Not JSON, not an
// array, or a "time", "level" or "message" member that is neither text nor null fails the whole dump.
// `now` stamps entries without a readable time.
veyra::Result<QList<CoreLogEntry>> parseLogDump(QStringView dump, const QDateTime& now);

// "time|LEVEL|message", the time in UTC as ISO 8601 with milliseconds: two entries with one key are one, also
// when the core wrote the same instant with another offset.
QString logEntryKey(const CoreLogEntry& entry);

// "name=value, name=value" in field order; "" without fields.
QString formatFields(const CoreLogEntry& entry);
// The message, with " (fields)" when there are fields.
QString logEntryText(const CoreLogEntry& entry);
// "HH:mm:ss" of the entry's time (local time).
QString logEntryClock(const CoreLogEntry& entry);

inline const QStringList kLogLevels{QStringLiteral("ALL"), QStringLiteral("DEBUG"), QStringLiteral("INFO"),
                                    QStringLiteral("WARN"), QStringLiteral("ERROR")};

// Level "ALL" or exactly the entry's level, and, unless the search is empty, the message or the formatted
// fields contain the search text, compared in lower case.
bool logEntryMatches(const CoreLogEntry& entry, const QString& level, const QString& search);

// The level's colour as "#RRGGBB": DEBUG grey, INFO green, WARN orange, ERROR red, anything else grey.
QString logLevelColor(const QString& level);
// The dot of a level in the level selector: "ALL" neutral (white in the dark theme, #1C1C1E in the light
// one), every other level its colour.
QString logLevelDotColor(const QString& level, bool dark);

// Whether the logs page refreshes: it is the page shown, its window is on screen (neither minimised nor
// hidden), and the application is neither suspended nor hidden.
bool logsPageShown(bool pageVisible, QWindow::Visibility window, Qt::ApplicationState application);

// One line per entry, each ended by "\n": "yyyy-MM-dd HH:mm:ss LEVEL message[ (fields)]".
QString buildDumpText(const QList<CoreLogEntry>& entries);

// "veyra-logs-YYYYMMDD-HHMMSS.log" of the given local time.
QString logExportFileName(const QDateTime& localTime);

// Writes `text` as UTF-8 to DIR/NAME (creating DIR when missing); the full path, or the reason it failed.
veyra::Result<QString> writeLogExport(const QString& dir, const QString& name, const QString& text);

// The accumulated entries, oldest first, with their keys: appending skips every entry whose key is already
// held (the first occurrence stays). At most `limit` entries are kept; the oldest go first.
class LogBook {
 public:
  explicit LogBook(qsizetype limit) : limit_(limit) {}

  // Appends the new distinct entries; returns how many were appended, and how many old ones went.
  struct Added {
    qsizetype appended = 0;
    qsizetype dropped = 0;
  };
  Added append(QList<CoreLogEntry> entries);

  qsizetype size() const { return qsizetype(entries_.size()); }
  const CoreLogEntry& at(qsizetype i) const { return entries_[size_t(i)]; }
  // Serial numbers count every entry ever appended: entry `serial` sits at serial - firstSerial().
  qint64 firstSerial() const { return dropped_; }
  qint64 endSerial() const { return dropped_ + size(); }
  const CoreLogEntry& bySerial(qint64 serial) const { return entries_[size_t(serial - dropped_)]; }

 private:
  qsizetype limit_;
  std::deque<CoreLogEntry> entries_;
  QSet<QString> keys_;
  qint64 dropped_ = 0;
};

// The list model of the logs page: the entries that pass the filter, newest first.
class LogsModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QString levelFilter READ levelFilter WRITE setLevelFilter NOTIFY filterChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY filterChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY stateChanged)
  // What the page reports about itself; with the application's state they decide `active`.
  Q_PROPERTY(bool pageVisible READ pageVisible WRITE setPageVisible NOTIFY stateChanged)
  Q_PROPERTY(int windowVisibility READ windowVisibility WRITE setWindowVisibility NOTIFY stateChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int total READ total NOTIFY countChanged)
  Q_PROPERTY(QStringList levels READ levels CONSTANT)

 public:
  // The entries kept at most: the oldest go once there are more.
  static constexpr qsizetype kMaxEntries = 10000;

  enum Role { TimeRole = Qt::UserRole + 1, LevelRole, ColorRole, TextRole };

  explicit LogsModel(QObject* parent = nullptr);
  ~LogsModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString levelFilter() const { return level_; }
  void setLevelFilter(const QString& level);
  QString searchText() const { return search_; }
  void setSearchText(const QString& text);
  bool active() const { return active_; }
  // Active: one load now and one a second; inactive: the timer stops, the entries stay. The page's
  // reports below call it; tests may call it directly.
  void setActive(bool active);
  bool pageVisible() const { return pageVisible_; }
  void setPageVisible(bool visible);
  int windowVisibility() const { return int(windowVisibility_); }
  void setWindowVisibility(int visibility);
  Q_INVOKABLE QString dotColor(const QString& level, bool dark) const { return logLevelDotColor(level, dark); }
  bool loading() const { return loading_; }
  int count() const { return int(shown_.size()); }
  int total() const { return int(book_.size()); }
  QStringList levels() const { return kLogLevels; }

  // The row's entry (row 0 is the newest shown).
  const CoreLogEntry& entryAt(int row) const;
  // The shown entries in list order (oldest first): what the export writes.
  QList<CoreLogEntry> shownEntries() const;

  // Applies one answer of "log_dump": the dump text, or the error text.
  void applyDump(const QString& dump, const QString& error);
  // The export to DIR (the user's Downloads folder when empty), with its message.
  Q_INVOKABLE void download(const QString& dir = QString());

 signals:
  void filterChanged();
  void stateChanged();
  void countChanged();
  // role: "primary" or "error".
  void message(const QString& text, const QString& role, int durationMs, const QString& actionText,
               const QString& action);
  // A file was written (its full path); for tests.
  void exported(const QString& path);

 private:
  void load();
  void refilter();
  void appendShown(qint64 fromSerial);
  void dropShown(qint64 belowSerial);
  void updateActive();

  LogBook book_{kMaxEntries};
  // Serials of the shown entries, oldest first; row r shows shown_[size - 1 - r].
  std::deque<qint64> shown_;
  QString level_ = QStringLiteral("ALL");
  QString search_;
  bool active_ = false;
  bool pageVisible_ = false;
  QWindow::Visibility windowVisibility_ = QWindow::Hidden;
  bool loading_ = true;
  std::unique_ptr<Ticker> timer_;
  // Answers are applied only while the activation that asked for them lasts.
  quint64 activation_ = 0;
};

}  // namespace veyra::client
