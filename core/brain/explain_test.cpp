// The rule behind a decision: ThinkForNewFlow and the explanations run the same steps as ThinkForOut, so
// they must reach its verdict for the same packet and name the rule that gave it.
#include "brain/test_support.h"

namespace veyra::brain {
namespace {

using helpers::Proto;
using testing::A;
using testing::BrainOn;

// Default to tunnel: every list but the to-tunnel addresses and ranges (which that default hides). The lock
// ranges are few (scanned); the return ranges are nine (indexed).
constexpr const char* kTunDefault = R"({"default_decision":2,
  "lock_ips":["203.0.113.66","192.168.1.10"],"return_ips":["203.0.113.53"],
  "lock_domains":{"ads.example":{}},"return_domains":{"example.com":{}},"to_tun_domains":{"video.example":{}},
  "lock_countries":["KP"],"return_countries":["DE"],"to_tun_countries":["NL"],
  "lock_cidrs":["192.0.2.0/28"],
  "return_cidrs":["192.0.2.0/24","198.18.0.0/24","198.18.1.0/24","198.18.2.0/24","198.18.3.0/24",
                  "198.18.4.0/24","198.18.5.0/24","198.18.6.0/24","198.18.7.0/24"]})";

// Default lock: the to-tunnel lists decide; eight to-tunnel ranges (indexed), nine lock ranges (indexed).
constexpr const char* kLockDefault = R"({"default_decision":3,
  "to_tun_ips":["198.51.100.22"],"to_tun_domains":{"video.example":{}},"to_tun_countries":["NL"],
  "return_domains":{"example.com":{}},
  "to_tun_cidrs":["100.64.0.0/16","100.65.0.0/16","100.66.0.0/16","100.67.0.0/16","100.68.0.0/16",
                  "100.69.0.0/16","100.70.0.0/16","100.71.0.0/16"],
  "lock_cidrs":["45.0.0.0/16","45.1.0.0/16","45.2.0.0/16","45.3.0.0/16","45.4.0.0/16","45.5.0.0/16",
                "45.6.0.0/16","45.7.0.0/16","45.8.0.0/16"]})";

// Default return, one to-tunnel range (scanned).
constexpr const char* kReturnDefault = R"({"default_decision":1,"to_tun_cidrs":["100.64.0.0/10"]})";

// Gives a two-letter country code, or a value-initialised one for an empty text. The test on *code
// has to come first because code[1] would lie past the end of "".
CountryCode C(const char* code) { return *code ? CountryCode{code[0], code[1]} : CountryCode{}; }

// The DNS answers every brain of these tests has seen: name, address, country.
struct Answer {
  // The queried name. The tables below repeat it as learnedFrom or as a target, so a change here
  // must be made there too.
  const char* name;
  // No other answer uses the same address, so a learned address points back to one name.
  const char* addr;
  const char* country;
};
// What an answer teaches depends on the rules of the brain that hears it. x.ads.example is locked
// by its domain under kTunDefault, but kLockDefault has no rule for it, so there it teaches
// nothing and the default lock applies.
constexpr Answer kAnswers[] = {
    {"www.example.com", "93.184.216.34", "US"},   // return domain (suffix)
    {"shop.de.example", "185.1.1.1", "DE"},       // return country
    {"evil.example", "175.45.176.1", "KP"},       // lock country
    {"x.ads.example", "6.6.6.6", "US"},           // lock domain
    {"cdn.video.example", "151.101.1.1", "US"},   // to-tunnel domain
    {"site.nl.example", "77.1.1.1", "NL"},        // to-tunnel country
    {"plain.example", "9.9.9.9", ""},             // no rule: teaches nothing
};

// Passes the answers through ThinkForIn as UDP replies from port 53, so the learned table is
// filled by the brain itself and not by hand. Call it before asking about learned names or
// addresses. The RuleHits test also relies on these replies adding nothing to the counts.
void Teach(const Brain& b) {
  for (const Answer& a : kAnswers) {
    // The packet holds a span over this one variable, so it must stay in scope until ThinkForIn
    // returns.
    const Addr16 addr = A(a.addr);
    (void)b.ThinkForIn(53, 40000, Proto::udp, true, a.name,
                       InPacket{A("198.51.100.53"), A("192.168.1.2"), std::span<const Addr16>(&addr, 1), C(a.country)});
  }
}

// Rules without a list entry, such as default_, private_ and dns, leave the entry empty.
RuleRef R(RuleList list, const char* entry = "") { return RuleRef{list, entry}; }

// Puts a row's packet to the brain up to four times and expects one verdict throughout, and one
// rule wherever a rule is reported. The order matters: explaining comes first, while the brain has
// learned from DNS answers alone, and the repeat comes last, when an earlier call may have learned
// the address.
TEST(Explain, TheRuleBehindEachStep) {
  struct Case {
    const char* name;
    const char* rules;
    Proto kind;
    bool dnsQuery;
    const char* qname;
    const char* dst;
    Decision want;
    RuleRef rule;
    const char* learnedFrom;  // the answer's name when the learned table decided ("" otherwise)
  } cases[] = {
      {"private destination, although listed lock", kTunDefault, Proto::tcp, false, "", "192.168.1.10",
       DecisionReturn, R(RuleList::private_), ""},
      {"DNS query", kTunDefault, Proto::udp, true, "foo.org", "8.8.8.8", DecisionToTun, R(RuleList::dns), ""},
      {"DNS query for a lock domain (suffix, as written on the wire)", kTunDefault, Proto::udp, true,
       "WWW.Ads.Example.", "192.168.1.1", DecisionLock, R(RuleList::lock_domains, "ads.example"), ""},
      {"lock address", kTunDefault, Proto::tcp, false, "", "203.0.113.66", DecisionLock,
       R(RuleList::lock_ips, "203.0.113.66"), ""},
      {"return address", kTunDefault, Proto::udp, false, "", "203.0.113.53", DecisionReturn,
       R(RuleList::return_ips, "203.0.113.53"), ""},
      {"lock range (scanned) inside a return range", kTunDefault, Proto::tcp, false, "", "192.0.2.5",
       DecisionLock, R(RuleList::lock_cidrs, "192.0.2.0/28"), ""},
      {"return range (indexed)", kTunDefault, Proto::tcp, false, "", "192.0.2.100", DecisionReturn,
       R(RuleList::return_cidrs, "192.0.2.0/24"), ""},
      {"return range (indexed), a later entry", kTunDefault, Proto::tcp, false, "", "198.18.6.7", DecisionReturn,
       R(RuleList::return_cidrs, "198.18.6.0/24"), ""},
      {"learned from a return domain", kTunDefault, Proto::tcp, false, "", "93.184.216.34", DecisionReturn,
       R(RuleList::return_domains, "example.com"), "www.example.com"},
      {"learned from a return country", kTunDefault, Proto::tcp, false, "", "185.1.1.1", DecisionReturn,
       R(RuleList::return_countries, "DE"), "shop.de.example"},
      {"learned from a lock country", kTunDefault, Proto::tcp, false, "", "175.45.176.1", DecisionLock,
       R(RuleList::lock_countries, "KP"), "evil.example"},
      {"learned from a lock domain", kTunDefault, Proto::udp, false, "", "6.6.6.6", DecisionLock,
       R(RuleList::lock_domains, "ads.example"), "x.ads.example"},
      {"learned to tunnel is hidden by the default to tunnel", kTunDefault, Proto::tcp, false, "", "151.101.1.1",
       DecisionToTun, R(RuleList::default_), ""},
      {"an answer no rule matched teaches nothing: default", kTunDefault, Proto::tcp, false, "", "9.9.9.9",
       DecisionToTun, R(RuleList::default_), ""},
      {"default to tunnel", kTunDefault, Proto::tcp, false, "", "8.8.8.8", DecisionToTun, R(RuleList::default_),
       ""},
      {"TCP query for a return domain goes to the tunnel", kTunDefault, Proto::tcp, true, "www.example.com",
       "8.8.8.8", DecisionToTun, R(RuleList::return_domains, "example.com"), ""},
      {"to-tunnel address", kLockDefault, Proto::tcp, false, "", "198.51.100.22", DecisionToTun,
       R(RuleList::to_tun_ips, "198.51.100.22"), ""},
      {"to-tunnel range (indexed)", kLockDefault, Proto::tcp, false, "", "100.66.5.5", DecisionToTun,
       R(RuleList::to_tun_cidrs, "100.66.0.0/16"), ""},
      {"lock range (indexed)", kLockDefault, Proto::tcp, false, "", "45.3.1.1", DecisionLock,
       R(RuleList::lock_cidrs, "45.3.0.0/16"), ""},
      {"learned from a to-tunnel domain", kLockDefault, Proto::tcp, false, "", "151.101.1.1", DecisionToTun,
       R(RuleList::to_tun_domains, "video.example"), "cdn.video.example"},
      {"learned from a to-tunnel country", kLockDefault, Proto::tcp, false, "", "77.1.1.1", DecisionToTun,
       R(RuleList::to_tun_countries, "NL"), "site.nl.example"},
      {"TCP query for a to-tunnel domain", kLockDefault, Proto::tcp, true, "cdn.video.example", "8.8.8.8",
       DecisionToTun, R(RuleList::to_tun_domains, "video.example"), ""},
      {"default lock", kLockDefault, Proto::tcp, false, "", "8.8.8.8", DecisionLock, R(RuleList::default_), ""},
      {"to-tunnel range (scanned)", kReturnDefault, Proto::tcp, false, "", "100.64.1.1", DecisionToTun,
       R(RuleList::to_tun_cidrs, "100.64.0.0/10"), ""},
      {"default return", kReturnDefault, Proto::tcp, false, "", "8.8.8.8", DecisionReturn, R(RuleList::default_),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrainOn on(c.rules);  // a learned table of its own per row
    // The thinking methods are const although they can add to the learned table, so a const
    // reference does not mean that a call leaves the brain as it was.
    const Brain& b = *on.brain;
    Teach(b);
    const Addr16 src = A("192.168.1.2"), dst = A(c.dst);

    // The explanation of an ordinary packet first: it teaches nothing, so what follows is unchanged.
    if (!c.dnsQuery && c.kind == Proto::tcp) {
      // ExplainAddress takes an address alone, with no protocol or query name, which is why the
      // condition above leaves out DNS queries and UDP rows.
      Why why;
      EXPECT_EQ(b.ExplainAddress(dst, why), c.want);
      EXPECT_EQ(why.rule, c.rule);
      EXPECT_EQ(why.learnedName, c.learnedFrom);
    }
    // A separate record for this call, so that nothing ExplainAddress filled in can make the
    // checks below pass.
    Why first;
    const Decision d = b.ThinkForNewFlow(50000, 443, c.kind, c.dnsQuery, c.qname, src, dst, first);
    EXPECT_EQ(d, c.want);
    EXPECT_EQ(first.rule, c.rule);
    EXPECT_EQ(first.learned, *c.learnedFrom != '\0');
    EXPECT_EQ(first.learnedName, c.learnedFrom);
    // The packet path agrees, and once a range match was learned the same range is still named.
    EXPECT_EQ(b.ThinkForOut(50000, 443, c.kind, c.dnsQuery, c.qname, src, dst), c.want);
    Why again;
    EXPECT_EQ(b.ThinkForNewFlow(50001, 443, c.kind, c.dnsQuery, c.qname, src, dst, again), c.want);
    EXPECT_EQ(again.rule, c.rule);
  }
}

TEST(Explain, ExplainingTeachesNothing) {
  BrainOn on(kLockDefault);
  const Brain& b = *on.brain;
  Why why;
  EXPECT_EQ(b.ExplainAddress(A("100.66.5.5"), why), DecisionToTun);
  EXPECT_EQ(b.learnedFor(A("100.66.5.5")), DecisionNone);
  EXPECT_EQ(b.ThinkForNewFlow(1, 2, Proto::tcp, false, "", A("192.168.1.2"), A("100.66.5.5"), why), DecisionToTun);
  EXPECT_EQ(b.learnedFor(A("100.66.5.5")), DecisionToTun);  // the packet path learns as ThinkForOut does
}

// Without a learned answer a domain rule can still decide a name, as for new.example.com. A
// country rule cannot, because the country comes with the answer, so other.de.example falls to the
// default.
TEST(Explain, Names) {
  struct Case {
    const char* name;
    const char* rules;
    const char* target;
    Decision want;
    RuleRef rule;
    // Whether something was learned from an answer for the name. Teach does give an answer for
    // plain.example, but no rule matched it, so it counts as not seen.
    bool seen;
    const char* learnedCountry;
    std::vector<std::pair<const char*, Decision>> addresses;
  } cases[] = {
      {"seen, return domain", kTunDefault, "www.example.com", DecisionReturn,
       R(RuleList::return_domains, "example.com"), true, "US", {{"93.184.216.34", DecisionReturn}}},
      {"seen, written otherwise", kTunDefault, "WWW.Example.COM.", DecisionReturn,
       R(RuleList::return_domains, "example.com"), true, "US", {{"93.184.216.34", DecisionReturn}}},
      {"never seen, a domain rule still says", kTunDefault, "new.example.com", DecisionReturn,
       R(RuleList::return_domains, "example.com"), false, "", {}},
      {"seen, its country decided", kTunDefault, "shop.de.example", DecisionReturn,
       R(RuleList::return_countries, "DE"), true, "DE", {{"185.1.1.1", DecisionReturn}}},
      {"seen, lock country", kTunDefault, "evil.example", DecisionLock, R(RuleList::lock_countries, "KP"), true,
       "KP", {{"175.45.176.1", DecisionLock}}},
      {"never seen, no domain rule: the default", kTunDefault, "other.de.example", DecisionToTun,
       R(RuleList::default_), false, "", {}},
      {"answer matched nothing: nothing was learned, the default", kTunDefault, "plain.example", DecisionToTun,
       R(RuleList::default_), false, "", {}},
      {"seen, to tunnel; its address is hidden by the default", kTunDefault, "cdn.video.example", DecisionToTun,
       R(RuleList::to_tun_domains, "video.example"), true, "US", {{"151.101.1.1", DecisionToTun}}},
      {"seen, to-tunnel domain under default lock", kLockDefault, "cdn.video.example", DecisionToTun,
       R(RuleList::to_tun_domains, "video.example"), true, "US", {{"151.101.1.1", DecisionToTun}}},
      {"never seen, default lock", kLockDefault, "x.ads.example", DecisionLock, R(RuleList::default_), false, "",
       {}},
      {"network-check host", kTunDefault, "captive.apple.com", DecisionToTun,
       R(RuleList::check_host, "captive.apple.com"), false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The network-check host is set for every row, though only the last one asks for it. That row
    // must name check_host and not default_, although both would give the tunnel under
    // kTunDefault.
    BrainOn on(c.rules, {"captive.apple.com"});
    const Brain& b = *on.brain;
    Teach(b);
    const Brain::NameVerdict v = b.ExplainName(c.target);
    EXPECT_EQ(v.decision, c.want);
    EXPECT_EQ(v.why.rule, c.rule);
    EXPECT_EQ(v.seenInDns, c.seen);
    EXPECT_EQ(v.why.learned, c.seen);
    EXPECT_EQ(v.why.learnedCountry, C(c.learnedCountry));
    // A size mismatch has to end the test here, since the loop indexes both lists with one
    // counter.
    ASSERT_EQ(v.addresses.size(), c.addresses.size());
    for (std::size_t i = 0; i < v.addresses.size(); ++i) {
      EXPECT_EQ(v.addresses[i].addr, A(c.addresses[i].first));
      EXPECT_EQ(v.addresses[i].decision, c.addresses[i].second);
      // Each address's verdict is the packet path's.
      EXPECT_EQ(b.ThinkForOut(1, 443, Proto::tcp, false, "", A("192.168.1.2"), v.addresses[i].addr),
                v.addresses[i].decision);
    }
  }
}

TEST(RuleHits, CountNewFlowsPerRuleUntilTheRulesChange) {
  BrainOn on(kTunDefault);
  const Brain& b = *on.brain;
  Teach(b);
  const Addr16 src = A("192.168.1.2");
  Why why;
  // The first address comes twice to get a count above one; the others meet a return range, the
  // default, the private step and a learned domain.
  for (const char* dst : {"203.0.113.66", "203.0.113.66", "192.0.2.100", "8.8.8.8", "10.1.1.1", "93.184.216.34"})
    (void)b.ThinkForNewFlow(40000, 443, Proto::tcp, false, "", src, A(dst), why);
  (void)b.ThinkForNewFlow(40000, 53, Proto::udp, true, "x.ads.example", src, A("192.168.1.1"), why);
  (void)b.ThinkForOut(40000, 443, Proto::tcp, false, "", src, A("8.8.4.4"));  // not a new flow: not counted

  const ruleHits::View v = b.RuleHits();
  // The vectors are compared in order, and that order does not follow the counts: the lock address
  // with 2 stands after four rules with 1.
  const std::vector<std::pair<RuleRef, std::uint64_t>> want = {
      {R(RuleList::default_), 1},
      {R(RuleList::private_), 1},
      {R(RuleList::return_domains, "example.com"), 1},
      {R(RuleList::return_cidrs, "192.0.2.0/24"), 1},
      {R(RuleList::lock_ips, "203.0.113.66"), 2},
      {R(RuleList::lock_domains, "ads.example"), 1},
  };
  EXPECT_EQ(v.hits, want);
  EXPECT_GT(v.sinceMs, 1767225600000);

  // A rules change starts the counts again, from its own time.
  Rules patch;
  patch.DefaultDecision = DecisionReturn;
  ASSERT_TRUE(on.brain->UpdateRules(&patch).ok());
  const ruleHits::View after = b.RuleHits();
  EXPECT_TRUE(after.hits.empty());
  // Equality is allowed because both counts may start within the same millisecond.
  EXPECT_GE(after.sinceMs, v.sinceMs);
  (void)b.ThinkForNewFlow(40000, 443, Proto::tcp, false, "", src, A("8.8.8.8"), why);
  // One flow gives 1; a count carried over from the old rules would make it 2.
  EXPECT_EQ(b.RuleHits().hits, (std::vector<std::pair<RuleRef, std::uint64_t>>{{R(RuleList::default_), 1}}));
}

// The return, to-tunnel and lock keys are those under which the rules JSON stores these lists;
// default, private, dns and check_host name steps that have no list there. The trailing underscore
// of default_ and private_ avoids C++ keywords and is not part of the key.
TEST(RuleList, KeysAreTheRulesJsonKeys) {
  const std::pair<RuleList, const char*> keys[] = {
      {RuleList::default_, "default"},          {RuleList::private_, "private"},
      {RuleList::dns, "dns"},                   {RuleList::check_host, "check_host"},
      {RuleList::return_ips, "return_ips"},     {RuleList::return_countries, "return_countries"},
      {RuleList::return_domains, "return_domains"}, {RuleList::return_cidrs, "return_cidrs"},
      {RuleList::to_tun_ips, "to_tun_ips"},     {RuleList::to_tun_countries, "to_tun_countries"},
      {RuleList::to_tun_domains, "to_tun_domains"}, {RuleList::to_tun_cidrs, "to_tun_cidrs"},
      {RuleList::lock_ips, "lock_ips"},         {RuleList::lock_countries, "lock_countries"},
      {RuleList::lock_domains, "lock_domains"}, {RuleList::lock_cidrs, "lock_cidrs"},
  };
  for (const auto& [list, key] : keys) EXPECT_EQ(RuleListKey(list), key);
}

}  // namespace
}  // namespace veyra::brain
