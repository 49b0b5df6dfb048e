// The banned nodes page and the about page: the banned list with its unban, and the attached core's
// version, the client identifier and the service's links.
#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "adaptor.h"
#include "records.h"

namespace veyra::client {

// What the banned page shows, first match: "loading" (no answer yet and no nodes), "error" (a failure and
// no nodes), "empty", "list".
QString bannedPageState(bool loading, const QString& errorText, bool hasNodes);

// The banned list: taken from the client information and following it, asked from the core when the page
// is made and again whenever another core becomes the active one. Every request goes to the core that is
// active at the moment (CoreInfoState's); an answer of a core that is no longer active is dropped.
class BannedNodesModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant nodes READ nodesVariant NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  // The unban buttons need a core that answers.
  Q_PROPERTY(bool coreReachable READ coreReachable NOTIFY changed)
 public:
  explicit BannedNodesModel(QObject* parent = nullptr);

  const QList<BannedNode>& nodes() const { return nodes_; }
  QVariant nodesVariant() const;
  bool loading() const { return loading_; }
  QString errorText() const { return errorText_; }
  QString state() const { return bannedPageState(loading_, errorText_, !nodes_.isEmpty()); }
  bool coreReachable() const;

  // Sends "unban_node" to the active core without asking; the answer's list replaces the page's and the
  // client information is read again. Nothing happens without a core.
  Q_INVOKABLE void unban(const QString& hash);

 signals:
  void changed();
  void message(const QString& text, const QString& role, int durationMs, const QString& actionText,
               const QString& action);

 private:
  void onClient();
  void onCore();
  void load();

  QList<BannedNode> nodes_;
  bool loading_ = true;
  QString errorText_;
  std::shared_ptr<Adaptor> loadedFrom_;  // the core whose list was asked last
};

// The text "Veyra Kernel v" (the product's own wording, shown as it is) and the core's version ("—" when unknown).
QString coreVersionLine(const std::optional<CoreInfo>& core);
// "osName (os) vosVersion", each part "—" when unknown; "osVersion (os)" when the version text already
// begins with the name.
QString coreOsLine(const std::optional<CoreInfo>& core);

// The about page: the attached core, the client identifier (copy) and the links of the client information.
class CoreScreenModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
  Q_PROPERTY(QString osLine READ osLine NOTIFY changed)
  Q_PROPERTY(QString clientId READ clientId NOTIFY changed)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)
  // Its own signal: the links' rows are remade only when the links change, not on every poll.
  Q_PROPERTY(QVariant links READ links NOTIFY linksChanged)
 public:
  explicit CoreScreenModel(QObject* parent = nullptr);

  QString versionLine() const { return coreVersionLine(coreInfo()); }
  QString osLine() const { return coreOsLine(coreInfo()); }
  // "-" without client information or without an identifier in it; only a real one can be copied.
  QString clientId() const { return canCopy() ? client_->clientId : QStringLiteral("-"); }
  bool canCopy() const { return client_ && !client_->clientId.isEmpty(); }
  QVariant links() const { return links_; }

  // Puts the identifier on the clipboard and says so; nothing without one.
  Q_INVOKABLE void copyClientId();

 signals:
  void changed();
  void linksChanged();
  void message(const QString& text, const QString& role, int durationMs, const QString& actionText,
               const QString& action);

 private:
  static const std::optional<CoreInfo>& coreInfo();
  void onClient();

  std::optional<ClientInfo> client_;
  QVariant links_ = QVariantList();
};

}  // namespace veyra::client
