// Start-up of the window: the search for running cores (the local one and the home router's), the choice
// between two, attaching the stores to the chosen core, and switching the core later. The QML start screen
// draws this object's state; everything runs on the GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QStringList>
#include <QVariant>

#include "adaptor.h"
#include "records.h"

namespace veyra::client {

inline constexpr std::chrono::milliseconds kHelloProbeLimit{500};
inline const QString kLocalCoreAddress = QStringLiteral("127.0.0.1");
inline constexpr int kFindCoreTries = 30;

struct DiscoveredCore {
  QString address;
  CoreInfo info;
};

// Sends "hello" to every candidate at once. A probe ends with the core's answer, with nothing on any error,
// or with nothing when `limit` passes first; whatever arrives later is ignored. `done` gets the cores that
// answered, in candidate order, once every probe has ended.
void discoverCores(const QStringList& candidates, std::chrono::milliseconds limit, AdaptorPorts ports,
                   std::function<void(QList<DiscoveredCore>)> done);

class Startup : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool started READ started NOTIFY stateChanged)
  Q_PROPERTY(bool switching READ switching NOTIFY stateChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
  Q_PROPERTY(QString activeAddress READ activeAddress NOTIFY stateChanged)
  // The discovered cores in discovery order: maps of the CoreInfo fields plus "address".
  Q_PROPERTY(QVariantList cores READ cores NOTIFY stateChanged)
 public:
  using RouterLookup = std::function<void(std::function<void(std::optional<QString>)>)>;

  static Startup& instance();

  bool started() const { return started_; }
  bool switching() const { return switching_; }
  const QString& errorText() const { return errorText_; }
  const QString& activeAddress() const { return activeAddress_; }
  QVariantList cores() const;
  const QList<DiscoveredCore>& discovered() const { return discovered_; }

  // Discovery: the local core first, the router's second when the router's address is known.
  Q_INVOKABLE void _initialize();
  Q_INVOKABLE void _retry();
  Q_INVOKABLE void _startApp(const QString& address);
  Q_INVOKABLE void _switchCore(const QString& address);
  // Asks the core at `address` for "hello" every second, up to kFindCoreTries times, until it answers; then it
  // joins the discovered cores (a core that was already discovered stays as it is).
  void findCore(const QString& address);
  // The outcome of the selection dialog.
  Q_INVOKABLE void chooseCore(const QString& address);
  Q_INVOKABLE void cancelChoice();

  // For tests and the lab: other ports than the standard ones, another router lookup.
  void setPorts(AdaptorPorts ports) { ports_ = ports; }
  void setRouterLookup(RouterLookup lookup) { routerLookup_ = std::move(lookup); }
  // Back to the state at creation (tests).
  void reset();

 signals:
  void stateChanged();
  // Two or more cores answered: the window shows the selection dialog.
  void selectionRequested();
  // The current core could not be stopped before a switch; the text is ready to show.
  void switchFailed(const QString& message);

 private:
  Startup() = default;
  void probe(QStringList candidates);
  void findCoreTry(QString address, int triesLeft);

  bool started_ = false;
  bool switching_ = false;
  bool searching_ = false;
  QString errorText_;
  QString activeAddress_;
  QList<DiscoveredCore> discovered_;
  AdaptorPorts ports_;
  RouterLookup routerLookup_;
};

}  // namespace veyra::client
