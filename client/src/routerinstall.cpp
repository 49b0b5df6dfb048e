/*
 * Drives the offer to put the core on the user's router or update it there, and supplies the
 * translated texts for it. start() loads the remembered versions, then asks the local core for its
 * version and the router whether an install is possible; both replies arrive through callbacks and
 * feed _updateOffer(). install() hands the password to the local core, and on success the stored
 * router version is brought level with the local one. Callbacks hold a QPointer, since the model
 * may be destroyed before a reply comes.
 */
#include "routerinstall.h"

#include <QPointer>
#include <QSettings>
#include <QStringList>

#include "helpers.h"
#include "lang.h"
#include "logservice.h"
#include "startup.h"

namespace veyra::client {

namespace routerinstall {

namespace {

// A part that is not a plain decimal number counts as 0, so "3-beta" compares like "0". The caller
// must keep i within the list.
int part(const QStringList& parts, int i) {
  bool ok = false;
  const int v = parts[i].toInt(&ok, 10);
  return ok ? v : 0;
}

int cmp(int a, int b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

// Returns 1, 0 or -1 as a is newer than, equal to or older than b. Parts compare as numbers:
// "1.4.10" against "1.4.9" gives 1, because 10 > 9, where comparing text would give -1. An empty
// version yields 0, which _updateOffer() takes as no update.
int _compareVersions(const QString& a, const QString& b) {
  if (a.isEmpty() || b.isEmpty()) return 0;
  const QStringList pa = a.split(QLatin1Char('.'));
  const QStringList pb = b.split(QLatin1Char('.'));
  for (int i = 0; i < 3 && i < pa.size() && i < pb.size(); ++i) {
    if (int c = cmp(part(pa, i), part(pb, i)); c != 0) return c;
  }
  if (pa.size() >= 4 && pb.size() >= 4) return cmp(part(pa, 3), part(pb, 3));
  if (pa.size() >= 4) return 1;
  if (pb.size() >= 4) return -1;
  return 0;
}

}  // namespace routerinstall

using namespace routerinstall;

RouterInstallModel::RouterInstallModel(QObject* parent) : QObject(parent) {}

QString RouterInstallModel::installText() const { return Lang::tr(kInstallButton); }
QString RouterInstallModel::updateText() const { return Lang::tr(kUpdateButton); }
QString RouterInstallModel::versionLine() const {
  return Lang::tr(kVersion) + QStringLiteral(": ") + routerVersion_.value_or(QString()) + QStringLiteral(" → ") +
         localVersion_.value_or(QString());
}
QString RouterInstallModel::dialogTitle() const { return Lang::tr(updateAvailable_ ? kUpdateTitle : kInstallTitle); }
QString RouterInstallModel::dialogText() const { return Lang::tr(updateAvailable_ ? kUpdatePrompt : kInstallPrompt); }
QString RouterInstallModel::passwordLabel() const { return Lang::tr(kPasswordLabel); }
QString RouterInstallModel::cancelText() const { return Lang::tr(kCancel); }
QString RouterInstallModel::continueText() const { return Lang::tr(kContinue); }
QString RouterInstallModel::progressText() const {
  // While an install runs, the wording follows the value saved at its start, as a late reply can
  // still change updateAvailable_.
  return Lang::tr((installing_ ? updateOffered_ : updateAvailable_) ? kUpdating : kInstalling);
}

void RouterInstallModel::start() {
  if (started_) return;
  started_ = true;
  _loadVersions();
  _readLocalVersion();
  _checkInstallAvailability();
}

// `then` runs after a failed or unchanged reply too, so an install waiting on it still finishes,
// with the last known version. It is dropped only when the model is gone.
void RouterInstallModel::_readLocalVersion(std::function<void()> then) {
  QPointer<RouterInstallModel> self(this);
  Adaptor::create(kLocalCoreAddress, ports_)->hello([self, then = std::move(then)](std::optional<CoreInfo> info,
                                                                                 std::optional<QString>) {
    if (!self) return;
    if (info && !info->appVersion.isEmpty() && self->localVersion_ != info->appVersion) {
      self->localVersion_ = info->appVersion;
      QSettings().setValue(kLocalVersionKey, info->appVersion);
      self->_updateOffer();
      emit self->changed();
    }
    if (then) then();
  });
}

void RouterInstallModel::_updateOffer() {
  // The replies may come in either order, so each calls this and the later one settles the offer.
  // Until all four conditions hold, updateAvailable_ keeps its value.
  if (installAvailable_ && routerCoreExists_ && localVersion_ && routerVersion_) {
    updateAvailable_ = _compareVersions(*localVersion_, *routerVersion_) > 0;
  }
}

void RouterInstallModel::_loadVersions() {
  QSettings store;
  auto text = [&store](const QString& key) -> std::optional<QString> {
    const QVariant v = store.value(key);
    // Keeps a key that was never stored apart from a stored empty text.
    if (!v.isValid()) return std::nullopt;
    return v.toString();
  };
  localVersion_ = text(kLocalVersionKey);
  routerVersion_ = text(kRouterVersionKey);
  routerCoreExists_ = store.value(kRouterExistsKey, false).toBool();
  emit changed();
}

void RouterInstallModel::_checkInstallAvailability() {
  QPointer<RouterInstallModel> self(this);
  auto lookup = routerLookup_ ? routerLookup_ : RouterLookup(&getRouterIpAddress);
  lookup([self](std::optional<QString> router) {
    if (!self || !router || router->isEmpty()) return;
    self->routerAddress_ = *router;
    Adaptor::create(*router, self->ports_)->availableInstall([self](bool available) {
      if (!self) return;  // the sidebar is gone
      self->installAvailable_ = available;
      self->_updateOffer();
      emit self->changed();
    });
  });
}

// True means only that the install has begun; its outcome comes through the message and installed
// signals.
bool RouterInstallModel::install(const QString& password) {
  if (password.isEmpty() || installing_) return false;
  _installCore(password);
  return true;
}

void RouterInstallModel::_installCore(const QString& password) {
  installing_ = true;
  // Saved before changed() is emitted, so that progressText() already reads the right value.
  updateOffered_ = updateAvailable_;
  emit changed();
  QPointer<RouterInstallModel> self(this);
  Adaptor::create(kLocalCoreAddress, ports_)->installCore(password, [self](std::optional<QString> error) {
    if (!self) return;
    const bool update = self->updateOffered_;
    if (error) {
      LogService::instance().add(QStringLiteral("ERROR"), QStringLiteral("router install: ") + *error);
      emit self->message(Lang::tr(kError) + QStringLiteral(": ") + *error, QStringLiteral("error"), 3000);
      self->installing_ = false;
      self->updateOffered_ = false;
      emit self->changed();
      return;
    }
    // The router now runs the version of the local core that installed it: asked again, in case that core
    // was updated since the sidebar was made.
    self->_readLocalVersion([self, update] {
      // Checked again because _readLocalVersion() may emit changed() just before this, and a slot
      // could delete the model.
      if (!self) return;
      emit self->message(Lang::tr(update ? kUpdated : kInstalled), QStringLiteral("primary"), 3000);
      const QString version = self->localVersion_.value_or(QString());
      QSettings store;
      store.setValue(kRouterVersionKey, version);
      store.setValue(kRouterExistsKey, true);
      self->routerVersion_ = version;
      self->routerCoreExists_ = true;
      self->updateAvailable_ = false;
      self->installing_ = false;
      self->updateOffered_ = false;
      // The core just started on the router joins the cores the window can switch to.
      if (!self->routerAddress_.isEmpty()) Startup::instance().findCore(self->routerAddress_);
      emit self->installed(self->routerAddress_);
      emit self->changed();
    });
  });
}

}  // namespace veyra::client
