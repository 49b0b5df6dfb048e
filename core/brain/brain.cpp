// The brain: its rules lifecycle (load, update, defaults) and the per-packet decisions.
#include "brain/brain.h"

#include <algorithm>
#include <chrono>
#include <tuple>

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

Decision automaticRules::lookup(const Addr16& addr, std::string* name, CountryCode* country) const {
  std::shared_lock lock(mu_);
  const auto it = ips_.find(addr);
  if (it == ips_.end()) return DecisionNone;
  if (name) *name = it->second.name;
  if (country) *country = it->second.country;
  return it->second.decision;
}

std::vector<automaticRules::Taught> automaticRules::taughtBy(std::string_view name) const {
  const std::string want = normalizeDomain(name);
  std::vector<Taught> out;
  if (want.empty()) return out;
  std::shared_lock lock(mu_);
  for (const auto& [addr, e] : ips_) {
    if (e.name.empty() || e.name.size() > want.size() + 1) continue;
    if (normalizeDomain(e.name) == want) out.push_back({addr, e.name, e.country});
  }
  std::sort(out.begin(), out.end(), [](const Taught& a, const Taught& b) { return a.addr < b.addr; });
  return out;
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

// ---- why ----------------------------------------------------------------------------------------------

std::string_view RuleListKey(RuleList list) noexcept {
  static constexpr std::string_view kKeys[kRuleListCount] = {
      "default",          "private",          "dns",          "check_host",
      "return_ips",       "return_countries", "return_domains", "return_cidrs",
      "to_tun_ips",       "to_tun_countries", "to_tun_domains", "to_tun_cidrs",
      "lock_ips",         "lock_countries",   "lock_domains",   "lock_cidrs",
  };
  const auto i = static_cast<std::size_t>(list);
  return i < kRuleListCount ? kKeys[i] : std::string_view("default");
}

namespace {

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ruleHits::ruleHits() : sinceMs_(unixMsNow()) {}

void ruleHits::add(const RuleRef& rule) {
  std::lock_guard lock(mu_);
  for (auto& [r, n] : hits_) {
    if (r == rule) {
      ++n;
      return;
    }
  }
  try {
    hits_.emplace_back(rule, 1);
  } catch (const std::bad_alloc&) {
    // Out of memory: the flow is not counted.
  }
}

ruleHits::View ruleHits::view() const {
  View v;
  v.sinceMs = sinceMs_;
  {
    std::lock_guard lock(mu_);
    v.hits = hits_;
  }
  std::sort(v.hits.begin(), v.hits.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.list, std::string_view(a.first.entry)) <
           std::pair(b.first.list, std::string_view(b.first.entry));
  });
  return v;
}

namespace {

// The sinks the decision steps report to. The packet path's reports nothing and costs nothing; the
// recording one names the rule (and the lesson of a learned verdict) in a Why. Both see the same steps.
//   rule(list)                        a fixed step decided (default, private, DNS)
//   address(list, addr)               an address list holding the destination decided
//   domain(list, set, name)           a domain set decided (the entry is the matching suffix)
//   country(list, code)               a country list decided
//   cidr(list, ranges, addr)          a range list decided (the entry is the first range holding the address)
//   learned(table, addr)              reads the learned table (the recording sink keeps the lesson)
//   fromLearned(rules, decision, addr) the learned verdict decided
// `kLearns`: whether a range match teaches the learned table (explaining must not change it).
struct NoWhy {
  static constexpr bool kLearns = true;
  void rule(RuleList) noexcept {}
  void address(RuleList, const Addr16&) noexcept {}
  void domain(RuleList, const DomainSet&, std::string_view) noexcept {}
  void country(RuleList, const CountryCode&) noexcept {}
  void cidr(RuleList, const std::optional<CIDRList>&, const Addr16&) noexcept {}
  Decision learned(const automaticRules& t, const Addr16& a) const { return t.decision(a); }
  void fromLearned(const Rules&, Decision, const Addr16&) noexcept {}
};

// The suffix of `name` (normalised) that is in the set; empty when none.
std::string matchingSuffix(const DomainSet& set, std::string_view name) {
  std::string n = normalizeDomain(name);
  std::string_view v = n;
  for (;;) {
    if (set.find(v) != set.end()) return std::string(v);
    const std::size_t dot = v.find('.');
    if (dot == std::string_view::npos) return {};
    v.remove_prefix(dot + 1);
  }
}

template <bool Learns>
struct Recorder {
  static constexpr bool kLearns = Learns;
  explicit Recorder(Why& w) : why(w) {}
  Why& why;
  std::string lessonName;
  CountryCode lessonCountry{};

  void rule(RuleList l) { why.rule = {l, {}}; }
  void address(RuleList l, const Addr16& a) { why.rule = {l, helpers::Ip16uint8ToStr(a)}; }
  void domain(RuleList l, const DomainSet& set, std::string_view name) { why.rule = {l, matchingSuffix(set, name)}; }
  void country(RuleList l, const CountryCode& c) { why.rule = {l, std::string(c.data(), c.size())}; }
  void cidr(RuleList l, const std::optional<CIDRList>& list, const Addr16& a) {
    why.rule = {l, {}};
    for (const auto& r : ranges(list)) {
      if (r.Contains(a)) {
        why.rule.entry = r.String();
        return;
      }
    }
  }
  Decision learned(const automaticRules& t, const Addr16& a) { return t.lookup(a, &lessonName, &lessonCountry); }
  void fromLearned(const Rules& r, Decision d, const Addr16& a) {
    why.learned = true;
    why.learnedName = lessonName;
    why.learnedCountry = lessonCountry;
    if (!lessonName.empty() || lessonCountry != CountryCode{}) {
      // Taught by a DNS answer: the rule is what these rules give that answer (the record never changes, so
      // it is the rule that matched it, or the one that kept it when the rules last changed).
      answerRule(r, lessonName, lessonCountry, why.rule);
      return;
    }
    // Taught by a range match: the range is the rule.
    switch (d) {
      case DecisionLock: cidr(RuleList::lock_cidrs, r.LockCIDRs, a); break;
      case DecisionReturn: cidr(RuleList::return_cidrs, r.ReturnCIDRs, a); break;
      default: cidr(RuleList::to_tun_cidrs, r.ToTunCIDRs, a); break;
    }
  }
};

// answerRule's steps: domain rules outrank country rules; within each kind lock outranks return outranks to
// tunnel.
template <class Sink>
Decision answerRuleWith(const Rules& r, std::string_view name, const CountryCode& country, Sink& sink) {
  static constexpr std::tuple<std::optional<DomainSet> Rules::*, Decision, RuleList> kDomainRules[] = {
      {&Rules::LockDomains, DecisionLock, RuleList::lock_domains},
      {&Rules::ReturnDomains, DecisionReturn, RuleList::return_domains},
      {&Rules::ToTunDomains, DecisionToTun, RuleList::to_tun_domains},
  };
  for (const auto& [set, d, list] : kDomainRules) {
    if (matchDomain(r.*set, name)) {
      sink.domain(list, *(r.*set), name);
      return d;
    }
  }
  if (country == CountryCode{}) return DecisionNone;  // an answer without a country matches no country rule
  static constexpr std::tuple<CountrySet Rules::*, Decision, RuleList> kCountryRules[] = {
      {&Rules::LockCountries, DecisionLock, RuleList::lock_countries},
      {&Rules::ReturnCountries, DecisionReturn, RuleList::return_countries},
      {&Rules::ToTunCountries, DecisionToTun, RuleList::to_tun_countries},
  };
  for (const auto& [set, d, list] : kCountryRules) {
    if (hasCountry(r.*set, country)) {
      sink.country(list, country);
      return d;
    }
  }
  return DecisionNone;
}

}  // namespace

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
  NoWhy none;
  return answerRuleWith(r, name, country, none);
}

Decision answerRule(const Rules& r, std::string_view name, const CountryCode& country, RuleRef& rule) {
  Why why;
  Recorder<false> rec(why);
  const Decision d = answerRuleWith(r, name, country, rec);
  if (d != DecisionNone) rule = std::move(why.rule);
  return d;
}

// ---- decisions ----------------------------------------------------------------------------------------
//
// The order of the steps is the behaviour: a DNS query never goes around the tunnel, other packets to
// private destinations always return, lock beats return beats to tunnel, and rules on names and countries
// reach ordinary packets only through what DNS answers taught the learned table.

template <class Sink>
Decision Brain::thinkOut(const Rules& r, helpers::Proto kind, bool isDNSQuery, std::string_view name,
                         const Addr16& dst, Sink& sink) const {
  if (isDNSQuery && matchDomain(r.LockDomains, name)) {
    sink.domain(RuleList::lock_domains, *r.LockDomains, name);
    return DecisionLock;
  }
  if (isDNSQuery && kind == helpers::Proto::udp) {
    sink.rule(RuleList::dns);
    return DecisionToTun;
  }

  const Decision learned = sink.learned(*r.auto_, dst);

  if (r.LockIps.contains(dst)) {
    sink.address(RuleList::lock_ips, dst);
    return DecisionLock;
  }
  if (learned == DecisionLock) {
    sink.fromLearned(r, DecisionLock, dst);
    return DecisionLock;
  }
  if (matchesCIDR(ranges(r.LockCIDRs), index(r.lockCIDRIndex), dst)) {
    if constexpr (Sink::kLearns) r.auto_->add(DecisionLock, dst);
    sink.cidr(RuleList::lock_cidrs, r.LockCIDRs, dst);
    return DecisionLock;
  }

  if (r.ReturnIps.contains(dst)) {
    sink.address(RuleList::return_ips, dst);
    return DecisionReturn;
  }
  if (learned == DecisionReturn) {
    sink.fromLearned(r, DecisionReturn, dst);
    return DecisionReturn;
  }
  if (isDNSQuery && matchDomain(r.ReturnDomains, name)) {
    sink.domain(RuleList::return_domains, *r.ReturnDomains, name);
    return DecisionToTun;
  }
  if (matchesCIDR(ranges(r.ReturnCIDRs), index(r.returnCIDRIndex), dst)) {
    if constexpr (Sink::kLearns) r.auto_->add(DecisionReturn, dst);
    sink.cidr(RuleList::return_cidrs, r.ReturnCIDRs, dst);
    return DecisionReturn;
  }

  if (r.DefaultDecision == DecisionToTun) {
    sink.rule(RuleList::default_);
    return DecisionToTun;
  }
  if (r.ToTunIps.contains(dst)) {
    sink.address(RuleList::to_tun_ips, dst);
    return DecisionToTun;
  }
  if (learned == DecisionToTun) {
    sink.fromLearned(r, DecisionToTun, dst);
    return DecisionToTun;
  }
  if (isDNSQuery && matchDomain(r.ToTunDomains, name)) {
    sink.domain(RuleList::to_tun_domains, *r.ToTunDomains, name);
    return DecisionToTun;
  }
  if (matchesCIDR(ranges(r.ToTunCIDRs), index(r.toTunCIDRIndex), dst)) {
    if constexpr (Sink::kLearns) r.auto_->add(DecisionToTun, dst);
    sink.cidr(RuleList::to_tun_cidrs, r.ToTunCIDRs, dst);
    return DecisionToTun;
  }
  sink.rule(RuleList::default_);
  return r.DefaultDecision;
}

Decision Brain::ThinkForOut(std::uint16_t /*srcPort*/, std::uint16_t /*dstPort*/, helpers::Proto kind,
                            bool isDNSQuery, std::string_view name, const Addr16& /*src*/,
                            const Addr16& dst) const {
  if (kind == helpers::Proto::none) return DecisionReturn;
  if (!isDNSQuery && isPrivate(dst)) return DecisionReturn;
  const auto pinned = currentRules.read();
  NoWhy none;
  return thinkOut(*pinned, kind, isDNSQuery, name, dst, none);
}

Decision Brain::ThinkForNewFlow(std::uint16_t /*srcPort*/, std::uint16_t /*dstPort*/, helpers::Proto kind,
                                bool isDNSQuery, std::string_view name, const Addr16& /*src*/, const Addr16& dst,
                                Why& why) const {
  why = Why{};
  const auto pinned = currentRules.read();
  Decision d;
  if (kind == helpers::Proto::none) {
    d = DecisionReturn;  // nothing to judge it by; the devices do not carry such packets
  } else if (!isDNSQuery && isPrivate(dst)) {
    why.rule = {RuleList::private_, {}};
    d = DecisionReturn;
  } else {
    Recorder<true> rec(why);
    d = thinkOut(*pinned, kind, isDNSQuery, name, dst, rec);
  }
  pinned->hits_->add(why.rule);
  return d;
}

Decision Brain::ExplainAddress(const Addr16& dst, Why& why) const {
  why = Why{};
  if (isPrivate(dst)) {
    why.rule = {RuleList::private_, {}};
    return DecisionReturn;
  }
  const auto pinned = currentRules.read();
  Recorder<false> rec(why);
  return thinkOut(*pinned, helpers::Proto::tcp, false, {}, dst, rec);
}

Brain::NameVerdict Brain::ExplainName(std::string_view name) const {
  NameVerdict v;
  const auto pinned = currentRules.read();
  const Rules& r = *pinned;
  const std::vector<automaticRules::Taught> taught = r.auto_->taughtBy(name);
  v.seenInDns = !taught.empty();
  if (matchDomain(&domainsForTun, name)) {
    // A network-check host's answers always pass as to tunnel and teach nothing.
    v.decision = DecisionToTun;
    v.why.rule = {RuleList::check_host, matchingSuffix(domainsForTun, name)};
  } else {
    // A country rule can only be known from an answer that was seen.
    const CountryCode country = taught.empty() ? CountryCode{} : taught.front().country;
    v.decision = answerRule(r, name, country, v.why.rule);
    if (v.decision == DecisionNone) {
      v.decision = r.DefaultDecision;
      v.why.rule = {RuleList::default_, {}};
    }
    if (!taught.empty()) {
      v.why.learned = true;
      v.why.learnedName = taught.front().name;
      v.why.learnedCountry = country;
    }
  }
  for (const auto& t : taught) {
    NameVerdict::Address a;
    a.addr = t.addr;
    a.decision = ExplainAddress(t.addr, a.why);
    v.addresses.push_back(std::move(a));
  }
  return v;
}

std::string Brain::LearnedName(const Addr16& addr) const {
  const auto pinned = currentRules.read();
  std::string name;
  (void)pinned->auto_->lookup(addr, &name, nullptr);
  return name;
}

ruleHits::View Brain::RuleHits() const {
  const auto pinned = currentRules.read();
  return pinned->hits_->view();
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
