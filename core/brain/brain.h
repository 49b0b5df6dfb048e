// The routing brain: the user's routing rules (return, to tunnel, lock per address, range, domain and
// country), their file "rules.json", and the verdict for every packet the capture devices carry.
//
// A rules record never changes once it is current; an update builds a new record and publishes it whole.
// Packet decisions pin the current record without a lock (see published.h) and read its sets freely. The
// only mutable part of a record is its learned table (addresses taught by DNS answers and range matches),
// which has its own reader/writer lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "brain/cidr_index.h"
#include "brain/published.h"
#include "helpers/addr.h"
#include "helpers/packet.h"
#include "ipcidr/ipcidr.h"

namespace veyra::config {
class Store;
}

namespace veyra::brain {

using helpers::Addr16;

// The routing verdict. Values outside 0-3 can be read from a file; buildMaps rejects them.
enum Decision : std::int8_t {
  DecisionNone = 0,
  DecisionReturn = 1,
  DecisionToTun = 2,
  DecisionLock = 3,
};

// Two bytes of a country text as written ("DE"), compared byte for byte; both zero means "no country".
using CountryCode = std::array<char, 2>;

// One exit-country choice; carried to the node at registration, never interpreted here.
struct ExitRule {
  std::string MatchType;    // "match_type"
  std::string MatchValue;   // "match_value"
  std::string ExitCountry;  // "exit_country"
  friend bool operator==(const ExitRule&, const ExitRule&) = default;
};

// Hashes of the rule sets. Addresses mix both halves of the 16 bytes (IPv4 keys have twelve zero bytes,
// so the last four must reach every bit of the hash).
struct Addr16Hash {
  std::size_t operator()(const Addr16& a) const noexcept {
    std::uint64_t lo;
    std::uint64_t hi;
    std::memcpy(&lo, a.data(), 8);
    std::memcpy(&hi, a.data() + 8, 8);
    std::uint64_t h = (lo * 0x9E3779B97F4A7C15ull) ^ hi;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

struct CountryHash {
  std::size_t operator()(const CountryCode& c) const noexcept {
    return (static_cast<std::size_t>(static_cast<unsigned char>(c[0])) << 8) |
           static_cast<unsigned char>(c[1]);
  }
};

// Domain sets are looked up with string_view suffixes of a name: no string is built per label.
struct DomainHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  std::size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
};

using AddrSet = std::unordered_set<Addr16, Addr16Hash>;
using CountrySet = std::unordered_set<CountryCode, CountryHash>;
using DomainSet = std::unordered_set<std::string, DomainHash, std::equal_to<>>;
using StringList = std::vector<std::string>;
using CIDRList = std::vector<ipcidr::IPCIDR>;

struct Rules;

// Which rule decided: a list of the rules, named by its rules-JSON key, or one of the fixed steps of the
// decision (no rule matched: the default; a private destination; a DNS query; a network-check host).
enum class RuleList : std::uint8_t {
  default_,
  private_,
  dns,
  check_host,
  return_ips,
  return_countries,
  return_domains,
  return_cidrs,
  to_tun_ips,
  to_tun_countries,
  to_tun_domains,
  to_tun_cidrs,
  lock_ips,
  lock_countries,
  lock_domains,
  lock_cidrs,
};
inline constexpr std::size_t kRuleListCount = 16;

// "return_domains", "default", "private", "dns", "check_host", ...
std::string_view RuleListKey(RuleList list) noexcept;

// A rule: its list and the entry as written there ("example.com", "10.0.0.0/8", "DE", "203.0.113.5"); the
// entry is empty for the default, private and DNS steps.
struct RuleRef {
  RuleList list = RuleList::default_;
  std::string entry;
  friend bool operator==(const RuleRef&, const RuleRef&) = default;
};

// Why a decision was taken: the rule, and when the verdict came from the learned table, the DNS answer that
// taught it (its name and country; both empty for a range match, which names its range as the rule).
struct Why {
  RuleRef rule;
  bool learned = false;
  std::string learnedName;
  CountryCode learnedCountry{};
};

// What taught a learned decision: the queried name and the country of the DNS answer whose rule matched. A
// range match teaches with neither (the next packet matches the range again anyway).
struct Lesson {
  std::string_view name;
  CountryCode country{};
};

// Learned table: decisions taught while one rules record was current. No size limit, no expiry; it goes
// with its record. A decision is replaced only by one of higher rank (lock > return > to tunnel > none).
class automaticRules {
 public:
  // The learned decision of an address, none when absent (read lock).
  Decision decision(const Addr16& addr) const;
  // Stores `d` for the address when it outranks what was learned (write lock); a range match.
  void add(Decision d, const Addr16& addr);
  // The same for every address of a DNS answer, in order, under one write lock; the answer's name and
  // country are kept with what they taught.
  void addAll(std::span<const Addr16> addrs, Decision d, const Lesson& lesson);
  std::size_t size() const;
  // The learned decision of an address with the lesson that taught it (name and country empty for a range
  // match); none when absent.
  Decision lookup(const Addr16& addr, std::string* name, CountryCode* country) const;
  // Every address taught by a DNS answer for `name` (compared normalised), with the answer's country.
  struct Taught {
    Addr16 addr{};
    std::string name;  // as the answer had it
    CountryCode country{};
  };
  std::vector<Taught> taughtBy(std::string_view name) const;
  // Teaches `next` (the table of `rules`, the record that replaces this one's) what those rules give for
  // the DNS answers this table learned from: a decision the new rules still give stays learned (with the
  // decision they give now), one they no longer give is dropped. Range matches are not carried.
  void carryInto(automaticRules& next, const Rules& rules) const noexcept;

 private:
  struct Entry {
    Decision decision = DecisionNone;
    std::string name;     // the lesson's, empty for a range match
    CountryCode country{};
  };
  void addLocked(Decision d, const Addr16& addr, const Lesson& lesson);

  mutable std::shared_mutex mu_;
  std::unordered_map<Addr16, Entry, Addr16Hash> ips_;
};

int rank(Decision d) noexcept;

// How many new flows each rule decided while one rules record was current (it goes with its record, so a
// rules change starts the counts again).
class ruleHits {
 public:
  ruleHits();
  void add(const RuleRef& rule);
  struct View {
    std::int64_t sinceMs = 0;  // unix ms: when the record was made (start, or the last rules change)
    std::vector<std::pair<RuleRef, std::uint64_t>> hits;  // by list, then entry
  };
  View view() const;

 private:
  const std::int64_t sinceMs_;
  mutable std::mutex mu_;
  std::vector<std::pair<RuleRef, std::uint64_t>> hits_;  // few rules see flows: a short list
};

// The rules record. A list field that is absent (nullopt) was absent or null in the JSON it was decoded
// from; in a patch that means "keep the current value", while an empty list empties the field.
struct Rules {
  Decision DefaultDecision = DecisionNone;  // "default_decision"
  std::optional<StringList> ReturnIpsList;        // "return_ips"
  std::optional<StringList> ReturnCountriesList;  // "return_countries"
  std::optional<StringList> ToTunIpsList;         // "to_tun_ips"
  std::optional<StringList> ToTunCountriesList;   // "to_tun_countries"
  std::optional<StringList> LockIpsList;          // "lock_ips"
  std::optional<StringList> LockCountriesList;    // "lock_countries"

  // Built by buildMaps from the lists above; never read from or written to JSON.
  AddrSet ReturnIps;
  CountrySet ReturnCountries;
  AddrSet ToTunIps;
  CountrySet ToTunCountries;
  AddrSet LockIps;
  CountrySet LockCountries;

  std::optional<DomainSet> ReturnDomains;  // "return_domains"
  std::optional<CIDRList> ReturnCIDRs;     // "return_cidrs"
  std::optional<DomainSet> ToTunDomains;   // "to_tun_domains"
  std::optional<CIDRList> ToTunCIDRs;      // "to_tun_cidrs"
  std::optional<DomainSet> LockDomains;    // "lock_domains"
  std::optional<CIDRList> LockCIDRs;       // "lock_cidrs"
  std::optional<std::string> ExitDefaultCountry;  // "exit_default_country"
  std::optional<std::vector<ExitRule>> ExitRules;  // "exit_rules"

  // The learned table (the field "auto"); created by ensureMaps, never copied.
  std::unique_ptr<automaticRules> auto_;
  // New flows per rule while this record is current; created by ensureMaps, never copied.
  std::unique_ptr<ruleHits> hits_;
  // Built by buildMaps from the three range lists; none below eight ranges.
  std::optional<cidrIndex> returnCIDRIndex;
  std::optional<cidrIndex> toTunCIDRIndex;
  std::optional<cidrIndex> lockCIDRIndex;

  // Validates the lists and builds the sets, the range indexes and the normalised domain sets; stops at
  // the first failure ("invalid default decision: %d", "invalid IP address: %s", "invalid country code:
  // %s", "invalid CIDR prefix: %d").
  Status buildMaps();
  // Refills the six IP and country lists from their sets (set order).
  void rebuildLists();
  // Creates every missing domain set and the learned table.
  void ensureMaps();
  // ensureMaps, rebuildLists, then writes the record's JSON to "rules.json" of the storage folder.
  Status SaveRules(const config::Store& store);
};

// Deep copy of the rules without the learned data and the indexes; an absent record gives an empty one.
// The copy gets a new, empty learned table.
Rules cloneRules(const Rules* rules);

// The JSON form of a record (file "rules.json" and the "data" of the "routing_rules" command): keys in
// their fixed order, "default_decision" always present, every other key left out when empty or absent,
// domain sets as objects with sorted keys and {} values.
nlohmann::ordered_json RulesToJson(const Rules& rules);
std::string RulesToJsonText(const Rules& rules);

// Decodes a JSON value into a record whose absent or null keys stay absent (a patch). Unknown keys are
// ignored; a JSON null gives a record with every field absent. Type errors are returned, never thrown.
Result<Rules> RulesFromJson(const nlohmann::json& value);
Result<Rules> RulesFromJson(const nlohmann::ordered_json& value);
Result<Rules> RulesFromJsonText(std::string_view text);

// One IP address text (IPv4 dotted decimal or IPv6, no zone) to its 16-byte key; "invalid IP address: %s".
Result<Addr16> parseIP(std::string_view text);

// Lower case, one trailing "." removed.
std::string normalizeDomain(std::string_view name);
// The normalised names of a set, empty results dropped; an absent set stays absent.
std::optional<DomainSet> normalizeDomainSet(const std::optional<DomainSet>& set);
// Whether the name or one of its parent domains is in the set (one lookup per label; false for an absent
// or empty set). The name is normalised first, without allocating for names of ordinary length.
bool matchDomain(const DomainSet* set, std::string_view name) noexcept;
inline bool matchDomain(const std::optional<DomainSet>& set, std::string_view name) noexcept {
  return matchDomain(set ? &*set : nullptr, name);
}
// Loopback, RFC 1918, link-local, multicast and broadcast IPv4 ranges, tested on bytes 12-15 only.
bool isPrivate(const Addr16& addr) noexcept;
// The decision the rules give a DNS answer for `name` with `country`: domain rules first, then country
// rules (both bytes zero: none), lock before return before to tunnel; none when no rule matches.
Decision answerRule(const Rules& rules, std::string_view name, const CountryCode& country) noexcept;
// The same, naming the rule that matched in `rule` (left alone when none matched).
Decision answerRule(const Rules& rules, std::string_view name, const CountryCode& country, RuleRef& rule);

// What ThinkForIn needs of an incoming packet besides its ports, kind and answered name.
struct InPacket {
  Addr16 Src{};                    // the remote peer
  Addr16 Dst{};
  std::span<const Addr16> Addrs;   // answered addresses of a DNS response, in answer order
  CountryCode Country{};           // answer country, both bytes zero when none
};

class Brain {
 public:
  // Prefer New. Loads the rules of `store`'s folder; `store` must outlive the brain.
  Brain(const config::Store& store, std::span<const std::string> domainsForTun);
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;
  // No decision may be running any more.
  ~Brain() = default;

  // The verdict for a packet leaving the machine. `name` is the queried name when `isDNSQuery`.
  Decision ThinkForOut(std::uint16_t srcPort, std::uint16_t dstPort, helpers::Proto kind, bool isDNSQuery,
                       std::string_view name, const Addr16& src, const Addr16& dst) const;
  // The verdict for a packet arriving from the node; DNS responses teach the learned table.
  Decision ThinkForIn(std::uint16_t srcPort, std::uint16_t dstPort, helpers::Proto kind, bool isDNSResponse,
                      std::string_view name, const InPacket& packet) const;

  // ThinkForOut for the first packet of a flow, with the rule that decided it in `why`; the rule's count of
  // new flows goes up by one. The same steps as ThinkForOut (one code), which a later packet of the flow
  // gets without the bookkeeping.
  Decision ThinkForNewFlow(std::uint16_t srcPort, std::uint16_t dstPort, helpers::Proto kind, bool isDNSQuery,
                           std::string_view name, const Addr16& src, const Addr16& dst, Why& why) const;
  // What the next outgoing TCP packet to `dst` would get, and why; teaches nothing and counts nothing.
  Decision ExplainAddress(const Addr16& dst, Why& why) const;
  // What the DNS answers of a name get: the check-host step, then the domain rules, then, when an answer
  // for it taught the learned table, the rules for that answer's country (Why's learned fields name it);
  // otherwise the default. `addresses` are the ones the name's answers taught, each with ExplainAddress.
  struct NameVerdict {
    Decision decision = DecisionNone;
    Why why;
    bool seenInDns = false;
    struct Address {
      Addr16 addr{};
      Decision decision = DecisionNone;
      Why why;
    };
    std::vector<Address> addresses;
  };
  NameVerdict ExplainName(std::string_view name) const;
  // The name of the DNS answer that taught the current record's learned table about the address ("" when
  // none did).
  std::string LearnedName(const Addr16& addr) const;
  // The current record's new flows per rule, and since when.
  ruleHits::View RuleHits() const;

  // Why an update failed: the patch was refused (nothing was written), or the new rules could not be
  // stored (and are not in force either).
  enum class UpdateError { refused, notStored };
  // Applies a patch (absent fields keep their value), saves it and makes it current. A null patch fails
  // with "patch is nil". On failure the current rules stay current, `why` (when given) says which kind of
  // failure it was, and a failure before saving leaves the file untouched. The new record's learned table
  // starts with what the old one learned from DNS answers that the new rules still decide (carryInto): a
  // rule change does not forget the addresses of names it leaves alone.
  Status UpdateRules(const Rules* patch, UpdateError* why = nullptr);
  // Once, when no usable rules file existed at start: everything to the tunnel except `country`.
  void SetDefaultRulesIfNeeded(std::string_view country);

  // cloneRules of the current record (what the "routing_rules" command answers with).
  Rules CurrentRules() const;

  // Reads and builds "rules.json" (package-internal).
  Result<Rules> loadRules() const;
  // What the current record's learned table holds for an address (package-internal, for tests).
  Decision learnedFor(const Addr16& addr) const;

 private:
  template <class Sink>
  Decision thinkOut(const Rules& r, helpers::Proto kind, bool isDNSQuery, std::string_view name, const Addr16& dst,
                    Sink& sink) const;

  const config::Store& store_;
  DomainSet domainsForTun;
  Published<Rules> currentRules;
  std::mutex updateMu;
  std::atomic<bool> rulesNotFound{false};
};

// Creates the brain and loads the rules ("Load rules error. Use default rules" and empty rules when the
// file is missing or unusable). Never fails.
std::unique_ptr<Brain> New(const config::Store& store, std::span<const std::string> domainsForTun);

}  // namespace veyra::brain
