// Runs the built program as a child process with the test's HOME, keeping standard output,
// standard error and the exit status apart.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelt::testing {

struct KeltResult {
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;
  std::string out, err;
  long peak_rss_kib = 0;  // the largest resident size of the run and the children it reaped
};

struct KeltOptions {
  std::string cwd;                         // empty: the test's HOME
  std::map<std::string, std::string> env;  // added to (or replacing in) the base environment
  std::string stdin_text;                  // fed to standard input, then closed
  bool keep_stdin_open = false;            // no end of input until the child ends
  bool stdout_unread = false;              // standard output is a pipe whose reader is gone already
};

// The environment every run gets: PATH, HOME and the sanitizer options of this process.
std::vector<std::string> BaseEnv(const std::map<std::string, std::string>& extra);

KeltResult RunKelt(const std::vector<std::string>& args, const KeltOptions& opts = {});
// The same with another copy of the program.
KeltResult RunKeltAt(const std::string& program, const std::vector<std::string>& args,
                     const KeltOptions& opts = {});

// A started run, for tests that signal it.
class KeltProcess {
 public:
  KeltProcess(const std::vector<std::string>& args, const KeltOptions& opts = {});
  KeltProcess(const std::string& program, const std::vector<std::string>& args,
              const KeltOptions& opts = {});
  ~KeltProcess();
  pid_t Pid() const { return pid_; }
  void Signal(int sig);
  // Writes to standard input, and ends it (with keep_stdin_open).
  void Write(const std::string& text);
  void CloseInput();
  // Output read so far (the readers run until the child's streams close).
  std::string OutSoFar();
  KeltResult Wait();
  // Waits at most `seconds`; a child still running then is killed and reaped. `ended` says
  // whether it ended by itself.
  KeltResult WaitWithin(double seconds, bool& ended);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
};

// Writes ~/.varnel/kelt/kelt.ini naming only the archive engine, with `extra` lines added to
// its [settings] section.
void WriteKeltIni(const std::string& extra = "");

// The names in a folder, sorted.
std::vector<std::string> DirEntries(const std::string& dir);

// Polls `pred` until it holds or `seconds` pass.
bool WaitFor(const std::function<bool()>& pred, double seconds = 20);

}  // namespace kelt::testing
