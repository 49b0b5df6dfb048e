/*
 * Formats traffic and time values, finds this machine's LAN address and the default gateway, names
 * the core for display, and offers small scroll and clipboard helpers. Each address lookup is
 * split in two: a parser or picker that works on plain data passed in, and a wrapper that reads
 * the system and feeds it. The wrappers return at once and hand the result to a callback later, so
 * they depend on the application object and its running event loop. Apart from logging and the
 * clipboard, the functions keep no state between calls.
 */
#include "helpers.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#ifdef Q_OS_WIN
#include <QProcess>
#endif

#include "lang.h"
#include "logservice.h"

namespace veyra::client {
namespace {

void logError(const QString& message) { LogService::instance().add(QStringLiteral("ERROR"), message); }

// Runs `fn` on the application's event loop, after the caller has returned.
template <class Fn>
void post(Fn&& fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Fn>(fn), Qt::QueuedConnection);
}

bool isPrivateIpv4Text(QStringView a) {
  if (a.startsWith(u"192.168.") || a.startsWith(u"10.")) return true;
  for (int second = 16; second <= 31; ++second) {
    if (a.startsWith(QStringLiteral("172.%1.").arg(second))) return true;
  }
  return false;
}

bool isVirtualInterface(QStringView name) {
  // "utun" needs its own entry because names are compared from their first character, so "tun"
  // does not match it. The dash in "br-" leaves a plain bridge such as "br0" out.
  static constexpr std::array<QStringView, 6> kPrefixes{u"tun", u"tap", u"utun", u"docker", u"veth", u"br-"};
  for (const QStringView prefix : kPrefixes) {
    if (name.startsWith(prefix)) return true;
  }
  return false;
}

// The core's own tunnel adapter ("veyra0").
bool isOwnTunnel(QStringView name) { return name.startsWith(u"veyra"); }

constexpr unsigned kRtfGateway = 0x0002;  // RTF_GATEWAY of <linux/route.h>

// The whitespace-separated fields of one line.
QList<QStringView> fieldsOf(QStringView line) {
  QList<QStringView> fields;
  qsizetype start = -1;
  // The index runs one past the end on purpose: the end counts as a space, which closes a field
  // that reaches the end of the line. `start` is -1 while outside a field.
  for (qsizetype i = 0; i <= line.size(); ++i) {
    const bool space = i == line.size() || line[i].isSpace();
    if (space && start >= 0) {
      fields.append(line.sliced(start, i - start));
      start = -1;
    } else if (!space && start < 0) {
      start = i;
    }
  }
  return fields;
}

std::optional<quint32> parseHex32(QStringView field) {
  // The length check rejects short or long fields before conversion, which is how column titles
  // such as "Gateway" or "Mask" drop out.
  if (field.size() != 8) return std::nullopt;
  bool ok = false;
  const uint v = field.toUInt(&ok, 16);
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace

QString formatBytes(qint64 bytes) {
  // Zero and negative counts leave here, since the logarithm below needs a positive number.
  if (bytes < 1) return QStringLiteral("0 B");
  static constexpr std::array<const char*, 6> kUnits{"B", "KB", "MB", "GB", "TB", "PB"};
  const double n = static_cast<double>(bytes);
  // Counts of 1024^6 and more stay in PB rather than run off the unit list.
  const int i = std::min(static_cast<int>(std::floor(std::log(n) / std::log(1024.0))),
                         static_cast<int>(kUnits.size()) - 1);
  // For 1536 bytes the logarithm to base 1024 is about 1.06, so i is 1 and 1536 / 1024 gives "1.50
  // KB". Plain bytes get decimals too: 1 becomes "1.00 B".
  return QString::number(n / std::pow(1024.0, i), 'f', 2) + QLatin1Char(' ') + QLatin1String(kUnits[i]);
}

QString formatDuration(qint64 seconds) {
  // Division truncates; the remainders are taken non-negative.
  const auto mod = [](qint64 a, qint64 m) { return ((a % m) + m) % m; };
  // Each unit is the total in that unit, wrapped by the next larger one. 93600 seconds give 1 day,
  // 26 hours wrapped to 2, and 1560 minutes wrapped to 0, so the text has just days and hours.
  const qint64 days = seconds / 86400;
  const qint64 hours = mod(seconds / 3600, 24);
  const qint64 minutes = mod(seconds / 60, 60);
  const qint64 secs = mod(seconds, 60);

  QStringList parts;
  const auto part = [&parts](qint64 value, const QString& unit) {
    parts.append(QString::number(value) + QLatin1Char(' ') + unit);
  };
  if (days > 0) part(days, Lang::tr("д"));
  if (hours > 0) part(hours, Lang::tr("ч"));
  if (minutes > 0) part(minutes, Lang::tr("мин"));
  // The empty check keeps the result from being blank when every part is zero.
  if (secs > 0 || parts.isEmpty()) part(secs, Lang::tr("сек"));
  return parts.join(QLatin1Char(' '));
}

QString pickLocalIpAddress(const QList<InterfaceAddresses>& interfaces) {
  // The first pass wants a private IPv4 address on an ordinary interface, in the order the list
  // gives them.
  for (const auto& iface : interfaces) {
    if (isVirtualInterface(iface.name) || isOwnTunnel(iface.name)) continue;
    for (const auto& address : iface.addresses) {
      if (isPrivateIpv4Text(address)) return address;
    }
  }
  // The second pass is looser: it also accepts virtual interfaces, public addresses and IPv6, so
  // it must come after the first has failed.
  for (const auto& iface : interfaces) {
    // Our own tunnel's address is never one the other devices of the network can reach.
    if (isOwnTunnel(iface.name)) continue;
    for (const auto& address : iface.addresses) {
      if (!address.startsWith(QLatin1String("127."))) return address;
    }
  }
  return QString();
}

QList<InterfaceAddresses> listInterfaceAddresses() {
  QList<InterfaceAddresses> result;
  const auto interfaces = QNetworkInterface::allInterfaces();
  for (const auto& iface : interfaces) {
    InterfaceAddresses entry{iface.name(), {}};
    for (const auto& addressEntry : iface.addressEntries()) {
      const QHostAddress ip = addressEntry.ip();
      if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal()) continue;
      entry.addresses.append(ip.toString());
    }
    // Interfaces left without a usable address are dropped, so every listed entry has at least
    // one.
    if (!entry.addresses.isEmpty()) result.append(std::move(entry));
  }
  return result;
}

void getLocalIpAddress(std::function<void(QString)> callback) {
  // The interface scan itself also runs in the posted call, on the application's thread, and the
  // callback is moved in so that it lives until then.
  post([callback = std::move(callback)] {
    QString address = pickLocalIpAddress(listInterfaceAddresses());
    if (address.isEmpty()) logError(QStringLiteral("Not found local IP"));
    if (callback) callback(address);
  });
}

std::optional<QString> parseProcNetRoute(QStringView text) {
  std::optional<QString> best;
  quint64 bestMetric = std::numeric_limits<quint64>::max();
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; the header line
  // does not parse as hexadecimal and falls out by itself.
  for (const QStringView line : text.split(u'\n')) {
    const auto fields = fieldsOf(line);
    // Index 7, the mask, is the highest one read below, so shorter lines must be skipped first.
    if (fields.size() < 8) continue;
    const auto destination = parseHex32(fields[1]);
    const auto gateway = parseHex32(fields[2]);
    const auto mask = parseHex32(fields[7]);
    bool flagsOk = false, metricOk = false;
    const uint flags = fields[3].toUInt(&flagsOk, 16);
    const quint64 metric = fields[6].toULongLong(&metricOk, 10);
    if (!destination || !gateway || !mask || !flagsOk || !metricOk) continue;
    // Only 0.0.0.0/0 is the default route; the two halves 0.0.0.0/1 and 128.0.0.0/1 of a tunnel are not.
    if (*destination != 0 || *mask != 0 || !(flags & kRtfGateway) || *gateway == 0) continue;
    // On equal metrics the earlier line stays. `best` is tested first so that any metric is
    // accepted while nothing has been found.
    if (best && metric >= bestMetric) continue;
    // Linux prints the address as a host-order number of the network-order bytes: little-endian.
    const quint32 g = *gateway;
    // The lowest byte is the first octet: "0101A8C0" gives C0, A8, 01, 01, which is 192.168.1.1.
    best = QStringLiteral("%1.%2.%3.%4").arg(g & 0xff).arg((g >> 8) & 0xff).arg((g >> 16) & 0xff).arg(g >> 24);
    bestMetric = metric;
  }
  return best;
}

std::optional<QString> _parseWindowsGateway(QStringView output) {
  for (const QStringView line : output.split(u'\n')) {
    if (!line.contains(u"Default Gateway")) continue;
    const auto pieces = line.split(u':');
    if (pieces.size() < 2) continue;
    // Trimming also removes the carriage return that Windows line ends leave after the split at
    // the line feed.
    const QStringView value = pieces[1].trimmed();
    if (!value.isEmpty()) return value.toString();
  }
  return std::nullopt;
}

void getRouterIpAddress(std::function<void(std::optional<QString>)> callback) {
#ifdef Q_OS_WIN
  auto process = new QProcess(QCoreApplication::instance());  // deletes itself when done
  // A failed start does not emit finished(), so this handler and the one below do not both answer.
  // The exit code is ignored: whatever was printed gets parsed, and no match gives an absent
  // value.
  QObject::connect(process, &QProcess::finished, process, [process, callback](int, QProcess::ExitStatus) {
    const auto gateway = _parseWindowsGateway(QString::fromLocal8Bit(process->readAllStandardOutput()));
    process->deleteLater();
    if (callback) callback(gateway);
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, callback](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;  // the other errors end in finished()
    logError(QStringLiteral("Error getting router IP: ") + process->errorString());
    process->deleteLater();
    if (callback) callback(std::nullopt);
  });
  process->start(QStringLiteral("ipconfig"), {});
#else
  post([callback = std::move(callback)] {
    QFile file(QStringLiteral("/proc/net/route"));
    std::optional<QString> gateway;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
      gateway = parseProcNetRoute(QString::fromLatin1(file.readAll()));
    } else {
      logError(QStringLiteral("Error getting router IP: ") + file.errorString());
    }
    if (callback) callback(gateway);
  });
#endif
}

QString coreName(const QString& address) {
  if (address.isEmpty()) return QString();
  if (address == QLatin1String("127.0.0.1")) return Lang::tr("Локальное ядро");
  return Lang::tr("Ядро на роутере");
}

QString coreIconName(const QString& address) {
  return address == QLatin1String("127.0.0.1") ? QStringLiteral("computer") : QStringLiteral("router");
}

QString platformSuffix(QStringView platformOs) {
  if (platformOs == u"windows" || platformOs == u"winrt") return QStringLiteral(" (Windows)");
  if (platformOs == u"osx" || platformOs == u"macos") return QStringLiteral(" (macOS)");
  if (platformOs == u"android") return QStringLiteral(" (Android)");
  if (platformOs == u"ios") return QStringLiteral(" (iOS)");
  return QStringLiteral(" (Linux)");
}

QString localCoreTitle() {
#if defined(Q_OS_WIN)
  constexpr QStringView os = u"windows";
#elif defined(Q_OS_MACOS)
  constexpr QStringView os = u"osx";
#elif defined(Q_OS_ANDROID)
  constexpr QStringView os = u"android";
#elif defined(Q_OS_IOS)
  constexpr QStringView os = u"ios";
#else
  constexpr QStringView os = u"linux";
#endif
  return coreName(QStringLiteral("127.0.0.1")) + platformSuffix(os);
}

QString activeCoreText(const QString& address) {
  if (address.isEmpty() || address == QLatin1String("127.0.0.1")) return coreName(address);
  return coreName(address) + QStringLiteral(" · ") + address;
}

double scrollToShow(double contentY, double viewHeight, double contentHeight, double itemTop, double itemBottom,
                    double margin) {
  const double top = itemTop - margin;
  const double bottom = itemBottom + margin;
  double y = contentY;
  // An item that fills the view or starts above it is aligned by its top. One that ends below is
  // aligned by its bottom: with a view of 100 at position 0, an item from 150 to 180 and a margin
  // of 10, y becomes 190 - 100 = 90.
  if (bottom - top >= viewHeight || top < contentY) {
    y = top;
  } else if (bottom > contentY + viewHeight) {
    y = bottom - viewHeight;
  }
  // Content shorter than the view would make the limit negative, and std::clamp needs its upper
  // bound not below the lower one.
  const double maxY = std::max(0.0, contentHeight - viewHeight);
  return std::clamp(y, 0.0, maxY);
}

bool copyToClipboard(const QString& text) {
  // The cast gives null both when there is no application object and when it is a console one, and
  // the clipboard needs a GUI application.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) return false;
  QGuiApplication::clipboard()->setText(text);
  return true;
}

}  // namespace veyra::client
