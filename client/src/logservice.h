// The GUI's own in-process log: the stores and helpers write their failures here, and every entry is
// echoed to the debug console for developers watching it.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>

namespace veyra::client {

struct LogEntry {
  QDateTime time;  // local time of add()
  QString level;   // "INFO" or "ERROR"
  QString message;
};

class LogService : public QObject {
  Q_OBJECT
 public:
  // The newest entries kept in memory; older ones are dropped.
  static constexpr qsizetype kMaxEntries = 1000;

  static LogService& instance();

  // Prints "LEVEL: message" to the debug console, keeps the entry and publishes it on entryAdded.
  // Safe from any thread; the signal is delivered in the receiver's thread as usual.
  void add(const QString& level, const QString& message);

  // Oldest first.
  QList<LogEntry> entries() const;

 signals:
  void entryAdded(const veyra::client::LogEntry& entry);

 private:
  LogService();

  mutable QMutex _mutex;
  QList<LogEntry> _entries;
};

}  // namespace veyra::client

Q_DECLARE_METATYPE(veyra::client::LogEntry)
