/*
 * Backs the settings page: it turns the core's published settings, node counts and core info into
 * an editable form, and sends the edited form back on save. SettingsState, ClientState,
 * CoreInfoState and StatusState feed SettingsModel through their change signals; loaders and
 * setters alter the form or its option lists and end in update(), which rebuilds the lists and
 * tells the page. Saving parses the port text, builds a Settings record and sends it through
 * SettingsState. A changed capture method can make the core restart, so a save left without an
 * answer then turns into polling until the core is back or the tries run out.
 */
#include "settingsmodel.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QDir>
#include <QPointer>
#include <QTimer>

#include <algorithm>

#include "helpers.h"
#include "lang.h"
#include "logservice.h"
#include "stores.h"

namespace veyra::client {
namespace {

// These strings are the values held in Settings::captureMethod as well as the option values of the
// page, so they must match what the core reads and writes.
const QString kTun = QStringLiteral("tun");
const QString kWinDivert = QStringLiteral("windivert");
const QString kNfQueue = QStringLiteral("nfqueue");

}  // namespace

// Empty for an unknown core, a router or another system. The system name is matched by its
// lowercased start, so "Windows" offers WinDivert while "darwin", which merely contains "win",
// offers nothing.
QStringList captureMethodsFor(const std::optional<CoreInfo>& core) {
  if (!core) return {};
  if (core->deviceType == QLatin1String("router")) return {};
  const QString os = core->os.toLower();
  if (os.startsWith(QLatin1String("win"))) return {kTun, kWinDivert};
  if (os.startsWith(QLatin1String("linux"))) return {kTun, kNfQueue};
  return {};
}

// An unlisted method is shown under its raw value instead of disappearing.
QString captureMethodName(const QString& method) {
  if (method == kTun) return QStringLiteral("TUN");
  if (method == kWinDivert) return QStringLiteral("WinDivert");
  if (method == kNfQueue) return QStringLiteral("NfQueue");
  return method;
}

QString transportNote(const QString& transport) {
  if (transport == QLatin1String("http_post")) {
    return Lang::tr("Основной протокол. Самый быстрый и универсальный вариант для большинства сетей и "
                    "повседневного использования.");
  }
  if (transport == QLatin1String("websocket")) {
    return Lang::tr("Альтернативный протокол для постоянного соединения и обмена данными в реальном времени.");
  }
  if (transport == QLatin1String("quic")) {
    return Lang::tr("Современный альтернативный протокол, который может быть полезен в отдельных сетевых условиях.");
  }
  return QString();
}

// Falls back to the TUN text for any other value, unlike transportNote, which gives an empty
// string for a transport it doesn't list.
QString captureNote(const QString& method) {
  if (method == kWinDivert) {
    return Lang::tr("Перехватывает сетевой трафик средствами Windows и может использоваться как альтернатива "
                    "виртуальному интерфейсу TUN.");
  }
  if (method == kNfQueue) {
    return Lang::tr("Передаёт сетевые пакеты на обработку через Netfilter и позволяет использовать возможности "
                    "сетевого экрана Linux.");
  }
  return Lang::tr("Создаёт виртуальный сетевой интерфейс для перехвата трафика и подходит для большинства "
                  "сценариев.");
}

QStringList missingWinDivertFiles(const QString& dir) {
  QStringList missing;
  for (const QString& name : kWinDivertFiles) {
    if (!QFileInfo::exists(QDir(dir).filePath(name))) missing.append(name);
  }
  return missing;
}

// Blank text, non-numeric text, zero and numbers too large for 64 bits give 1080 with resetField
// set, so the caller can correct the field. Other numbers outside 1..65535 are errors: " 8080 "
// gives 8080, "abc" gives 1080 with a reset, "70000" and "-5" fail.
veyra::Result<SocksPort> socksPortFromText(const QString& text) {
  bool ok = false;
  const qint64 value = text.trimmed().toLongLong(&ok, 10);
  if (!ok || value == 0) return SocksPort{1080, true};
  if (value < 1 || value > 65535) return veyra::Error("port out of range");
  return SocksPort{value, false};
}

QList<CountryOption> countryOptions(const QMap<QString, qint64>& nodeCounts, const QString& selected) {
  struct Row {
    QString code, name;
    qint64 count;
  };
  QList<Row> rows;
  for (auto it = nodeCounts.cbegin(); it != nodeCounts.cend(); ++it) {
    rows.append({it.key(), countryNameByCode(it.key()), it.value()});
  }
  // Compares by QString's own order, not by locale. The rows arrive in code order from the map,
  // and the stable sort keeps that order for equal names.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });

  QList<CountryOption> out;
  out.append({kAutoCountry, Lang::tr("Автоматически")});
  const bool listed = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.code == selected; });
  // A selected country that has no entry in the counts still gets a row, right after the automatic
  // one and without a count; otherwise the page would hold a value its list lacks.
  if (!selected.isEmpty() && selected != kAutoCountry && !listed) {
    out.append({selected, countryNameByCode(selected)});
  }
  for (const Row& r : rows) {
    out.append({r.code, r.name + QStringLiteral(" (") + QString::number(r.count) + QLatin1Char(' ') +
                            nodeWord(r.count) + QLatin1Char(')')});
  }
  return out;
}

// Absent settings reset the whole form to its defaults, the loaded capture method and the user's
// choice included.
void SettingsForm::load(const std::optional<Settings>& settings, const QStringList& methods) {
  if (!settings) {
    *this = SettingsForm();
    return;
  }
  country = settings->connectCountry.isEmpty() ? kAutoCountry : settings->connectCountry;
  transport = settings->transport.isEmpty() ? QStringLiteral("http_post") : settings->transport;
  loadedCaptureMethod = settings->captureMethod;
  // Must be cleared before offer(), which would otherwise keep the method chosen earlier instead
  // of showing the loaded one.
  captureChosen = false;
  offer(methods);
  socks5Enabled = settings->socks5Enabled;
  portText = settings->socks5Port < 1 ? kDefaultSocksPortText : QString::number(settings->socks5Port);
  killSwitch = settings->killSwitch;
}

// Refits the shown method to a new list without touching loadedCaptureMethod. A user's choice
// survives while it is on the list and otherwise becomes TUN, still counting as chosen. Without a
// choice, the loaded method is looked up again, so it reappears once the list contains it.
void SettingsForm::offer(const QStringList& methods) {
  if (captureChosen) {
    if (!methods.contains(captureMethod)) captureMethod = kTun;
    return;
  }
  const QString loaded = loadedCaptureMethod.value_or(QString());
  captureMethod = methods.contains(loaded) ? loaded : kTun;
}

void SettingsForm::choose(const QString& method) {
  captureMethod = method;
  captureChosen = true;
}

// The port is a parameter because the form holds only its text; save() passes the parsed number.
Settings SettingsForm::toSettings(qint64 port) const {
  Settings s;
  s.transport = transport;
  s.connectCountry = country == kAutoCountry ? QString() : country;
  // Without a choice the loaded method goes back as it came, even when the page shows something
  // else: with "nfqueue" loaded and an empty list, the form shows TUN but sends "nfqueue". Saving
  // another field therefore doesn't switch the method.
  s.captureMethod = captureChosen ? captureMethod : loadedCaptureMethod.value_or(QString());
  s.socks5Enabled = socks5Enabled;
  s.socks5Port = port;
  s.killSwitch = killSwitch;
  return s;
}

// Choosing the loaded method again is no change. If none was loaded, choosing "tun" is one, since
// it is compared with an empty string.
bool SettingsForm::changesCaptureMethod() const {
  return captureChosen && captureMethod != loadedCaptureMethod.value_or(QString());
}

QString socksAddressText(const QString& address, const QString& portText) {
  return address + QLatin1Char(':') + portText.trimmed();
}

QString socksConfigText(const QString& address, const QString& portText) {
  return QStringLiteral("SOCKS5 ") + socksAddressText(address, portText);
}

QString proxyAddressLine(const QString& address, const QString& portText) {
  if (address.isEmpty()) return Lang::tr("Адрес в локальной сети не найден");
  return socksAddressText(address, portText);
}

QString proxyHostValue(const QString& address) { return address.isEmpty() ? QStringLiteral("—") : address; }

// An unknown kind gives nullopt. A missing address gives an "error" result with empty text, but
// only for the kinds that contain the address; "type" and "port" can be copied without it.
std::optional<ProxyCopy> proxyCopy(const QString& kind, const QString& address, const QString& portText) {
  const QString primary = QStringLiteral("primary");
  const bool carriesAddress =
      kind == QLatin1String("all") || kind == QLatin1String("address") || kind == QLatin1String("host");
  if (carriesAddress && address.isEmpty()) {
    return ProxyCopy{QString(), Lang::tr("Адрес в локальной сети не найден"), QStringLiteral("error")};
  }
  if (kind == QLatin1String("all")) return ProxyCopy{socksConfigText(address, portText), Lang::tr("Конфигурация скопирована"), primary};
  if (kind == QLatin1String("address")) return ProxyCopy{socksAddressText(address, portText), Lang::tr("Адрес скопирован"), primary};
  if (kind == QLatin1String("type")) return ProxyCopy{QStringLiteral("SOCKS5"), Lang::tr("Тип скопирован"), primary};
  if (kind == QLatin1String("host")) return ProxyCopy{address, Lang::tr("Адрес скопирован"), primary};
  if (kind == QLatin1String("port")) return ProxyCopy{portText.trimmed(), Lang::tr("Порт скопирован"), primary};
  return std::nullopt;
}

// ---- SettingsModel

SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {
  winDivertDir_ = QCoreApplication::applicationDirPath();
  // Must precede loadSettings(), which fits the loaded capture method to this list.
  methods_ = captureMethodsFor(CoreInfoState::instance().last());
  loadSettings();
  loadNodes();
  connect(&SettingsState::instance(), &SettingsState::changed, this, &SettingsModel::loadSettings);
  connect(&ClientState::instance(), &ClientState::changed, this, &SettingsModel::loadNodes);
  connect(&CoreInfoState::instance(), &CoreInfoState::changed, this, &SettingsModel::loadCore);
  // Status publications rebuild the page only when they flip canSave(), compared with the value
  // the last update() recorded.
  connect(&StatusState::instance(), &StatusState::changed, this, [this] {
    if (canSave() != lastCanSave_) update();
  });
}

bool SettingsModel::canSave() const { return !saving_ && !restarting_ && StatusState::instance().reachable(); }

void SettingsModel::say(const QString& text, const QString& role, int durationMs) {
  emit message(text, role, durationMs, {}, {});
}

void SettingsModel::loadSettings() {
  // Every publication replaces the page's values, unsaved edits included.
  form_.load(SettingsState::instance().last(), methods_);
  update();
}

void SettingsModel::loadNodes() {
  const auto& client = ClientState::instance().last();
  // An empty map (or none) keeps the counts known so far.
  if (!client || client->nodes.isEmpty()) return;
  nodeCounts_ = client->nodes;
  update();
}

void SettingsModel::loadCore() {
  methods_ = captureMethodsFor(CoreInfoState::instance().last());
  form_.offer(methods_);
  update();
}

void SettingsModel::update() {
  QVariantList countries;
  for (const auto& option : countryOptions(nodeCounts_, form_.country)) {
    countries.append(QVariantMap{{QStringLiteral("code"), option.code}, {QStringLiteral("text"), option.text}});
  }
  // The list signals go out only when the content differs, so an edit elsewhere on the page
  // doesn't make the drop-downs reload their options. changed() is emitted on each call
  // regardless.
  if (QVariant(countries) != countryOptions_) {
    countryOptions_ = countries;
    emit countryOptionsChanged();
  }
  QVariantList methods;
  for (const QString& method : methods_) {
    methods.append(QVariantMap{{QStringLiteral("value"), method}, {QStringLiteral("text"), captureMethodName(method)}});
  }
  if (QVariant(methods) != captureMethods_) {
    captureMethods_ = methods;
    emit captureMethodsChanged();
  }
  lastCanSave_ = canSave();
  emit changed();
}

// True as well while no core info has arrived; only a known router hides the section.
bool SettingsModel::showSocks() const {
  const auto& core = CoreInfoState::instance().last();
  return !(core && core->deviceType == QLatin1String("router"));
}

void SettingsModel::setCountry(const QString& code) {
  form_.country = code;
  update();
}

void SettingsModel::setTransport(const QString& transport) {
  form_.transport = transport;
  update();
}

void SettingsModel::chooseCaptureMethod(const QString& method) {
  if (method == kWinDivert) {
    const QStringList missing = missingWinDivertFiles(winDivertDir_);
    if (!missing.isEmpty()) {
      emit winDivertRequired(missing);
      // The drop-down shows the value the page holds.
      update();
      return;
    }
  }
  setCaptureMethod(method);
}

// Sets the method without the file check of chooseCaptureMethod().
void SettingsModel::setCaptureMethod(const QString& method) {
  form_.choose(method);
  update();
}

void SettingsModel::setSocks5Enabled(bool enabled) {
  form_.socks5Enabled = enabled;
  update();
  if (enabled) refreshLocalAddress();
}

void SettingsModel::setKillSwitch(bool on) {
  form_.killSwitch = on;
  update();
}

void SettingsModel::setPortText(const QString& text) {
  if (text == form_.portText) return;
  form_.portText = text;
  update();
}

void SettingsModel::refreshLocalAddress() {
  // The address arrives through a callback that may outlive the model, so the guarded pointer is
  // tested before use.
  QPointer<SettingsModel> self(this);
  getLocalIpAddress([self](QString address) {
    if (!self) return;
    self->localAddress_ = std::move(address);
    self->update();
  });
}

// Returns an empty string both for an unknown kind and for a refused copy, but only the refusal
// shows a message. The clipboard is left alone in both cases.
QString SettingsModel::copy(const QString& kind) {
  const auto copied = proxyCopy(kind, localAddress_, form_.portText);
  if (!copied) return QString();
  const bool refused = copied->role == QLatin1String("error");
  if (!refused) copyToClipboard(copied->text);
  emit message(copied->message, copied->role, refused ? 2000 : 1000, {}, {});
  return copied->text;
}

void SettingsModel::save() {
  if (!canSave()) return;
  const auto port = socksPortFromText(form_.portText);
  if (!port) {
    say(Lang::tr("Порт должен быть числом от 1 до 65535"), QStringLiteral("error"), 3000);
    return;
  }
  // Shows the default port in the field, so the page agrees with the number being sent.
  if (port->resetField) {
    form_.portText = kDefaultSocksPortText;
    update();
  }
  // The record and the restart flag are taken before sending: a settings publication in the
  // meantime runs loadSettings(), which clears captureChosen and would make changesCaptureMethod()
  // false by the time the reply comes.
  const Settings sent = form_.toSettings(port->port);
  const bool restarts = form_.changesCaptureMethod();
  // Set before the request, so canSave() refuses a second save until the reply.
  saving_ = true;
  update();
  QPointer<SettingsModel> self(this);
  SettingsState::instance().update(sent, [self, restarts, method = sent.captureMethod](std::optional<QString> error) {
    if (!self) return;
    self->saving_ = false;
    self->update();
    if (!error) {
      self->say(restarts ? Lang::tr("Настройки сохранены. Ядро перезапускается, чтобы применить способ перехвата.")
                         : Lang::tr("Настройки сохранены"),
                QStringLiteral("primary"), restarts ? 4000 : 2000);
      return;
    }
    // A missing answer counts as a restart only if this save changed the capture method; otherwise
    // it is reported as a failure below.
    if (restarts && isNoAnswer(*error)) {
      // The expected end: the core saved the method and ended itself before it answered.
      self->say(Lang::tr("Ядро перезапускается, чтобы применить способ перехвата..."), QStringLiteral("neutral"),
                int(self->restartRetry_.count()) * (self->restartTries_ + 1));
      // Keeps canSave() false through the polling, now that saving_ is cleared. The notice above
      // lasts one retry interval longer than all the waits together: five tries would give six
      // intervals.
      self->restarting_ = true;
      self->update();
      self->awaitRestart(method, self->restartTries_);
      return;
    }
    // The page keeps the values as edited.
    if (isTimeout(*error)) {
      self->say(Lang::tr("Ядро не ответило вовремя, изменения остались на странице"), QStringLiteral("error"), 4000);
      return;
    }
    self->say(Lang::tr("Ошибка") + QStringLiteral(": ") + *error, QStringLiteral("error"), 3000);
  });
}

// Waits one interval, then calls update() with no settings to see whether the core answers.
// triesLeft includes the current attempt, so 3 means at most three requests. The timer has the
// model as its context and doesn't fire once that is destroyed; the reply needs its own check.
void SettingsModel::awaitRestart(QString method, int triesLeft) {
  QPointer<SettingsModel> self(this);
  QTimer::singleShot(restartRetry_, this, [self, method, triesLeft] {
    SettingsState::instance().update(std::nullopt, [self, method, triesLeft](std::optional<QString> error) {
      if (!self) return;
      // Only a missing answer is retried; another error, or the last try, falls through to the
      // final report.
      if (error && isNoAnswer(*error) && triesLeft > 1) {
        self->awaitRestart(method, triesLeft - 1);
        return;
      }
      self->restarting_ = false;
      self->update();
      // An answer alone is not success: the method the core now reports must equal the one sent,
      // or the page says it was not applied.
      const auto& now = SettingsState::instance().last();
      if (error) {
        // The page keeps the values as edited.
        self->say(isNoAnswer(*error) ? Lang::tr("Ядро не вернулось после перезапуска")
                                     : Lang::tr("Ошибка") + QStringLiteral(": ") + *error,
                  QStringLiteral("error"), 4000);
      } else if (now && now->captureMethod == method) {
        self->say(Lang::tr("Настройки сохранены. Ядро перезапускается, чтобы применить способ перехвата."),
                  QStringLiteral("primary"), 4000);
      } else {
        self->say(Lang::tr("Ядро не применило новый способ перехвата"), QStringLiteral("error"), 4000);
      }
    });
  });
}

}  // namespace veyra::client
