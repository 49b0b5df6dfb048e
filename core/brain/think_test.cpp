/*
 * Checks which decision a Brain gives for outgoing and incoming packets, and what it remembers
 * from one packet to the next. The step tables call ThinkForOut and ThinkForIn directly with
 * ready-made fields, while the packet tests build DNS messages inside UDP and go through DecideOut
 * and DecideIn. The learning tests depend on their order of calls: a response or a range match
 * teaches an address, Out or learnedFor then shows the verdict it left, and UpdateRules shows what
 * survives a change of rules. Learned state belongs to a Brain, so those tests build their own,
 * while the outgoing step table shares one per rules text.
 */
#include <map>

#include "brain/test_support.h"

namespace veyra::brain {
namespace {

using helpers::Proto;
using testing::A;
using testing::BrainOn;
using testing::DecideIn;
using testing::DecideOut;
using testing::DnsQuery;
using testing::DnsResponse;
using testing::Ipv4Udp;
using testing::Ipv6Udp;
using testing::Out;

// Default to tunnel, and every kind of rule with overlaps between the outcomes.
constexpr const char* kMixed = R"({"default_decision":2,
  "lock_ips":["192.168.1.10","203.0.113.66","198.51.100.20"],
  "return_ips":["203.0.113.53","198.51.100.20","198.51.100.21"],
  "to_tun_ips":["198.51.100.21","198.51.100.22"],
  "lock_domains":{"ads.example":{}},"return_domains":{"example.com":{}},"to_tun_domains":{"video.example":{}},
  "lock_cidrs":["10.0.0.0/8","192.0.2.0/28"],"return_cidrs":["192.0.2.0/24"],"to_tun_cidrs":["100.64.0.0/10"]})";

// Default lock: the to-tunnel lists matter.
constexpr const char* kLockDefault = R"({"default_decision":3,
  "to_tun_ips":["198.51.100.22"],"to_tun_cidrs":["100.64.0.0/10"],
  "to_tun_domains":{"video.example":{}},"return_domains":{"example.com":{}},"return_ips":["198.51.100.21"]})";

// As the expected decisions show, default_decision 1 is return, 2 is to tunnel and 3 is lock. A
// file without the field gives DecisionNone for an address that no list covers.
constexpr const char* kReturnDefault = R"({"default_decision":1})";
constexpr const char* kNoDefault = R"({"lock_ips":["203.0.113.1"]})";

// One Brain per rules text, shared by the table rows.
const Brain& BrainFor(const char* rules) {
  // Keyed by the text itself, not by the pointer. The Brains live on between rows, so whatever one
  // row teaches is still there for later rows with the same rules.
  static std::map<std::string, std::unique_ptr<BrainOn>> brains;
  auto& slot = brains[rules];
  // A new key starts with a null pointer, so the Brain is built on first use. Holding it through a
  // pointer keeps the returned reference valid when more rules texts are added.
  if (!slot) slot = std::make_unique<BrainOn>(rules);
  return *slot->brain;
}

TEST(ThinkForOut, StepOrder) {
  struct Case {
    const char* name;
    const char* rules;
    Proto kind;
    // Set by hand here, since no packet is parsed. It alone marks a query: the destination port is
    // the same for all rows.
    bool dnsQuery;
    const char* qname;
    const char* dst;
    Decision want;
  } cases[] = {
      {"kind none returns, whatever the default", kMixed, Proto::none, false, "", "8.8.8.8", DecisionReturn},
      {"kind none returns, even a DNS query to a lock domain", kMixed, Proto::none, true, "ads.example",
       "8.8.8.8", DecisionReturn},
      {"private destination returns although listed as lock", kMixed, Proto::tcp, false, "", "192.168.1.10",
       DecisionReturn},
      {"private destination returns although in a lock range", kMixed, Proto::tcp, false, "", "10.1.1.1",
       DecisionReturn},
      {"multicast returns", kLockDefault, Proto::udp, false, "", "224.0.0.251", DecisionReturn},
      {"broadcast returns", kLockDefault, Proto::udp, false, "", "255.255.255.255", DecisionReturn},
      {"query for a lock domain to a private server", kMixed, Proto::udp, true, "www.ads.example",
       "192.168.1.1", DecisionLock},
      {"query for a lock domain, name as written on the wire", kMixed, Proto::udp, true, "WWW.Ads.Example.",
       "192.168.1.1", DecisionLock},
      {"other query to a private server goes to the tunnel", kMixed, Proto::udp, true, "www.example.com",
       "192.168.1.1", DecisionToTun},
      {"query to a return-listed server goes to the tunnel", kMixed, Proto::udp, true, "foo.org",
       "203.0.113.53", DecisionToTun},
      {"query to a lock-listed server goes to the tunnel", kMixed, Proto::udp, true, "foo.org",
       "203.0.113.66", DecisionToTun},
      {"query with default lock goes to the tunnel", kLockDefault, Proto::udp, true, "foo.org", "8.8.8.8",
       DecisionToTun},
      {"lock beats return (addresses)", kMixed, Proto::tcp, false, "", "198.51.100.20", DecisionLock},
      {"lock range beats return range", kMixed, Proto::tcp, false, "", "192.0.2.5", DecisionLock},
      {"return range", kMixed, Proto::tcp, false, "", "192.0.2.100", DecisionReturn},
      {"return beats to tunnel", kMixed, Proto::tcp, false, "", "198.51.100.21", DecisionReturn},
      {"default to tunnel", kMixed, Proto::tcp, false, "", "8.8.8.8", DecisionToTun},
      {"default to tunnel for IPv6", kMixed, Proto::tcp, false, "", "2001:db8::1", DecisionToTun},
      {"TCP query to a lock-listed server", kMixed, Proto::tcp, true, "foo.org", "203.0.113.66",
       DecisionLock},
      {"TCP query for a return domain goes to the tunnel", kLockDefault, Proto::tcp, true,
       "www.example.com", "8.8.8.8", DecisionToTun},
      {"TCP query for a to-tunnel domain", kLockDefault, Proto::tcp, true, "cdn.video.example", "8.8.8.8",
       DecisionToTun},
      {"TCP query for another name takes the default", kLockDefault, Proto::tcp, true, "other.org",
       "8.8.8.8", DecisionLock},
      {"TCP query to a return-listed server returns", kLockDefault, Proto::tcp, true, "video.example",
       "198.51.100.21", DecisionReturn},
      {"to-tunnel address with default lock", kLockDefault, Proto::tcp, false, "", "198.51.100.22",
       DecisionToTun},
      {"to-tunnel range with default lock", kLockDefault, Proto::tcp, false, "", "100.64.1.1", DecisionToTun},
      {"default lock", kLockDefault, Proto::tcp, false, "", "8.8.8.8", DecisionLock},
      {"UDP to port 53 without the query flag is an ordinary packet", kLockDefault, Proto::udp, false, "",
       "8.8.8.8", DecisionLock},
      {"domain rules never apply to ordinary packets", kLockDefault, Proto::tcp, false, "www.example.com",
       "8.8.4.4", DecisionLock},
      {"default return", kReturnDefault, Proto::tcp, false, "", "8.8.8.8", DecisionReturn},
      {"default return for IPv6", kReturnDefault, Proto::udp, false, "", "2001:db8::1", DecisionReturn},
      {"no default in the file", kNoDefault, Proto::tcp, false, "", "8.8.8.8", DecisionNone},
      {"no default in the file, listed lock", kNoDefault, Proto::tcp, false, "", "203.0.113.1", DecisionLock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Brain& b = BrainFor(c.rules);
    // Port 53 is passed even for rows that are no query, which proves that the port by itself does
    // not turn on the DNS steps.
    EXPECT_EQ(b.ThinkForOut(40000, 53, c.kind, c.dnsQuery, c.qname, A("192.168.1.2"), A(c.dst)), c.want);
  }
}

TEST(ThinkForIn, StepOrderWithoutLearning) {
  // Passed with all rows, DNS or not. No row uses this address as its source, so a verdict learned
  // for it cannot change the decision that is checked.
  const std::vector<Addr16> answers = {A("198.18.0.1")};
  struct Case {
    const char* name;
    Proto kind;
    bool dnsResponse;
    const char* rname;
    const char* src;
    Decision want;
  } cases[] = {
      {"kind none returns", Proto::none, false, "", "203.0.113.66", DecisionReturn},
      {"from a lock address", Proto::tcp, false, "", "203.0.113.66", DecisionLock},
      {"from an address listed lock and return", Proto::tcp, false, "", "198.51.100.20", DecisionLock},
      {"from a lock range (private or not)", Proto::udp, false, "", "10.1.1.1", DecisionLock},
      {"from a return address: delivered", Proto::tcp, false, "", "203.0.113.53", DecisionToTun},
      {"from a return range: delivered", Proto::tcp, false, "", "192.0.2.100", DecisionToTun},
      {"from anywhere else: delivered", Proto::tcp, false, "", "8.8.8.8", DecisionToTun},
      {"response for a lock domain", Proto::udp, true, "x.ads.example", "8.8.8.8", DecisionLock},
      {"response for a return domain", Proto::udp, true, "www.example.com", "8.8.8.8", DecisionReturn},
      {"response for a to-tunnel domain", Proto::udp, true, "video.example", "8.8.8.8", DecisionToTun},
      {"response from a lock server for a return domain: the domain decides", Proto::udp, true,
       "www.example.com", "203.0.113.66", DecisionReturn},
      {"response for no rule from a lock server", Proto::udp, true, "other.org", "203.0.113.66",
       DecisionLock},
      {"response for no rule", Proto::udp, true, "other.org", "8.8.8.8", DecisionToTun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrainOn on(kMixed);  // fresh learned table per row
    const Brain& b = *on.brain;
    EXPECT_EQ(b.ThinkForIn(53, 40000, c.kind, c.dnsResponse, c.rname,
                           InPacket{A(c.src), A("192.168.1.2"), answers, {}}),
              c.want);
  }
}

Decision Response(const Brain& b, std::string_view name, std::vector<std::string> addrs,
                  CountryCode country = {}) {
  std::vector<Addr16> keys;
  for (const auto& a : addrs) keys.push_back(A(a));
  return b.ThinkForIn(53, 40000, Proto::udp, true, name, InPacket{A("198.51.100.53"), A("192.168.1.2"), keys, country});
}

TEST(Learning, RanksAndWhatAnUpdateKeeps) {
  BrainOn on(R"({"default_decision":2,"return_domains":{"example.com":{}},
    "to_tun_domains":{"tun.example.net":{}},"lock_domains":{"bad.example.org":{}}})");
  // Refers to the same Brain that UpdateRules changes below, so the checks through b see the new
  // rules without fetching it again.
  const Brain& b = *on.brain;
  const char* kA = "203.0.113.5";
  const char* kB = "203.0.113.6";

  // Both addresses learn from this one answer, and the capitals and the final dot do not prevent
  // the match with example.com. No later response names kB, so it still holds its first lesson
  // when the updates come.
  EXPECT_EQ(Response(b, "WWW.Example.com.", {kA, kB}), DecisionReturn);
  EXPECT_EQ(Out(b, kA), DecisionReturn);
  EXPECT_EQ(Out(b, kB), DecisionReturn);

  // To tunnel never replaces return.
  EXPECT_EQ(Response(b, "x.tun.example.net", {kA}), DecisionToTun);
  // The response just got DecisionToTun from its own name, but the address keeps the stronger
  // verdict. The two results are independent and have to be checked separately.
  EXPECT_EQ(b.learnedFor(A(kA)), DecisionReturn);
  EXPECT_EQ(Out(b, kA), DecisionReturn);

  // Lock replaces return, and nothing replaces lock.
  EXPECT_EQ(Response(b, "bad.example.org", {kA}), DecisionLock);
  EXPECT_EQ(Out(b, kA), DecisionLock);
  // A learned lock works in both directions: an ordinary packet coming from the address is locked
  // as well.
  EXPECT_EQ(b.ThinkForIn(443, 40000, Proto::tcp, false, "", InPacket{A(kA), A("192.168.1.2"), {}, {}}),
            DecisionLock);
  EXPECT_EQ(Response(b, "www.example.com", {kA}), DecisionReturn);
  EXPECT_EQ(Out(b, kA), DecisionLock);

  // To tunnel is written where nothing was learned (its rank only shows with another default).
  EXPECT_EQ(Response(b, "tun.example.net", {"203.0.113.7"}), DecisionToTun);
  // Read with learnedFor because Out would say DecisionToTun either way under default_decision 2.
  EXPECT_EQ(b.learnedFor(A("203.0.113.7")), DecisionToTun);

  // An update that leaves the names alone keeps what they taught.
  Rules patch;
  // A patch changes only what it sets. The domain lists are absent here and therefore stay as they
  // were.
  patch.ExitDefaultCountry = "NL";
  ASSERT_TRUE(on.brain->UpdateRules(&patch).ok());
  EXPECT_EQ(b.learnedFor(A(kA)), DecisionLock);
  EXPECT_EQ(b.learnedFor(A(kB)), DecisionReturn);
  EXPECT_EQ(b.learnedFor(A("203.0.113.7")), DecisionToTun);

  // One that drops the lock name and moves the return name to the tunnel: the lock is forgotten (the address
  // learned it from that name alone), the other address now has the verdict its name gets.
  patch = RulesFromJsonText(R"({"lock_domains":{},"return_domains":{},
    "to_tun_domains":{"tun.example.net":{},"example.com":{}}})").value();
  // A list that is present replaces the old one whole, so the empty objects clear the lock and
  // return names, and example.com has to be listed again under its new outcome.
  ASSERT_TRUE(on.brain->UpdateRules(&patch).ok());
  EXPECT_EQ(b.learnedFor(A(kA)), DecisionNone);
  EXPECT_EQ(Out(b, kA), DecisionToTun);
  // Out gives DecisionToTun for both addresses, kA by default and kB by its lesson. Only
  // learnedFor tells the two cases apart.
  EXPECT_EQ(b.learnedFor(A(kB)), DecisionToTun);
  EXPECT_EQ(Out(b, kB), DecisionToTun);
}

// What an update carries over, per kind of lesson: the DNS answer that taught an address is judged by the
// new rules (domain first, then country), and the address keeps the verdict they give, or nothing.
TEST(Learning, AnUpdateJudgesEveryLessonByTheNewRules) {
  // Each row is one answer, one patch and the learned verdict on either side of it. In the row
  // where the lock name is removed, ads.example with country DE is first locked by its domain;
  // once that rule is gone, the same answer is judged by return_countries and becomes
  // DecisionReturn.
  struct Case {
    const char* name;
    const char* rules;  // before
    const char* answer;  // the queried name of the answer
    const char* country;  // its country ("" none)
    const char* patch;
    Decision before, after;  // learned for the answered address
  } cases[] = {
      {"unrelated change keeps a return name", R"({"default_decision":2,"return_domains":{"a.example":{}}})",
       "www.a.example", "", R"({"lock_ips":["198.51.100.9"]})", DecisionReturn, DecisionReturn},
      {"removed return name is forgotten", R"({"default_decision":2,"return_domains":{"a.example":{}}})",
       "www.a.example", "", R"({"return_domains":{}})", DecisionReturn, DecisionNone},
      {"return name turned lock", R"({"default_decision":2,"return_domains":{"a.example":{}}})", "www.a.example",
       "", R"({"return_domains":{},"lock_domains":{"a.example":{}}})", DecisionReturn, DecisionLock},
      {"parent domain added covers the name", R"({"default_decision":2,"return_domains":{"www.a.example":{}}})",
       "www.a.example", "", R"({"return_domains":{"a.example":{}}})", DecisionReturn, DecisionReturn},
      {"return country kept", R"({"default_decision":2,"return_countries":["DE"]})", "shop.example", "DE",
       R"({"lock_ips":[]})", DecisionReturn, DecisionReturn},
      {"return country removed", R"({"default_decision":2,"return_countries":["DE"]})", "shop.example", "DE",
       R"({"return_countries":[]})", DecisionReturn, DecisionNone},
      {"a domain rule now outranks the country", R"({"default_decision":2,"return_countries":["DE"]})",
       "shop.example", "DE", R"({"to_tun_domains":{"shop.example":{}}})", DecisionReturn, DecisionToTun},
      {"lock name removed, its country still returns",
       R"({"default_decision":2,"lock_domains":{"ads.example":{}},"return_countries":["DE"]})", "ads.example", "DE",
       R"({"lock_domains":{}})", DecisionLock, DecisionReturn},
      {"country rule added for a name nothing matched", R"({"default_decision":2})", "shop.example", "FR",
       R"({"lock_countries":["FR"]})", DecisionNone, DecisionNone},
  };
  const char* kAddr = "203.0.113.40";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrainOn on(c.rules);
    // A country in the table is either empty or exactly two letters, since the first two
    // characters are read without a length check.
    const CountryCode country = *c.country ? CountryCode{c.country[0], c.country[1]} : CountryCode{};
    (void)Response(*on.brain, c.answer, {kAddr}, country);
    // Makes sure that the lesson was really there, or a later DecisionNone would prove nothing. A
    // failing ASSERT leaves the whole test, so the remaining rows do not run.
    ASSERT_EQ(on.brain->learnedFor(A(kAddr)), c.before);
    Rules patch = RulesFromJsonText(c.patch).value();
    ASSERT_TRUE(on.brain->UpdateRules(&patch).ok());
    // The last row stays at DecisionNone although the new rule covers FR: an answer that taught
    // nothing at the time is not judged again by an update.
    EXPECT_EQ(on.brain->learnedFor(A(kAddr)), c.after);
  }
}

// With default return the tunnel verdict becomes visible in Out. The first Out also matters: had
// the default been stored as a learned return, the later to-tunnel lesson could not have replaced
// it.
TEST(Learning, ToTunnelLearnedShowsWithDefaultReturn) {
  BrainOn on(R"({"default_decision":1,"to_tun_domains":{"video.example":{}}})");
  EXPECT_EQ(Out(*on.brain, "203.0.113.9"), DecisionReturn);
  EXPECT_EQ(Response(*on.brain, "cdn.video.example", {"203.0.113.9"}), DecisionToTun);
  EXPECT_EQ(Out(*on.brain, "203.0.113.9"), DecisionToTun);
}

TEST(Learning, RangeMatchesAreLearnedUntilTheNextUpdate) {
  const std::string lockRanges = R"("198.18.0.0/15","100.64.0.0/10","192.0.0.0/24","233.252.0.0/24",
    "2001:db8:1::/48","2001:db8:2::/48","2001:db8:3::/48")";
  BrainOn on(R"({"default_decision":2,"return_cidrs":["198.51.100.0/24"],"to_tun_cidrs":["192.0.2.0/24"],
             "lock_cidrs":[)" + lockRanges + R"(,"203.0.113.0/24"]})");
  const Brain& b = *on.brain;
  EXPECT_EQ(Out(b, "203.0.113.9"), DecisionLock);
  // The range match itself stored this verdict; no DNS response was involved.
  EXPECT_EQ(b.learnedFor(A("203.0.113.9")), DecisionLock);
  EXPECT_EQ(Out(b, "198.51.100.7"), DecisionReturn);
  EXPECT_EQ(b.learnedFor(A("198.51.100.7")), DecisionReturn);
  // Incoming packets teach by range too. Another address, .10, is used so that the lesson cannot
  // come from the Out call for .9.
  EXPECT_EQ(b.ThinkForIn(443, 40000, Proto::tcp, false, "", InPacket{A("203.0.113.10"), {}, {}, {}}),
            DecisionLock);
  EXPECT_EQ(b.learnedFor(A("203.0.113.10")), DecisionLock);
  EXPECT_EQ(Out(b, "8.8.8.8"), DecisionToTun);
  // A verdict that comes from the default is not stored, so the address stays open to later
  // lessons.
  EXPECT_EQ(b.learnedFor(A("8.8.8.8")), DecisionNone);
  // With default to tunnel the to-tunnel ranges are never consulted for outgoing packets.
  EXPECT_EQ(Out(b, "192.0.2.7"), DecisionToTun);
  EXPECT_EQ(b.learnedFor(A("192.0.2.7")), DecisionNone);

  // Removing the range lets the address pass again: the update dropped what was learned.
  Rules patch = RulesFromJsonText(R"({"lock_cidrs":[)" + lockRanges + "]}").value();
  ASSERT_TRUE(on.brain->UpdateRules(&patch).ok());
  // If the learned lock had outlived its range, .9 would still be locked here, and .10 in the
  // incoming check after it.
  EXPECT_EQ(Out(b, "203.0.113.9"), DecisionToTun);
  EXPECT_EQ(b.ThinkForIn(443, 40000, Proto::tcp, false, "", InPacket{A("203.0.113.10"), {}, {}, {}}),
            DecisionToTun);
}

// The DNS answers arrive as real packets: parsed by the helpers, country from the EDNS option 64769.
TEST(Learning, CountriesFromTheEdnsOption) {
  // Default lock makes a missing lesson visible: an address that learned nothing is locked on the
  // way out, while one that learned return or to tunnel is not.
  constexpr const char* kRules = R"({"default_decision":3,"return_countries":["DE"],
    "lock_countries":["FR"],"to_tun_countries":["US"],"to_tun_domains":{"tun.example":{}}})";
  // The alias record comes first and carries a name, not an address. The parser has to pass over
  // it and still collect both addresses behind it.
  const std::vector<testing::DnsAnswer> answers = {
      {5, "cdn.shop.example"}, {1, "203.0.113.7"}, {1, "203.0.113.8"}};
  using Options = std::vector<std::pair<std::uint16_t, std::string>>;
  struct Case {
    const char* name;
    const char* qname;
    // Tells a message without any OPT record from one whose OPT record lacks the country option.
    // Both must count as no country.
    bool withOpt;
    Options options;
    bool ipv6;
    // Needed beside wantOut because a learned lock and the default lock look alike afterwards. For
    // FR the response itself is locked, while without a country it is delivered as DecisionToTun.
    Decision wantIn;
    Decision wantOut;  // afterwards, for each answered address
  } cases[] = {
      {"return country", "Shop.Example.DE", true, {{64769, "DE"}}, false, DecisionReturn, DecisionReturn},
      {"lock country", "shop.example", true, {{64769, "FR"}}, false, DecisionLock, DecisionLock},
      {"to-tunnel country", "shop.example", true, {{64769, "US"}}, false, DecisionToTun, DecisionToTun},
      {"country after another option", "shop.example", true, {{10, "cookie12"}, {64769, "DE"}}, false,
       DecisionReturn, DecisionReturn},
      {"a later country option wins", "shop.example", true, {{64769, "DE"}, {64769, "FR"}}, false,
       DecisionLock, DecisionLock},
      {"no OPT record", "shop.example", false, {}, false, DecisionToTun, DecisionLock},
      {"OPT without the country option", "shop.example", true, {{10, "DE"}}, false, DecisionToTun,
       DecisionLock},
      {"country option of three bytes is no country", "shop.example", true, {{64769, "DEU"}}, false,
       DecisionToTun, DecisionLock},
      {"country code compared byte for byte", "shop.example", true, {{64769, "de"}}, false, DecisionToTun,
       DecisionLock},
      {"domain rule outranks a country rule", "www.tun.example", true, {{64769, "FR"}}, false,
       DecisionToTun, DecisionToTun},
      {"check host: to tunnel, nothing learned", "Captive.Example.NET", true, {{64769, "DE"}}, false,
       DecisionToTun, DecisionLock},
      {"IPv6 response is not DNS: nothing learned", "shop.example", true, {{64769, "DE"}}, true,
       DecisionToTun, DecisionLock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check host is written with a final dot and in small letters, and still has to match the
    // query name Captive.Example.NET. Its row carries country DE, which would otherwise give
    // DecisionReturn and teach the addresses.
    BrainOn on(kRules, {"captive.example.net.", ""});
    const auto msg = DnsResponse(c.qname, answers, c.withOpt, c.options);
    const auto packet = c.ipv6 ? Ipv6Udp("2001:db8::53", "2001:db8::2", 53, 40000, msg)
                               : Ipv4Udp("198.51.100.53", "192.168.1.2", 53, 40000, msg);
    // Must run before the Out calls, since it is the step that teaches the two addresses.
    EXPECT_EQ(DecideIn(*on.brain, packet), c.wantIn);
    EXPECT_EQ(Out(*on.brain, "203.0.113.7"), c.wantOut);
    EXPECT_EQ(Out(*on.brain, "203.0.113.8"), c.wantOut);
  }
}

TEST(Learning, ZeroCountryMatchesNoCountryRule) {
  // A two-byte country of zero bytes can be written in the file; a response without a country must
  // still match nothing.
  BrainOn on(R"({"default_decision":1,"lock_countries":["\u0000\u0000"]})");
  // Response is called without a country. A match with the zero entry would lock this response and
  // teach the address a lock; instead it is delivered and the address keeps the default return.
  EXPECT_EQ(Response(*on.brain, "shop.example", {"203.0.113.7"}), DecisionToTun);
  EXPECT_EQ(on.brain->learnedFor(A("203.0.113.7")), DecisionNone);
  EXPECT_EQ(Out(*on.brain, "203.0.113.7"), DecisionReturn);
}

// Here the query flag and the name come from parsing the packet. Default return separates the
// outcomes: a query that is recognised gives lock or to tunnel, and anything treated as an
// ordinary packet returns, as the IPv6 query does although it asks for a lock domain.
TEST(ThinkForOut, QueriesFromPackets) {
  BrainOn on(R"({"default_decision":1,"lock_domains":{"ads.example":{}}})");
  struct Case {
    const char* name;
    testing::Packet packet;
    Decision want;
  } cases[] = {
      {"query for a lock domain, capitals on the wire",
       Ipv4Udp("192.168.1.2", "192.168.1.1", 40000, 53, DnsQuery("WWW.Ads.Example")), DecisionLock},
      {"other query goes to the tunnel, private server or not",
       Ipv4Udp("192.168.1.2", "192.168.1.1", 40000, 53, DnsQuery("ok.example")), DecisionToTun},
      {"IPv6 query is an ordinary packet",
       Ipv6Udp("2001:db8::2", "2001:db8::53", 40000, 53, DnsQuery("www.ads.example")), DecisionReturn},
      {"ordinary UDP packet", Ipv4Udp("192.168.1.2", "203.0.113.5", 40000, 443, {1, 2, 3}), DecisionReturn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideOut(*on.brain, c.packet), c.want);
  }
}

}  // namespace
}  // namespace veyra::brain
