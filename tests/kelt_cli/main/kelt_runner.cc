/*
 * Runs a program as a child process with a pipe on each of its three standard streams and hands
 * back what it printed and how it ended. Construction spawns the child and starts threads that
 * drain its output into shared, mutex-guarded strings, so a full pipe doesn't stall it while the
 * test does other work. Input can be sent and output peeked at until the wait call, which reaps
 * the child, joins the threads and builds the result. The remaining helpers prepare the child's
 * environment and settings, list folders and poll for conditions.
 */
#include "kelt_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace kelt::testing {

// The child gets this list instead of the test's own environment, so a variable not named here
// reaches it only through `extra`. Because `extra` is applied last, it can replace even HOME;
// names unset in the test are left out rather than passed empty.
std::vector<std::string> BaseEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (const char* name :
       {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SSL_CERT_FILE", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  env["HOME"] = TestHome();
  env["TERM"] = "xterm";
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// `mu` guards `out` and `err` while the readers run. A descriptor of -1 is closed or was never
// kept.
struct KeltProcess::Impl {
  int out_fd = -1, err_fd = -1, in_fd = -1;
  std::mutex mu;
  std::string out, err;
  std::thread out_reader, err_reader;
  bool waited = false;
};

namespace {
// Reads until end of file or a real error. The lock covers only the append, so OutSoFar isn't held
// up while a read blocks.
void Drain(int fd, std::string& into, std::mutex& mu) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mu);
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}
}  // namespace

KeltProcess::KeltProcess(const std::vector<std::string>& args, const KeltOptions& opts)
    : KeltProcess(KELT_BINARY, args, opts) {}

KeltProcess::KeltProcess(const std::string& program, const std::vector<std::string>& args,
                         const KeltOptions& opts)
    : impl_(std::make_unique<Impl>()) {
  int out[2], err[2], in[2];
  // Close-on-exec keeps these pipe ends out of other children; an inherited write end would hold
  // back the end of file that Drain waits for. The copies dup2 makes on 0, 1 and 2 stay open in
  // the child.
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  // Closed before the child starts: its first write already finds no reader.
  if (opts.stdout_unread) close(out[0]), out[0] = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string cwd = opts.cwd.empty() ? TestHome() : opts.cwd;
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `argv_s`, which must stay unchanged until the spawn;
  // `envp` relies on `env_s` the same way.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = BaseEnv(opts.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child starts with default signal dispositions and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends, or the readers would never see end of
  // file.
  close(out[1]), close(err[1]), close(in[0]);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));
  impl_->out_fd = out[0], impl_->err_fd = err[0], impl_->in_fd = in[1];
  if (out[0] >= 0)
    impl_->out_reader = std::thread(Drain, out[0], std::ref(impl_->out), std::ref(impl_->mu));
  impl_->err_reader = std::thread(Drain, err[0], std::ref(impl_->err), std::ref(impl_->mu));
  // Written only once the readers run, so a child that prints a lot before reading its input can
  // still move on.
  if (!opts.stdin_text.empty()) {
    (void)!write(in[1], opts.stdin_text.data(), opts.stdin_text.size());
  }
  if (!opts.keep_stdin_open) {
    close(in[1]);
    impl_->in_fd = -1;
  }
}

// A child nobody waited for is killed and reaped here, which also joins the readers: destroying a
// joinable std::thread ends the test program.
KeltProcess::~KeltProcess() {
  if (!impl_->waited) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void KeltProcess::Signal(int sig) { kill(pid_, sig); }

void KeltProcess::Write(const std::string& text) {
  if (impl_->in_fd >= 0) (void)!write(impl_->in_fd, text.data(), text.size());
}

void KeltProcess::CloseInput() {
  if (impl_->in_fd >= 0) close(impl_->in_fd), impl_->in_fd = -1;
}

std::string KeltProcess::OutSoFar() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->out;
}

// Call it once, since the error reader can be joined only once. The child is reaped before its
// input is closed, so one that reads to the end of an input kept open needs CloseInput first. The
// joins return when the last holder of each write end is gone, including processes the child
// started; after them the strings can be read without the lock.
KeltResult KeltProcess::Wait() {
  KeltResult r;
  int st = 0;
  struct rusage ru {};
  while (wait4(pid_, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  r.peak_rss_kib = ru.ru_maxrss;
  impl_->waited = true;
  if (impl_->in_fd >= 0) close(impl_->in_fd), impl_->in_fd = -1;
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  impl_->err_reader.join();
  if (impl_->out_fd >= 0) close(impl_->out_fd);
  close(impl_->err_fd);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  r.out = impl_->out;
  r.err = impl_->err;
  return r;
}

KeltResult KeltProcess::WaitWithin(double seconds, bool& ended) {
  ended = WaitFor(
      [this] {
        // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed `si_pid`
        // then differs from `pid_`.
        siginfo_t info{};
        // WNOWAIT: the child stays to be reaped by Wait.
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
      },
      seconds);
  // On a timeout the result normally carries SIGKILL as its signal, and `ended` tells the caller
  // why.
  if (!ended) kill(pid_, SIGKILL);
  return Wait();
}

KeltResult RunKelt(const std::vector<std::string>& args, const KeltOptions& opts) {
  KeltProcess p(args, opts);
  return p.Wait();
}

KeltResult RunKeltAt(const std::string& program, const std::vector<std::string>& args,
                     const KeltOptions& opts) {
  KeltProcess p(program, args, opts);
  return p.Wait();
}

// `extra` lands after the last key of [settings], so plain keys in it join that section unless it
// opens its own.
void WriteKeltIni(const std::string& extra) {
  // Every remote address points at a closed loopback port, so nothing leaves the machine.
  std::string off = "https://127.0.0.1:9/none";
  WriteTestFile(TestHome() + "/.varnel/kelt/kelt.ini",
                "[settings]\nengines = archive\nassetsGui = " + off +
                    "/gui.zip\nassetsSettings = " + off + "/settings.zip\nassetsManifest = " + off +
                    "/manifest.zip\nassetsPkgTypes = " + off +
                    "/packages_types.json\nzendrelInstallerUpdates = " + off +
                    "\nsfOauthBaseUrl = " + off + "/\n" + extra);
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  auto list = [&] {
    // The listing may run several times, so each pass starts afresh. If hidden names remain after
    // 60 seconds, they are returned with the rest.
    names.clear();
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // A FUSE home keeps a file deleted while a program still had it open under a hidden name
    // until it hears that the program let go, which may come just after the program ended.
    return std::none_of(names.begin(), names.end(), [](const std::string& n) {
      return n.rfind(".fuse_hidden", 0) == 0;
    });
  };
  WaitFor(list, 60);
  return names;
}

// The last check after the deadline catches a change during the final sleep, and gives a wait of 0
// seconds its one check.
bool WaitFor(const std::function<bool()>& pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace kelt::testing
