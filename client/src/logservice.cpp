/*
 * Keeps the newest kMaxEntries log entries under a mutex and announces each one by signal.
 */
#include "logservice.h"

#include <QDebug>
#include <QMutexLocker>

namespace veyra::client {

LogService::LogService() { qRegisterMetaType<LogEntry>(); }

LogService& LogService::instance() {
  static LogService service;
  return service;
}

void LogService::add(const QString& level, const QString& message) {
  qDebug().noquote().nospace() << level << ": " << message;
  LogEntry entry{QDateTime::currentDateTime(), level, message};
  {
    const QMutexLocker lock(&_mutex);
    if (_entries.size() >= kMaxEntries) _entries.remove(0, _entries.size() - kMaxEntries + 1);
    _entries.append(entry);
  }
  // Emitted after the mutex is released: a directly connected slot that calls entries() would
  // otherwise deadlock, as QMutex is not recursive.
  emit entryAdded(entry);
}

QList<LogEntry> LogService::entries() const {
  const QMutexLocker lock(&_mutex);
  return _entries;
}

}  // namespace veyra::client
