// A child started as a program of its own (the tool's daemon): its own session, every signal
// at its default, the first argument it is given, the tool's secrets only when kept for it, and
// alive after its Cmd is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "support/test_env.h"

namespace kelt::proc {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ProcessDetached, StartsAProgramOfItsOwn) {
  const std::string dir = testing::MakeTempDir("detached");
  ::setenv(kTokenEnv, "the-runs-token", 1);
  // Ignored by the tool for itself, not by its caller: no child starts with them ignored.
  struct sigaction ignore {
  }, old_term{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGTERM, &ignore, &old_term);
  pid_t pid = -1;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "the secrets kept" : "the secrets dropped");
    const std::string out = dir + (keep ? "/kept" : "/dropped");
    {
      Cmd cmd("/bin/sh",
              {"-c",
               "{ echo \"arg0=$(tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1)\"; echo "
               "\"token=${" +
                   std::string(kTokenEnv) +
                   "-}\"; grep '^SigIgn:' /proc/self/status; echo end; } > " + out + "; sleep 30"});
      cmd.SetDetached();
      cmd.SetArg0("the-tool");
      if (keep) cmd.KeepPrivateEnv();
      ASSERT_FALSE(cmd.Start());
      pid = cmd.Pid();
    }  // destroyed unwaited: the child goes on
    std::string text;
    for (int i = 0; i < 500 && text.find("end\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = ReadAll(out);
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "the child ended with its Cmd";
    EXPECT_EQ(::getsid(pid), pid) << "not the leader of a session of its own";
    EXPECT_NE(text.find("arg0=the-tool\n"), std::string::npos) << text;
    EXPECT_NE(text.find(keep ? "token=the-runs-token\n" : "token=\n"), std::string::npos) << text;
    const size_t ign = text.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << text;
    const unsigned long long ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & ((1ull << (SIGUSR1 - 1)) | (1ull << (SIGTERM - 1))), 0u)
        << "signals the tool ignores stay ignored in the child: " << text;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::unsetenv(kTokenEnv);
}

}  // namespace
}  // namespace kelt::proc
