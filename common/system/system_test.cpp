/*
 * Checks the machine description against temporary files, a controlled environment and real kernel
 * network namespaces. The fixture saves the environment, makes a scratch folder and records log
 * events as "level message" text, so a test can check both a returned value and what was reported
 * along with it. The route and LAN-side tests need none of that and stand outside the fixture.
 * Tests that need a network build one with the ip tool, enter it from a short-lived thread so that
 * the test's own thread stays where it was, and skip themselves without root.
 */
#include "system/system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace veyra::system {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A file that cannot be opened reads as an empty text, so a missing file shows up as a failed
// comparison.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is in the file before the code under test opens it. The parent folder must exist.
void WriteText(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string KernelRelease() {
  utsname u{};
  return ::uname(&u) == 0 ? u.release : "";
}

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// The match covers the whole string, so upper-case digits or a trailing newline fail.
bool IsUuidV4(const std::string& id) {
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, re);
}

// A temporary folder, the environment variables the package reads (restored afterwards) and the log.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      // Unset is kept apart from set-but-empty, so that TearDown can remove a variable instead of
      // leaving it as "".
      savedEnv_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    char tmpl[] = "/tmp/veyra-system-XXXXXX";
    // mkdtemp writes the final name over the X's, hence a writable array and not a pointer to a
    // literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    log::SetConsole(false);
    // The callback may run on whichever thread logs, so the list is guarded; parsing is done
    // before the lock is taken.
    sink_ = log::AddJsonSink([this](std::string_view line) {
      const auto event = nlohmann::json::parse(line);
      std::lock_guard lock(mu_);
      events_.push_back(event["level"].get<std::string>() + " " + event["message"].get<std::string>());
    });
  }
  void TearDown() override {
    // The callback uses mu_ and events_. Both are declared after sink_ and so are destroyed before
    // it; giving up the handle here keeps it from outlasting them.
    sink_ = log::SinkHandle();
    for (const auto& [name, value] : savedEnv_) SetEnv(name.c_str(), value);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  // An empty optional removes the variable, while "" sets it to an empty text; the locale cases
  // rely on the difference. The environment belongs to the whole process, so no other thread
  // should be reading it meanwhile.
  static void SetEnv(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Hands over the events and leaves the list empty, so each check sees just what was logged since
  // the previous call.
  Lines TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  fs::path tmp_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  log::SinkHandle sink_;
  std::mutex mu_;
  Lines events_;
};

TEST_F(SystemTest, Locale) {
  using V = std::optional<std::string>;
  const struct {
    V lc_all, lc_messages, lang;
    std::string want;
  } cases[] = {
      {{}, {}, "ru_RU.UTF-8", "RU"},
      {{}, {}, "C", "EN"},
      {{}, {}, "C.UTF-8", "EN"},
      {{}, {}, "POSIX", "EN"},
      {{}, {}, {}, "EN"},
      {{}, {}, "fil_PH.UTF-8", "EN"},  // three-letter language
      {{}, {}, "de", "DE"},
      {{}, {}, "uk-UA", "UK"},
      {{}, {}, "sr@latin", "SR"},
      {{}, {}, "r1_RU", "EN"},
      {"C", {}, "ru_RU.UTF-8", "EN"},  // LC_ALL beats LANG
      {"de_DE.UTF-8", "fr_FR", "ru_RU", "DE"},
      {{}, "pt_BR.UTF-8", "en_US.UTF-8", "PT"},
      {"", "", "es_ES", "ES"},  // empty variables count as unset
  };
  // Each case sets or removes all three variables, so neither the previous case nor the caller's
  // environment leaks in.
  for (const auto& c : cases) {
    SetEnv("LC_ALL", c.lc_all);
    SetEnv("LC_MESSAGES", c.lc_messages);
    SetEnv("LANG", c.lang);
    EXPECT_EQ(detectLocale(), c.want) << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
                                      << c.lang.value_or("-");
  }
  // The table has a row with nothing set as well; its events are dropped so that the exact
  // comparison below sees one call.
  TakeEvents();
  SetEnv("LC_ALL", {});
  SetEnv("LC_MESSAGES", {});
  SetEnv("LANG", {});
  EXPECT_EQ(detectLocale(), "EN");
  EXPECT_EQ(TakeEvents(), Lines{"debug locale: cannot read LC_ALL, LC_MESSAGES or LANG"});
}

TEST_F(SystemTest, MachineIdCreatedThenReused) {
  // Neither cfg nor veyra exists yet, so the call has to create the folders as well as the file.
  const fs::path registry = tmp_ / "cfg/veyra/registry";
  const std::string id = getMachineID(registry.string());
  EXPECT_TRUE(IsUuidV4(id)) << id;
  EXPECT_EQ(ReadText(registry), "[Software\\Veyra]\nmachine_id=" + id + "\n");
  // Exactly 0600: an additional group or other bit fails the comparison too.
  EXPECT_EQ(fs::status(registry).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(getMachineID(registry.string()), id);
  EXPECT_TRUE(TakeEvents().empty());

  // Through the default location under the user's configuration folder.
  SetEnv("XDG_CONFIG_HOME", (tmp_ / "cfg").string());
  // XDG_CONFIG_HOME now points at the parent of the file made above, so the default location must
  // give the id already stored there.
  EXPECT_EQ(RegistryPath(), registry.string());
  EXPECT_EQ(getMachineID(), id);
  SetEnv("XDG_CONFIG_HOME", {});
  SetEnv("HOME", (tmp_ / "home").string());
  EXPECT_EQ(RegistryPath(), (tmp_ / "home/.config/veyra/registry").string());
  SetEnv("HOME", {});
  EXPECT_EQ(RegistryPath(), "");
}

TEST_F(SystemTest, MachineIdReadFromTheKey) {
  // The rows cover where a new id is written: a missing key is added at the end, an empty value is
  // filled in place, and a missing value goes directly below the key's header. Lines of other keys
  // and comments must survive unchanged, and a machine_id under another key does not count.
  const struct {
    const char* name;
    std::string text;
    std::string want;      // empty: a new id is made
    std::string want_file;  // with ID standing for the new id
  } cases[] = {
      {"TrailingSpace", "[Software\\Veyra]\nmachine_id=abc \n", "abc", "[Software\\Veyra]\nmachine_id=abc \n"},
      {"Spaced", "[Other]\nmachine_id=no\n[Software\\Veyra]\n x = 1\n machine_id =\t0f0f\n", "0f0f", ""},
      {"OtherKeyOnly", "[Other]\nmachine_id=no\n", "", "[Other]\nmachine_id=no\n[Software\\Veyra]\nmachine_id=ID\n"},
      {"EmptyValue", "# kept\n[Software\\Veyra]\nx=1\nmachine_id=  \n[Other]\ny=2\n", "",
       "# kept\n[Software\\Veyra]\nx=1\nmachine_id=ID\n[Other]\ny=2\n"},
      {"ValueMissing", "[Software\\Veyra]\nx=1\n[Other]\ny=2\n", "",
       "[Software\\Veyra]\nmachine_id=ID\nx=1\n[Other]\ny=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path registry = tmp_ / "registry";
    WriteText(registry, c.text);
    const std::string id = getMachineID(registry.string());
    if (!c.want.empty()) {
      EXPECT_EQ(id, c.want);
      // An empty want_file leaves the file's text unchecked, as in the "Spaced" row.
      if (!c.want_file.empty()) {
        EXPECT_EQ(ReadText(registry), c.want_file);
      }
    } else {
      EXPECT_TRUE(IsUuidV4(id)) << id;
      std::string want = c.want_file;
      // The search is case-sensitive, so it passes over the "id" in "machine_id" and finds the
      // placeholder: "machine_id=ID" becomes "machine_id=" and the new UUID.
      want.replace(want.find("ID"), 2, id);
      EXPECT_EQ(ReadText(registry), want);
      // A second read proves that the line was stored where the reader looks for it.
      EXPECT_EQ(getMachineID(registry.string()), id);
    }
  }
}

TEST_F(SystemTest, MachineIdWhenTheKeyCannotBeStored) {
  // A plain file where a folder is needed, and below a folder where a file is needed. Both block
  // root as well, which permission bits would not.
  WriteText(tmp_ / "file", "x");
  fs::create_directories(tmp_ / "dir/registry");
  const struct {
    std::string path;
    std::string warning;
  } cases[] = {
      {(tmp_ / "file/veyra/registry").string(), "warn cannot create registry key for machine_id"},
      {"", "warn cannot create registry key for machine_id"},
      {(tmp_ / "dir/registry").string(), "warn cannot write machine_id to registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string first = getMachineID(c.path);
    const std::string second = getMachineID(c.path);
    EXPECT_TRUE(IsUuidV4(first)) << first;
    EXPECT_NE(first, second);  // a new id at every start
    // Both calls must warn, once each.
    EXPECT_EQ(TakeEvents(), (Lines{c.warning, c.warning}));
  }
}

TEST_F(SystemTest, OsReleaseAndDeviceModel) {
  WriteText(tmp_ / "os-release",
            "# comment\n\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME='Debian GNU/Linux'\nID=debian\n"
            "VARIANT=\"say \\\"hi\\\" \\$HOME\"\n");
  const auto values = ParseOsRelease(ReadText(tmp_ / "os-release"));
  EXPECT_EQ(values.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(values.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(values.at("ID"), "debian");
  // The file holds \"hi\" and \$HOME. The backslashes go, and $HOME stays as text instead of being
  // expanded.
  EXPECT_EQ(values.at("VARIANT"), "say \"hi\" $HOME");
  // Four assignments give four entries; the comment and the blank line add none.
  EXPECT_EQ(values.size(), 4u);

  EXPECT_EQ(getOsVersion((tmp_ / "os-release").string()), "Debian GNU/Linux 12 (bookworm) " + KernelRelease());
  // Without the pretty name the joining space goes too, leaving the bare kernel release.
  EXPECT_EQ(getOsVersion((tmp_ / "missing").string()), KernelRelease());

  WriteText(tmp_ / "product_name", "  ThinkPad X1 Carbon \n");
  EXPECT_EQ(getDeviceModel((tmp_ / "product_name").string()), "ThinkPad X1 Carbon");
  EXPECT_EQ(getDeviceModel((tmp_ / "missing").string()), "");
}

TEST_F(SystemTest, CollectWelcome) {
  WriteText(tmp_ / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n");
  WriteText(tmp_ / "product_name", "Virtual Machine\n");
  SetEnv("LC_ALL", {});
  SetEnv("LC_MESSAGES", {});
  SetEnv("LANG", "ru_RU.UTF-8");
  // Filled by position, in the order os_release, product_name, registry.
  const Sources sources{(tmp_ / "os-release").string(), (tmp_ / "product_name").string(),
                        (tmp_ / "veyra/registry").string()};
  const Info info = CollectWelcome(sources);
  EXPECT_EQ(info.Os, "linux");
  EXPECT_EQ(info.OsVendor, "Debian GNU/Linux");
  EXPECT_EQ(info.OsVersion, "Debian GNU/Linux 12 (bookworm) " + KernelRelease());
  EXPECT_EQ(info.Locale, "RU");
  EXPECT_EQ(info.DeviceModel, "Virtual Machine");
  EXPECT_EQ(info.DeviceType, "pc");
  // The id was created and stored during CollectWelcome, so reading the same registry again must
  // return it.
  EXPECT_EQ(info.MachineId, getMachineID(sources.registry));

  // The same paths with new content: the second call must read the file again to turn "pc" into
  // "router".
  WriteText(tmp_ / "os-release", "NAME=\"OpenWrt\"\nID=\"openwrt\"\nOPENWRT_ARCH=\"x86_64\"\n");
  EXPECT_EQ(CollectWelcome(sources).DeviceType, "router");
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#endif
  // The host's other addresses are unknown, so loopback is the one the test can ask for.
  EXPECT_NE(std::find(info.UsedInterfaces.begin(), info.UsedInterfaces.end(), "127.0.0.1"),
            info.UsedInterfaces.end());
  for (const auto& a : info.UsedInterfaces) EXPECT_EQ(a.find('/'), std::string::npos) << a;
}

// Addresses of a namespace of the test's own: the loopback interface with an added IPv4 and IPv6
// address. Read from a thread that entered the namespace.
TEST_F(SystemTest, InterfacesInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip netns is unavailable";
  // The process id keeps test runs going on at the same time from using the same name.
  const std::string ns = "veyra-t-sys-" + std::to_string(::getpid());
  if (std::system(("ip netns add " + ns + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "cannot create a namespace";
  // Made once the namespace exists, so its destructor also removes it when a failed ASSERT returns
  // early.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str()); }
  } cleanup{ns};
  // Loopback starts down in a new namespace. With nodad the IPv6 address skips duplicate address
  // detection and is usable at once.
  ASSERT_EQ(std::system(("ip -n " + ns + " link set lo up && ip -n " + ns + " addr add 192.0.2.10/24 dev lo && ip -n " +
                         ns + " addr add 2001:db8::10/64 dev lo nodad")
                            .c_str()),
            0);

  Lines addresses;
  bool entered = false;
  // setns moves just the calling thread, and this one ends right after. The join also makes its
  // writes to the captured variables visible without a lock.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    // The thread stays in the namespace after the descriptor is closed.
    if (fd >= 0) ::close(fd);
    if (entered) addresses = getUsedInterfaces();
  }).join();
  ASSERT_TRUE(entered);
  for (const char* want : {"127.0.0.1", "192.0.2.10", "2001:db8::10"}) {
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), want), addresses.end()) << want;
  }
  for (const auto& a : addresses) EXPECT_EQ(a.find('/'), std::string::npos) << a;
}

}  // namespace
}  // namespace veyra::system

namespace veyra::system {
namespace {

TEST(WanSide, DefaultRouteInterfacesFromTheRouteTables) {
  const std::string v4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "br-lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "veyra0\t00000000\t00000000\t0001\t0\t0\t5\t00000080\t0\t0\t0\n";  // a half, not a default
  // The first two rows both have prefix length 00. The flags of wan6, 00000003, include the up
  // bit; those of lo, 00200200, lack it and carry the reject bit, so lo must not be listed. The
  // br-lan prefix length is hexadecimal: 40 means 64.
  const std::string v6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003 wan6\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "ffffffff 00000001 00000000 00200200 lo\n"
      "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00000100 00000001 00000000 00000001 br-lan\n";
  EXPECT_EQ(defaultRouteInterfaces(v4, v6), (std::vector<std::string>{"eth0", "wan6"}));
  EXPECT_EQ(defaultRouteInterfaces("", ""), std::vector<std::string>{});
  // Doubling the table repeats both the route and the header line; eth0 must still be named once.
  EXPECT_EQ(defaultRouteInterfaces(v4 + v4, ""), std::vector<std::string>{"eth0"});
}


// A router of the test's own: "wan0" holds the default route, "lan0" a LAN subnet (a veth pair, both ends
// in the namespace). Judged from a thread that entered it.
TEST(WanSide, PeersOfTheLanSide) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string ns = "veyra-t-wan-" + std::to_string(::getpid());
  if (std::system(("ip netns add " + ns + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "cannot create a namespace";
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str()); }
  } cleanup{ns};
  const std::string ip = "ip -n " + ns + " ";
  ASSERT_EQ(std::system((ip + "link add wan0 type veth peer name lan0 && " + ip + "link set lo up && " + ip +
                         "link set wan0 up && " + ip + "link set lan0 up && " + ip + "addr add 10.0.0.2/24 dev wan0 && " +
                         ip + "addr add 192.168.1.1/24 dev lan0 && " + ip + "route add default via 10.0.0.1")
                            .c_str()),
            0);

  std::vector<std::pair<std::string, bool>> judged;
  bool entered = false;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) return;
    // Interface indexes belong to a namespace, so the number is looked up after entering it.
    const std::string lanIndex = std::to_string(::if_nametoindex("lan0"));
    for (const std::string& peer : std::vector<std::string>{"192.168.1.20", "10.0.0.5", "203.0.113.9", "fe80::1%lan0",
                                                            "fe80::1%" + lanIndex, "fe80::1%wan0", "fe80::1",
                                                            "fe80::1%99999", "not an address"}) {
      judged.emplace_back(peer, onLanSide(peer));
    }
  }).join();
  ASSERT_TRUE(entered);
  const std::vector<bool> want = {true, false, false, true, true, false, false, false, false};
  // Must hold before the loop, which indexes both lists together.
  ASSERT_EQ(judged.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(judged[i].second, want[i]) << judged[i].first;
}

}  // namespace
}  // namespace veyra::system
