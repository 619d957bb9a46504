// The program's entry: the process-wide logger, one run of the command line, and the crash
// report (a "Panic occurred" line in the log, status 2) for a failure that escapes the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/fs.h"
#include "kelt_cli/cmd/manifest_cmd.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_cli/cmd/self_update.h"
#include "kelt_cli/mcp/mcp.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "kelt_web_server/daemon_cmd/daemon_cmd.h"

namespace {

using kelt::kelt_libs::logger::FlushLog;

[[noreturn]] void Crash(const std::string& what) {
  kelt::kelt_libs::logger::LogError("Panic occurred: %v", what);
  kelt::kelt_libs::logger::SyncLog();  // a crash report is worth the wait for the disk
  FlushLog();
  // The real descriptor: an open output valve must not swallow the report.
  kelt::fs::WriteAll(STDERR_FILENO, "panic: " + what + "\n");
  std::_Exit(2);
}

std::string CurrentExceptionText() {
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
  return "terminate called without an active exception";
}

// A closed standard stream would be taken by the next file the program opens, and prints
// meant for it would land in that file. /dev/null opened for reading keeps the slot: writes
// to it fail, and the run says so.
void HoldStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldStandardStreams();
  // An exception escaping any task of the process.
  std::set_terminate([] { Crash(CurrentExceptionText()); });
  // The log is written out on every way out; only a crash or a cancel waits for the disk.
  kelt::kelt_libs::logger::LoggerOptions log_options;
  log_options.sync_on_close = false;
  // Its writer starts once the run reaches a command that may take a while: a run that only
  // prints (version, help) writes its lines on the way out, without a thread.
  log_options.hold_writer = true;
  kelt::kelt_libs::logger::SetGlobalLogger(
      kelt::kelt_libs::logger::NewAsyncLogger("kelt.log", std::move(log_options)));
  // The run's context lives until the process ends.
  kelt::kelt_cli::cmd::Context ctx;
  kelt::kelt_cli::mcp::Register(ctx);
  kelt::kelt_cli::cmd::registerManifestCommand(ctx);
  kelt::kelt_cli::cmd::registerSelfUpdate(ctx);
  try {
    kelt::kelt_web_server::daemon_cmd::RegisterDaemonCommand(ctx);
    kelt::kelt_cli::cmd::ExecuteOrExit(ctx, std::vector<std::string>(argv, argv + argc));
  } catch (...) {
    Crash(CurrentExceptionText());
  }
  kelt::kelt_libs::util::JoinTemplateTask();
  FlushLog();
  return 0;
}
