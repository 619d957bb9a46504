// SIGINT and SIGTERM reaching the built program while it waits for the core lock that
// another process (flock(1)) holds: one cancel, a clean "cancelled" exit, later signals
// harmless.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "kelt_runner.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(KeltCancel, ASignalWhileWaitingForTheCoreLockCancelsOnce) {
  WriteKeltIni();
  const std::string lock = TestHome() + "/.varnel/kelt/core.lock";
  WriteTestFile(lock, "");
  const struct {
    int sig;
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {SIGINT, "interrupt", {"install", "tool"}},
      {SIGTERM, "terminated", {"uninstall", "--force", "tool", "--skip-running-check"}},
      {SIGINT, "interrupt", {"update", "tool", "--skip-running-check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args[0]);
    // Another process holds the lock for as long as this case runs.
    // No fork: the lock holder is the process the test kills, nothing is left behind.
    proc::Cmd holder("flock", {"--no-fork", lock, "sleep", "60"});
    ASSERT_FALSE(holder.Start());
    ASSERT_TRUE(WaitFor([&] {
      proc::Cmd probe("flock", {"-n", lock, "true"});
      return static_cast<bool>(probe.Run(nullptr, nullptr));  // fails while the lock is held
    }));

    KeltProcess kelt(c.args);
    ASSERT_TRUE(WaitFor([&] {
      return kelt.OutSoFar().find("another KELT action is in progress, please wait...") !=
             std::string::npos;
    })) << kelt.OutSoFar();
    kelt.Signal(c.sig);
    ASSERT_TRUE(
        WaitFor([&] { return kelt.OutSoFar().find("Cancelling... ") != std::string::npos; }));
    // A second signal, of either kind, neither kills the program nor cancels again.
    kelt.Signal(c.sig);
    kelt.Signal(c.sig == SIGINT ? SIGTERM : SIGINT);
    KeltResult r = kelt.Wait();
    EXPECT_FALSE(holder.Signal(SIGKILL));
    (void)holder.Wait();  // killed just now

    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "Cancelling... "), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "Cancelling... " + c.name + "\n"), 1u) << r.out;
    EXPECT_NE(r.err.find("cancelled"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kelt::testing
