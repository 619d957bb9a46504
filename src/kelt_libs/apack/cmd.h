// The runner's seam to child processes: prepare, set folder and environment, open output
// pipes, start, wait, cancel. Tests and callers can put their own CmdUtilAPI behind it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace kelt::kelt_libs::apack {

// How long a cancelled function run may take to end after SIGINT before its process group
// is killed; tests shorten it.
extern std::chrono::milliseconds cancelGracePeriod;

class CmdAPI {
 public:
  virtual ~CmdAPI() = default;
  // SIGINT to the started child and everything it started (they share a process group of
  // their own), SIGKILL to them when they have not ended within cancelGracePeriod;
  // "cancel process not found" before start. A child that has already been waited for gets
  // no signal (its id may belong to another process by now).
  virtual Error Cancel() = 0;
  virtual Error Cleanup() = 0;
  // The arguments after the program name, joined with single blanks.
  virtual std::string GetArgs() = 0;
  // The process id, -1 before start.
  virtual int GetPID() = 0;
  virtual std::string GetPath() = 0;
  virtual void SetDir(const std::string& dir) = 0;
  virtual void SetEnv(const std::vector<std::string>& env) = 0;
  virtual Error Start() = 0;
  virtual std::pair<std::shared_ptr<proc::PipeReader>, Error> StderrPipe() = 0;
  virtual std::pair<std::shared_ptr<proc::PipeReader>, Error> StdoutPipe() = 0;
  virtual Error Wait() = 0;
  // The child is meant to outlive this process (a launched interface), before Start. Without
  // it, the child and everything it starts end with the run that waits for it, or with this
  // process when that ends first.
  virtual void SetOutlivesTool() {}
};

class CmdUtilAPI {
 public:
  virtual ~CmdUtilAPI() = default;
  // A new command for the program `name` (looked up on the search path now when it has no
  // folder part) with the arguments `args`.
  virtual std::shared_ptr<CmdAPI> PrepareCmd(const std::string& name,
                                             const std::vector<std::string>& args) = 0;
};

class MyCmd : public CmdAPI {
 public:
  MyCmd(const std::string& name, const std::vector<std::string>& args)
      : sysCmd(std::make_unique<proc::Cmd>(name, args)) {
    sysCmd->SetEndsWithTool();
  }

  Error Cancel() override;
  Error Cleanup() override;
  std::string GetArgs() override;
  int GetPID() override { return sysCmd->Pid(); }
  std::string GetPath() override { return sysCmd->Path(); }
  void SetDir(const std::string& dir) override { sysCmd->SetDir(dir); }
  void SetEnv(const std::vector<std::string>& env) override { sysCmd->SetEnv(env); }
  Error Start() override { return sysCmd->Start(); }
  std::pair<std::shared_ptr<proc::PipeReader>, Error> StderrPipe() override {
    return sysCmd->StderrPipe();
  }
  std::pair<std::shared_ptr<proc::PipeReader>, Error> StdoutPipe() override {
    return sysCmd->StdoutPipe();
  }
  Error Wait() override { return sysCmd->Wait(); }
  void SetOutlivesTool() override { sysCmd->SetEndsWithTool(false); }

  std::unique_ptr<proc::Cmd> sysCmd;
  // A file that Cleanup removes when set; nothing sets it today.
  std::string cancelFile;
};

class CmdUtil : public CmdUtilAPI {
 public:
  std::shared_ptr<CmdAPI> PrepareCmd(const std::string& name,
                                     const std::vector<std::string>& args) override {
    return std::make_shared<MyCmd>(name, args);
  }
};

}  // namespace kelt::kelt_libs::apack
