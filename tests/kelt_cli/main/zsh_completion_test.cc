// The zsh completion as a user meets it: an interactive zsh on a terminal, its completion
// system loaded as the help of `kelt completion zsh` says, keys typed and the command line
// read back after each completion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "kelt_runner.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// An interactive zsh on the slave side of a pseudo-terminal. Ctrl-X Ctrl-B writes the command
// line being edited to a file, one line each time, so that the test reads what completion
// made of it once the keys typed before have been handled.
class Zsh {
 public:
  Zsh(const std::string& cwd, const std::string& bin) {
    const std::string dot = MakeTempDir("zdot");
    buffers_ = dot + "/buffers";
    WriteTestFile(dot + "/.zshrc",
                  "PS1='%% '\nbindkey -e\n"
                  "autoload -U compinit; compinit -u -D\n"
                  // The loading line of `kelt completion zsh --help`.
                  "source <(kelt completion zsh)\n"
                  "show-buffer() { print -r -- \"$BUFFER\" >> " +
                      buffers_ +
                      " }\n"
                      "zle -N show-buffer\nbindkey '^X^B' show-buffer\n"
                      "print -r -- ready >> " +
                      buffers_ + "\n");
    std::vector<std::string> env =
        BaseEnv({{"ZDOTDIR", dot}, {"PATH", bin + ":" + std::string(std::getenv("PATH"))}});
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>("zsh"), const_cast<char*>("-d"), const_cast<char*>("-i"),
                      nullptr};
      ::execvpe("zsh", argv, envp.data());
      _exit(127);
    }
    // The terminal is read all along, so that zsh never waits on a full one.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> l(mu_);
          screen_.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    });
  }
  ~Zsh() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (reader_.joinable()) reader_.join();
  }
  bool Started() const { return pid_ > 0; }
  // The lines written so far.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    if (!fsys::exists(buffers_)) return out;
    const std::string text = ReadTestFile(buffers_);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) break;
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // Types `keys`, then asks for the command line; returns it, and clears it for the next.
  std::string LineAfter(const std::string& keys) {
    const size_t before = Lines().size();
    Type(keys + "\x18\x02");
    if (!WaitFor([&] { return Lines().size() > before; }, 60)) {
      std::lock_guard<std::mutex> l(mu_);
      ADD_FAILURE() << "no command line after " << keys << "; the terminal shows:\n" << screen_;
      return "";
    }
    Type("\x15");  // kill-whole-line
    return Lines()[before];
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string buffers_;
  std::thread reader_;
  std::mutex mu_;
  std::string screen_;
};

TEST(KeltZshCompletion, CommandWordsAreCommandsAndFlagValuesAreFiles) {
  proc::Cmd probe("zsh", {"--version"});
  if (probe.Run(nullptr, nullptr)) GTEST_SKIP() << "zsh is not installed";
  // `kelt` on the search path, as the completion's help has it.
  const std::string bin = MakeTempDir("bin");
  fsys::create_symlink(KELT_BINARY, bin + "/kelt");
  // A file whose name starts as a subcommand does.
  const std::string cwd = MakeTempDir("project");
  WriteTestFile(cwd + "/recipe.kelt", "");

  Zsh zsh(cwd, bin);
  ASSERT_TRUE(zsh.Started());
  ASSERT_TRUE(WaitFor([&] { return !zsh.Lines().empty(); }, 60)) << "zsh did not start";
  ASSERT_EQ(zsh.Lines()[0], "ready");

  struct Case {
    std::string typed, line;
  } cases[] = {
      // Below a command of subcommands only they are offered, however the files are named.
      {"kelt settings r\t", "kelt settings reset "},
      {"kelt log ex\t", "kelt log export "},
      // A flag's value after "=" or as the next word is a file name.
      {"kelt install --file=rec\t", "kelt install --file=recipe.kelt "},
      {"kelt install --file rec\t", "kelt install --file recipe.kelt "},
      // Flags are completed as before.
      {"kelt install --for\t", "kelt install --force "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(zsh.LineAfter(c.typed), c.line);
  }
}

}  // namespace
}  // namespace kelt::testing
