/*
 * Follows a rule record from JSON text through validation into a running brain and its rules.json,
 * and back. The parsing and matching helpers are checked alone first; then RulesFromJsonText
 * decodes, buildMaps validates and fills the lookup sets, and RulesToJsonText writes the record
 * out. The last group starts brains with New on a temporary folder, changes them with UpdateRules
 * or SetDefaultRulesIfNeeded, and compares memory with the file. TempStorage repoints the
 * process-wide APPDATA variable, so tests in one process have to run one after another. A
 * LogCapture sees only events sent while it lives, so it is created before the call it watches.
 */
#include "brain/test_support.h"

namespace veyra::brain {
namespace {

using nlohmann::json;
using testing::A;
using testing::BrainOn;
using testing::Canonical;
using testing::CurrentJson;
using testing::LogCapture;
using testing::TempStorage;

// Decodes only and does not call buildMaps, so a text such as {"return_countries":["RUS"]} passes
// here and is refused later. A decoding failure marks the test as failed but still hands back
// default rules, so the caller runs on.
Rules Patch(std::string_view text) {
  auto r = RulesFromJsonText(text);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
  // in a function that returns Rules.
  EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : Rules{};
}

// ---- addresses, names ---------------------------------------------------------------------------------

TEST(ParseIP, AcceptsStandardTextsOnly) {
  struct Case {
    const char* text;
    const char* key;  // expected key as text; nullptr: rejected
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::1", "0.0.0.1"},  // how the 16-byte form prints ::1
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      // An IPv4-mapped text names the IPv4 host and gets its key.
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"::ffff:cb00:7105", "203.0.113.5"},
      {"1.2.3.256", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"fe80::1%eth0", nullptr},
      {"word", nullptr},
      {"", nullptr},
      {" 1.2.3.4", nullptr},
  };
  // The explicit length 12 covers the seven address characters, the NUL and "junk". A parser that
  // went through a C string would stop at the NUL and accept 1.2.3.4.
  EXPECT_FALSE(parseIP(std::string_view("1.2.3.4\0junk", 12)).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = parseIP(c.text);
    if (!c.key) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), std::string("invalid IP address: ") + c.text);
      continue;
    }
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(helpers::Ip16uint8ToStr(*key), c.key);
  }
  // The IPv4-mapped text and the plain text are one key, so a rule written either way matches the packets.
  EXPECT_EQ(*parseIP("::ffff:203.0.113.5"), A("203.0.113.5"));
}

// Normalising lowers the case and drops one trailing dot; matching does the same to the name it is
// asked about, so set entries have to be normalised beforehand while queried names need not be.
TEST(Domains, NormaliseAndMatchBySuffix) {
  EXPECT_EQ(normalizeDomain("WWW.Example.COM."), "www.example.com");
  EXPECT_EQ(normalizeDomain("a.."), "a.");  // one trailing dot only
  // "." is empty once its dot is gone and is dropped together with "", so four entries leave two.
  auto norm = normalizeDomainSet(DomainSet{"Example.COM.", ".", "", "Sub.Example.Org"});
  ASSERT_TRUE(norm.has_value());
  EXPECT_EQ(*norm, (DomainSet{"example.com", "sub.example.org"}));
  // An absent set stays absent instead of becoming empty. In a patch the two differ: absent keeps
  // the stored domains, empty clears them.
  EXPECT_FALSE(normalizeDomainSet(std::nullopt).has_value());

  const DomainSet set = *norm;
  // 316 characters, beyond the 253 a DNS name may have. The suffix at the far end must still be
  // found, so a long name may be neither cut nor refused.
  const std::string longName = std::string(300, 'X') + ".Sub.Example.ORG";
  // A suffix counts only at a label boundary: notexample.com ends in example.com but has no dot
  // before it. Matching goes down the tree, not up, so example.org is not covered by the entry
  // sub.example.org.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"example.com", true},        {"a.b.example.com", true},  {"A.B.EXAMPLE.COM.", true},
      {"notexample.com", false},    {"com", false},             {"example.com.evil", false},
      {"example.org", false},       {"x.sub.example.org", true}, {"", false},
      {longName, true},             {std::string(300, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchDomain(&set, c.name), c.want);
  }
  // An empty set and a null pointer both match nothing, so callers may pass the address of a set
  // or null.
  const DomainSet empty;
  EXPECT_FALSE(matchDomain(&empty, "example.com"));
  EXPECT_FALSE(matchDomain(nullptr, "example.com"));
}

// The rows sit on both sides of the range edges: 172.16 to 172.31 is private while 172.15 and
// 172.32 are not, and of the two 255.255.255.x rows only the broadcast address counts. In the last
// row the final four bytes are 0a 00 00 01, read as 10.0.0.1.
TEST(IsPrivate, Ranges) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},      {"10.255.0.1", true},       {"172.16.0.1", true},  {"172.31.255.255", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},      {"192.168.1.10", true}, {"192.169.0.1", false},
      {"169.254.10.1", true},   {"169.253.0.1", false},     {"224.0.0.251", true}, {"239.255.255.250", true},
      {"240.0.0.1", false},     {"255.255.255.255", true},  {"255.255.255.254", false},
      {"8.8.8.8", false},       {"2001:db8::1", false},
      // Only the last four bytes are looked at, for IPv6 addresses too.
      {"2001:db8::a00:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivate(A(c.addr)), c.want) << c.addr;
}

// ---- validation and JSON --------------------------------------------------------------------------------

TEST(BuildMaps, StopsAtTheFirstInvalidEntry) {
  // Rows with two bad entries pin the order of the checks: the message names the entry checked
  // first, whatever the order of the keys in the text. Prefix 104 would be 96 + 8 when counted
  // over the 16-byte form, yet it is refused for an IPv4-mapped range.
  struct Case {
    const char* json;
    const char* want;  // nullptr: success
  } cases[] = {
      {R"({"default_decision":3})", nullptr},
      {R"({"default_decision":4})", "invalid default decision: 4"},
      {R"({"default_decision":-1})", "invalid default decision: -1"},
      {R"({"return_ips":["1.2.3.4","nope"]})", "invalid IP address: nope"},
      {R"({"return_countries":["DE","RUS"]})", "invalid country code: RUS"},
      {R"({"lock_countries":["D"]})", "invalid country code: D"},
      {R"({"lock_cidrs":["::ffff:10.0.0.0/104"]})", "invalid CIDR prefix: 104"},
      // Order of the checks: return IPs, return countries, to-tunnel IPs and countries, lock IPs and
      // countries, then the ranges.
      {R"({"to_tun_ips":["bad"],"return_countries":["XYZ"]})", "invalid country code: XYZ"},
      {R"({"lock_countries":["XYZ"],"to_tun_ips":["bad"]})", "invalid IP address: bad"},
      {R"({"default_decision":9,"return_ips":["bad"]})", "invalid default decision: 9"},
      {R"({"return_cidrs":["::ffff:0.0.0.0/120"],"lock_ips":["bad"]})", "invalid IP address: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each text has to decode cleanly, so that an error seen below can only come from buildMaps.
    Rules r = Patch(c.json);
    auto s = r.buildMaps();
    if (c.want) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
    } else {
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
  }
}

TEST(BuildMaps, BuildsSetsIndexesAndNormalisedDomains) {
  Rules r = Patch(R"({"default_decision":2,"return_ips":["203.0.113.5","203.0.113.5","2001:db8::1"],
    "lock_countries":["FR"],"return_domains":{"Example.COM.":{},"":{}},
    "lock_cidrs":["10.0.0.0/8","11.0.0.0/8","12.0.0.0/8","13.0.0.0/8","14.0.0.0/8","15.0.0.0/8",
                  "16.0.0.0/8","17.0.0.0/8"],
    "return_cidrs":["192.0.2.0/24"]})");
  ASSERT_TRUE(r.buildMaps().ok());
  // The repeated address collapses in the set: three list entries give two keys.
  EXPECT_EQ(r.ReturnIps, (AddrSet{A("203.0.113.5"), A("2001:db8::1")}));
  EXPECT_EQ(r.LockCountries, (CountrySet{CountryCode{'F', 'R'}}));
  // "Example.COM." is normalised in place and the empty name disappears, so lookups can compare
  // against the stored form directly.
  EXPECT_EQ(*r.ReturnDomains, (DomainSet{"example.com"}));
  // Eight lock ranges are enough for an index, one return range is not. The exact threshold lies
  // somewhere between and is not fixed by this test.
  EXPECT_TRUE(r.lockCIDRIndex.has_value());
  EXPECT_FALSE(r.returnCIDRIndex.has_value());  // one range: scanned
  // The lists stay as they were written until the next save.
  EXPECT_EQ(r.ReturnIpsList->size(), 3u);
  // Rebuilds the lists from the sets, which is where the duplicate is finally lost: 3 entries
  // become 2.
  r.rebuildLists();
  EXPECT_EQ(r.ReturnIpsList->size(), 2u);
}

TEST(RulesJson, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  Rules r = Patch(R"({
    "exit_rules":[{"exit_country":"NL","match_value":"DE","match_type":"country"}],
    "exit_default_country":"",
    "lock_cidrs":["10.1.2.3/8"], "lock_domains":{"z.example":{},"a.example":{"ignored":1}},
    "to_tun_cidrs":["2001:db8::/32"], "to_tun_domains":{"b.example":null},
    "return_cidrs":["192.0.2.0/24"], "return_domains":{"m.example":{},"c.example":{}},
    "lock_countries":["FR"], "lock_ips":["198.51.100.1"],
    "to_tun_countries":["US"], "to_tun_ips":["198.51.100.2"],
    "return_countries":["DE"], "return_ips":["198.51.100.3"],
    "default_decision":2, "unknown_key":[1,2,3]})");
  // exit_default_country is written although it is an empty string: being present is what counts
  // for it, unlike the lists and domain sets, which are left out when empty.
  EXPECT_EQ(RulesToJsonText(r),
            R"({"default_decision":2,"return_ips":["198.51.100.3"],"return_countries":["DE"],)"
            R"("to_tun_ips":["198.51.100.2"],"to_tun_countries":["US"],"lock_ips":["198.51.100.1"],)"
            R"("lock_countries":["FR"],"return_domains":{"c.example":{},"m.example":{}},)"
            R"("return_cidrs":["192.0.2.0/24"],"to_tun_domains":{"b.example":{}},"to_tun_cidrs":["2001:db8::/32"],)"
            R"("lock_domains":{"a.example":{},"z.example":{}},"lock_cidrs":["10.1.2.3/8"],)"
            R"("exit_default_country":"","exit_rules":[{"match_type":"country","match_value":"DE","exit_country":"NL"}]})");

  // Present but empty collections produce no keys, and ensureMaps must not add any.
  // default_decision is still written when it is 0.
  Rules empty = Patch(R"({"return_ips":[],"lock_domains":{},"lock_cidrs":[],"exit_rules":[]})");
  empty.ensureMaps();
  EXPECT_EQ(RulesToJsonText(empty), R"({"default_decision":0})");
}

TEST(RulesJson, DecodingErrorsAreValues) {
  // The default must be an integer that fits a signed byte: -128 decodes, -129 and 300 do not, and
  // neither does 2.0. Whether the value means anything is left to buildMaps, which refuses -1. A
  // domain's value may be null or an object with any content, but not a number.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"default_decision":"2"})", false},
      {R"({"default_decision":2.0})", false},
      {R"({"default_decision":300})", false},
      {R"({"default_decision":-129})", false},
      {R"({"default_decision":-128})", true},
      {R"({"default_decision":null})", true},
      {R"({"return_ips":"1.2.3.4"})", false},
      {R"({"return_ips":[1]})", false},
      {R"({"lock_domains":["a.com"]})", false},
      {R"({"lock_domains":{"a.com":1}})", false},
      {R"({"lock_domains":{"a.com":null,"b.com":{"x":[1]}}})", true},
      {R"({"lock_cidrs":["10.0.0.0"]})", false},
      {R"({"lock_cidrs":[8]})", false},
      {R"({"exit_default_country":2})", false},
      {R"({"exit_rules":[{"match_type":1}]})", false},
      {R"({"exit_rules":[null,{"other":1}]})", true},
      {R"({"something_else":{"deep":[null]}})", true},
      {R"([])", false},
      {R"("rules")", false},
      {R"({"default_decision":2)", false},
      {"", false},
      {"null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = RulesFromJsonText(c.json);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // Ranges are parsed while decoding, so a missing prefix is reported here. Addresses and country
  // codes stay plain text until buildMaps looks at them.
  EXPECT_EQ(RulesFromJsonText(R"({"lock_cidrs":["10.0.0.0"]})").error().message(),
            "invalid CIDR address: 10.0.0.0");
}

// The distinction carries the patch rules: an absent field keeps the stored value and a present,
// empty one clears it. JSON null counts as absent.
TEST(RulesJson, NullAndAbsentLeaveFieldsAbsentEmptyIsPresent) {
  Rules absent = Patch(R"({"return_ips":null,"lock_domains":null,"exit_default_country":null})");
  EXPECT_FALSE(absent.ReturnIpsList.has_value());
  EXPECT_FALSE(absent.LockDomains.has_value());
  EXPECT_FALSE(absent.ExitDefaultCountry.has_value());
  EXPECT_FALSE(absent.LockCIDRs.has_value());
  EXPECT_FALSE(absent.ExitRules.has_value());

  Rules empty = Patch(R"({"return_ips":[],"lock_domains":{},"lock_cidrs":[],"exit_rules":[],
                          "exit_default_country":""})");
  ASSERT_TRUE(empty.ReturnIpsList.has_value());
  EXPECT_TRUE(empty.ReturnIpsList->empty());
  ASSERT_TRUE(empty.LockDomains.has_value());
  ASSERT_TRUE(empty.LockCIDRs.has_value());
  ASSERT_TRUE(empty.ExitRules.has_value());
  ASSERT_TRUE(empty.ExitDefaultCountry.has_value());
}

TEST(CloneRules, CopiesRulesButNotLearnedDataOrIndexes) {
  Rules r = Patch(R"({"default_decision":1,"lock_ips":["203.0.113.9"],"exit_default_country":"NL",
    "lock_cidrs":["10.0.0.0/8","11.0.0.0/8","12.0.0.0/8","13.0.0.0/8","14.0.0.0/8","15.0.0.0/8",
                  "16.0.0.0/8","17.0.0.0/8"]})");
  // Gives the source a lock index, through its eight ranges, so that its absence in the copy below
  // means something.
  ASSERT_TRUE(r.buildMaps().ok());
  r.ensureMaps();
  // Puts one learned address into the source; a copy sharing or duplicating this data would report
  // size 1 instead of 0.
  r.auto_->add(DecisionLock, A("198.51.100.1"));
  Rules c = cloneRules(&r);
  EXPECT_EQ(RulesToJsonText(c), RulesToJsonText(r));
  EXPECT_EQ(c.LockIps, r.LockIps);
  ASSERT_TRUE(c.auto_);
  // The copy owns a separate store, so what it learns later cannot show up in the original.
  EXPECT_NE(c.auto_.get(), r.auto_.get());
  EXPECT_EQ(c.auto_->size(), 0u);
  EXPECT_FALSE(c.lockCIDRIndex.has_value());
  ASSERT_TRUE(c.ReturnDomains && c.ToTunDomains && c.LockDomains);

  // A null source yields an empty record whose containers exist, so the caller can use it without
  // a null check.
  Rules none = cloneRules(nullptr);
  EXPECT_EQ(RulesToJsonText(none), R"({"default_decision":0})");
  EXPECT_TRUE(none.auto_ && none.LockDomains);
}

// ---- the brain and its file -----------------------------------------------------------------------------

TEST(BrainRules, UnusableFileGivesEmptyRulesAndAWarning) {
  // Covers failures at each stage: no file, broken syntax, a wrong type, and values that decode
  // but fail buildMaps. A missing file is treated like a damaged one, warning included.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"not json", "{default_decision: 2"},
      {"wrong type", R"({"lock_ips":"1.2.3.4"})"},
      {"bad default", R"({"default_decision":7,"lock_ips":["203.0.113.1"]})"},
      {"bad address", R"({"default_decision":2,"return_ips":["1.2.3.4"],"lock_ips":["x"]})"},
      {"bad prefix", R"({"default_decision":2,"lock_cidrs":["::ffff:10.0.0.0/104"]})"},
      // Nested deep enough to end the process on any recursive walk of it.
      {"too deep", R"({"default_decision":2,"return_cidrs":)" + std::string(100000, '[') + "}"},
      {"too deep, closed", R"({"default_decision":2,"return_cidrs":)" + std::string(100000, '[') +
                               std::string(100000, ']') + "}"},
      {"cidr not a text", R"({"default_decision":2,"return_cidrs":[["10.0.0.0/8"]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStorage storage;
    // The file has to be in place and the log capture running before New, because New loads the
    // rules and logs the warning itself.
    if (c.file) storage.writeRules(*c.file);
    LogCapture logs;
    auto b = New(storage.store(), {});
    ASSERT_TRUE(b);
    const auto warnings = logs.events("warn", "Load rules error. Use default rules");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_FALSE(warnings[0].value("error", "").empty());
    // Nothing that was read before the failure survives.
    EXPECT_EQ(CurrentJson(*b), json::parse(R"({"default_decision":0})"));
    EXPECT_EQ(testing::Out(*b, "203.0.113.1"), DecisionNone);
    EXPECT_EQ(testing::Out(*b, "1.2.3.4"), DecisionNone);
    // No usable file: the defaults are installed once.
    b->SetDefaultRulesIfNeeded("DE");
    // The file itself is checked, so the defaults are stored and not just held in memory.
    EXPECT_EQ(Canonical(json::parse(storage.readRules())),
              json::parse(R"({"default_decision":2,"return_countries":["DE"]})"));
    // The first call succeeded, so this one is ignored and DE stays.
    b->SetDefaultRulesIfNeeded("FR");
    EXPECT_EQ(CurrentJson(*b), json::parse(R"({"default_decision":2,"return_countries":["DE"]})"));
  }
}

TEST(BrainRules, UsableFileIsKeptAndDefaultsAreNotInstalled) {
  // A file without a default loads with default 0; only an update with a non-zero default may follow.
  BrainOn on(R"({"lock_ips":["203.0.113.1"],"future_key":true})");
  EXPECT_EQ(CurrentJson(*on.brain), json::parse(R"({"default_decision":0,"lock_ips":["203.0.113.1"]})"));
  // A file that loaded counts as existing rules even though its default is 0, so the country
  // defaults must not replace it.
  on.brain->SetDefaultRulesIfNeeded("DE");
  EXPECT_EQ(CurrentJson(*on.brain), json::parse(R"({"default_decision":0,"lock_ips":["203.0.113.1"]})"));

  Rules noDefault = Patch(R"({"return_ips":["198.51.100.7"]})");
  // A patch default of 0 means "keep the current one", which is 0 here as well, so the merged
  // record has no valid default and the update is refused.
  auto s = on.brain->UpdateRules(&noDefault);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid default decision: 0");
  // Compared as raw text: a refused update leaves the file untouched, down to the key the decoder
  // does not know.
  EXPECT_EQ(on.storage.readRules(), R"({"lock_ips":["203.0.113.1"],"future_key":true})");

  Rules withDefault = Patch(R"({"default_decision":1,"return_ips":["198.51.100.7"]})");
  ASSERT_TRUE(on.brain->UpdateRules(&withDefault).ok());
  // The non-zero default makes the merged record valid. The lock address from the file survives
  // because the patch does not mention it.
  EXPECT_EQ(CurrentJson(*on.brain), json::parse(R"({"default_decision":1,"return_ips":["198.51.100.7"],
                                                     "lock_ips":["203.0.113.1"]})"));
}

TEST(BrainRules, DefaultRulesAreRetriedAfterAFailure) {
  TempStorage storage;
  auto b = New(storage.store(), {});
  LogCapture logs;
  b->SetDefaultRulesIfNeeded("RUS");
  ASSERT_EQ(logs.events("error", "save default rules error").size(), 1u);
  EXPECT_EQ(logs.events("error", "save default rules error")[0].value("error", ""), "invalid country code: RUS");
  // Validation comes before writing, so the refused country leaves no file behind.
  EXPECT_FALSE(storage.hasRules());
  // Only a successful installation ends the attempts; after the failed one, the next call still
  // installs the defaults.
  b->SetDefaultRulesIfNeeded("NL");
  EXPECT_EQ(Canonical(json::parse(storage.readRules())),
            json::parse(R"({"default_decision":2,"return_countries":["NL"]})"));
}

TEST(BrainRules, PatchSemantics) {
  // Sets a value in fields of each kind, so that a patch which wrongly clears or keeps something
  // shows up in the comparison.
  const char* base = R"({"default_decision":2,"return_ips":["198.51.100.1"],"return_countries":["DE"],
    "lock_domains":{"ads.example":{}},"return_cidrs":["192.0.2.0/24"],"exit_default_country":"NL",
    "exit_rules":[{"match_type":"country","match_value":"DE","exit_country":"NL"}]})";
  // A present field replaces the stored one as a whole and is not merged into it: the new lock
  // domain drives out ads.example. Zero is the exception among defaults: it keeps the stored 2, so
  // a patch cannot set the default back to 0.
  struct Case {
    const char* name;
    const char* patch;
    const char* wantError;  // nullptr: success
    const char* wantRules;  // the rules afterwards (ignored on failure: they must equal the base)
  } cases[] = {
      {"zero default keeps the default, domains normalised",
       R"({"default_decision":0,"lock_domains":{"Tracker.EXAMPLE.org.":{}}})", nullptr,
       R"({"default_decision":2,"return_ips":["198.51.100.1"],"return_countries":["DE"],
           "lock_domains":{"tracker.example.org":{}},"return_cidrs":["192.0.2.0/24"],
           "exit_default_country":"NL",
           "exit_rules":[{"match_type":"country","match_value":"DE","exit_country":"NL"}]})"},
      {"empty array empties", R"({"return_ips":[],"return_cidrs":[],"exit_rules":[]})", nullptr,
       R"({"default_decision":2,"return_countries":["DE"],"lock_domains":{"ads.example":{}},
           "exit_default_country":"NL"})"},
      {"empty object empties", R"({"lock_domains":{}})", nullptr,
       R"({"default_decision":2,"return_ips":["198.51.100.1"],"return_countries":["DE"],
           "return_cidrs":["192.0.2.0/24"],"exit_default_country":"NL",
           "exit_rules":[{"match_type":"country","match_value":"DE","exit_country":"NL"}]})"},
      {"null and absent keep",
       R"({"return_ips":null,"lock_domains":null,"return_cidrs":null,"exit_default_country":null,
           "exit_rules":null})", nullptr, base},
      {"nothing", "{}", nullptr, base},
      {"new default and lists",
       R"({"default_decision":3,"to_tun_ips":["2001:0db8:0000:0000:0000:0000:0000:0001"],
           "lock_countries":["FR"],"exit_default_country":""})", nullptr,
       R"({"default_decision":3,"return_ips":["198.51.100.1"],"return_countries":["DE"],
           "to_tun_ips":["2001:db8::1"],"lock_countries":["FR"],
           "lock_domains":{"ads.example":{}},"return_cidrs":["192.0.2.0/24"],"exit_default_country":"",
           "exit_rules":[{"match_type":"country","match_value":"DE","exit_country":"NL"}]})"},
      {"three-letter country", R"({"return_countries":["RUS"]})", "invalid country code: RUS", nullptr},
      {"word among addresses", R"({"to_tun_ips":["198.51.100.9","word"]})", "invalid IP address: word",
       nullptr},
      {"default out of range", R"({"default_decision":5})", "invalid default decision: 5", nullptr},
      {"negative default", R"({"default_decision":-2})", "invalid default decision: -2", nullptr},
      {"mapped range too long", R"({"lock_cidrs":["::ffff:10.0.0.0/104"]})", "invalid CIDR prefix: 104",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new brain and folder for each row, so no row builds on the result of the one before.
    BrainOn on(base);
    const std::string fileBefore = on.storage.readRules();
    Rules patch = Patch(c.patch);
    auto s = on.brain->UpdateRules(&patch);
    if (c.wantError) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.wantError);
      EXPECT_EQ(CurrentJson(*on.brain), Canonical(json::parse(base)));
      // Raw text again, so a rewrite of the same rules in another layout would be noticed too.
      EXPECT_EQ(on.storage.readRules(), fileBefore);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(CurrentJson(*on.brain), Canonical(json::parse(c.wantRules)));
    // Memory and file must agree after a success. Canonical sorts the address and country lists,
    // which are written in set order; exit rules are objects, so their order is still compared.
    EXPECT_EQ(Canonical(json::parse(on.storage.readRules())), Canonical(json::parse(c.wantRules)));
  }
}

TEST(BrainRules, NullPatchAndUnwritableFileChangeNothing) {
  BrainOn on(R"({"default_decision":2,"lock_ips":["203.0.113.1"]})");
  // Starts with the opposite of the expected value, so a call that forgets to set it fails the
  // test.
  Brain::UpdateError why = Brain::UpdateError::notStored;
  auto nil = on.brain->UpdateRules(nullptr, &why);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().message(), "patch is nil");
  EXPECT_EQ(why, Brain::UpdateError::refused);
  // An invalid patch gets the same reason as a null one: refused means the rules were at fault,
  // notStored means the write was.
  Rules invalid = Patch(R"({"lock_ips":["nowhere"]})");
  why = Brain::UpdateError::notStored;
  ASSERT_FALSE(on.brain->UpdateRules(&invalid, &why).ok());
  EXPECT_EQ(why, Brain::UpdateError::refused);

  // A directory in place of the file makes the write fail.
  std::filesystem::remove(on.storage.rulesPath());
  // The inner folder makes rules.json a directory that is not empty, so neither a rename over it
  // nor a plain remove can clear the way for the new file.
  std::filesystem::create_directories(on.storage.rulesPath() + "/keep");
  // A valid patch that would unlock the address, so the failure below can only come from storing
  // it.
  Rules patch = Patch(R"({"lock_ips":[],"default_decision":1})");
  auto s = on.brain->UpdateRules(&patch, &why);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system.
  EXPECT_EQ(s.error().message().rfind("save config error: ", 0), 0u) << s.error().message();
  EXPECT_EQ(why, Brain::UpdateError::notStored);
  // The record in memory must not run ahead of the file: had the patch been applied, the default
  // would be 1 and the lock address gone.
  EXPECT_EQ(CurrentJson(*on.brain), json::parse(R"({"default_decision":2,"lock_ips":["203.0.113.1"]})"));
  EXPECT_EQ(testing::Out(*on.brain, "203.0.113.1"), DecisionLock);
}

TEST(BrainRules, SavedRulesLoadUnchangedAfterRestart) {
  TempStorage storage;
  std::string firstJson;
  std::string firstFile;
  {
    auto b = New(storage.store(), {});
    // Uses spellings that change on saving (capitals, leading zeros, a mapped address, a trailing
    // dot), so the round trip starts from text that is not canonical.
    Rules patch = Patch(R"({"default_decision":1,
      "return_ips":["198.51.100.1","2001:0DB8:0:0:1:0:0:1"],"return_countries":["DE","AT"],
      "to_tun_ips":["198.51.100.2"],"to_tun_countries":["US"],
      "lock_ips":["::ffff:198.51.100.3","198.51.100.4"],"lock_countries":["KP"],
      "return_domains":{"Example.DE.":{}},"to_tun_domains":{"video.example":{}},"lock_domains":{"ads.example":{}},
      "return_cidrs":["10.1.2.3/8","2001:db8:5::/48"],
      "to_tun_cidrs":["203.0.113.0/25","203.0.113.128/26","203.0.113.192/27","203.0.113.224/28",
                      "198.18.0.0/15","100.64.0.0/10","192.0.0.0/24","2001:db8:7::/48"],
      "lock_cidrs":["192.0.2.0/24"],"exit_default_country":"NL",
      "exit_rules":[{"match_type":"country","match_value":"DE","exit_country":"NL"},
                    {"match_type":"country","match_value":"US","exit_country":""}]})");
    ASSERT_TRUE(b->UpdateRules(&patch).ok());
    firstJson = CurrentJson(*b).dump();
    firstFile = storage.readRules();
    // Canonical address texts, the mapped lock address as IPv4.
    const auto file = Canonical(json::parse(firstFile));
    // The address has two zero runs of equal length, and the first is the one shortened:
    // 2001:db8::1:0:0:1.
    EXPECT_EQ(file["return_ips"], json::parse(R"(["198.51.100.1","2001:db8::1:0:0:1"])"));
    EXPECT_EQ(file["lock_ips"], json::parse(R"(["198.51.100.3","198.51.100.4"])"));
    // Ranges keep the address as written, host bits included, unlike single addresses, which are
    // rewritten from their key.
    EXPECT_EQ(file["return_cidrs"], json::parse(R"(["10.1.2.3/8","2001:db8:5::/48"])"));
  }
  LogCapture logs;
  auto again = New(storage.store(), {});
  EXPECT_TRUE(logs.events("warn", "Load rules error. Use default rules").empty());
  // The dumps can be compared as strings because Canonical has sorted the lists and the JSON
  // library keeps object keys sorted.
  EXPECT_EQ(CurrentJson(*again).dump(), firstJson);
  // The reloaded record decides like the saved one, and saving it again writes the same rules.
  EXPECT_EQ(testing::Out(*again, "198.51.100.3"), DecisionLock);
  EXPECT_EQ(testing::Out(*again, "2001:db8::1:0:0:1"), DecisionReturn);
  EXPECT_EQ(testing::Out(*again, "203.0.113.130"), DecisionToTun);
  EXPECT_EQ(testing::Out(*again, "10.0.0.1"), DecisionReturn);  // private
  EXPECT_EQ(testing::Out(*again, "8.8.8.8"), DecisionReturn);   // default
  // An empty patch keeps each field and still saves, which turns the update into a pure rewrite of
  // the loaded rules.
  Rules empty;
  ASSERT_TRUE(again->UpdateRules(&empty).ok());
  EXPECT_EQ(Canonical(json::parse(storage.readRules())), Canonical(json::parse(firstFile)));
}

}  // namespace
}  // namespace veyra::brain
