/*
 * Implements cancelling, cleanup and argument listing for a child command, passing signals to the
 * process object that MyCmd owns.
 */
#include "kelt_libs/apack/cmd.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/format.h"

namespace kelt::kelt_libs::apack {

std::chrono::milliseconds cancelGracePeriod{2000};

Error MyCmd::Cancel() {
  if (sysCmd->Pid() < 0) return Error::New("cancel process not found");
  return sysCmd->Interrupt(cancelGracePeriod);
}

Error MyCmd::Cleanup() {
  if (cancelFile.empty()) return Error();
  // A file that is already gone counts as removed, so a second Cleanup succeeds; other failures
  // keep their errno.
  if (::unlink(cancelFile.c_str()) != 0 && errno != ENOENT) {
    return Errorf("error removing cancel file %s: %w", cancelFile,
                  PathError("remove", cancelFile, errno));
  }
  return Error();
}

std::string MyCmd::GetArgs() {
  std::string out;
  const auto& args = sysCmd->Args();
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace kelt::kelt_libs::apack
