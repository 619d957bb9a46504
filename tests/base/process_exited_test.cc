// Cmd::Exited: asking a child whether it has ended without waiting for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"

namespace kelt::proc {
namespace {

// Asks until the child has ended (it ends at once once its input closes).
std::optional<int> ExitedWithin(Cmd& cmd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = cmd.Exited()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(ProcessExited, AnswersWithoutWaitingAndReapsOnce) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "in the tool's session");
    int in[2];
    // A write end inherited by the shell would keep its own read from seeing end of input, so both
    // ends are close-on-exec.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    Cmd cmd("/bin/sh", {"-c", "read line; exit 3"});
    if (detached) cmd.SetDetached();
    cmd.SetStdinFile(in[0]);
    EXPECT_FALSE(cmd.Exited()) << "before Start";
    ASSERT_FALSE(cmd.Start());
    ::close(in[0]);
    // The shell is certain to be blocked in read here, because in[1] is still open; the answer
    // doesn't depend on timing.
    EXPECT_FALSE(cmd.Exited()) << "still reading its input";
    ::close(in[1]);
    auto status = ExitedWithin(cmd, std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(cmd.ExitCode(), 3);
    // The kernel hands out a child's status once, so a repeated answer has to come from what the
    // Cmd kept. Wait and Signal then refuse, as the pid may already belong to another process.
    EXPECT_EQ(cmd.Exited(), status) << "asked again";
    EXPECT_EQ(cmd.Wait().Message(), "exec: Wait was already called");
    EXPECT_EQ(cmd.Signal(SIGTERM).Message(), ErrProcessDone().Message());
  }
}

// Once Wait has collected the child, Exited gives no status, unlike repeated calls to Exited,
// which keep giving it.
TEST(ProcessExited, NoneAfterWait) {
  Cmd cmd("/bin/sh", {"-c", "exit 0"});
  ASSERT_FALSE(cmd.Start());
  ASSERT_FALSE(cmd.Wait());
  EXPECT_FALSE(cmd.Exited());
}

}  // namespace
}  // namespace kelt::proc
