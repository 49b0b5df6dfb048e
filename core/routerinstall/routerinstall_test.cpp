/*
 * Checks the parts of the installer that can run without a router. Pure functions are driven from
 * tables of inputs and expected texts, and the functions that would run commands over SSH get a
 * scripted Runner, built by `router`, that also records each command it was asked. Code that uses
 * the network is pointed at port 9 on loopback, where a connection is expected to fail at once.
 * Error texts are mostly compared in full, so rewording a message in the installer means changing
 * it here too.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "routerinstall/routerinstall.h"

namespace veyra::routerinstall {
namespace {

TEST(BuildFor, ArchitectureTextsMapToBuilds) {
  // Different spellings of one processor family must end at the same build: "mipsel_24kc" and
  // "mipsle" both give "mipsel".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aarch64_cortex-a53", "arm64"},  {"aarch64", "arm64"},        {"arm64", "arm64"},
      {"mipsel_24kc", "mipsel"},        {"mipsel_74kc", "mipsel"},   {"mipsle", "mipsel"},
      {"x86_64", "x86_64"},             {"armv7l", "armv7"},         {"arm_cortex-a7_neon-vfpv4", "armv7"},
  };
  for (const auto& [arch, build] : cases) {
    auto got = BuildFor(arch);
    // ASSERT leaves the whole test at the first text that gets no build, because `*got` below
    // needs a value. The message is evaluated only on failure, so `error()` is not called on a
    // good result.
    ASSERT_TRUE(got) << arch << ": " << got.error().message();
    EXPECT_EQ(*got, build) << arch;
  }
  // Big-endian and 64-bit MIPS (and uname's "mips", which both byte orders print) get no build they could run.
  for (std::string arch : {"i386_pentium4", "riscv64", "", "powerpc_464fp", "mips_24kc", "mips64_octeonplus",
                           "mips64el_octeonplus", "mips"}) {
    auto got = BuildFor(arch);
    ASSERT_FALSE(got) << arch;
    // The refused text is repeated unchanged; for the empty architecture the message simply ends
    // after the colon and space.
    EXPECT_EQ(got.error().message(), "unsupported architecture: " + arch);
  }
}

// A router whose three probes answer from a table; a missing entry fails like a missing command.
Runner router(std::map<std::string, Result<std::string>> answers, std::vector<std::string>* asked) {
  // The table is moved into the closure, but `asked` stays a plain pointer, so the caller's vector
  // must outlive the Runner.
  return [answers = std::move(answers), asked](std::string_view command) -> Result<std::string> {
    // Recorded before the lookup, so a probe that fails counts as well.
    asked->emplace_back(command);
    for (const auto& [prefix, answer] : answers) {
      // Keys are prefixes, which spares the tests the full command lines: ". /usr" stands for the
      // os-release probe. The first match in key order wins, so no key should be a prefix of
      // another.
      if (command.substr(0, prefix.size()) == prefix) return answer;
    }
    return Error("remote command exited with status 127: sh: not found");
  };
}

TEST(DetectArch, FirstNonEmptyAnswerWins) {
  struct Case {
    std::string name;
    std::map<std::string, Result<std::string>> answers;
    std::optional<std::string> arch;  // none: "cannot detect architecture"
    std::size_t probes;
  };
  // The first row also has an opkg answer, yet expects one probe: detection must stop at the first
  // usable text. Answers are trimmed, so "\n" counts as empty and moves on to opkg, while uname's
  // two spaces become an accepted empty architecture.
  const std::vector<Case> cases = {
      {"os-release", {{". /usr", std::string(" mipsel_24kc\n")}, {"opkg", std::string("x")}}, "mipsel_24kc", 1},
      {"empty os-release, opkg", {{". /usr", std::string("\n")}, {"opkg", std::string("arm_cortex-a7\n")}},
       "arm_cortex-a7", 2},
      {"failing os-release and opkg, uname", {{"uname", std::string("x86_64\n")}}, "x86_64", 3},
      {"uname answers nothing", {{"uname", std::string("  ")}}, "", 3},
      {"uname fails", {}, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto got = detectArch(router(c.answers, &asked));
    EXPECT_EQ(asked.size(), c.probes) << c.name;
    if (c.arch) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.arch) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "cannot detect architecture");
    }
  }
}

TEST(DownloadRouterCore, ArchitectureFailuresNameTheirStep) {
  std::vector<std::string> asked;
  // Only the target, download base and version are given; the port and the waiting time keep their
  // defaults.
  Settings s{{}, "http://127.0.0.1:9", "26.11.22"};
  auto none = downloadRouterCore(router({}, &asked), s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "check architecture error: cannot detect architecture");
  // Here detection succeeds and the build lookup fails, so the error arrives without the "check
  // architecture error" prefix.
  auto pentium = downloadRouterCore(router({{". /usr", std::string("i386_pentium4")}}, &asked), s);
  ASSERT_FALSE(pentium);
  EXPECT_EQ(pentium.error().message(), "unsupported architecture: i386_pentium4");
}

TEST(CheckBuild, TheChecksumFileMustDescribeTheBuild) {
  const std::string program = "abc";
  // The SHA-256 of the three bytes in `program`, in lower case.
  const std::string sum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
  };
  // Upper case, leading blanks and a trailing file name are accepted. A well-formed sum of other
  // content is a mismatch, whereas 63 or 65 digits are no sum at all, so a cut or overlong value
  // gets the other error.
  const std::vector<Case> cases = {
      {sum, ""},
      {sum + "  veyra\n", ""},
      {"  " + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") + "\n", ""},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  veyra", "checksum mismatch"},
      {"", "checksum file error: no SHA-256 in it"},
      {sum.substr(0, 63), "checksum file error: no SHA-256 in it"},
      {sum + "0", "checksum file error: no SHA-256 in it"},
      {"<html>not found</html>", "checksum file error: no SHA-256 in it"},
  };
  for (const auto& c : cases) {
    auto got = CheckBuild(program, c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.file << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error().message(), c.error) << c.file;
    }
  }
}

TEST(WaitStarted, ACoreThatNeverAnswersIsReportedWithItsLastLogLines) {
  Settings s;
  s.target.host = "127.0.0.1";
  s.corePort = 9;  // nothing answers on loopback's discard port
  s.version = "26.11.22";
  // No waiting time, so that neither call below spends the default 15 seconds on a core that
  // cannot answer.
  s.startWait = std::chrono::milliseconds(0);
  std::vector<std::string> asked;
  auto got = waitStarted(router({{"logread", std::string("line one\n\nline two\n")}}, &asked), s);
  ASSERT_FALSE(got);
  // Blank log lines are dropped and the rest joined with " | " to keep the error on one line.
  EXPECT_EQ(got.error().message(), "the core was installed but did not start: line one | line two");
  // Only the log was asked for through the Runner; the "hello" attempts do not pass through it.
  // This check must come before the next call, which appends to the same vector.
  ASSERT_EQ(asked.size(), 1u);
  auto silent = waitStarted(router({}, &asked), s);
  ASSERT_FALSE(silent);
  // A failing log command does not replace the error; it only changes its tail.
  EXPECT_EQ(silent.error().message(), "the core was installed but did not start: no log lines");
}

TEST(DownloadAddress, PathForm) {
  EXPECT_EQ(DownloadAddress("https://download.veyra.example", "26.11.22", "arm64"),
            "https://download.veyra.example/apps/veyra/26.11.22/openwrt/arm64/veyra");
}

TEST(Fetch, TransportFailureIsUnwrapped) {
  auto got = Fetch("https://127.0.0.1:9/apps/veyra/x/openwrt/x86_64/veyra");
  ASSERT_FALSE(got);
  // The transport's own wording varies, so the test checks only that neither of Fetch's prefixes
  // was added and that some text is there.
  EXPECT_EQ(got.error().message().find("invalid status code"), std::string::npos);
  EXPECT_EQ(got.error().message().find("read core file error"), std::string::npos);
  EXPECT_FALSE(got.error().message().empty());
}

TEST(Fetch, TheProgramComesOnlyOverTls) {
  // Plain HTTP is refused before any connection is made (nothing listens on port 9 either way).
  auto got = Fetch("http://127.0.0.1:9/apps/veyra/x/openwrt/x86_64/veyra");
  ASSERT_FALSE(got);
  // The wording matters: a refused connection would fail too, and only this text shows that the
  // scheme was the reason.
  EXPECT_NE(got.error().message().find("\"http\" not supported"), std::string::npos) << got.error().message();
}

TEST(ServiceScript, ProcdScriptLineByLine) {
  // Comparing whole lists catches a missing, extra or re-indented line. SplitAll keeps empty
  // pieces, so the closing line feed yields the last empty entry.
  const auto lines = SplitAll(kServiceScript, '\n');
  const std::vector<std::string> expected = {"#!/bin/sh /etc/rc.common",
                                             "",
                                             "START=95",
                                             "STOP=01",
                                             "",
                                             "USE_PROCD=1",
                                             "PROG=/usr/bin/veyra",
                                             "",
                                             "start_service() {",
                                             "    procd_open_instance",
                                             "    procd_set_param command $PROG",
                                             "    procd_set_param respawn",
                                             "    procd_set_param stdout 1",
                                             "    procd_set_param stderr 1",
                                             "    procd_close_instance",
                                             "}",
                                             ""};  // the final line feed
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace veyra::routerinstall
