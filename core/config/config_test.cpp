/*
 * Checks the configuration store against real files: a test prepares text in its own storage
 * folder, opens a store over it, and compares the loaded record, the files written and the logged
 * events. The fixture points APPDATA at a temporary folder and puts the process-wide environment
 * back afterwards. Opening a store stands for a program start, so a second one over the same
 * folder shows what survives a restart. Sealed lists are made and read directly with bootstrapdns,
 * so that the store's reading and writing are each checked against something other than the store
 * itself. Write failures are provoked by putting a directory where a file belongs.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootstrapdns/bootstrapdns.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::config {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Both keys have the 32 bytes the store needs. They differ, so that a list sealed with the second
// one is well formed but cannot be opened by a store that holds the first.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kOtherKey = "fedcba9876543210fedcba9876543210";

std::string Sealed(const Lines& lines, const std::string& key = kKey) {
  auto r = bootstrapdns::EncodeNodes(lines, key);
  return r.ok() ? *r : std::string();
}

// DecodeNodes takes a list of records, hence the one-element list. A record that does not open is
// reported as a test failure and gives no lines, so the caller's comparison still runs.
Lines Opened(const std::string& record) {
  auto r = bootstrapdns::DecodeNodes(Lines{record}, kKey);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Lines{};
}

// Binary mode keeps the bytes as they are, which the exact layout comparison needs. A file that
// cannot be opened reads as empty text.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is complete before a store opens the file.
void WriteText(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// config.json as the store writes it.
std::string Layout(const Config& c, const std::string& sn, const std::string& sc) {
  // Spells out key order, two-space indentation and the missing final newline, so any change of
  // format shows up. The values go in without JSON escaping, so a record passed here must not hold
  // quotes, backslashes or control characters.
  return "{\n  \"transport\": \"" + c.Transport + "\",\n  \"capture_method\": \"" + c.CaptureMethod +
         "\",\n  \"connect_country\": \"" + c.ConnectCountry + "\",\n  \"socks5_enabled\": " +
         (c.Socks5Enabled ? "true" : "false") + ",\n  \"socks5_port\": " + std::to_string(c.Socks5Port) +
         ",\n  \"kill_switch\": " + (c.KillSwitch ? "true" : "false") + ",\n  \"sn\": \"" + sn + "\",\n  \"sc\": \"" + sc + "\"\n}";
}

// Compares field by field, so that a failure names the setting that differs. Config has no
// equality operator, so a field added to it goes unchecked until it gets a line here.
void ExpectConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Transport, want.Transport);
  EXPECT_EQ(got.CaptureMethod, want.CaptureMethod);
  EXPECT_EQ(got.ConnectCountry, want.ConnectCountry);
  EXPECT_EQ(got.Socks5Enabled, want.Socks5Enabled);
  EXPECT_EQ(got.Socks5Port, want.Socks5Port);
  EXPECT_EQ(got.KillSwitch, want.KillSwitch);
  EXPECT_EQ(got.Nodes, want.Nodes);
  EXPECT_EQ(got.Cdns, want.Cdns);
  EXPECT_EQ(got.UseNode, want.UseNode);
}

// Starts from the defaults, so that a case states only what differs from them.
Config With(std::function<void(Config&)> change) {
  Config c;
  change(c);
  return c;
}

// A storage folder of its own under a temporary APPDATA, and the log events of the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to empty text, so that TearDown
      // can restore either state exactly.
      savedEnv_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/veyra-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    ::setenv("APPDATA", tmp_.c_str(), 1);
    // Only named here, not created: Init makes this folder. A test that places files before
    // opening a store has to create it first.
    dir_ = tmp_ / "Veyra";
    log::SetConsole(false);
    sink_ = log::AddJsonSink([this](std::string_view line) {
      const auto event = nlohmann::json::parse(line);
      std::lock_guard lock(mu_);
      // The start-up message is left out so that a quiet start gives an empty list. Other events
      // are kept as level and message, for example "warn stored setting unusable, using the
      // default"; further fields of the event are dropped.
      if (event["message"] != "init config") events_.push_back(event["level"].get<std::string>() + " " +
                                                                event["message"].get<std::string>());
    });
  }
  void TearDown() override {
    // Replaced here and not left to the destructor: sink_ is declared before mu_ and events_, so
    // it would be destroyed after them, while its callback uses both.
    sink_ = log::SinkHandle();
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The error_code form does not throw on a file system error, so a failed clean-up does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Empties the list as it returns it, so a loop that opens several stores sees only the events
  // since its last call.
  Lines TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  // A fresh store over the folder, initialised.
  std::unique_ptr<Store> Open() {
    // Uses EXPECT, because ASSERT can only leave a function that returns void. After a failed Init
    // the store is still returned and the test runs on.
    auto store = std::make_unique<Store>(kKey);
    auto s = store->Init();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return store;
  }

  fs::path tmp_;
  fs::path dir_;

 private:
  // The value is nullopt for a variable that was not set before the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  log::SinkHandle sink_;
  // Guards events_ between the sink's callback and TakeEvents.
  std::mutex mu_;
  Lines events_;
};

// ---- start-up ----

TEST_F(StoreTest, NoFilesGivesDefaultsAndWritesNothing) {
  auto store = Open();
  ExpectConfig(store->Snapshot(), Config{});
  EXPECT_EQ(store->StoragePath(), dir_.string());
  EXPECT_TRUE(fs::is_directory(dir_));
  // Init creates the folder but no files in it; defaults reach the disk only through a later save.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(store->HasBanned());
  EXPECT_TRUE(TakeEvents().empty());
}

// An empty file and JSON null count as no settings at all. Keys match in their exact case: next to
// "transport":"websocket", the key "Transport" is just another unknown key and its "quic" is
// ignored.
TEST_F(StoreTest, LoadsConfigJson) {
  // A node line needs at least three parts: "b:c" and "nocolon" are dropped, while "d:e:f:g" gives
  // d, e and f and loses its fourth part. Lists that cannot be opened load as empty and do not
  // fail the start.
  const struct {
    const char* name;
    std::string text;
    Config want;
  } cases[] = {
      {"Empty", "", Config{}},
      {"Null", "null", Config{}},
      {"AllSettings",
       R"({"transport":"quic","capture_method":"windivert","connect_country":"NL","socks5_enabled":true,"socks5_port":1080,"kill_switch":true,"sn":"","sc":""})",
       With([](Config& c) {
         c.KillSwitch = true;
         c.Transport = "quic";
         c.CaptureMethod = "windivert";
         c.ConnectCountry = "NL";
         c.Socks5Enabled = true;
         c.Socks5Port = 1080;
       })},
      {"EmptyTextsGetDefaults", R"({"transport":"","capture_method":""})", Config{}},
      {"MissingKeysKeepDefaults", R"({"socks5_port":1080})", With([](Config& c) { c.Socks5Port = 1080; })},
      {"UnknownKeysIgnored", R"({"transport":"websocket","future":{"a":[1]},"Transport":"quic"})",
       With([](Config& c) { c.Transport = "websocket"; })},
      {"NodeLines",
       R"({"sn":")" + Sealed({"a.example:198.51.100.1:NL", "b:c", "d:e:f:g", "nocolon"}) + R"("})",
       With([](Config& c) { c.Nodes = {{"a.example", "198.51.100.1", "NL"}, {"d", "e", "f"}}; })},
      {"ReserveLines", R"({"sc":")" + Sealed({"c1:wpq", "c2:qw", "c3:", "c4", "c5:p:q"}) + R"("})",
       With([](Config& c) {
         // The flags stand for websocket, post and quic. The order of the letters does not matter
         // ("qw" gives the first and third), "c3:" is kept with no transport, and "c4" is dropped
         // for lack of a colon. Text after a second colon is ignored, so "c5:p:q" allows post
         // only.
         c.Cdns = {{"c1", {true, true, true}}, {"c2", {true, false, true}}, {"c3", {}}, {"c5", {false, true, false}}};
       })},
      {"DamagedLists", R"({"sn":"v=1;data=AAAA","sc":"garbage"})", Config{}},
      {"ListsOfAnotherKey",
       R"({"sn":")" + Sealed({"a:b:c"}, kOtherKey) + R"(","sc":")" + Sealed({"c1:w"}, kOtherKey) + R"("})",
       Config{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    WriteText(dir_ / "config.json", c.text);
    auto store = Open();
    ExpectConfig(store->Snapshot(), c.want);
    EXPECT_EQ(TakeEvents(), Lines{});  // damaged lists load as empty without a message
  }
}

// Values no settings command could have stored are read as missing: the default, with one warning each.
TEST_F(StoreTest, UnusableStoredSettingsGetDefaults) {
  // A bad value affects its own setting only: with port -1 the proxy stays enabled and the port
  // becomes 1080. The port cases lie on both sides of the range, 0 and 99999 outside, 65535 just
  // inside. The country of 8388608 letters is replaced like any other wrong length. The \n in
  // "t\nun" is a JSON escape, so the parsed name holds a line break, which is not printable.
  const struct {
    std::string text;
    Config want;
    // Names the settings a case rejects, for the reader; the check uses only how many there are,
    // since the collected events carry no setting name.
    Lines warned;
  } cases[] = {
      {R"({"socks5_port":99999})", Config{}, {"socks5_port"}},
      {R"({"socks5_port":0})", Config{}, {"socks5_port"}},
      {R"({"socks5_port":-1,"socks5_enabled":true})", With([](Config& c) { c.Socks5Enabled = true; }), {"socks5_port"}},
      {R"({"socks5_port":65535})", With([](Config& c) { c.Socks5Port = 65535; }), {}},
      {R"({"connect_country":"NLD"})", Config{}, {"connect_country"}},
      {R"({"connect_country":")" + std::string(8 << 20, 'A') + "\"}", Config{}, {"connect_country"}},
      {R"({"transport":")" + std::string(100, 'x') + R"(","capture_method":"t\nun"})", Config{},
       {"transport", "capture_method"}},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    // Shortened because one of the texts is over eight million characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    WriteText(dir_ / "config.json", c.text);
    auto store = Open();
    ExpectConfig(store->Snapshot(), c.want);
    EXPECT_EQ(TakeEvents(), Lines(c.warned.size(), "warn stored setting unusable, using the default"));
  }
}

// A value of the wrong JSON type stops the start, unlike one of the right type that is merely out
// of range, which gets its default.
TEST_F(StoreTest, BadConfigJsonFailsInit) {
  // Blanks alone are an error although an empty file is not. 18446744073709551615 is the largest
  // unsigned 64-bit number and does not fit the signed port field. The last text nests 100000
  // arrays, so reading it has to end in an error and not in an exhausted stack.
  const std::string cases[] = {
      "{", "[]", "\"text\"", "  ", R"({"transport":5})", R"({"socks5_enabled":"yes"})", R"({"socks5_port":"1080"})",
      R"({"socks5_port":1.5})", R"({"kill_switch":1})", R"({"socks5_port":18446744073709551615})", R"({"sn":1})",
      R"({"sn":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  fs::create_directories(dir_);
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    WriteText(dir_ / "config.json", text);
    // Built directly, because Open would report the expected failure of Init as a test failure.
    Store store(kKey);
    auto s = store.Init();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with("unmarshal config error: ")) << s.error().message();
  }
}

// The forced node has a file of its own, and unknown keys in it are ignored. Damage there costs
// only this node: Init still succeeds, UseNode stays empty and one error is logged, whereas a
// damaged config.json fails Init.
TEST_F(StoreTest, UseNode) {
  fs::create_directories(dir_);
  WriteText(dir_ / "use-node.json", R"({"Domain":"u.example","Ip":"198.51.100.7","Country":"NL","Extra":1})");
  ExpectConfig(Open()->Snapshot(), With([](Config& c) { c.UseNode = {"u.example", "198.51.100.7", "NL"}; }));
  EXPECT_TRUE(TakeEvents().empty());

  for (const char* bad : {"not json", R"({"Domain":5})", "[1]"}) {
    SCOPED_TRACE(bad);
    WriteText(dir_ / "use-node.json", bad);
    ExpectConfig(Open()->Snapshot(), Config{});
    EXPECT_EQ(TakeEvents(), Lines{"error unmarshal `use-node.json` config error"});
  }
}

// APPDATA wins over XDG_CONFIG_HOME, which wins over .config under HOME, and an empty APPDATA
// counts as unset. The path is normalised, so "//./x/" at the end becomes "/x/Veyra".
TEST_F(StoreTest, StorageFolderFromEnvironment) {
  // Only x exists beforehand, so the cases with xdg and home also show that Init creates missing
  // parent folders. The plain file serves the failing case, since no folder can be made beneath
  // it.
  fs::create_directories(tmp_ / "x");
  WriteText(tmp_ / "file", "x");
  const struct {
    const char* name;
    std::optional<std::string> appdata, xdg, home;
    std::string want_path;   // empty: an error
    std::string want_error;  // prefix
  } cases[] = {
      {"Appdata", tmp_.string() + "//./x/", "/nonexistent-xdg", "/nonexistent-home", (tmp_ / "x/Veyra").string(), ""},
      {"Xdg", std::nullopt, (tmp_ / "xdg").string(), "/nonexistent-home", (tmp_ / "xdg/Veyra").string(), ""},
      {"EmptyAppdataFallsBack", "", (tmp_ / "xdg").string(), std::nullopt, (tmp_ / "xdg/Veyra").string(), ""},
      {"Home", std::nullopt, std::nullopt, (tmp_ / "home").string(), (tmp_ / "home/.config/Veyra").string(), ""},
      {"NothingSet", std::nullopt, std::nullopt, std::nullopt, "", "APPDATA is empty"},
      {"CannotCreate", (tmp_ / "file").string(), std::nullopt, std::nullopt, "", "make storage error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets or clears all three variables, so nothing carries over from the case before.
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"APPDATA", &c.appdata}, {"XDG_CONFIG_HOME", &c.xdg}, {"HOME", &c.home}};
    for (const auto& [name, value] : vars) {
      if (*value) {
        ::setenv(name, (*value)->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    Store store(kKey);
    auto s = store.Init();
    if (c.want_path.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().message().starts_with(c.want_error)) << s.error().message();
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(store.StoragePath(), c.want_path);
      EXPECT_TRUE(fs::is_directory(c.want_path));
    }
  }
}

// ---- config.json ----

TEST_F(StoreTest, SaveWritesTheDocumentedLayout) {
  auto store = Open();
  const Config cfg = With([](Config& c) {
    c.Transport = "quic";
    c.CaptureMethod = "nfqueue";
    c.ConnectCountry = "DE";
    c.Socks5Enabled = true;
    c.Socks5Port = 1080;
    c.Nodes = {{"a.example", "198.51.100.1", "NL"}, {"b.example", "198.51.100.2", "DE"}};
    c.Cdns = {{"c1.example", {true, true, true}}, {"c2.example", {}}, {"c3.example", {false, false, true}},
              {"c4.example", {true, false, true}}};
    c.UseNode = {"u.example", "198.51.100.7", "NL"};
  });
  store->Modify([&](Config& c) { c = cfg; });
  ASSERT_TRUE(store->Save().ok());

  const std::string text = ReadText(dir_ / "config.json");
  const auto doc = nlohmann::json::parse(text);
  // The sealed texts are taken from the file itself and put back into the expected layout. The
  // comparison of the whole text thus covers everything around them, and their contents are
  // checked by opening them below.
  const std::string sn = doc.value("sn", "");
  const std::string sc = doc.value("sc", "");
  EXPECT_EQ(text, Layout(cfg, sn, sc));
  EXPECT_EQ(Opened(sn), (Lines{"a.example:198.51.100.1:NL", "b.example:198.51.100.2:DE"}));
  // The letters are written in the order w, p, q, so websocket with quic gives "wq". An entry
  // without transports keeps its colon, which it needs in order to be read back.
  EXPECT_EQ(Opened(sc), (Lines{"c1.example:wpq", "c2.example:", "c3.example:q", "c4.example:wq"}));
  EXPECT_EQ(fs::status(dir_ / "config.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Read back by the next start (the forced node is not part of config.json).
  Config back = cfg;
  back.UseNode = {};
  ExpectConfig(Open()->Snapshot(), back);
}

// Saving writes the record and not the old text: the unknown key is gone, the empty transport
// appears as its default, and empty lists become empty strings and not sealed records.
TEST_F(StoreTest, SaveWithEmptyListsAndUnknownKeysDropped) {
  fs::create_directories(dir_);
  WriteText(dir_ / "config.json", R"({"future":true,"transport":"","socks5_port":7})");
  auto store = Open();
  ASSERT_TRUE(store->Save().ok());
  EXPECT_EQ(ReadText(dir_ / "config.json"), Layout(With([](Config& c) { c.Socks5Port = 7; }), "", ""));
}

// Modify and Save are separate steps, so a failed Save does not take back the change in memory.
// ChangeSettings behaves the other way, as the next test shows.
TEST_F(StoreTest, SaveFailureLeavesMemoryState) {
  auto store = Open();
  fs::create_directories(dir_ / "config.json");  // a folder where the file should be
  store->Modify([](Config& c) { c.Transport = "websocket"; });
  auto s = store->Save();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("save config error: ")) << s.error().message();
  EXPECT_EQ(store->Snapshot().Transport, "websocket");
}

// A settings change is in force only once config.json holds it: one that cannot be stored, or that its own
// edit refuses, changes nothing.
TEST_F(StoreTest, SettingsChangeTakesEffectOnlyOnceStored) {
  auto store = Open();
  const auto toWebsocket = [](Config& c) {
    c.Transport = "websocket";
    return Status();
  };
  fs::create_directories(dir_ / "config.json");  // a folder where the file should be
  auto unstored = store->ChangeSettings(toWebsocket);
  ASSERT_FALSE(unstored.ok());
  EXPECT_TRUE(unstored.error().message().starts_with("save config error: ")) << unstored.error().message();
  EXPECT_EQ(store->Snapshot().Transport, "http_post");

  // Removes the empty folder that blocked the file, so the refusal below can only come from the
  // edit itself.
  fs::remove(dir_ / "config.json");
  // Alters the record before it fails, to show that the edited copy is thrown away and not merely
  // left unstored.
  auto refused = store->ChangeSettings([](Config& c) {
    c.Transport = "quic";
    return Status(Error("invalid settings"));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid settings");
  EXPECT_EQ(store->Snapshot().Transport, "http_post");
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));

  auto changed = store->ChangeSettings(toWebsocket);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->before.Transport, "http_post");
  EXPECT_EQ(changed->after.Transport, "websocket");
  EXPECT_EQ(store->Snapshot().Transport, "websocket");
  // A new store reads the file, so this checks the stored value and not the one in memory.
  EXPECT_EQ(Open()->Snapshot().Transport, "websocket");
}

// A registration reply that stores the node lists while a settings change is under way is not undone by
// it, in memory or in the file.
TEST_F(StoreTest, SettingsChangeKeepsNodeListsStoredMeanwhile) {
  auto store = Open();
  const std::vector<Entry> nodes = {{"a.example", "198.51.100.1", "NL"}};
  // Calling Modify from inside the edit would deadlock if the record's lock were held during it.
  // The copy c was taken before the nodes arrived and still has none, so storing it whole would
  // wipe them out.
  auto changed = store->ChangeSettings([&](Config& c) {
    store->Modify([&](Config& stored) { stored.Nodes = nodes; });  // the reply arrives now
    c.Socks5Port = 1081;
    return Status();
  });
  ASSERT_TRUE(changed.ok());
  const Config now = store->Snapshot();
  EXPECT_EQ(now.Nodes, nodes);
  EXPECT_EQ(now.Socks5Port, 1081);
  // The file has to hold the merged record too, the new port together with the nodes that arrived
  // during the edit.
  const Config stored = Open()->Snapshot();
  EXPECT_EQ(stored.Nodes, nodes);
  EXPECT_EQ(stored.Socks5Port, 1081);
}

// ---- banned list ----

TEST_F(StoreTest, BanQueryAndReload) {
  auto store = Open();
  ASSERT_TRUE(store->BanNode("a.example", "198.51.100.1", "NL").ok());
  ASSERT_TRUE(store->BanNode("b.example", "198.51.100.2", "DE").ok());
  EXPECT_TRUE(store->HasBanned());
  EXPECT_TRUE(store->IsNodeBanned("198.51.100.2"));
  // Addresses are compared whole: this one begins with a banned address, and the next is the
  // beginning of one.
  EXPECT_FALSE(store->IsNodeBanned("198.51.100.20"));
  EXPECT_FALSE(store->IsNodeBanned("198.51.100."));
  EXPECT_EQ(store->BannedIps(), (Lines{"198.51.100.1", "198.51.100.2"}));
  using View = std::map<std::string, std::string>;
  // A view shows an entry by hash and country only; neither domain nor address is part of it.
  EXPECT_EQ(store->BannedViews(), (std::vector<View>{{{"hash", helpers::NodeHash("198.51.100.1")}, {"country", "NL"}},
                                                      {{"hash", helpers::NodeHash("198.51.100.2")}, {"country", "DE"}}}));

  // The file is a single sealed record with no JSON around it, so its text can be opened as it
  // stands.
  const std::string file = ReadText(dir_ / "banned-nodes.json");
  EXPECT_EQ(Opened(file), (Lines{"a.example:198.51.100.1:NL", "b.example:198.51.100.2:DE"}));
  EXPECT_EQ(fs::status(dir_ / "banned-nodes.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Open()->BannedIps(), (Lines{"198.51.100.1", "198.51.100.2"}));
}

TEST_F(StoreTest, UnchangedListWritesNothing) {
  auto store = Open();
  ASSERT_TRUE(store->BanNode("a.example", "198.51.100.1", "NL").ok());
  // With the file gone, any later write would show by bringing it back.
  fs::remove(dir_ / "banned-nodes.json");

  // The address alone identifies an entry. Banning it again succeeds but keeps the first entry, so
  // the country checked below is still NL and not DE.
  ASSERT_TRUE(store->BanNode("other.example", "198.51.100.1", "DE").ok());  // same IP
  // Removing a hash that matches nothing is a success, not an error.
  ASSERT_TRUE(store->UnbanNode("").ok());
  ASSERT_TRUE(store->UnbanNode("zzzz").ok());
  EXPECT_FALSE(fs::exists(dir_ / "banned-nodes.json"));
  EXPECT_EQ(store->BannedViews().size(), 1u);
  EXPECT_EQ(store->BannedViews()[0].at("country"), "NL");
}

TEST_F(StoreTest, UnbanRemovesEveryEntryWithTheHash) {
  // Two addresses whose node hashes agree (four hex digits: a pair turns up within 65537 addresses).
  std::map<std::string, std::string> seen;
  std::string first, second;
  for (int i = 0; i <= 65536 && second.empty(); ++i) {
    const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    // emplace does not overwrite, so on a repeated hash the iterator still points to the earlier
    // address, which makes up the pair with the current one.
    auto [it, fresh] = seen.emplace(helpers::NodeHash(ip), ip);
    if (!fresh) {
      first = it->second;
      second = ip;
    }
  }
  ASSERT_FALSE(second.empty());

  auto store = Open();
  ASSERT_TRUE(store->BanNode("a", first, "NL").ok());
  // Sits between the two matching entries, so that the removal has to pass over an entry that
  // stays.
  ASSERT_TRUE(store->BanNode("k", "198.51.100.5", "FI").ok());
  ASSERT_TRUE(store->BanNode("b", second, "DE").ok());
  ASSERT_TRUE(store->UnbanNode(helpers::NodeHash(first)).ok());
  EXPECT_EQ(store->BannedIps(), Lines{"198.51.100.5"});
  EXPECT_EQ(Open()->BannedIps(), Lines{"198.51.100.5"});

  // Taking out the last entry has to be stored as well; otherwise the old list would return with
  // the next start.
  ASSERT_TRUE(store->UnbanNode(helpers::NodeHash("198.51.100.5")).ok());
  EXPECT_FALSE(store->HasBanned());
  EXPECT_FALSE(Open()->HasBanned());
}

// A banned list that cannot be opened does not stop the start: the store begins with no bans and
// logs nothing.
TEST_F(StoreTest, UnreadableBannedFileIsEmpty) {
  fs::create_directories(dir_);
  for (const std::string& text : {Sealed({"a:198.51.100.1:NL"}, kOtherKey), std::string("garbage"),
                                  std::string("v=1;data=")}) {
    WriteText(dir_ / "banned-nodes.json", text);
    auto store = Open();
    EXPECT_FALSE(store->HasBanned());
    EXPECT_TRUE(TakeEvents().empty());
  }
}

// A ban or unban that cannot be stored is not applied at all: the reply's error and the list agree.
TEST_F(StoreTest, BanAndUnbanThatCannotBeStoredChangeNothing) {
  auto store = Open();
  // Gives the store one stored entry before writing is blocked, so that the failed unban below has
  // something it must leave in place.
  ASSERT_TRUE(store->BanNode("a", "198.51.100.1", "NL").ok());
  fs::remove(dir_ / "banned-nodes.json");
  fs::create_directories(dir_ / "banned-nodes.json");  // a folder where the file should be

  auto banned = store->BanNode("b", "198.51.100.2", "DE");
  ASSERT_FALSE(banned.ok());
  EXPECT_TRUE(banned.error().message().starts_with("save config error: ")) << banned.error().message();
  EXPECT_FALSE(store->IsNodeBanned("198.51.100.2"));
  // An unban also has to be stored before it counts, so the address stays banned when the write
  // fails.
  auto unbanned = store->UnbanNode(helpers::NodeHash("198.51.100.1"));
  ASSERT_FALSE(unbanned.ok());
  EXPECT_TRUE(store->IsNodeBanned("198.51.100.1"));
  EXPECT_EQ(store->BannedIps(), std::vector<std::string>{"198.51.100.1"});

  // Writable again: the same ban is stored and survives a restart.
  fs::remove(dir_ / "banned-nodes.json");
  // Had the failed attempt left its entry in memory, this ban would count as a repeat and write
  // nothing, and the reload below would miss it.
  ASSERT_TRUE(store->BanNode("b", "198.51.100.2", "DE").ok());
  EXPECT_EQ(Open()->BannedIps(), (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
}

// Bans, saves and updates from several tasks at once: the files written last hold the final state.
TEST_F(StoreTest, ConcurrentChangesEndInTheNewestFiles) {
  auto store = Open();
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&store, t] {
      for (int i = 0; i < 8; ++i) {
        // Gives each task its own addresses: 0 to 7 for task 0, 10 to 17 for task 1, up to 37. No
        // ban is therefore a repeat of another task's.
        const std::string ip = "198.51.100." + std::to_string(t * 10 + i);
        EXPECT_TRUE(store->BanNode("n", ip, "NL").ok());
        EXPECT_TRUE(store->ChangeSettings([&](Config& c) {
                             // Port 0, which a reload would replace with the default, occurs only
                             // in the first round of task 0. That task sets further ports
                             // afterwards, so the final port is one that can be read back.
                             c.Socks5Port = t * 10 + i;
                             return Status();
                           }).ok());
        // Changes memory only. The Save after it in the same task makes sure that the last change
        // of the nodes is followed by a write of config.json.
        store->Modify([&](Config& c) { c.Nodes = {{"n", "198.51.100." + std::to_string(t * 10 + i), "NL"}}; });
        EXPECT_TRUE(store->Save().ok());
        // Takes back the bans of rounds 0, 3 and 6, so that removals mix with the other tasks'
        // bans on the same list.
        if (i % 3 == 0) {
          EXPECT_TRUE(store->UnbanNode(helpers::NodeHash(ip)).ok());
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  auto reloaded = Open();
  // The order of the bans differs from run to run, so the reloaded list is compared with the one
  // in memory and not with a fixed one.
  EXPECT_EQ(reloaded->BannedIps(), store->BannedIps());
  EXPECT_EQ(reloaded->Snapshot().Socks5Port, store->Snapshot().Socks5Port);
  EXPECT_EQ(reloaded->Snapshot().Nodes, store->Snapshot().Nodes);
}

}  // namespace
}  // namespace veyra::config
