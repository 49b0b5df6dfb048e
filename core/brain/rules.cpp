// The rules record: validation and the derived sets, copies, and its JSON form.
#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "boundedjson/boundedjson.h"
#include "brain/brain.h"
#include "config/config.h"

namespace veyra::brain {
namespace {

// Carries the rules between JSON text, the lists in a Rules record, and the sets and range indexes
// derived from them. Loading parses the text, decodes its keys into the record and then runs
// buildMaps, which validates the values and derives the rest; the RulesFromJson functions stop
// after decoding. Saving goes the other way, rewriting the address and country lists from their
// sets before making the text. The lists are thus the source when building and the sets when
// saving, so a record must be built before it is saved.
constexpr std::string_view kRulesFile = "rules.json";

// Reading and writing share these keys. Keys that are not known are ignored on load, so renaming
// one makes files already saved lose that field silently.
constexpr char kDefaultDecision[] = "default_decision";
constexpr char kReturnIps[] = "return_ips";
constexpr char kReturnCountries[] = "return_countries";
constexpr char kToTunIps[] = "to_tun_ips";
constexpr char kToTunCountries[] = "to_tun_countries";
constexpr char kLockIps[] = "lock_ips";
constexpr char kLockCountries[] = "lock_countries";
constexpr char kReturnDomains[] = "return_domains";
constexpr char kReturnCidrs[] = "return_cidrs";
constexpr char kToTunDomains[] = "to_tun_domains";
constexpr char kToTunCidrs[] = "to_tun_cidrs";
constexpr char kLockDomains[] = "lock_domains";
constexpr char kLockCidrs[] = "lock_cidrs";
constexpr char kExitDefaultCountry[] = "exit_default_country";
constexpr char kExitRules[] = "exit_rules";
// The fields of one element of exit_rules, not keys of the rules object itself.
constexpr char kMatchType[] = "match_type";
constexpr char kMatchValue[] = "match_value";
constexpr char kExitCountry[] = "exit_country";

Status buildAddrSet(const std::optional<StringList>& list, AddrSet& set) {
  set.clear();
  if (!list) return {};
  set.reserve(list->size());
  for (const std::string& text : *list) {
    auto key = parseIP(text);
    if (!key) return key.error();
    set.insert(*key);
  }
  return {};
}

Status buildCountrySet(const std::optional<StringList>& list, CountrySet& set) {
  set.clear();
  if (!list) return {};
  set.reserve(list->size());
  for (const std::string& text : *list) {
    // The length is what is checked: "DEU" is refused, and so is the empty text that getStrings
    // makes of a null element. The two characters are kept as written.
    if (text.size() != 2) return Error::format("invalid country code: {}", text);
    set.insert(CountryCode{text[0], text[1]});
  }
  return {};
}

// An absent list leaves no index at all, while an empty list is still handed to newCIDRIndex. The
// reset comes first, so a list that fails to build leaves none either.
Status buildIndex(const std::optional<CIDRList>& list, std::optional<cidrIndex>& index) {
  index.reset();
  if (!list) return {};
  auto built = newCIDRIndex(*list);
  if (!built) return built.error();
  index = std::move(*built);
  return {};
}

// Writes one text per key in the set's order, so the order, spelling and duplicates of the earlier
// list are gone. The list becomes present even when the set is empty.
void fillAddrList(std::optional<StringList>& list, const AddrSet& set) {
  list.emplace();
  list->reserve(set.size());
  for (const Addr16& a : set) list->push_back(helpers::Ip16uint8ToStr(a));
}

void fillCountryList(std::optional<StringList>& list, const CountrySet& set) {
  list.emplace();
  list->reserve(set.size());
  for (const CountryCode& c : set) list->emplace_back(c.data(), c.size());
}

// ---- JSON -------------------------------------------------------------------------------------------

template <class J>
void putStrings(J& out, const char* key, const std::optional<StringList>& list) {
  // Absent and empty lists are both left out, so an empty list reads back as absent.
  if (!list || list->empty()) return;
  J arr = J::array();
  for (const std::string& s : *list) arr.push_back(s);
  out[key] = std::move(arr);
}

template <class J>
void putDomains(J& out, const char* key, const std::optional<DomainSet>& set) {
  if (!set || set->empty()) return;
  // These views point into the set's own strings, which stay put while the set is unchanged.
  // Sorting makes the text the same for the same names, whatever order the set iterates in.
  std::vector<std::string_view> names(set->begin(), set->end());
  std::sort(names.begin(), names.end());
  J obj = J::object();
  for (std::string_view n : names) obj[std::string(n)] = J::object();
  out[key] = std::move(obj);
}

template <class J>
void putCidrs(J& out, const char* key, const std::optional<CIDRList>& list) {
  if (!list || list->empty()) return;
  J arr = J::array();
  for (const auto& c : *list) arr.push_back(c.String());
  out[key] = std::move(arr);
}

// The {:?} format quotes and escapes the key, as in: invalid rules json: "lock_ips" must be an
// array of strings.
Error typeError(std::string_view key, std::string_view want) {
  return Error::format("invalid rules json: {:?} must be {}", key, want);
}

// Go-like decoding: a null value leaves the field absent, a value of the wrong type is an error.
template <class J>
Status getStrings(const J& in, const char* key, std::optional<StringList>& list) {
  const auto it = in.find(key);
  // A missing key differs from null: the list keeps what it held, so decoding can add to a record
  // that already has values.
  if (it == in.end()) return {};
  if (it->is_null()) {
    list.reset();
    return {};
  }
  if (!it->is_array()) return typeError(key, "an array of strings");
  // Filled apart and moved in at the end, so a bad element leaves the caller's list as it was.
  StringList out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    // A null element keeps its place as an empty text; buildMaps later refuses it as an address or
    // country.
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.template get<std::string>());
    } else {
      return typeError(key, "an array of strings");
    }
  }
  list = std::move(out);
  return {};
}

// The names are the object's keys; the values have to be objects or null, and their content is not
// read. Names stay as written until buildMaps normalizes them.
template <class J>
Status getDomains(const J& in, const char* key, std::optional<DomainSet>& set) {
  const auto it = in.find(key);
  if (it == in.end()) return {};
  if (it->is_null()) {
    set.reset();
    return {};
  }
  if (!it->is_object()) return typeError(key, "an object of domain names");
  DomainSet out;
  out.reserve(it->size());
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_object() && !e.value().is_null()) return typeError(key, "an object whose values are objects");
    out.insert(e.key());
  }
  set = std::move(out);
  return {};
}

template <class J>
Status getCidrs(const J& in, const char* key, std::optional<CIDRList>& list) {
  const auto it = in.find(key);
  if (it == in.end()) return {};
  if (it->is_null()) {
    list.reset();
    return {};
  }
  if (!it->is_array()) return typeError(key, "an array of CIDR texts");
  CIDRList out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    // Each element is handed to the range's own JSON decoding, which takes the raw JSON text of a scalar.
    if (v.is_structured()) return typeError(key, "an array of CIDR texts");
    // A string keeps its quotes in this text, and a number or boolean arrives bare for
    // UnmarshalJSON to judge. The replace handler keeps invalid UTF-8 from throwing.
    auto parsed = ipcidr::UnmarshalJSON(v.dump(-1, ' ', false, J::error_handler_t::replace));
    if (!parsed) return parsed.error();
    out.push_back(*parsed);
  }
  list = std::move(out);
  return {};
}

// Narrows to 8 bits only after a range check, so 200 is refused instead of becoming -56. A value
// such as 100 passes here and is rejected by buildMaps.
template <class J>
Status getDefault(const J& in, Decision& d) {
  const auto it = in.find(kDefaultDecision);
  if (it == in.end() || it->is_null()) return {};
  // Unsigned has to be tested first, because is_number_integer is true for unsigned numbers too.
  // Read as a signed 64-bit value, 18446744073709551615 would turn into -1 and pass.
  if (it->is_number_unsigned()) {
    const auto v = it->template get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int8_t>::max())) {
      d = static_cast<Decision>(static_cast<std::int8_t>(v));
      return {};
    }
  } else if (it->is_number_integer()) {
    const auto v = it->template get<std::int64_t>();
    if (v >= std::numeric_limits<std::int8_t>::min() && v <= std::numeric_limits<std::int8_t>::max()) {
      d = static_cast<Decision>(static_cast<std::int8_t>(v));
      return {};
    }
  }
  return typeError(kDefaultDecision, "an integer from -128 to 127");
}

// An empty string counts as a value and is kept, unlike null, which clears the field.
template <class J>
Status getExitDefault(const J& in, std::optional<std::string>& out) {
  const auto it = in.find(kExitDefaultCountry);
  if (it == in.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_string()) return typeError(kExitDefaultCountry, "a string");
  out = it->template get<std::string>();
  return {};
}

template <class J>
Status getExitRules(const J& in, std::optional<std::vector<ExitRule>>& out) {
  const auto it = in.find(kExitRules);
  if (it == in.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_array()) return typeError(kExitRules, "an array of objects");
  std::vector<ExitRule> rules;
  rules.reserve(it->size());
  for (const auto& v : *it) {
    ExitRule r;
    // A null element still adds a rule, with its fields at their initial values.
    if (!v.is_null()) {
      if (!v.is_object()) return typeError(kExitRules, "an array of objects");
      // The pointers lead into this pass's r, so the table is made anew for each element and is
      // used up before r is moved into the list.
      const std::pair<const char*, std::string*> fields[] = {
          {kMatchType, &r.MatchType}, {kMatchValue, &r.MatchValue}, {kExitCountry, &r.ExitCountry}};
      for (const auto& [key, dst] : fields) {
        const auto f = v.find(key);
        if (f == v.end() || f->is_null()) continue;
        if (!f->is_string()) return typeError(key, "a string");
        *dst = f->template get<std::string>();
      }
    }
    rules.push_back(std::move(r));
  }
  out = std::move(rules);
  return {};
}

// Decodes the keys present in `in` into `r`; keys that are absent leave r's fields as they are.
template <class J>
Status decodeInto(const J& in, Rules& r) {
  if (in.is_null()) return {};
  if (!in.is_object()) return Error("invalid rules json: not an object");
  // Each step runs only if the ones before it succeeded, so s ends up with the first error. Fields
  // decoded before that error have already changed, so a caller must drop r on failure.
  Status s = getDefault(in, r.DefaultDecision);
  if (s) s = getStrings(in, kReturnIps, r.ReturnIpsList);
  if (s) s = getStrings(in, kReturnCountries, r.ReturnCountriesList);
  if (s) s = getStrings(in, kToTunIps, r.ToTunIpsList);
  if (s) s = getStrings(in, kToTunCountries, r.ToTunCountriesList);
  if (s) s = getStrings(in, kLockIps, r.LockIpsList);
  if (s) s = getStrings(in, kLockCountries, r.LockCountriesList);
  if (s) s = getDomains(in, kReturnDomains, r.ReturnDomains);
  if (s) s = getCidrs(in, kReturnCidrs, r.ReturnCIDRs);
  if (s) s = getDomains(in, kToTunDomains, r.ToTunDomains);
  if (s) s = getCidrs(in, kToTunCidrs, r.ToTunCIDRs);
  if (s) s = getDomains(in, kLockDomains, r.LockDomains);
  if (s) s = getCidrs(in, kLockCidrs, r.LockCIDRs);
  if (s) s = getExitDefault(in, r.ExitDefaultCountry);
  if (s) s = getExitRules(in, r.ExitRules);
  return s;
}

// Decodes into a fresh record and turns exceptions thrown on the way into an error. Neither
// ensureMaps nor buildMaps runs, so the result has lists but no derived address sets or range
// indexes yet.
template <class J>
Result<Rules> decodeRules(const J& in) {
  try {
    Rules r;
    if (auto s = decodeInto(in, r); !s) return s.error();
    return r;
  } catch (const std::exception& e) {
    return Error::format("invalid rules json: {}", e.what());
  }
}

Result<nlohmann::json> parseJson(std::string_view text) {
  auto parsed = boundedjson::Parse(text);
  if (!parsed) return Error::wrap("invalid rules json", parsed.error());
  return parsed;
}

}  // namespace

// ---- record --------------------------------------------------------------------------------------

Result<Addr16> parseIP(std::string_view text) {
  // inet_pton is the standard parser: dotted decimal without leading zeros, IPv6 with or without an
  // embedded IPv4 tail, no zone.
  if (text.find('\0') != std::string_view::npos) return Error::format("invalid IP address: {}", text);
  // inet_pton needs a zero-terminated string. Without the check above it would stop at an embedded
  // zero byte and accept the text before it as the whole address.
  const std::string z(text);
  Addr16 key{};
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, z.c_str(), v4.data()) == 1) {
    std::copy(v4.begin(), v4.end(), key.begin() + 12);
    return key;
  }
  if (inet_pton(AF_INET6, z.c_str(), key.data()) == 1) {
    // An IPv4-mapped text (::ffff:a.b.c.d or ::ffff:xxxx:xxxx) names an IPv4 host: it gets the IPv4 key,
    // which is also what it prints back as and what IPv4 packets to that host carry.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(key.begin(), key.begin() + 12, std::begin(kMapped))) {
      key[10] = 0;
      key[11] = 0;
    }
    return key;
  }
  return Error::format("invalid IP address: {}", text);
}

// Replaces whatever the sets held, even where the list is absent. It returns at the first error
// with some sets already rebuilt, so a record that failed here must not be put to use.
Status Rules::buildMaps() {
  // Decoding admits any 8-bit value; this narrows it to the known decisions. With DecisionLock at
  // 3, a 4 is refused.
  if (DefaultDecision < DecisionNone || DefaultDecision > DecisionLock) {
    return Error::format("invalid default decision: {}", static_cast<int>(DefaultDecision));
  }
  try {
    if (auto s = buildAddrSet(ReturnIpsList, ReturnIps); !s) return s;
    if (auto s = buildCountrySet(ReturnCountriesList, ReturnCountries); !s) return s;
    if (auto s = buildAddrSet(ToTunIpsList, ToTunIps); !s) return s;
    if (auto s = buildCountrySet(ToTunCountriesList, ToTunCountries); !s) return s;
    if (auto s = buildAddrSet(LockIpsList, LockIps); !s) return s;
    if (auto s = buildCountrySet(LockCountriesList, LockCountries); !s) return s;
    if (auto s = buildIndex(ReturnCIDRs, returnCIDRIndex); !s) return s;
    if (auto s = buildIndex(ToTunCIDRs, toTunCIDRIndex); !s) return s;
    if (auto s = buildIndex(LockCIDRs, lockCIDRIndex); !s) return s;
    // Domains have no separate derived form, so the normalized set takes the place of the decoded
    // one.
    ReturnDomains = normalizeDomainSet(ReturnDomains);
    ToTunDomains = normalizeDomainSet(ToTunDomains);
    LockDomains = normalizeDomainSet(LockDomains);
  } catch (const std::bad_alloc&) {
    return Error("out of memory building the rules");
  }
  return {};
}

// The reverse of buildMaps for addresses and countries. Ranges and domains are left alone because
// the fields that hold them are the ones written out. On a record whose sets were not built yet,
// this would empty its lists.
void Rules::rebuildLists() {
  fillAddrList(ReturnIpsList, ReturnIps);
  fillCountryList(ReturnCountriesList, ReturnCountries);
  fillAddrList(ToTunIpsList, ToTunIps);
  fillCountryList(ToTunCountriesList, ToTunCountries);
  fillAddrList(LockIpsList, LockIps);
  fillCountryList(LockCountriesList, LockCountries);
}

// Creates what is missing and keeps what is there, so it may be called repeatedly and an existing
// auto_ or hits_ survives.
void Rules::ensureMaps() {
  // The six IP and country sets are values and always exist.
  if (!ReturnDomains) ReturnDomains.emplace();
  if (!ToTunDomains) ToTunDomains.emplace();
  if (!LockDomains) LockDomains.emplace();
  if (!auto_) auto_ = std::make_unique<automaticRules>();
  if (!hits_) hits_ = std::make_unique<ruleHits>();
}

// Changes the record too, since its lists are rewritten from the sets. The text is complete before
// the store is touched, so an exception while making it leaves the stored file alone.
Status Rules::SaveRules(const config::Store& store) {
  std::string text;
  try {
    ensureMaps();
    rebuildLists();
    text = RulesToJsonText(*this);
  } catch (const std::exception& e) {
    return Error::wrap("save config error", Error(e.what()));
  }
  return store.WriteFile(kRulesFile, text);
}

// Copies field by field, so a new field of Rules has to be added here by hand. The copy gets a new
// auto_ and hits_, not the contents of the old ones, and no range indexes, so buildMaps must run
// before ranges can be looked up in it. A null pointer gives an empty record.
Rules cloneRules(const Rules* rules) {
  Rules c;
  if (rules != nullptr) {
    c.DefaultDecision = rules->DefaultDecision;
    c.ReturnIpsList = rules->ReturnIpsList;
    c.ReturnCountriesList = rules->ReturnCountriesList;
    c.ToTunIpsList = rules->ToTunIpsList;
    c.ToTunCountriesList = rules->ToTunCountriesList;
    c.LockIpsList = rules->LockIpsList;
    c.LockCountriesList = rules->LockCountriesList;
    c.ReturnIps = rules->ReturnIps;
    c.ReturnCountries = rules->ReturnCountries;
    c.ToTunIps = rules->ToTunIps;
    c.ToTunCountries = rules->ToTunCountries;
    c.LockIps = rules->LockIps;
    c.LockCountries = rules->LockCountries;
    c.ReturnDomains = rules->ReturnDomains;
    c.ReturnCIDRs = rules->ReturnCIDRs;
    c.ToTunDomains = rules->ToTunDomains;
    c.ToTunCIDRs = rules->ToTunCIDRs;
    c.LockDomains = rules->LockDomains;
    c.LockCIDRs = rules->LockCIDRs;
    c.ExitDefaultCountry = rules->ExitDefaultCountry;
    c.ExitRules = rules->ExitRules;
  }
  c.ensureMaps();
  return c;
}

// Reads the lists and not the address and country sets, so a change made in those sets shows only
// after rebuildLists. The ordered JSON type keeps keys in the order they are added here.
nlohmann::ordered_json RulesToJson(const Rules& r) {
  using J = nlohmann::ordered_json;
  J out = J::object();
  out[kDefaultDecision] = static_cast<int>(r.DefaultDecision);
  putStrings(out, kReturnIps, r.ReturnIpsList);
  putStrings(out, kReturnCountries, r.ReturnCountriesList);
  putStrings(out, kToTunIps, r.ToTunIpsList);
  putStrings(out, kToTunCountries, r.ToTunCountriesList);
  putStrings(out, kLockIps, r.LockIpsList);
  putStrings(out, kLockCountries, r.LockCountriesList);
  putDomains(out, kReturnDomains, r.ReturnDomains);
  putCidrs(out, kReturnCidrs, r.ReturnCIDRs);
  putDomains(out, kToTunDomains, r.ToTunDomains);
  putCidrs(out, kToTunCidrs, r.ToTunCIDRs);
  putDomains(out, kLockDomains, r.LockDomains);
  putCidrs(out, kLockCidrs, r.LockCIDRs);
  // Written even when the string is empty, whereas empty lists are omitted.
  if (r.ExitDefaultCountry) out[kExitDefaultCountry] = *r.ExitDefaultCountry;
  if (r.ExitRules && !r.ExitRules->empty()) {
    J arr = J::array();
    for (const ExitRule& e : *r.ExitRules) {
      J o = J::object();
      o[kMatchType] = e.MatchType;
      o[kMatchValue] = e.MatchValue;
      o[kExitCountry] = e.ExitCountry;
      arr.push_back(std::move(o));
    }
    out[kExitRules] = std::move(arr);
  }
  return out;
}

// Gives one line without indentation. Invalid UTF-8 is replaced instead of throwing, so stray
// bytes in a rule do not stop a save.
std::string RulesToJsonText(const Rules& rules) {
  return RulesToJson(rules).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The two JSON types are distinct, hence two overloads over one template. An unreadable address or
// a decision of 100 gets through here and is refused by buildMaps.
Result<Rules> RulesFromJson(const nlohmann::json& value) { return decodeRules(value); }
Result<Rules> RulesFromJson(const nlohmann::ordered_json& value) { return decodeRules(value); }

Result<Rules> RulesFromJsonText(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return parsed.error();
  return decodeRules(*parsed);
}

// Reads "rules.json" into a record that already has its sets, then validates and builds it.
Result<Rules> Brain::loadRules() const {
  try {
    Rules r;
    r.ensureMaps();
    auto text = store_.ReadFile(kRulesFile);
    if (!text) return text.error();
    auto parsed = parseJson(*text);
    if (!parsed) return parsed.error();
    if (auto s = decodeInto(*parsed, r); !s) return s.error();
    // One invalid entry rejects the whole file, so the caller does not get a record with part of
    // the rules.
    if (auto s = r.buildMaps(); !s) return s.error();
    r.ensureMaps();  // a null domain set in the file must not leave the record without one
    return r;
  } catch (const std::exception& e) {
    return Error::format("invalid rules json: {}", e.what());
  }
}

}  // namespace veyra::brain
