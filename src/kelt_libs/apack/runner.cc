/*
 * Runs the functions of apack descriptors as child processes and captures their output. A function
 * name becomes a command line, its placeholders are filled from an argument map, an executable is
 * chosen, and executeProgramUntilFinished starts the child and reads both streams. RunEngine,
 * RunApack and RunApackFunc share one path, while RunCliFunc takes a parallel one through
 * replaceable function variables. Python and java may come from other descriptors in
 * apackRegistry_, which must be filled beforehand. The current command is shared with Cancel under
 * mu_.
 */
#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "kelt_core/metadata/package.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_libs::apack {

using logger::Log;
using logger::LogError;

// RunCliFunc calls its steps through these variables, so they can be replaced one by one.
// runApackFunc calls the functions directly and is not affected by a replacement, except where it
// substitutes interpreter arguments.
std::function<std::pair<std::string, Error>(const ApackStruct&, std::string_view)>
    getApackCommandLineArgsFunc = getApackCommandLineArgs;
std::function<std::pair<ApackArgsMap, Error>(std::string_view, const std::vector<std::string>&,
                                             const std::string&, const std::string&)>
    argsToMapFunc = argsToMap;
std::function<std::pair<outputStruct, Error>(std::string_view, const ApackArgsMap*)>
    parseFunctionFunc =
        [](std::string_view cmd, const ApackArgsMap* m) { return parseFunction(cmd, m); };
std::function<std::pair<ApackExecutableData, Error>(
    std::string_view, const std::vector<std::string>&, const std::vector<std::string>&,
    const ApackStruct&)>
    findAndPrepareExecutableFunc = findAndPrepareExecutable;
// Only the executable data and the consumer are passed on, so a run started here has no cancel
// check from its caller's parameters.
std::function<std::pair<ApackExecutionResults, Error>(Apack&, const ApackExecutableData&,
                                                      const LineConsumer&)>
    executeProgramUntilFinishedFunc =
        [](Apack& a, const ApackExecutableData& pe, const LineConsumer& f) {
          return a.executeProgramUntilFinished(pe, f);
        };

namespace {

// How much of a failed function's standard error its error shows.
constexpr size_t kFailureStderrLines = 10;
// Caps the ten lines together, so a few very long lines cannot swell the error message.
constexpr size_t kFailureStderrBytes = 4096;

// The interpreters that other descriptors of the registry provide.
bool IsProvidedInterpreter(const std::string& name) { return name == "python" || name == "java"; }

// Engine descriptors, read once per process (until the engine is reinstalled).
std::mutex& EnginesMutex() {
  // A local static is made on first use, and the language makes that safe between threads.
  static std::mutex mu;
  return mu;
}
std::map<std::string, ApackStruct>& apacksMap() {
  static std::map<std::string, ApackStruct> m;
  return m;
}

// For the log only: nothing is quoted, so the arguments "-c" and "a b" are shown as "-c a b".
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// The fallback for text that has already been read in full. The consumer lock is taken for each
// line and not for the whole loop, and the capture needs no lock because one task fills it.
void DeliverLines(std::string_view text, const LineConsumer& f, CapturedText& sb) {
  for (;;) {
    // Passing true marks the end of the data, so a last line without a line break is delivered
    // too. "a\n\nb" gives "a" and then "b".
    auto [advance, line, found] = scanLines(text, true);
    if (!found) return;
    if (f) {
      std::lock_guard<std::mutex> lock(ConsumerMutex());
      f(std::string(line));
    }
    sb.AppendLine(line);
    text.remove_prefix(advance);
  }
}

}  // namespace

// One shared object that Is can recognise in wrapped errors. It is never destroyed, so the
// reference stays valid even while the process shuts down.
const Error& ErrFunctionFailed() {
  static const Error& e = *new Error(Error::New("the function's program failed"));
  return e;
}

// Adds the end of standard error to a failure of the child itself. Errors from before the start or
// from reading pass through unchanged, because the child's output does not explain them.
Error DescribeFailedChild(const Error& err, const ApackExecutionResults& results) {
  if (!err.Is(ErrFunctionFailed())) return err;
  std::string text = err.Message();
  std::string tail = LastLines(results.Stderr, kFailureStderrLines, kFailureStderrBytes);
  if (!tail.empty()) {
    // LastLines ends each line with "\n"; the last one is dropped so that the message does not end
    // in a line break.
    tail.pop_back();
    text += "\nthe end of its standard error:\n" + tail;
  }
  // The log holds both streams of every run, unless logging is off.
  auto log = logger::GetLogger();
  if ((!results.Stdout.empty() || !results.Stderr.empty()) && log && log->LoggingEnabled()) {
    text += "\nthe whole capture is in " + log->LogFilePath();
  }
  // Wrapping the old error keeps it recognisable as ErrFunctionFailed for callers further up.
  return Error::Wrap(std::move(text), err);
}

Error DescribeFunctionFailure(const ApackStruct& apack, const std::string& functionName,
                              const Error& err, const ApackExecutionResults& results) {
  if (!err.Is(ErrFunctionFailed())) return err;
  // A descriptor that was loaded without a package id is named by its file instead.
  std::string owner =
      apack.PackageId.empty()
          ? "descriptor " + apack.ApackFileName
          : "package " + kelt_core::metadata::IdVersionOf(apack.PackageId, apack.PackageVersion);
  return Error::Wrap(Sprintf("function %s of %s failed: %v", functionName, owner,
                             DescribeFailedChild(err, results)),
                     err);
}

// The next RunEngine for this name reads the descriptor from disk again. A run already under way
// is not disturbed, since it works on its own copy.
void ForgetEngineApack(const std::string& engineName) {
  std::lock_guard<std::mutex> lock(EnginesMutex());
  apacksMap().erase(engineName);
}

CmdUtilAPI& Apack::Cmds() {
  // A helper supplied from outside wins. Otherwise one default is made on first use and kept for
  // later calls.
  if (cmdUtil) return *cmdUtil;
  if (!defaultCmdUtil_) defaultCmdUtil_ = std::make_shared<CmdUtil>();
  return *defaultCmdUtil_;
}

util::UtilAPI& Apack::Util() {
  if (util) return *util;
  if (!defaultUtil_) defaultUtil_ = std::make_shared<util::Util>();
  return *defaultUtil_;
}

std::shared_ptr<CmdAPI> Apack::CurrentCmd() {
  // The caller gets shared ownership, so the command stays alive even if another run replaces
  // currentCmd_.
  std::lock_guard<std::mutex> lock(mu_);
  return currentCmd_;
}

Error Apack::Cancel() {
  // Under the lock that Start is made under: a child is either not started yet (and its run
  // sees its owner's cancel mark) or started and signalled here.
  std::lock_guard<std::mutex> lock(mu_);
  // Before any command has been prepared there is nothing to cancel, and that is no error.
  if (!currentCmd_) return Error();
  return currentCmd_->Cancel();
}

// Looks only at the first descriptor of each package and compares its Id, not the package id. The
// pointer leads into apackRegistry_ and is valid only until that registry is replaced. A registry
// that is not loaded gives null, which callers report as a missing apack.
const ApackStruct* Apack::InterpreterProvider(const std::string& name) {
  if (!apackRegistry_) return nullptr;
  // The registry is ordered by package id, so the choice among several providers is stable.
  for (const auto& [id, apacks] : *apackRegistry_) {
    if (!apacks.empty() && apacks.front().Id == name) return &apacks.front();
  }
  return nullptr;
}

std::pair<ApackExecutionResults, Error> Apack::RunEngine(const std::string& engineName,
                                                         const std::string& functionName,
                                                         ApackParams* params) {
  std::optional<ApackStruct> apack;
  {
    // The descriptor is copied out, so the lock is not held while the engine runs and
    // ForgetEngineApack can erase the entry meanwhile.
    std::lock_guard<std::mutex> lock(EnginesMutex());
    auto it = apacksMap().find(engineName);
    if (it != apacksMap().end()) apack = it->second;
  }
  if (!apack) {
    auto row = installerEnginesMap.find(engineName);
    if (row == installerEnginesMap.end()) return {{}, Errorf("unknown engine: %s", engineName)};
    std::string file =
        path::Join(Util().KeltDir(), "engines", row->second.folder, row->second.apackFilename);
    auto [loaded, err] = loadApack(file, "", "");
    if (err) return {{}, err};
    std::lock_guard<std::mutex> lock(EnginesMutex());
    // The file was read without the lock, so two tasks may both have loaded it. emplace keeps the
    // first one stored, and both tasks go on with that.
    apack = apacksMap().emplace(engineName, std::move(loaded)).first->second;
  }
  // An engine answers on standard output: that stream is its result, kept whole.
  return runApackFunc(*apack, functionName, params, true);
}

std::pair<ApackExecutionResults, Error> Apack::RunApack(const std::string& apackFilename,
                                                        const std::string& functionName,
                                                        ApackParams* params) {
  auto [apack, err] = loadApack(apackFilename, "", "");
  if (err) return {{}, err};
  return RunApackFunc(apack, functionName, params);
}

std::pair<ApackExecutionResults, Error> Apack::RunApackFunc(const ApackStruct& apack,
                                                            const std::string& functionName,
                                                            ApackParams* params) {
  // Standard output is bounded here: a long one keeps its two ends and a mark between them. Only
  // RunEngine asks for the whole of it.
  return runApackFunc(apack, functionName, params, false);
}

std::pair<ApackExecutionResults, Error> Apack::runApackFunc(const ApackStruct& apack,
                                                            const std::string& functionName,
                                                            ApackParams* params, bool wholeStdout) {
  auto [cmd, err] = getApackCommandLineArgs(apack, functionName);
  if (err) return {{}, err};
  Log("Apack RunApackFunc %s cmdArgs: %s", functionName, cmd);
  ApackArgsMap own;
  // With parameters given this is the caller's own map, so the apack.directory entry set below
  // remains in it after the run.
  ApackArgsMap& argsMap = params != nullptr ? params->ArgsMap : own;
  LineConsumer consumer = params != nullptr ? params->Consumer : nullptr;
  std::vector<std::string> envVars =
      params != nullptr ? params->EnvVars : std::vector<std::string>{};
  argsMap["apack.directory"] = apack.ApackDirectory;

  auto [parsed, parse_err] = parseFunction(cmd, &argsMap);
  if (parse_err) return {{}, parse_err};
  if (Error e = substitutePredefinedApackExecutables(parsed.args, parsed.fromTemplate)) {
    return {{}, Errorf("error substitute predefined apack executables for %s: %v", cmd, e)};
  }
  const ApackStruct* provider = &apack;
  bool interpreter = IsProvidedInterpreter(parsed.executable);
  if (interpreter) {
    std::string key = parsed.executable + ":" + RuntimePlatformWord();
    // The descriptor's own interpreter for this platform comes first, under a key such as
    // "python:" plus the platform word. Only without one is the registry asked for a provider.
    if (apack.Executable.count(key) == 0) {
      provider = InterpreterProvider(parsed.executable);
      if (provider == nullptr) {
        return {{}, Errorf("Apack not found for %s; function %s", parsed.executable, cmd)};
      }
    }
  }
  auto [pe, prep_err] =
      findAndPrepareExecutable(parsed.executable, parsed.args, envVars, *provider);
  if (prep_err) return {{}, prep_err};
  // The executable may belong to another package, but relative paths in the command are meant for
  // the folder of the descriptor that owns the function.
  if (interpreter) pe.Cwd = apack.ApackDirectory;
  return executeProgramUntilFinished(pe, consumer, params != nullptr ? params->Cancelled : nullptr,
                                     wholeStdout);
}

std::pair<ApackExecutionResults, Error> Apack::RunCliFunc(const std::string& cliFuncName,
                                                          const ApackStruct& apack,
                                                          const ApackParams& params) {
  Log("running cli function %s for apack %s", cliFuncName, apack.ApackFileName);
  Log("   package: %s/%s", apack.PackageId, apack.PackageVersion);
  Log("   args: %s", params.ArgsString);
  // A cli name is only an alias: the entry names the descriptor function that is really run.
  auto entry = apack.CliContribution.find(cliFuncName);
  if (entry == apack.CliContribution.end()) {
    return {{}, Errorf("Cli function %s not found", cliFuncName)};
  }
  auto [cmd, err] = getApackCommandLineArgsFunc(apack, entry->second.Function);
  if (err) return {{}, err};
  auto [argsMap, map_err] = argsToMapFunc(cmd, params.ArgsString, params.VnConf, params.KeltExe);
  if (map_err) {
    return {{}, Errorf("error parsing arguments %s for %s: %v", cmd, params.ArgsString, map_err)};
  }
  // The value is set only when the command mentions the option, and it then replaces one that came
  // from the argument string.
  if (cmd.find("--kelt") != std::string::npos && !params.KeltExe.empty()) {
    argsMap["kelt"] = params.KeltExe;
  }
  if (cmd.find("--vnconf") != std::string::npos && !params.VnConf.empty()) {
    argsMap["vnconf"] = params.VnConf;
  }
  auto [parsed, parse_err] = parseFunctionFunc(cmd, &argsMap);
  if (parse_err) return {{}, Errorf("error parsing function %s: %v", cmd, parse_err)};
  if (Error e = substitutePredefinedApackExecutables(parsed.args, parsed.fromTemplate)) {
    return {{}, Errorf("error substitute predefined apack executables for %s: %v", cmd, e)};
  }
  const ApackStruct* provider = &apack;
  bool interpreter = IsProvidedInterpreter(parsed.executable);
  if (interpreter) {
    // Unlike runApackFunc, this path takes the interpreter from the registry even if the
    // descriptor has one of its own.
    provider = InterpreterProvider(parsed.executable);
    if (provider == nullptr) {
      return {{}, Errorf("Apack not found for %s; function %s", parsed.executable, cmd)};
    }
  }
  auto [pe, prep_err] =
      findAndPrepareExecutableFunc(parsed.executable, parsed.args, params.EnvVars, *provider);
  if (prep_err) {
    return {{}, Errorf("error prepare executable for %s: %v", parsed.executable, prep_err)};
  }
  if (interpreter) pe.Cwd = apack.ApackDirectory;
  return executeProgramUntilFinishedFunc(*this, pe, params.Consumer);
}

Error Apack::substitutePredefinedApackExecutables(std::vector<std::string>& args,
                                                  const std::vector<bool>& fromTemplate) {
  for (size_t i = 0; i < args.size(); ++i) {
    // A parameter value is passed on as it is, whatever it looks like.
    if (i < fromTemplate.size() && !fromTemplate[i]) continue;
    std::string& arg = args[i];
    // Only an argument that is a placeholder as a whole is replaced. "$(python)" has 9 characters,
    // so 6 are taken from position 2, giving "python"; "--exe=$(python)" stays as it is, and so
    // does an unknown name.
    if (arg.size() < 3 || arg.compare(0, 2, "$(") != 0 || arg.back() != ')') continue;
    std::string name = arg.substr(2, arg.size() - 3);
    if (IsProvidedInterpreter(name)) {
      const ApackStruct* provider = InterpreterProvider(name);
      if (provider == nullptr) return Errorf("Apack not found for %s", name);
      // Only the resolved path is wanted, so no arguments or environment are passed.
      auto [pe, err] = findAndPrepareExecutableFunc(name, {}, {}, *provider);
      if (err) return Errorf("error prepare executable for %s: %v", name, err);
      Log("resolved argument %s to %s", arg, pe.Path);
      arg = pe.Path;
    } else if (name == "kelt") {
      auto [exe, err] = util::executablePathFn
                            ? util::executablePathFn()
                            : std::pair<std::string, Error>{"", Error::New("no executable path")};
      if (err) return Errorf("error getting executable for kelt: %v", err);
      arg = exe;
    }
  }
  return Error();
}

// The order matters: the command is published for Cancel, its pipes are made, it is started, both
// streams are read while it runs, and the captures are taken only after the readers have ended.
// From the start on, failures return the results gathered so far.
std::pair<ApackExecutionResults, Error> Apack::executeProgramUntilFinished(
    const ApackExecutableData& pe, const LineConsumer& f, const std::function<bool()>& cancelled,
    bool wholeStdout) {
  auto started = std::chrono::steady_clock::now();
  Log("Apack executing %s %s", pe.Path, JoinArgs(pe.Args));
  std::shared_ptr<CmdAPI> cmd = Cmds().PrepareCmd(pe.Path, pe.Args);
  {
    std::lock_guard<std::mutex> lock(mu_);
    currentCmd_ = cmd;
  }
  cmd->SetDir(pe.Cwd);
  if (!pe.Env.empty()) cmd->SetEnv(pe.Env);
  // Both pipes must exist before Start, because the child receives its ends of them when it is
  // started.
  auto [out, out_err] = cmd->StdoutPipe();
  if (out_err) {
    LogError("Apack cannot get StdoutPipe: %s, %v", pe.Path, out_err);
    return {{}, out_err};
  }
  auto [err_pipe, err_err] = cmd->StderrPipe();
  if (err_err) {
    LogError("Apack cannot get StderrPipe: %s, %v", pe.Path, err_err);
    return {{}, err_err};
  }
  {
    // The check and the start form one step under the lock. An owner must therefore set its cancel
    // mark before calling Cancel; otherwise a Cancel that gets in ahead of Start could go
    // unnoticed.
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled && cancelled()) {
      Log("Apack run cancelled before start: %s", pe.Path);
      return {{}, ErrCancelled()};
    }
    if (Error e = cmd->Start()) {
      LogError("Apack cannot start: %s, %v", pe.Path, e);
      return {{}, e};
    }
  }
  Log("Apack run succesfully started: %s", pe.Path);

  ApackExecutionResults results;
  CapturedText out_text(wholeStdout), err_text;
  Error out_read, err_read, wait_err;
  {
    // One reader task per stream while this task waits for the child: the run ends when the
    // child has ended and its pipes have drained, not when whatever it left running closes
    // them.
    // Only an answer needs its lines whole; any other stream is kept bounded, so a long line
    // of it is handed on in pieces and ends nothing.
    using LongLines = LineScanner::LongLines;
    LineScanner out_scanner(out, wholeStdout ? LongLines::kEndReading : LongLines::kCut),
        err_scanner(err_pipe, LongLines::kCut);
    // Declared after the scanners they use, so at the end of the block both threads are joined
    // before the scanners go. That join also makes the captures and read errors ready for use
    // below.
    std::jthread err_reader, out_reader;
    try {
      err_reader =
          std::jthread([&] { err_read = copyAndCapture(err_scanner, f, err_text, "stderr"); });
      out_reader =
          std::jthread([&] { out_read = copyAndCapture(out_scanner, f, out_text, "stdout"); });
    } catch (const std::system_error& e) {
      // Not fatal: the branches below read whatever stream has no task of its own.
      LogError("Apack cannot start a reader task: %s", e.what());
    }
    // The standard output task is started last, so if it exists, both do, and this task is free to
    // wait.
    if (out_reader.joinable()) {
      wait_err = cmd->Wait();
    } else if (err_reader.joinable()) {
      // Standard output is read here before waiting. Waiting first could hang, with the child
      // blocked on a full pipe and never ending.
      out_read = copyAndCapture(out_scanner, f, out_text, "stdout");
      wait_err = cmd->Wait();
    } else {
      // Without reader tasks both streams are read at once, then handed on line by line.
      std::string out_all, err_all;
      (void)proc::ReadBoth(out.get(), &out_all, err_pipe.get(), &err_all);
      DeliverLines(err_all, f, err_text);
      DeliverLines(out_all, f, out_text);
      wait_err = cmd->Wait();
    }
    // What the child wrote is read; a process it left behind holding the pipes open does not
    // keep the run open.
    const auto drain_until = std::chrono::steady_clock::now() + proc::kPipeDrainTime;
    // Gives readers that are still waiting a deadline, which lets the joins at the end of this
    // block finish.
    out->StopWaitingAt(drain_until);
    err_pipe->StopWaitingAt(drain_until);
  }
  results.Stdout = out_text.Take();
  results.Stderr = err_text.Take();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  Log("Apack execution took (ms): %d", static_cast<int64_t>(took.count()));
  // The child's own failure outranks any reading error. The captures go along with it, so
  // DescribeFailedChild can quote them.
  if (wait_err) {
    return {std::move(results), Error::Wrap(wait_err.Message(), ErrFunctionFailed())};
  }
  // Output that could not be read in full is no answer.
  for (auto [stream, read_err] : {std::pair{"output", out_read}, std::pair{"error", err_read}}) {
    if (!read_err) continue;
    // Only a standard output kept whole can fail this way, at more than 16777216 bytes in one
    // line; the other scanners cut such lines into pieces.
    if (read_err.Is(ErrLineTooLong())) {
      return {std::move(results), Errorf("standard %s of %s has a line longer than %d bytes: %w",
                                         stream, pe.Path, kMaxLineSize, read_err)};
    }
    return {std::move(results), Errorf("reading standard %s of %s: %w", stream, pe.Path, read_err)};
  }
  // An error from the clean-up becomes the error of a run that otherwise succeeded, with its
  // output still returned.
  return {std::move(results), cmd->Cleanup()};
}

std::pair<ApackStruct, bool> Apack::FindApackWithFunction(const LocalPackage& pkg,
                                                          const std::string& functionName) {
  if (pkg.InstallerType != "archive") return {{}, false};
  // Besides the look-up, this fills apackRegistry_, which InterpreterProvider needs for a later
  // run. A registry that cannot be loaded is logged and counts as "not found".
  auto [registry, err] = LoadApackRegistry();
  if (err) {
    LogError("FindApackWithFunction: registry unavailable: %v", err);
    return {{}, false};
  }
  auto it = registry.find(pkg.Id);
  if (it == registry.end()) return {{}, false};
  for (const auto& apack : it->second) {
    // The version must match exactly, and the first descriptor that has the function wins. It is
    // returned as a copy because the registry here is local.
    if (apack.PackageVersion == pkg.Version && apack.Function.count(functionName) != 0) {
      return {apack, true};
    }
  }
  return {{}, false};
}

}  // namespace kelt::kelt_libs::apack
