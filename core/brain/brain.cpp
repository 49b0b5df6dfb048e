// The brain: its rules lifecycle (load, update, defaults) and the per-packet decisions.
#include "brain/brain.h"

#include <algorithm>

#include "config/config.h"
#include "log/log.h"

namespace veyra::brain {
namespace {

constexpr char toLowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool hasUpper(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The suffix walk of matchDomain on an already normalised name.
bool matchNormalised(const DomainSet& set, std::string_view name) noexcept {
  for (;;) {
    if (set.find(name) != set.end()) return true;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

std::span<const ipcidr::IPCIDR> ranges(const std::optional<CIDRList>& list) noexcept {
  return list ? std::span<const ipcidr::IPCIDR>(*list) : std::span<const ipcidr::IPCIDR>();
}

const cidrIndex* index(const std::optional<cidrIndex>& idx) noexcept { return idx ? &*idx : nullptr; }

bool hasCountry(const CountrySet& set, const CountryCode& c) noexcept { return set.find(c) != set.end(); }

}  // namespace

// ---- domains and addresses ----------------------------------------------------------------------------

std::string normalizeDomain(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), toLowerAscii);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<DomainSet> normalizeDomainSet(const std::optional<DomainSet>& set) {
  if (!set) return std::nullopt;
  DomainSet out;
  out.reserve(set->size());
  for (const std::string& name : *set) {
    std::string n = normalizeDomain(name);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

bool matchDomain(const DomainSet* set, std::string_view name) noexcept {
  if (set == nullptr || set->empty()) return false;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!hasUpper(name)) return matchNormalised(*set, name);
  // Names from DNS keep their case; lower-case them on the stack (a DNS name has at most 255 bytes, the
  // heap is only for the odd longer text).
  char buf[256];
  if (name.size() <= sizeof buf) {
    std::transform(name.begin(), name.end(), buf, toLowerAscii);
    return matchNormalised(*set, std::string_view(buf, name.size()));
  }
  try {
    const std::string lowered = normalizeDomain(name);
    return matchNormalised(*set, lowered);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool isPrivate(const Addr16& a) noexcept {
  const std::uint8_t b0 = a[12];
  const std::uint8_t b1 = a[13];
  if (b0 == 127 || b0 == 10) return true;
  if (b0 == 172 && b1 >= 16 && b1 <= 31) return true;
  if (b0 == 192 && b1 == 168) return true;
  if (b0 == 169 && b1 == 254) return true;
  if (b0 >= 224 && b0 <= 239) return true;
  return b0 == 255 && b1 == 255 && a[14] == 255 && a[15] == 255;
}

// ---- learned table ----------------------------------------------------------------------------------

int rank(Decision d) noexcept {
  switch (d) {
    case DecisionLock: return 3;
    case DecisionReturn: return 2;
    case DecisionToTun: return 1;
    default: return 0;
  }
}

Decision automaticRules::decision(const Addr16& addr) const {
  std::shared_lock lock(mu_);
  const auto it = ips_.find(addr);
  return it == ips_.end() ? DecisionNone : it->second.decision;
}

void automaticRules::addLocked(Decision d, const Addr16& addr, const Lesson& lesson) {
  if (rank(d) == 0) return;  // "none" never outranks anything, not even an absent entry
  try {
    auto [it, inserted] = ips_.try_emplace(addr);
    Entry& e = it->second;
    if (!inserted && rank(d) <= rank(e.decision)) return;
    e.decision = d;
    e.name.assign(lesson.name);
    e.country = lesson.country;
  } catch (const std::bad_alloc&) {
    // Out of memory: the packet still gets its verdict, the address is just not remembered.
  }
}

void automaticRules::add(Decision d, const Addr16& addr) {
  std::unique_lock lock(mu_);
  addLocked(d, addr, Lesson{});
}

void automaticRules::addAll(std::span<const Addr16> addrs, Decision d, const Lesson& lesson) {
  if (addrs.empty()) return;
  std::unique_lock lock(mu_);
  for (const Addr16& a : addrs) addLocked(d, a, lesson);
}

std::size_t automaticRules::size() const {
  std::shared_lock lock(mu_);
  return ips_.size();
}

void automaticRules::carryInto(automaticRules& next, const Rules& rules) const noexcept {
  // The new rules' verdicts are worked out first, then taught under the new table's lock in one step (it may
  // be in use by the packet path already).
  struct Kept {
    const Addr16* addr;
    const Entry* entry;
    Decision decision;
  };
  std::vector<Kept> kept;
  std::shared_lock lock(mu_);
  try {
    kept.reserve(ips_.size());
  } catch (const std::bad_alloc&) {
    return;  // out of memory: the new table starts empty, and DNS answers teach it again
  }
  for (const auto& [addr, e] : ips_) {
    if (e.name.empty() && e.country == CountryCode{}) continue;  // a range match
    const Decision d = answerRule(rules, e.name, e.country);
    if (d != DecisionNone) kept.push_back({&addr, &e, d});
  }
  std::unique_lock into(next.mu_);
  for (const Kept& k : kept) next.addLocked(k.decision, *k.addr, Lesson{k.entry->name, k.entry->country});
}

// ---- brain --------------------------------------------------------------------------------------------

namespace {

DomainSet makeDomainsForTun(std::span<const std::string> domains) {
  DomainSet set;
  for (const std::string& d : domains) {
    std::string n = normalizeDomain(d);
    if (!n.empty()) set.insert(std::move(n));
  }
  return set;
}

std::unique_ptr<Rules> emptyRules() {
  auto r = std::make_unique<Rules>();
  r->ensureMaps();
  return r;
}

}  // namespace

Brain::Brain(const config::Store& store, std::span<const std::string> domains)
    : store_(store), domainsForTun(makeDomainsForTun(domains)), currentRules(emptyRules()) {
  auto loaded = loadRules();
  if (!loaded) {
    log::warn("Load rules error. Use default rules", {log::Err(loaded.error())});
    rulesNotFound.store(true);
    return;  // the empty record made above stays current
  }
  currentRules.publish(std::make_unique<Rules>(std::move(*loaded)));
}

std::unique_ptr<Brain> New(const config::Store& store, std::span<const std::string> domainsForTun) {
  return std::make_unique<Brain>(store, domainsForTun);
}

Rules Brain::CurrentRules() const {
  const auto r = currentRules.read();
  return cloneRules(r.get());
}

Decision Brain::learnedFor(const Addr16& addr) const {
  const auto r = currentRules.read();
  return r->auto_->decision(addr);
}

Status Brain::UpdateRules(const Rules* patch, UpdateError* why) {
  const auto refused = [why](Error e) -> Status {
    if (why) *why = UpdateError::refused;
    return e;
  };
  if (patch == nullptr) return refused(Error("patch is nil"));
  std::lock_guard lock(updateMu);
  try {
    const Rules* current = currentRules.writerView();
    auto next = std::make_unique<Rules>(cloneRules(current));
    if (patch->DefaultDecision != DecisionNone) next->DefaultDecision = patch->DefaultDecision;
    if (next->DefaultDecision != DecisionReturn && next->DefaultDecision != DecisionToTun &&
        next->DefaultDecision != DecisionLock) {
      return refused(Error::format("invalid default decision: {}", static_cast<int>(next->DefaultDecision)));
    }
    if (patch->ReturnIpsList) next->ReturnIpsList = patch->ReturnIpsList;
    if (patch->ReturnCountriesList) next->ReturnCountriesList = patch->ReturnCountriesList;
    if (patch->ToTunIpsList) next->ToTunIpsList = patch->ToTunIpsList;
    if (patch->ToTunCountriesList) next->ToTunCountriesList = patch->ToTunCountriesList;
    if (patch->LockIpsList) next->LockIpsList = patch->LockIpsList;
    if (patch->LockCountriesList) next->LockCountriesList = patch->LockCountriesList;
    if (patch->ExitDefaultCountry) next->ExitDefaultCountry = patch->ExitDefaultCountry;
    if (patch->ExitRules) next->ExitRules = patch->ExitRules;
    if (patch->ReturnDomains) next->ReturnDomains = patch->ReturnDomains;
    if (patch->ToTunDomains) next->ToTunDomains = patch->ToTunDomains;
    if (patch->LockDomains) next->LockDomains = patch->LockDomains;
    if (patch->ReturnCIDRs) next->ReturnCIDRs = patch->ReturnCIDRs;
    if (patch->ToTunCIDRs) next->ToTunCIDRs = patch->ToTunCIDRs;
    if (patch->LockCIDRs) next->LockCIDRs = patch->LockCIDRs;
    if (auto s = next->buildMaps(); !s) return refused(s.error());
    if (auto s = next->SaveRules(store_); !s) {
      if (why) *why = UpdateError::notStored;
      return s;
    }
    // What was learned goes over before the new record is published, so that no packet of an address whose
    // verdict stays finds it forgotten; what readers of the old record still teach it until they have all
    // left is carried over once more afterwards.
    current->auto_->carryInto(*next->auto_, *next);
    automaticRules& learned = *next->auto_;
    const std::unique_ptr<Rules> old = currentRules.publish(std::move(next));
    old->auto_->carryInto(learned, *currentRules.writerView());
  } catch (const std::bad_alloc&) {
    return refused(Error("out of memory updating the rules"));
  }
  return {};
}

void Brain::SetDefaultRulesIfNeeded(std::string_view country) {
  if (!rulesNotFound.load()) return;
  Rules patch;
  patch.DefaultDecision = DecisionToTun;
  patch.ReturnCountriesList = StringList{std::string(country)};
  if (auto s = UpdateRules(&patch); !s) {
    log::error("save default rules error", {log::Err(s.error())});
    return;
  }
  rulesNotFound.store(false);
}

Decision answerRule(const Rules& r, std::string_view name, const CountryCode& country) noexcept {
  // Domain rules outrank country rules; within each kind lock outranks return outranks to tunnel.
  static constexpr std::pair<std::optional<DomainSet> Rules::*, Decision> kDomainRules[] = {
      {&Rules::LockDomains, DecisionLock},
      {&Rules::ReturnDomains, DecisionReturn},
      {&Rules::ToTunDomains, DecisionToTun},
  };
  for (const auto& [set, d] : kDomainRules) {
    if (matchDomain(r.*set, name)) return d;
  }
  if (country == CountryCode{}) return DecisionNone;  // an answer without a country matches no country rule
  static constexpr std::pair<CountrySet Rules::*, Decision> kCountryRules[] = {
      {&Rules::LockCountries, DecisionLock},
      {&Rules::ReturnCountries, DecisionReturn},
      {&Rules::ToTunCountries, DecisionToTun},
  };
  for (const auto& [set, d] : kCountryRules) {
    if (hasCountry(r.*set, country)) return d;
  }
  return DecisionNone;
}

// ---- decisions ----------------------------------------------------------------------------------------
//
// The order of the steps is the behaviour: a DNS query never goes around the tunnel, other packets to
// private destinations always return, lock beats return beats to tunnel, and rules on names and countries
// reach ordinary packets only through what DNS answers taught the learned table.

Decision Brain::ThinkForOut(std::uint16_t /*srcPort*/, std::uint16_t /*dstPort*/, helpers::Proto kind,
                            bool isDNSQuery, std::string_view name, const Addr16& /*src*/,
                            const Addr16& dst) const {
  if (kind == helpers::Proto::none) return DecisionReturn;
  if (!isDNSQuery && isPrivate(dst)) return DecisionReturn;

  const auto pinned = currentRules.read();
  const Rules& r = *pinned;

  if (isDNSQuery && matchDomain(r.LockDomains, name)) return DecisionLock;
  if (isDNSQuery && kind == helpers::Proto::udp) return DecisionToTun;

  const Decision learned = r.auto_->decision(dst);

  if (r.LockIps.contains(dst) || learned == DecisionLock) return DecisionLock;
  if (matchesCIDR(ranges(r.LockCIDRs), index(r.lockCIDRIndex), dst)) {
    r.auto_->add(DecisionLock, dst);
    return DecisionLock;
  }

  if (r.ReturnIps.contains(dst) || learned == DecisionReturn) return DecisionReturn;
  if (isDNSQuery && matchDomain(r.ReturnDomains, name)) return DecisionToTun;
  if (matchesCIDR(ranges(r.ReturnCIDRs), index(r.returnCIDRIndex), dst)) {
    r.auto_->add(DecisionReturn, dst);
    return DecisionReturn;
  }

  if (r.DefaultDecision == DecisionToTun) return DecisionToTun;
  if (r.ToTunIps.contains(dst) || learned == DecisionToTun) return DecisionToTun;
  if (isDNSQuery && matchDomain(r.ToTunDomains, name)) return DecisionToTun;
  if (matchesCIDR(ranges(r.ToTunCIDRs), index(r.toTunCIDRIndex), dst)) {
    r.auto_->add(DecisionToTun, dst);
    return DecisionToTun;
  }
  return r.DefaultDecision;
}

Decision Brain::ThinkForIn(std::uint16_t /*srcPort*/, std::uint16_t /*dstPort*/, helpers::Proto kind,
                           bool isDNSResponse, std::string_view name, const InPacket& packet) const {
  if (kind == helpers::Proto::none) return DecisionReturn;

  const auto pinned = currentRules.read();
  const Rules& r = *pinned;

  if (isDNSResponse) {
    if (matchDomain(&domainsForTun, name)) return DecisionToTun;  // teaches nothing
    if (const Decision d = answerRule(r, name, packet.Country); d != DecisionNone) {
      r.auto_->addAll(packet.Addrs, d, Lesson{name, packet.Country});
      return d;
    }
  }

  const Decision learned = r.auto_->decision(packet.Src);
  if (r.LockIps.contains(packet.Src) || learned == DecisionLock) return DecisionLock;
  if (matchesCIDR(ranges(r.LockCIDRs), index(r.lockCIDRIndex), packet.Src)) {
    r.auto_->add(DecisionLock, packet.Src);
    return DecisionLock;
  }
  return DecisionToTun;
}

}  // namespace veyra::brain
