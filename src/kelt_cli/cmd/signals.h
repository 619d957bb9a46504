// The cancel signals, one of the program's safety rules: a run's SIGINT, SIGTERM or SIGHUP
// cancels its operation, which then winds down and ends "cancelled", instead of ending the
// process midway; one the program was started with ignored stays ignored. The signals belong
// to the process: one run's cancel holds them at a time.
#pragma once

#include <functional>

#include "base/error.h"

namespace kelt::kelt_cli::cmd {

// The cancel handler: the first SIGINT, SIGTERM or SIGHUP after createCancelChannel is turned
// into a call of `cancel` on a watcher task ("Cancelling... interrupt" on standard output, on
// standard error in `json` mode; a failure of the cancel as a JSON error line in `json` mode);
// later signals have no effect. In `json` mode open the output valve first.
// Signals belong to the process: until stopCancelChannel, later calls keep the first cancel.
// The signal handler only writes the signal's number into a pipe, made once per process and
// never closed. A signal that was ignored when the process started is left ignored.
void createCancelChannel(std::function<Error()> cancel, bool json);
// The end of a run's cancel: signals get their default behaviour again (the ignored ones stay
// ignored), and what they wrote that no cancel took is dropped. Until a command sets up its
// cancel the signals have their defaults: one that comes while the run starts ends it at once.
void stopCancelChannel();
// `err` for a Core call under the cancel handler that has returned: a signal that came before
// it returned makes the run end "cancelled" (after `err`'s own failures), whatever the call had
// left to do.
Error CancelledIfSignalled(const Error& err);

}  // namespace kelt::kelt_cli::cmd
