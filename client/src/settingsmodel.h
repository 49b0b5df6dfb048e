// The settings page: the core's settings as the page edits them (preferred country, transport, capture
// method, the SOCKS5 proxy and its port), the choices the page offers for the attached core, the proxy
// texts to copy, and Save. The dark theme switch is no part of this: it goes to ThemeState at once.
#pragma once

#include <chrono>
#include <optional>

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "base/result.h"
#include "records.h"

namespace veyra::client {

inline const QString kAutoCountry = QStringLiteral("auto");
inline const QString kDefaultSocksPortText = QStringLiteral("1080");

// The capture methods a core offers, in order: a router core none (the card is hidden), a Windows core
// "tun" and "windivert", a Linux core "tun" and "nfqueue", anything else (or no core information) none.
QStringList captureMethodsFor(const std::optional<CoreInfo>& core);
// "TUN", "WinDivert", "NfQueue"; other values as they are.
QString captureMethodName(const QString& method);
// The note under the transport tiles; "" for a value that is not one of the three transports.
QString transportNote(const QString& transport);
// The note under the capture drop-down ("windivert", "nfqueue", anything else the TUN note).
QString captureNote(const QString& method);

// The files WinDivert needs next to the GUI's executable, and those of them missing from `dir`.
inline const QStringList kWinDivertFiles{QStringLiteral("WinDivert.dll"), QStringLiteral("WinDivert.lib"),
                                         QStringLiteral("WinDivert64.sys")};
QStringList missingWinDivertFiles(const QString& dir);
inline const QString kWinDivertDownloadUrl = QStringLiteral("https://reqrypt.org/windivert.html");

// The port of the port field at Save. The trimmed text read as a decimal integer; text that is no number,
// or 0, gives 1080 and resets the field. A number outside 1..65535 is refused with a message (the core
// would refuse it too) and the field keeps what was typed.
struct SocksPort {
  qint64 port = 1080;
  bool resetField = false;
  friend bool operator==(const SocksPort&, const SocksPort&) = default;
};
veyra::Result<SocksPort> socksPortFromText(const QString& text);

// One entry of the country selector.
struct CountryOption {
  QString code;  // "auto" for the automatic choice
  QString text;
  friend bool operator==(const CountryOption&, const CountryOption&) = default;
};

// "Автоматически" first, then one entry per country of the node counts sorted by display name (a code
// that is not in the country list sorts under the code), each "Name (N word)". A selected country that has
// no count gets an entry of its own after "Автоматически", so the selector always shows what is saved.
QList<CountryOption> countryOptions(const QMap<QString, qint64>& nodeCounts, const QString& selected);

// The page's values.
//
// The capture method shown is the core's when it is one of the methods offered, else "tun"; but Save sends
// the core's own value unless the user chose one: a method the page never loaded from the core (the "tun"
// of a page without settings, or of a core whose methods are not known yet, or of a router core) is never
// sent, since a new method restarts the core.
struct SettingsForm {
  QString country = kAutoCountry;
  QString transport = QStringLiteral("http_post");
  QString captureMethod = QStringLiteral("tun");
  bool socks5Enabled = false;
  QString portText = kDefaultSocksPortText;
  bool killSwitch = false;
  std::optional<QString> loadedCaptureMethod;  // the core's, as it sent it; none without settings
  bool captureChosen = false;                  // the user picked a method since the last load

  // The store's settings (or the defaults when there are none), the capture method checked against the
  // methods offered.
  void load(const std::optional<Settings>& settings, const QStringList& methods);
  // The methods offered changed (the core's information arrived later than its settings): the shown method
  // follows, unless the user picked one.
  void offer(const QStringList& methods);
  void choose(const QString& method);
  // The record Save sends: "auto" as empty text; the capture method as above (empty: not sent at all).
  Settings toSettings(qint64 port) const;
  // Save changes the capture method: the core restarts to take it.
  bool changesCaptureMethod() const;
  friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

// The proxy block's texts: "SOCKS5 address:port" (copy all), "address:port", and the three rows.
QString socksConfigText(const QString& address, const QString& portText);
QString socksAddressText(const QString& address, const QString& portText);

// The block's address line: "address:port", or, when the machine has no address on the local network,
// "Адрес в локальной сети не найден" (a bare ":1080" would read as an address).
QString proxyAddressLine(const QString& address, const QString& portText);
// The value of the block's "Адрес" row: the address, or "—" without one.
QString proxyHostValue(const QString& address);

// What one copy button of the block copies and the message it shows (role "primary", or "error" when
// nothing was copied); absent for an unknown kind. Without a local address the kinds that carry it ("all",
// "address", "host") copy nothing and say that no address was found.
struct ProxyCopy {
  QString text;
  QString message;
  QString role;
  friend bool operator==(const ProxyCopy&, const ProxyCopy&) = default;
};
std::optional<ProxyCopy> proxyCopy(const QString& kind, const QString& address, const QString& portText);

class SettingsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString country READ country NOTIFY changed)
  Q_PROPERTY(QString transport READ transport NOTIFY changed)
  Q_PROPERTY(QString captureMethod READ captureMethod NOTIFY changed)
  Q_PROPERTY(bool socks5Enabled READ socks5Enabled NOTIFY changed)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
  Q_PROPERTY(QString portText READ portText NOTIFY changed)
  // The two choice lists have signals of their own: a drop-down's list is replaced only when its entries
  // change, never while its popup is choosing.
  Q_PROPERTY(QVariant countryOptions READ countryOptionsVariant NOTIFY countryOptionsChanged)
  Q_PROPERTY(QVariant captureMethods READ captureMethodsVariant NOTIFY captureMethodsChanged)
  Q_PROPERTY(bool showCapture READ showCapture NOTIFY changed)
  Q_PROPERTY(bool showSocks READ showSocks NOTIFY changed)
  Q_PROPERTY(QString transportNote READ transportNoteText NOTIFY changed)
  Q_PROPERTY(QString captureNote READ captureNoteText NOTIFY changed)
  Q_PROPERTY(QString localAddress READ localAddress NOTIFY changed)
  Q_PROPERTY(QString proxyAddress READ proxyAddress NOTIFY changed)
  Q_PROPERTY(QString proxyHost READ proxyHost NOTIFY changed)
  Q_PROPERTY(bool localAddressKnown READ localAddressKnown NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  // Save is offered: nothing is being saved, no restart is awaited, and the core answers.
  Q_PROPERTY(bool canSave READ canSave NOTIFY changed)

 public:
  explicit SettingsModel(QObject* parent = nullptr);

  const SettingsForm& form() const { return form_; }
  QString country() const { return form_.country; }
  QString transport() const { return form_.transport; }
  QString captureMethod() const { return form_.captureMethod; }
  bool socks5Enabled() const { return form_.socks5Enabled; }
  bool killSwitch() const { return form_.killSwitch; }
  QString portText() const { return form_.portText; }
  QVariant countryOptionsVariant() const { return countryOptions_; }
  QVariant captureMethodsVariant() const { return captureMethods_; }
  bool showCapture() const { return !methods_.isEmpty(); }
  bool showSocks() const;
  QString transportNoteText() const { return transportNote(form_.transport); }
  QString captureNoteText() const { return captureNote(form_.captureMethod); }
  QString localAddress() const { return localAddress_; }
  QString proxyAddress() const { return proxyAddressLine(localAddress_, form_.portText); }
  QString proxyHost() const { return proxyHostValue(localAddress_); }
  bool localAddressKnown() const { return !localAddress_.isEmpty(); }
  bool saving() const { return saving_; }
  bool restarting() const { return restarting_; }
  bool canSave() const;

  Q_INVOKABLE void setCountry(const QString& code);
  Q_INVOKABLE void setTransport(const QString& transport);
  // "windivert" is taken only when its files are next to the program; otherwise winDivertRequired tells
  // which are missing and the method stays as it was (the dialog's close sets "tun").
  Q_INVOKABLE void chooseCaptureMethod(const QString& method);
  Q_INVOKABLE void setCaptureMethod(const QString& method);
  Q_INVOKABLE void setSocks5Enabled(bool enabled);
  Q_INVOKABLE void setKillSwitch(bool on);
  Q_INVOKABLE void setPortText(const QString& text);
  // Looks the local address up again ("127.0.0.1" until it is known, "" when there is none).
  Q_INVOKABLE void refreshLocalAddress();
  // kind: "all", "address", "type", "host", "port": puts the text on the clipboard and says so.
  Q_INVOKABLE QString copy(const QString& kind);
  Q_INVOKABLE void save();
  Q_INVOKABLE QString winDivertDownloadUrl() const { return kWinDivertDownloadUrl; }

  // For tests: where the WinDivert files are looked for (the executable's folder by default).
  void setWinDivertDir(const QString& dir) { winDivertDir_ = dir; }
  // For tests: how often and how long a restarted core is asked for its settings.
  void setRestartWait(std::chrono::milliseconds every, int tries) {
    restartRetry_ = every;
    restartTries_ = tries;
  }

 signals:
  void changed();
  void message(const QString& text, const QString& role, int durationMs, const QString& actionText,
               const QString& action);
  void winDivertRequired(const QStringList& missing);
  void countryOptionsChanged();
  void captureMethodsChanged();

 private:
  void loadSettings();
  void loadNodes();
  void loadCore();
  // Recomputes both lists and announces those that differ; then announces the page's values.
  void update();
  void say(const QString& text, const QString& role, int durationMs);
  // After a Save that changed the capture method went unanswered: the core ends itself to take the new
  // method, and its service manager starts it again. The settings are read until a core answers.
  void awaitRestart(QString method, int triesLeft);

  SettingsForm form_;
  QStringList methods_;
  QMap<QString, qint64> nodeCounts_;
  QString localAddress_ = QStringLiteral("127.0.0.1");
  QString winDivertDir_;
  bool saving_ = false;
  bool restarting_ = false;
  bool lastCanSave_ = false;  // as last announced
  std::chrono::milliseconds restartRetry_{1000};
  int restartTries_ = 30;
  QVariant countryOptions_;
  QVariant captureMethods_;
};

}  // namespace veyra::client
