// Small functions several screens share: number formats for traffic and connection time, and the
// discovery of this machine's local address and of the home router's address.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <optional>

namespace veyra::client {

// "0 B" below 1, otherwise the value in B, KB, MB, GB, TB or PB with two decimals ("1.50 KB").
QString formatBytes(qint64 bytes);

// Days, hours, minutes and seconds, zero parts left out ("1 ч 1 мин 1 сек"; "0 сек"); units translated.
QString formatDuration(qint64 seconds);

struct InterfaceAddresses {
  QString name;            // interface name, e.g. "eth0"
  QStringList addresses;   // address texts, loopback and link-local already left out
};

// The machine's address on the local network among the listed interfaces: first a private IPv4 address
// on an interface that is not a tunnel, bridge or container link, then any address outside 127/8. The
// core's own tunnel ("veyra0") never counts. "" when none fits.
QString pickLocalIpAddress(const QList<InterfaceAddresses>& interfaces);

// The machine's own interfaces with their addresses, loopback and link-local addresses left out.
QList<InterfaceAddresses> listInterfaceAddresses();

// Calls back, through the event loop, with the local network address or "" (logged as an error).
void getLocalIpAddress(std::function<void(QString)> callback);

// The default IPv4 gateway in the text of /proc/net/route: the gateway route to 0.0.0.0/0 with the
// lowest metric; absent when there is none.
std::optional<QString> parseProcNetRoute(QStringView text);

// The first non-empty "Default Gateway" value in the output of the Windows tool "ipconfig" (the text
// between the first and the second colon of the line); absent when there is none.
std::optional<QString> _parseWindowsGateway(QStringView output);

// Calls back, through the event loop, with the default gateway's address (taken as the home router), or
// absent when it cannot be found.
void getRouterIpAddress(std::function<void(std::optional<QString>)> callback);

// The name of a core by its address: "Локальное ядро" for the core on this machine ("127.0.0.1"), "Ядро на
// роутере" for any other address, "" for none; translated.
QString coreName(const QString& address);
// The icon that stands for a core: "computer" for the local one, "router" for any other.
QString coreIconName(const QString& address);
// " (Windows)", " (macOS)", " (Android)", " (iOS)" for those platforms (named as Qt.platform.os names
// them), " (Linux)" for any other.
QString platformSuffix(QStringView platformOs);
// "Локальное ядро" with the suffix of the platform this program was built for.
QString localCoreTitle();
// Which core the window shows, for the home page: the local core's name, or the router core's name with
// its address ("Ядро на роутере · 192.168.1.1"); "" before a core is attached.
QString activeCoreText(const QString& address);

// The content position of a scrolling view after an item inside it got the keyboard focus: unchanged
// when the item (with `margin` around it) is already in view, else the least move that shows it, its top
// first when it is taller than the view; never beyond the content.
double scrollToShow(double contentY, double viewHeight, double contentHeight, double itemTop, double itemBottom,
                    double margin);

// Puts the text on the system clipboard; without a GUI application (tests without a window) it does
// nothing and says so with false.
bool copyToClipboard(const QString& text);

}  // namespace veyra::client
