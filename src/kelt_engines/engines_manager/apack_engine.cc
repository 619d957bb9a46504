/*
 * Drives an external engine by running its named apack functions as child processes and reading
 * what they print. An operation fills an argument map and hands it to run(), which attaches
 * progress display and the cancel check; prepareError then shapes failures, and JSON answers
 * become records. Long operations also look at the cancel flag before starting. The flag and the
 * progress reporter are shared between calls, so the flag is read atomically and the reporter
 * under the mutex.
 */
#include "kelt_engines/engines_manager/apack_engine.h"

#include <algorithm>
#include <future>

#include "base/async.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_engines::engines_manager {

using kelt_core::metadata::strutil::Contains;
using kelt_core::metadata::strutil::HasPrefix;
using kelt_libs::apack::ApackArgsMap;
using kelt_libs::apack::ApackExecutionResults;
using kelt_libs::apack::ApackParams;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

namespace {

// Each longer prefix extends a shorter one, so a status line also matches the plain progress
// prefix and has to be tested for first.
constexpr std::string_view kProgress = "Progress::";
constexpr std::string_view kStatus = "Progress::Status::";
constexpr std::string_view kSuccess = "Progress::Status::Success::";
constexpr std::string_view kFail = "Progress::Status::Fail::";

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Callers leave the argument out when they have no items, so an empty array is not sent.
json::Value TextList(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

void EraseFirst(std::string& s, std::string_view part) {
  size_t at = s.find(part);
  if (at != std::string::npos) s.erase(at, part.size());
}

}  // namespace

// Separates the answer from the chatter around it: progress lines go, even indented ones, then
// everything before the first bracket or brace. "Progress::x\nnote\n[{}]" first becomes
// "note\n[{}]" and then "[{}]". Text without either character comes back trimmed but otherwise
// whole, which DownloadMetadata needs for its folder.
std::string getResult(const std::string& out) {
  std::string kept;
  for (auto line : kelt_core::metadata::strutil::Split(out, '\n')) {
    size_t start = line.find_first_not_of(" \t");
    std::string_view rest = start == std::string_view::npos ? "" : line.substr(start);
    if (HasPrefix(rest, kProgress)) continue;
    kept.append(line);
    kept += '\n';
  }
  std::string trimmed(kelt_core::metadata::strutil::TrimSpace(kept));
  size_t at = trimmed.find_first_of("[{");
  return at == std::string::npos ? trimmed : trimmed.substr(at);
}

// Text on the error stream counts as a failure even when the run itself reported none, so an
// engine that only prints a warning there also yields an error. The run error is wrapped with %w,
// which keeps it recognisable to callers; an empty result means success.
Error prepareError(const std::string& engine, const std::string& context,
                   const ApackExecutionResults* results, const Error& runErr) {
  const bool hasStderr = results != nullptr && !results->Stderr.empty();
  if (runErr && hasStderr) {
    return Errorf("%s %s %w\ndetails: %s", engine, context, runErr, results->Stderr);
  }
  if (runErr) return Errorf("%s %s %w", engine, context, runErr);
  if (hasStderr) return Errorf("%s %s\ndetails: %s", engine, context, results->Stderr);
  return Error();
}

void progressMonitor::display(const std::string& text) {
  if (info_) {
    info_->ReportProgess(text);
  } else {
    kelt_core::metadata::color::WriteStdout(text);
  }
}

// Sorts one output line into three kinds: a status that moves the progress count, a download
// percentage that overwrites itself, and plain text on a line of its own. Lines without the
// progress prefix are ignored here, as they belong to the answer.
void progressMonitor::makeProgress(const std::string& line) {
  if (HasPrefix(line, kStatus)) {
    // Statuses other than success and fail are dropped without being displayed.
    if (!HasPrefix(line, kSuccess) && !HasPrefix(line, kFail)) return;
    std::string rest = line;
    EraseFirst(rest, kSuccess);
    EraseFirst(rest, kFail);
    if (!info_) return;
    // "Progress::Status::Success::3/10" leaves "3/10" and reports "3" of "10"; a rest that does
    // not split into exactly two parts is passed on whole with an empty second value.
    auto parts = kelt_core::metadata::strutil::Split(rest, '/');
    if (parts.size() == 2) {
      info_->UpdateProgress(parts[0], parts[1]);
    } else {
      info_->UpdateProgress(rest, "");
    }
    return;
  }
  if (!HasPrefix(line, kProgress)) return;
  std::string t = line;
  EraseFirst(t, kProgress);
  const bool download = Contains(t, "Downloaded") && Contains(t, "%");
  if (download) {
    // The carriage return without a newline lets the next percentage overwrite this one; the
    // length is kept so that the closing text can cover what remains.
    display("\r" + t);
    isOverwrite_ = true;
    overwriteLength_ = t.size();
    return;
  }
  // The first other progress text after a download closes the overwritten line, otherwise it would
  // be printed over the percentage.
  if (isOverwrite_) {
    constexpr std::string_view kDone = "Download Complete";
    std::string done = "\r" + std::string(kDone);
    // Blanks wipe the tail of a longer percentage line: the closing text has 17 characters, so
    // after a line of 30 it gets 13 blanks.
    if (overwriteLength_ > kDone.size()) done += std::string(overwriteLength_ - kDone.size(), ' ');
    display(done + "\n");
    isOverwrite_ = false;
  }
  display(t + "\n");
}

// Returns a copy taken under the lock. run() asks once per call, so a reporter set meanwhile
// serves later calls only.
std::shared_ptr<ProgressInfo> apackEngine::progress() {
  std::lock_guard<std::mutex> lock(mu_);
  return progressInfo_;
}

void apackEngine::SetProgressInfo(std::shared_ptr<ProgressInfo> info) {
  std::lock_guard<std::mutex> lock(mu_);
  progressInfo_ = std::move(info);
}

// The single way to the runner for every operation. `params` may be null, as in Version; the call
// then has neither a line consumer nor a cancel check. The cancel check captures this engine, so
// the engine must outlive the run.
apackEngine::RunResult apackEngine::run(const std::string& function, ApackParams* params,
                                        bool withProgress) {
  // Each call shows its own progress; the runner hands over one line at a time.
  auto monitor = std::make_shared<progressMonitor>(progress());
  if (withProgress && params != nullptr) {
    params->Consumer = [monitor](const std::string& line) { monitor->makeProgress(line); };
  }
  // Looked at again just before the child starts, so a cancel that comes after the checks
  // of the callers but before the start is not lost.
  if (params != nullptr) params->Cancelled = [this] { return isCancelled_.load(); };
  return apack_->RunEngine(name_, function, params);
}

// A non-empty list for this engine under the "remotes" option outranks the caller's remote files,
// which are then not sent.
void apackEngine::addOptionsAndRemoteFiles(ApackArgsMap& args, const EngineParams& params) {
  bool remotesGiven = false;
  if (params.EngineOps && params.EngineOps->Options) {
    auto it = params.EngineOps->Options->find("remotes");
    if (it != params.EngineOps->Options->end() && it->second.is_object()) {
      auto list = it->second.find(name_);
      remotesGiven = list != it->second.end() && list->is_array() && !list->empty();
    }
  }
  if (!params.RemoteFiles.empty() && !remotesGiven)
    args["remoteFiles"] = TextList(params.RemoteFiles);
  if (params.EngineOps) {
    // Written last, so an option replaces an argument of the same name set earlier, such as
    // "conf". Lists are joined with a bar: ["a", "b"] becomes "a|b".
    for (const auto& [k, v] : params.EngineOps->EngineOptionsToCmdMapping("|", name_)) args[k] = v;
  }
}

Error apackEngine::Cancel(bool) {
  Log("apackEngine cancel is received");
  // Set before the child is stopped: a call that has passed its own check but not yet started its
  // child then still sees the cancel.
  isCancelled_.store(true);
  // The engine runs in a process group of its own, which a terminal's interrupt does not
  // reach: it is stopped here with or without a user console. A call that has already ended
  // leaves nothing to stop.
  Error e = apack_->Cancel();
  if (e.Is(proc::ErrProcessDone())) return Error();
  return e;
}

std::pair<std::vector<std::string>, Error> apackEngine::Remotes() {
  ApackParams params;
  auto [res, err] = run("remotelist", &params, true);
  if (Error e = prepareError(name_, "engine remotes", &res, err)) return {{}, e};
  std::vector<kelt_core::metadata::Remote> remotes;
  if (Error e = json::Unmarshal(res.Stdout, remotes)) {
    return {{}, Errorf("%s apack engine remotes error: %w", name_, e)};
  }
  std::vector<std::string> urls;
  for (const auto& r : remotes)
    if (r.Enabled) urls.push_back(r.Url);
  return {urls, Error()};
}

std::pair<std::vector<Package>, Error> apackEngine::List(
    const std::optional<std::vector<std::string>>& ids, const RemoteFileLists& remoteFiles) {
  ApackParams params;
  params.ArgsMap["osarch"] = "true";
  params.ArgsMap["release-notes"] = "true";
  params.ArgsMap["props"] = "true";
  // An absent id list asks for everything, while a present but empty one sends an empty text.
  params.ArgsMap["id"] = ids ? Join(*ids, ";") : "*";
  auto [mode, merr] = util_->GetConfigVal("mode");
  // A mode that cannot be read counts as not "develop", so all packages are requested then too.
  if (merr || mode != "develop") params.ArgsMap["allpkgs"] = "true";
  if (!remoteFiles.empty() && !remoteFiles[0].empty()) {
    params.ArgsMap["remoteFiles"] = TextList(remoteFiles[0]);
  }
  auto [res, err] = run("list", &params, true);
  if (Error e = prepareError(name_, "engine list", &res, err)) return {{}, e};
  std::vector<Package> pkgs;
  if (Error e = json::Unmarshal(res.Stdout, pkgs)) {
    return {{}, Errorf("`list` apack response `%s` parsing error: %w", res.Stdout, e)};
  }
  return {pkgs, Error()};
}

std::pair<std::vector<Dependency>, Error> apackEngine::GetDependencies(const EngineParams& params) {
  std::future<AsyncResult> pending;
  if (!params.LocalPkgs) {
    auto util = util_;
    // The installed packages are read while the child resolves, and collected only once its answer
    // has been parsed. The task holds its own reference to the utility object and so does not
    // depend on this engine's.
    pending = RunAsync([util] { return util->ReadLocals(); });
  }
  ApackParams ap;
  ap.ArgsMap["showprogress"] = "true";
  ap.ArgsMap["pretty-print"] = "true";
  std::vector<std::string> ids, refs;
  for (const auto& r : params.RecipePkgs) {
    // A package with a reference is requested by it, any other by the id text built from its
    // record; one request can carry both kinds.
    if (r.Reference.empty()) {
      ids.push_back(r.MakeRef());
    } else {
      refs.push_back(r.Reference);
    }
  }
  if (!ids.empty()) ap.ArgsMap["id"] = Join(ids, ";");
  if (!refs.empty()) ap.ArgsMap["ref"] = Join(refs, ";");
  if (!params.ConfDir.empty()) ap.ArgsMap["conf"] = params.ConfDir;
  addOptionsAndRemoteFiles(ap.ArgsMap, params);
  // Set after the options, so the settings given by the caller win over an option called
  // "compiler".
  if (!params.Settings.empty()) ap.ArgsMap["compiler"] = TextList(params.Settings);
  if (isCancelled_.load()) return {{}, ErrCancelled()};

  auto [res, err] = run("dependencies", &ap, true);
  if (!res.Stdout.empty() || !res.Stderr.empty()) Log("apack dependencies result: %s", res.Stdout);
  if (err) LogError("apack dependencies error: %v", err);
  Log("isCancelled: %v", isCancelled_.load());
  // Comes before the error shaping, so that a stopped child is reported as cancelled and not as a
  // failed engine.
  if (isCancelled_.load()) return {{}, ErrCancelled()};
  if (Error e = prepareError(name_, "engine dependencies", &res, err)) return {{}, e};
  const std::string answer = getResult(res.Stdout);
  std::vector<Dependency> deps;
  if (Error e = json::Unmarshal(answer, deps)) {
    return {{}, Errorf("`dependencies` apack response `%s` parsing error: %w", answer, e)};
  }
  util_->UpdateDependenciesWithLocalPkgs(deps, engines_api::InstalledPackagesOf(params, pending));
  return {deps, Error()};
}

// Can return packages and an error together: when a failing engine still printed a readable list,
// the caller gets both and must not take an error to mean that nothing was installed.
std::pair<std::vector<LocalPackage>, Error> apackEngine::InstallPackages(
    const EngineParams& params) {
  ApackParams ap;
  ap.ArgsMap["showprogress"] = "true";
  ap.ArgsMap["pretty-print"] = "true";
  ap.ArgsMap[name_ == "conan" ? "ref" : "id"] = Join(params.Refs, ";");
  if (!params.ConfDir.empty()) ap.ArgsMap["conf"] = params.ConfDir;
  addOptionsAndRemoteFiles(ap.ArgsMap, params);
  if (!params.Settings.empty()) ap.ArgsMap["compiler"] = TextList(params.Settings);
  // Has to follow the merging of the options, since "update" can arrive through them and would
  // otherwise be put back. A setting that cannot be read leaves the option in place.
  auto [ignore, ierr] = util_->GetConfigVal("ignoreCheckUpdateForInstall");
  if (!ierr && ignore == "true") {
    Log("ignoreCheckUpdateForInstall is enabled, deleting update option from argsMap");
    ap.ArgsMap.erase("update");
  }
  if (isCancelled_.load()) return {{}, ErrCancelled()};

  auto [res, err] = run("install", &ap, true);
  if (!res.Stdout.empty() || !res.Stderr.empty()) Log("apack install result: %s", res.Stdout);
  if (err) LogError("apack install error: %v", err);
  Log("InstallPackages: isCancelled: %v", isCancelled_.load());
  Error shaped = prepareError(name_, "engine install", &res, err);
  // Without output there is nothing to parse; if the run reported no problem either, this is a
  // success with an empty list.
  if (res.Stdout.empty()) return {{}, shaped};
  const std::string answer = getResult(res.Stdout);
  std::vector<LocalPackage> pkgs;
  if (Error e = json::Unmarshal(answer, pkgs)) {
    // An engine that failed or was stopped half-way explains itself better than its answer.
    if (shaped) return {{}, shaped};
    return {{}, Errorf("`install` apack response `%s` parsing error: %w", answer, e)};
  }
  for (auto& p : pkgs) {
    p.InstallerType = name_;
    // Looks for the requested version without the closest mode and fills in catalogue details the
    // engine's answer is not relied on for. A package the catalogue search does not find keeps the
    // fields the engine gave it.
    auto [m, merr] =
        kelt_core::metadata::SearchManifestClosestPackage(params.Manifest, p.Id, p.Version, false);
    if (merr) continue;
    p.Label = m.Label;
    p.Description = m.Description;
    p.KeltPropertyMap = m.KeltPropertyMap;
    p.CompatibleVersion = m.CompatibleVersion;
    p.SubPackage = m.SubPackage;
    p.Hidden = m.Hidden;
  }
  // The child answers only once it has ended: everything it installed is reported now.
  if (params.OnInstalled)
    for (const auto& p : pkgs) (void)params.OnInstalled(p);
  return {pkgs, shaped};
}

std::pair<std::vector<LocalPackage>, Error> apackEngine::UninstallPackages(
    const EngineParams& params) {
  // Both refusals come before any child is started, so a rejected request changes nothing.
  if (params.IncludeDeps) {
    return {{},
            Errorf("unsupported apack uninstallation request - cannot uninstall dependency "
                   "tree at this time for %+v",
                   params.Refs)};
  }
  if (!params.Force) {
    return {{},
            Errorf("unsupported apack installation request - we can only forcibly remove "
                   "dependencies without sanity checking for %v. Please use the --force",
                   params.Refs)};
  }
  ApackParams ap;
  ap.ArgsMap["id"] = Join(params.Refs, ";");
  auto [res, err] = run("uninstall", &ap, true);
  if (Error e = prepareError(name_, "engine uninstall", &res, err)) return {{}, e};
  const std::string answer = getResult(res.Stdout);
  std::vector<LocalPackage> pkgs;
  if (Error e = json::Unmarshal(answer, pkgs)) {
    return {{}, Errorf("`uninstall` apack response `%s` json parsing error: %w", answer, e)};
  }
  return {pkgs, Error()};
}

std::pair<std::string, Error> apackEngine::DownloadMetadata(const std::string& ref,
                                                            const std::string& metadataFile,
                                                            const EngineOptions& options) {
  ApackParams ap;
  ap.ArgsMap["ref"] = ref;
  ap.ArgsMap["metadata"] = metadataFile;
  for (const auto& [k, v] : options.EngineOptionsToCmdMapping("|", name_)) ap.ArgsMap[k] = v;
  if (isCancelled_.load()) return {"", ErrCancelled()};
  auto [res, err] = run("download", &ap, true);
  Log("apack DownloadMetadata result: %s", res.Stdout);
  if (err) LogError("apack DownloadMetadata error: %v", err);
  Log("DownloadMetadata: apack isCancelled: %v", isCancelled_.load());
  std::string folder = getResult(res.Stdout);
  // The folder is one path, so line breaks left inside the output are removed and its pieces
  // joined.
  folder.erase(std::remove(folder.begin(), folder.end(), '\n'), folder.end());
  // The folder is returned even beside an error, so callers have to check the error first.
  return {folder, prepareError(name_, "engine DownloadMetadata", &res, err)};
}

std::pair<std::string, Error> apackEngine::Initialize() {
  ApackParams ap;
  if (name_ == "conan") ap.ArgsMap["silent"] = "true";
  // Output and error go back as the runner gave them: unlike in the other operations, text on the
  // error stream alone does not make this fail.
  auto [res, err] = run("initialize", &ap, false);
  return {res.Stdout, err};
}

std::pair<std::string, Error> apackEngine::Version() {
  auto [res, err] = run("version", nullptr, false);
  return {res.Stdout, err};
}

Error apackEngine::RemoteLogin(const std::vector<std::string>& remoteFiles, const std::string& user,
                               const std::string& password) {
  // Without remote files there is nothing to sign in to, which counts as success and starts no
  // child.
  if (remoteFiles.empty()) return Error();
  ApackParams ap;
  ap.ArgsMap["remoteFiles"] = TextList(remoteFiles);
  ap.ArgsMap["user"] = user;
  // Never an argument: other users of the machine can read a process's arguments.
  ap.EnvVars.push_back(Sprintf("%s=%s", kAuthTokenVar, password));
  auto [res, err] = run("remote-login", &ap, false);
  if (!res.Stdout.empty()) Log("apack RemoteLogin result: %s", res.Stdout);
  // Recognised by the message text, so this depends on the runner's wording. It must come before
  // prepareError, which would turn an engine without the function into a failed login.
  if (err && Contains(err.Message(), "function not found for:")) {
    Log("apack engine %q has no remote-login function; skipping", name_);
    return Error();
  }
  return prepareError(name_, "engine remote-login", &res, err);
}

Error apackEngine::ClearAuth(const RemoteFileLists& remoteFiles) {
  ApackParams ap;
  // With no list, or an empty first one, the argument is left out and the choice of remotes is the
  // engine function's.
  if (!remoteFiles.empty() && !remoteFiles[0].empty()) {
    ap.ArgsMap["remoteFiles"] = TextList(remoteFiles[0]);
  }
  auto [res, err] = run("remote-clear-auth", &ap, false);
  Log("apack ClearAuth result: %s", res.Stdout);
  if (err && Contains(err.Message(), "function not found for:")) {
    Log("apack engine %q has no remote-clear-auth function; skipping", name_);
    return Error();
  }
  return prepareError(name_, "engine remote-clear-auth", &res, err);
}

std::shared_ptr<engines_api::EngineAPI> newApackEngine(const std::string& name) {
  // One utility object is shared by the runner and the engine.
  auto util = std::make_shared<kelt_libs::util::Util>();
  auto runner = std::make_shared<kelt_libs::apack::Apack>();
  runner->cmdUtil = std::make_shared<kelt_libs::apack::CmdUtil>();
  runner->util = util;
  return std::make_shared<apackEngine>(name, runner, util);
}

}  // namespace kelt::kelt_engines::engines_manager
