/*
 * Finds the cores that answer "hello", attaches the stores to one of them and can later move them
 * to another. Control runs from _initialize through the router lookup and probe, then straight to
 * _startApp when one core answered, or to a selection that ends in chooseCore or cancelChoice.
 * While searching_ or started_ is set no new discovery begins, and switching_ holds off a second
 * switch. Each step changes the fields first and then emits stateChanged, so whoever listens reads
 * the new state.
 */
#include "startup.h"

#include <QTimer>

#include "helpers.h"
#include "lang.h"
#include "stores.h"

namespace veyra::client {

void discoverCores(const QStringList& candidates, std::chrono::milliseconds limit, AdaptorPorts ports,
                   std::function<void(QList<DiscoveredCore>)> done) {
  // The state of one round of probes, shared by the reply and timer callbacks. It lives until the
  // last of them is gone, which may be after done has run.
  struct Round {
    QStringList candidates;
    std::vector<std::optional<CoreInfo>> answers;
    std::vector<bool> ended;
    int open = 0;
    std::function<void(QList<DiscoveredCore>)> done;

    void end(size_t i, std::optional<CoreInfo> info) {
      if (ended[i]) return;  // late answers and late timers find the probe already ended
      ended[i] = true;
      answers[i] = std::move(info);
      if (--open > 0) return;
      QList<DiscoveredCore> found;
      // Walks the candidates and not the arrivals: if the router answers before the local core,
      // the local core is still first in the list.
      for (size_t k = 0; k < answers.size(); ++k) {
        if (answers[k]) found.append({candidates[int(k)], *answers[k]});
      }
      done(std::move(found));
    }
  };
  auto round = std::make_shared<Round>();
  round->candidates = candidates;
  round->answers.resize(size_t(candidates.size()));
  round->ended.assign(size_t(candidates.size()), false);
  // The full count must stand before the first probe starts. With two candidates it goes 2, 1, 0
  // and done runs once; counted up inside the loop, a probe that ended early could reach 0 too
  // soon.
  round->open = int(candidates.size());
  round->done = std::move(done);
  if (candidates.isEmpty()) {
    // With no probes nothing would ever call end, so done is called from here, through the event
    // loop and not inside discoverCores.
    QTimer::singleShot(0, [round] { round->done({}); });
    return;
  }
  for (size_t i = 0; i < size_t(candidates.size()); ++i) {
    Adaptor::create(candidates[int(i)], ports)
        ->hello([round, i](std::optional<CoreInfo> info, std::optional<QString> error) {
          round->end(i, error ? std::nullopt : std::move(info));
        });
    QTimer::singleShot(limit, [round, i] { round->end(i, std::nullopt); });
  }
}

Startup& Startup::instance() {
  static Startup _instance;
  return _instance;
}

QVariantList Startup::cores() const {
  QVariantList list;
  for (const auto& core : discovered_) {
    QVariantMap entry = core.info.toVariant();
    // The address is the key that chooseCore and _switchCore take back.
    entry.insert(QStringLiteral("address"), core.address);
    list.append(entry);
  }
  return list;
}

void Startup::reset() {
  started_ = switching_ = searching_ = false;
  errorText_.clear();
  activeAddress_.clear();
  discovered_.clear();
  emit stateChanged();
}

void Startup::_initialize() {
  // searching_ stays set from here until the probes have ended, so a second call in between does
  // nothing.
  if (started_ || searching_) return;
  searching_ = true;
  auto lookup = routerLookup_ ? routerLookup_ : RouterLookup(&getRouterIpAddress);
  lookup([this](std::optional<QString> router) {
    QStringList candidates{kLocalCoreAddress};
    // A router address equal to the local one would be probed twice and show one core as two.
    if (router && !router->isEmpty() && *router != kLocalCoreAddress) candidates.append(*router);
    probe(candidates);
  });
}

void Startup::probe(QStringList candidates) {
  discoverCores(candidates, kHelloProbeLimit, ports_, [this](QList<DiscoveredCore> found) {
    searching_ = false;
    if (found.isEmpty()) {
      errorText_ = Lang::tr("Не удалось подключиться ни к одному ядру. Проверьте соединение.");
      emit stateChanged();
      return;
    }
    discovered_ = std::move(found);
    if (discovered_.size() == 1) {
      _startApp(discovered_.front().address);
      return;
    }
    // The list is announced before the selection is requested, so the dialog finds its entries in
    // place.
    emit stateChanged();
    emit selectionRequested();
  });
}

void Startup::findCore(const QString& address) { findCoreTry(address, kFindCoreTries); }

void Startup::findCoreTry(QString address, int triesLeft) {
  // Captures by value, because a copy of it is used again in the reply, after this call has
  // returned.
  auto known = [this, address] {
    return std::any_of(discovered_.begin(), discovered_.end(),
                       [&](const DiscoveredCore& c) { return c.address == address; });
  };
  // A silent address costs up to 500 ms per probe and a pause of 1 s, so 30 tries last about 45
  // seconds.
  if (known() || triesLeft <= 0) return;
  discoverCores({address}, kHelloProbeLimit, ports_, [this, address, triesLeft, known](QList<DiscoveredCore> found) {
    // Discovery or another findCore may have added the address while this probe ran; without a
    // second look it would be listed twice.
    if (known()) return;
    if (found.isEmpty()) {
      QTimer::singleShot(1000, this, [this, address, triesLeft] { findCoreTry(address, triesLeft - 1); });
      return;
    }
    discovered_.append(found.front());
    emit stateChanged();
  });
}

void Startup::_retry() {
  errorText_.clear();
  emit stateChanged();
  _initialize();
}

void Startup::chooseCore(const QString& address) {
  if (started_) return;
  for (const auto& core : discovered_) {
    if (core.address == address) {
      _startApp(address);
      return;
    }
  }
}

void Startup::cancelChoice() {
  if (started_) return;
  errorText_ = Lang::tr("Не выбран источник ядра");
  emit stateChanged();
}

void Startup::_startApp(const QString& address) {
  activeAddress_ = address;
  // One adaptor object serves all the stores. Some of them compare their adaptor pointer with that
  // of another store to tell whether both follow the same core, so a second adaptor for the same
  // address would not match.
  auto adaptor = Adaptor::create(address, ports_);
  CoreInfoState::instance().start(adaptor);
  ClientState::instance().start(adaptor);
  StatusState::instance().start(adaptor);
  RoutingRulesState::instance().start(adaptor);
  SettingsState::instance().start(adaptor);
  ConnectionsState::instance().start(adaptor);
  RuleHitsState::instance().start(adaptor);
  SelectionState::instance().start(adaptor);
  LogsState::instance().setAdaptor(adaptor);
  started_ = true;
  errorText_.clear();
  emit stateChanged();
}

void Startup::_switchCore(const QString& address) {
  bool known = std::any_of(discovered_.begin(), discovered_.end(),
                           [&](const DiscoveredCore& c) { return c.address == address; });
  if (!known || address == activeAddress_ || switching_) return;
  switching_ = true;
  emit stateChanged();

  // A core that is not reachable cannot be asked to stop; its last status is no evidence that it runs.
  const auto& status = StatusState::instance().current();
  if (!status || status->paused) {
    _startApp(address);
    // _startApp has announced its state with switching_ still set, so the end of the switch needs
    // an announcement of its own.
    switching_ = false;
    emit stateChanged();
    return;
  }
  // The running tunnel of the current core is stopped first, so two cores never capture at once.
  StatusState::instance().stopCore([this, address](std::optional<QString> error) {
    if (error) {
      // The old core stays attached, as _startApp was not reached. The flag is cleared before
      // switchFailed, so a handler may ask for a switch again.
      switching_ = false;
      emit stateChanged();
      emit switchFailed(Lang::tr("Не удалось отключить ядро перед переключением") + QStringLiteral(": ") +
                        *error);
      return;
    }
    _startApp(address);
    switching_ = false;
    emit stateChanged();
  });
}

}  // namespace veyra::client
