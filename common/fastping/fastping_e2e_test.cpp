// A name server that never answers must not hold an attempt beyond its limit. The probe sets up its own
// network and mount namespaces (they end with it); needs root, skipped when they cannot be made.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

extern char** environ;

namespace {

TEST(FastPingStall, LookupGivesUpAtTheLimit) {
  char* argv[] = {const_cast<char*>(VEYRA_STALL_PROBE), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, VEYRA_STALL_PROBE, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);  // the probe ends itself within a minute at most
  } while (waited < 0 && errno == EINTR);
  ASSERT_EQ(waited, pid);
  ASSERT_TRUE(WIFEXITED(status)) << "probe ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
