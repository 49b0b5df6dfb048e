/*
 * Backs two pages with data held in shared state objects. BannedNodesModel starts from the client
 * information's banned list, asks the active core for a fresh one, and lets later client
 * publications and unban answers replace it. bannedPageState reduces its three fields to one page
 * state. CoreScreenModel keeps a copy of the client information, reads core information on demand,
 * and formats both through the free line functions. Both models follow the shared objects' signals
 * and re-emit their own.
 */
#include "bannedmodel.h"

#include <QPointer>

#include "helpers.h"
#include "lang.h"
#include "stores.h"

namespace veyra::client {
namespace {

const QString kUnknown = QStringLiteral("—");

QString orUnknown(const QString& value) { return value.isEmpty() ? kUnknown : value; }

}  // namespace

QString bannedPageState(bool loading, const QString& errorText, bool hasNodes) {
  // Nodes outrank both other inputs: with a list on hand, a running request or a failure still
  // gives "list".
  if (loading && !hasNodes) return QStringLiteral("loading");
  if (!errorText.isEmpty() && !hasNodes) return QStringLiteral("error");
  if (!hasNodes) return QStringLiteral("empty");
  return QStringLiteral("list");
}

// ---- BannedNodesModel

BannedNodesModel::BannedNodesModel(QObject* parent) : QObject(parent) {
  // loading_ stays true here, so an empty starting list reads as "loading" until load() is
  // answered.
  if (const auto& client = ClientState::instance().last()) nodes_ = client->bannedNodes;
  connect(&ClientState::instance(), &ClientState::changed, this, &BannedNodesModel::onClient);
  connect(&CoreInfoState::instance(), &CoreInfoState::changed, this, &BannedNodesModel::onCore);
  connect(&StatusState::instance(), &StatusState::reachableChanged, this, &BannedNodesModel::changed);
  load();
}

bool BannedNodesModel::coreReachable() const { return StatusState::instance().reachable(); }

// loadedFrom_ shares ownership, so the old adaptor's address cannot be reused by a new one and the
// comparison stays reliable.
void BannedNodesModel::onCore() {
  // Another core is active: its list, not the previous core's.
  if (CoreInfoState::instance().adaptor() == loadedFrom_) return;
  // The reset must come before load(): without a core, load() sets loading_ and errorText_ at
  // once, and a later reset would erase that error.
  nodes_.clear();
  loading_ = true;
  errorText_.clear();
  load();
  emit changed();
}

void BannedNodesModel::onClient() {
  const auto& client = ClientState::instance().last();
  // An absent publication leaves the shown list alone.
  if (!client) return;
  nodes_ = client->bannedNodes;
  loading_ = false;
  errorText_.clear();
  emit changed();
}

void BannedNodesModel::load() {
  loadedFrom_ = CoreInfoState::instance().adaptor();
  if (!loadedFrom_) {
    loading_ = false;
    errorText_ = Lang::tr("Ядро недоступно");
    emit changed();
    return;
  }
  // The answer may arrive after the page is gone; the QPointer is then null and the callback does
  // nothing.
  QPointer<BannedNodesModel> self(this);
  CoreInfoState::instance().bannedNodes([self](std::optional<QList<BannedNode>> list, std::optional<QString> error) {
    if (!self) return;
    self->loading_ = false;
    // No error yields an empty string, which also clears an earlier failure. On a failure without
    // a list the old nodes stay.
    self->errorText_ = error.value_or(QString());
    if (list) self->nodes_ = std::move(*list);
    emit self->changed();
  });
}

QVariant BannedNodesModel::nodesVariant() const {
  QVariantList out;
  for (const auto& node : nodes_) {
    out.append(QVariantMap{{QStringLiteral("hash"), node.hash},
                           {QStringLiteral("country"), node.country.trimmed().toUpper()},
                           {QStringLiteral("label"), node.label()}});
  }
  return out;
}

void BannedNodesModel::unban(const QString& hash) {
  QPointer<BannedNodesModel> self(this);
  CoreInfoState::instance().unbanNode(hash, [self](std::optional<QList<BannedNode>> list, std::optional<QString> error) {
    if (!self) return;
    // A refused unban changes no field, so the page keeps its list and only the message appears.
    if (error) {
      emit self->message(Lang::tr("Ошибка") + QStringLiteral(": ") + *error, QStringLiteral("error"), 2000, {}, {});
      return;
    }
    if (list) self->nodes_ = std::move(*list);
    emit self->changed();
    ClientState::instance().refresh();
    emit self->message(Lang::tr("Нода разблокирована"), QStringLiteral("primary"), 2000, {}, {});
  });
}

// ---- The about page

QString coreVersionLine(const std::optional<CoreInfo>& core) {
  return QStringLiteral("Veyra Kernel v") + (core ? orUnknown(core->appVersion) : kUnknown);
}

QString coreOsLine(const std::optional<CoreInfo>& core) {
  const CoreInfo info = core.value_or(CoreInfo());
  // A version that already begins with the system's name (a Linux core's "Debian GNU/Linux 12 (bookworm)
  // 6.1.0-18-amd64" under the name "Debian GNU/Linux") says it all: the name is not repeated, and no "v"
  // goes before a text that is no version number.
  const QString& name = info.osName;
  const QString& version = info.osVersion;
  // The size test comes first so that at() stays in range. "Debian GNU/Linux" has 16 characters
  // and the version's character 16 is a space, so it matches; "Win" against "Windows 11" finds "d"
  // and does not.
  if (!name.isEmpty() && version.startsWith(name) &&
      (version.size() == name.size() || version.at(name.size()).isSpace())) {
    return version + QStringLiteral(" (") + orUnknown(info.os) + QLatin1Char(')');
  }
  return orUnknown(name) + QStringLiteral(" (") + orUnknown(info.os) + QStringLiteral(") v") + orUnknown(version);
}

CoreScreenModel::CoreScreenModel(QObject* parent) : QObject(parent) {
  onClient();
  // Every publication, also an absent one, replaces what the page shows.
  connect(&ClientState::instance(), &ClientState::changed, this, &CoreScreenModel::onClient);
  connect(&CoreInfoState::instance(), &CoreInfoState::changed, this, &CoreScreenModel::changed);
}

void CoreScreenModel::onClient() {
  client_ = ClientState::instance().last();
  QVariantList links;
  if (client_) {
    for (const auto& link : client_->links) links.append(link.toVariant());
  }
  // Comparing by value keeps linksChanged silent when a publication brings equal links; changed is
  // emitted either way.
  if (QVariant(links) != links_) {
    links_ = links;
    emit linksChanged();
  }
  emit changed();
}

const std::optional<CoreInfo>& CoreScreenModel::coreInfo() { return CoreInfoState::instance().last(); }

void CoreScreenModel::copyClientId() {
  // canCopy() also guarantees that client_ holds a value for the dereference below.
  if (!canCopy()) return;
  copyToClipboard(client_->clientId);
  emit message(Lang::tr("ID клиента скопирован"), QStringLiteral("primary"), 2000, {}, {});
}

}  // namespace veyra::client
