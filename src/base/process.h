// Child processes started with posix_spawn: arguments always separate (never a shell),
// standard input from the null device, output through pipes, errors that read like Go's
// os/exec ("exit status 3", "signal: interrupt").
//
//   proc::Cmd cmd("tar", {"-xzf", archive});
//   cmd.SetDir(dest);
//   std::string err_text;
//   if (Error e = cmd.Run(nullptr, &err_text)) ...
//
// Children start with no signal blocked and every signal at its default, but for those the
// tool was started with ignored (IgnoredAtStart), which they keep (a detached one does not).
//
// Children stay in the tool's process group, so a terminal's SIGINT reaches them too, unless
// the caller gives them a group of their own (SetOwnProcessGroup) to stop them as a whole, or
// ties them to this process (SetEndsWithTool), so that nothing of them outlives it, or starts
// one as a program of its own (SetDetached). No child gets the tool's own secrets
// (kPrivateEnv), whatever environment it is given, unless it is kept for it (KeepPrivateEnv).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelt::proc {

// How long the output pipes of a child that has ended are still waited on: a process that
// the child left behind may hold them open, and must not keep the run open with them.
inline constexpr std::chrono::milliseconds kPipeDrainTime{1000};

// The read end of a pipe from a child's output stream.
class PipeReader {
 public:
  explicit PipeReader(int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads up to `n` bytes; 0 at the end of the stream.
  std::pair<size_t, Error> Read(char* buf, size_t n);
  // Reads everything up to the end of the stream.
  std::pair<std::string, Error> ReadAll();
  int fd() const { return fd_; }
  void Close();
  // From `deadline` on, a Read that finds no data waiting gives the end of the stream
  // instead of waiting for more; what is in the pipe is still read. Safe to call while
  // another thread reads.
  void StopWaitingAt(std::chrono::steady_clock::time_point deadline);

 private:
  int fd_;
  int wake_ = -1;  // eventfd that interrupts a waiting Read when the deadline changes
  std::atomic<int64_t> deadline_;  // steady-clock nanoseconds; max: none
};

// Reads two streams to their ends at the same time, so that a child writing much to one of
// them never blocks while the other is being read. A null reader is skipped.
Error ReadBoth(PipeReader* a, std::string* a_out, PipeReader* b, std::string* b_out);

// The variable that carries a sign-in token into one run (a session kept in memory only).
inline constexpr const char* kTokenEnv = "KELT_SECURE_TOKEN";

// Variables that hold the tool's own secrets. They stay in this process: Start drops them from
// every child's environment, inherited or given, unless the child is the tool itself and
// needs them (KeepPrivateEnv).
inline constexpr const char* kPrivateEnv[] = {kTokenEnv};

// The tool's own environment followed by `extra`; with SetEnv the last occurrence of a name
// wins, so `extra` overrides.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// Whether the program was started with `sig` ignored (nohup's SIGHUP, the SIGINT of a
// script's `cmd &`): the caller's choice, which this program and its children keep. Read once,
// before main, so what the program ignores for itself later does not count.
bool IgnoredAtStart(int sig);

// Go's name of a signal as a wait error prints it ("interrupt", "killed").
std::string SignalName(int sig);

// "os: process already finished": a signal for a child that has been waited for.
const Error& ErrProcessDone();

class Cmd {
 public:
  // Prepares the program `name` with `args` (not including the program name). A name
  // without "/" is looked up now in the absolute entries of the search path (empty, "." and
  // other relative entries are skipped). A name with "/" that is relative is made absolute
  // against the current folder, so the working folder of the child cannot change which
  // program runs. When the lookup fails, Start fails with its error.
  Cmd(std::string name, std::vector<std::string> args);
  // A started child that was never waited for is killed and reaped.
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Args() const { return args_; }
  // The working folder of the child (empty: the tool's own).
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // The complete environment of the child; for a name given more than once the last
  // occurrence wins. Without it the child inherits the tool's environment.
  void SetEnv(std::vector<std::string> env);

  // Connect the child's standard output / error to a pipe (before Start). A stream without a
  // pipe goes to the null device. Wait lets go of the readers; a reader is closed when its
  // last holder lets go, so another task may read on while Wait waits.
  std::pair<std::shared_ptr<PipeReader>, Error> StdoutPipe();
  std::pair<std::shared_ptr<PipeReader>, Error> StderrPipe();

  // Starts the child as the leader of a process group of its own (before Start), so that
  // Interrupt reaches everything it starts. A terminal's interrupt then no longer reaches it.
  void SetOwnProcessGroup() { own_group_ = true; }
  // Ties the child to this process (before Start; implies a group of its own): everything it
  // started is ended once the child has ended, when the Cmd is destroyed before that, and
  // when this process ends in any way, kill -9 included, also what left the child's group or
  // session (setsid, a double fork). For this the child is started by a guard: a copy of this
  // process, with every signal blocked, that is a subreaper for the child's tree (orphans come
  // to it), waits on the child and on a pipe whose write end only this process holds, and
  // ends the tree when either ends; Wait waits for the guard, which ends with the child's
  // status. (A parent-death signal would reach only the child itself, and would fire when the
  // thread that started it ends.) A process of the tree that this account may not signal (a
  // set-user-ID helper that took uid 0) is neither ended nor waited for: it passes to init
  // when the guard ends. `false` unties it again, for a child that is meant to outlive the
  // run.
  void SetEndsWithTool(bool on = true) {
    tied_ = on;
    own_group_ = own_group_ || on;
  }

  // Starts the child as a program of its own (before Start), such as the tool's daemon: the
  // leader of a session of its own (no terminal's signals reach it), with every signal at its
  // default and none blocked, not tied to this process, and not ended when the Cmd is
  // destroyed unwaited; it outlives the tool, which may reap it with waitpid on Pid().
  void SetDetached() { detached_ = true; }
  // The child's argv[0] (before Start; default: the name given).
  void SetArg0(std::string arg0) { arg0_ = std::move(arg0); }
  // Leaves the tool's own secrets (kPrivateEnv) in the child's environment (before Start): for
  // a child that is this very program and works for the same run's session.
  void KeepPrivateEnv() { keep_private_env_ = true; }

  // Sends the child's standard error to the open file `fd` instead of the null device
  // (before Start; the caller keeps `fd` open until Start has returned). A stderr pipe wins.
  void SetStderrFile(int fd) { stderr_file_ = fd; }
  // Takes the child's standard input from the open descriptor `fd` (for example the read end
  // of a pipe) instead of the null device (before Start; the caller closes `fd` after Start).
  void SetStdinFile(int fd) { stdin_file_ = fd; }

  Error Start();
  // Waits for the child to end: "exit status N" for a non-zero status, "signal: <name>" for
  // an end by a signal. An interrupted child that outlives its grace period is killed here,
  // and so is what is left of its own process group once it has ended.
  Error Wait();
  // Start, read both streams into `out` / `err` (null: the null device), Wait.
  Error Run(std::string* out, std::string* err);

  // Sends `sig` to a started child that has not been waited for (to its whole group when it
  // has one of its own).
  Error Signal(int sig);
  // Asks a started child to stop: SIGINT now (to its whole group when it has one of its
  // own), SIGKILL when it has not ended `grace` later. Safe from any thread while another
  // waits; a child that has been waited for gets nothing.
  Error Interrupt(std::chrono::milliseconds grace);
  // The process id, -1 before Start.
  pid_t Pid() const;
  // The exit status after Wait; -1 before, or when the child ended by a signal.
  int ExitCode() const { return exit_code_; }
  // Whether a started child has ended, without waiting for it. One that has is reaped here, as
  // Wait would reap it (Wait then says it was called already), and its wait status as waitpid
  // gives it is returned, now and by later calls. None while it runs, before Start, and after
  // a Wait.
  std::optional<int> Exited();

 private:
  std::pair<std::shared_ptr<PipeReader>, Error> OpenPipe(int child_fd);
  // Waits until the child has ended, without reaping it.
  void WaitExited();
  // kill() of the child, or of its group when it has one; the caller holds mu_.
  int SignalLocked(int sig);
  // Lets go of the tie of a tied child: its guard ends what is left and then itself.
  void EndGuard();

  std::string name_;
  std::string path_;
  Error lookup_err_;
  std::vector<std::string> args_;
  std::string dir_;
  std::optional<std::vector<std::string>> env_;
  int child_out_ = -1;  // write ends handed to the child
  int child_err_ = -1;
  int stderr_file_ = -1;
  int stdin_file_ = -1;
  std::shared_ptr<PipeReader> out_reader_, err_reader_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  bool own_group_ = false;
  bool tied_ = false;
  bool detached_ = false;
  bool keep_private_env_ = false;
  std::optional<std::string> arg0_;
  pid_t pgid_ = -1;       // the child's group when it has one of its own
  pid_t child_pid_ = -1;  // the child; pid_ is its guard's when it is tied
  int tie_fd_ = -1;       // write end of the pipe the guard waits on
  bool started_ = false;
  bool waited_ = false;
  int exit_fd_ = -1;  // pidfd of the child: readable once it has ended
  int wake_fd_ = -1;  // eventfd: Interrupt wakes WaitExited to arm the kill
  bool interrupted_ = false;
  std::optional<std::chrono::steady_clock::time_point> kill_at_;
  std::optional<int> exited_status_;  // the wait status when Exited reaped the child
  mutable std::mutex mu_;  // guards pid_, pgid_, started_, waited_ and the interrupt state
};

}  // namespace kelt::proc
