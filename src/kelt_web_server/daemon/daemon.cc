#include "kelt_web_server/daemon/daemon.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <tuple>

#include "base/format.h"
#include "base/fs.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_web_server/service/webutil/webutil.h"

namespace kelt::kelt_web_server::daemon {

// --- the command ------------------------------------------------------------------------

namespace {

// What a start or a stop did, for a result that could not be written.
std::string WhatWasDone(const DaemonFlags& flags, const DaemonResult& done) {
  if (flags.stop) return "the installer service at " + done.Data.URL + " was stopped";
  if (done.Status == kAlreadyRunning) return "the installer service runs at " + done.Data.URL;
  return "the installer service was started at " + done.Data.URL;
}

}  // namespace

int RunDaemonCommand(const DaemonFlags& flags) {
  Args args{{"json", flags.json},
            {"port", flags.port},
            {"open", flags.open},
            {"local", flags.local},
            {"logLimit", flags.log_limit},
            {"startLockWait", static_cast<int64_t>(flags.start_lock_wait.count())}};
  daemonAPI api;
  std::string out;
  Error err;
  try {
    if (flags.start) {
      std::tie(out, err) = api.Start(args);
    } else if (flags.stop) {
      std::tie(out, err) = api.Stop(args);
    } else if (flags.run) {
      service::webutil::SetKeltVersion(flags.version);
      err = api.Run(args);
    }
  } catch (const std::exception& e) {
    // What a lower layer throws when it cannot start a thread (a thread or memory limit).
    err = Errorf("the daemon command stopped with error: %v", Error::New(e.what()));
  }
  std::fflush(stdout);
  if (!err) {
    const int werr = fs::WriteAll(STDOUT_FILENO, out);
    // A reader that went away ends the command quietly, as it ends every other command.
    if (werr == EPIPE) return kClosedPipe;
    if (werr != 0)
      err = Error::New(WhatWasDone(flags, api.Done()) +
                       ", but this could not be written: " + ErrnoText(werr));
  }
  if (err) {
    std::string line = "Error: " + err.Message() + "\n";
    fs::WriteAll(STDERR_FILENO, line);
    kelt_libs::logger::FlushLog();
    return 1;
  }
  return 0;
}

}  // namespace kelt::kelt_web_server::daemon
