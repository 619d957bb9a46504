/*
 * Offers the package manager to an MCP client as one tool over standard input and output. Register
 * installs the command, whose run builds a KeltServer with New and blocks in Run. A call's JSON
 * becomes a KELTInput in ReadInput, Call records it in the shared Serving state, and Handle picks
 * the handler that turns it into Core options. While serving, descriptor 1 is a pipe read into the
 * log and answers go to a saved copy of the real output, so stray prints cannot break the
 * protocol. A signal reaches Serving::Stop, which cancels the running call and stops the server.
 */
#include "kelt_cli/mcp/mcp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "base/format.h"
#include "base/fs.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_cli/cmd/signals.h"
#include "kelt_core/commands/options.h"
#include "kelt_core/metadata/progress.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::mcp {

namespace core = kelt_core::commands;
using core::Option;
using kelt_libs::logger::Log;

namespace {

// Set while serving: the capture pipe's write end, which descriptor 1 points at. Descriptor 1
// belongs to the process, and so does this.
int captureWriteFd = -1;

// The input table: JSON key, kind, the member of `KELTInput` the value goes to and the schema
// description. The schema and the reading of a call are both made from it.
enum class Kind { kString, kBool, kList };  // in the order of the member types of `Target`
using Target = std::variant<std::string KELTInput::*, bool KELTInput::*,
                            std::vector<std::string> KELTInput::*>;
// One input of the tool. `kind` repeats what `target` already tells by its type, so that schema
// and reader can switch on it; the static_assert below holds the two together.
struct FieldSpec {
  const char* key;
  Kind kind;
  Target target;
  const char* description;
};
// A new input needs a member in KELTInput and a row here, and the handler that uses it must pass
// it on. The table is constexpr so that its rows can be checked while compiling.
constexpr FieldSpec kFields[] = {
    {"command", Kind::kString, &KELTInput::Command,
     "required,Command to execute: list, install, uninstall, launch, locate, update, download, "
     "running"},
    {"ids", Kind::kList, &KELTInput::IDs, "List of package IDs (id/version) to list details for"},
    {"packageIds", Kind::kBool, &KELTInput::PackageIDs, "List all available package IDs only"},
    {"deps", Kind::kBool, &KELTInput::Deps, "Show dependencies for given IDs"},
    {"listVersions", Kind::kBool, &KELTInput::ListVersions,
     "List all available versions for a single package ID"},
    {"filterVersion", Kind::kString, &KELTInput::FilterVersion,
     "Filter content for specific version"},
    {"refs", Kind::kList, &KELTInput::Refs, "List of package references (id/version) to install"},
    {"noLock", Kind::kBool, &KELTInput::NoLock, "Skip lock file generation"},
    {"force", Kind::kBool, &KELTInput::Force, "Force reinstall even if already installed"},
    {"checkUpdates", Kind::kBool, &KELTInput::CheckUpdates,
     "Check for updates during dependency resolution"},
    {"fileName", Kind::kString, &KELTInput::FileName, "Path to recipe file"},
    {"engine", Kind::kString, &KELTInput::Engine, "Engine name"},
    {"settings", Kind::kString, &KELTInput::Settings, "Path to local settings file"},
    {"skipRunningCheck", Kind::kBool, &KELTInput::SkipRunningCheck,
     "Skip check for running processes (unsafe)"},
    {"launchId", Kind::kString, &KELTInput::LaunchID, "Launch ID for the application"},
    {"packageId", Kind::kString, &KELTInput::PackageID,
     "Package ID (can be id/version) to specify app version"},
    {"args", Kind::kList, &KELTInput::Args, "Additional arguments for the application"},
    {"launchList", Kind::kBool, &KELTInput::LaunchList,
     "If true, list launchable UI entries from installed packages (JSON output)"},
    {"listMin", Kind::kBool, &KELTInput::ListMin,
     "With launchList, return unique launch ids only (comma-separated, or JSON array if JSON "
     "output is requested)"},
    {"all", Kind::kBool, &KELTInput::All, "Show all installed packages, not just latest versions"},
    {"vnconfFile", Kind::kString, &KELTInput::VnconfFile, "Path to vnconf file to use for context"},
    {"ignoreVnconf", Kind::kBool, &KELTInput::IgnoreVnconf,
     "Ignore auto-detection of .vnconf files"},
    {"list", Kind::kBool, &KELTInput::List, "List packages available for update"},
    {"path", Kind::kString, &KELTInput::Path, "Path to single package folder to update"},
    {"noCleanup", Kind::kBool, &KELTInput::NoCleanup, "Do not remove current version"},
    {"package", Kind::kString, &KELTInput::Package, "Package reference (id or id/version)"},
};

// Compares the number of the kind with the index of the variant: kString is 0, kBool 1, kList 2. A
// row giving kString with a bool member has 0 against 1 and stops the build; otherwise std::get in
// ReadField would throw when a client sent that key.
constexpr bool KindsMatchTargets() {
  for (const auto& f : kFields) {
    if (static_cast<size_t>(f.kind) != f.target.index()) return false;
  }
  return true;
}
static_assert(KindsMatchTargets(), "a row's kind must be the type of its member");

// A list becomes {"type": "array", "items": {"type": "string"}, "description": ...}; the other
// kinds need only the type and the description.
json::Value Property(Kind kind, const char* description) {
  json::Value p = json::Value::object();
  switch (kind) {
    case Kind::kString:
      p["type"] = "string";
      break;
    case Kind::kBool:
      p["type"] = "boolean";
      break;
    case Kind::kList:
      p["type"] = "array";
      p["items"] = json::Value::object();
      p["items"]["type"] = "string";
      break;
  }
  p["description"] = description;
  return p;
}

// Takes one required name, which is all that both schemas need: "command" for the input and
// "result" for the output.
json::Value ObjectSchema(json::Value properties, const char* required) {
  json::Value s = json::Value::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = json::Value::array({required});
  // The schema that matches nothing: no property beyond those listed.
  s["additionalProperties"] = json::Value::object();
  // The empty schema accepts any value, so its negation accepts none; the effect is that of
  // additionalProperties set to false.
  s["additionalProperties"]["not"] = json::Value::object();
  return s;
}

// Sets the row's member from its key, if given.
void ReadField(const json::Value& a, const FieldSpec& f, KELTInput& in) {
  // An absent key leaves the member as KELTInput initialises it, which the handlers then treat as
  // not given.
  if (!a.contains(f.key)) return;
  const json::Value& v = a[f.key];
  switch (f.kind) {
    case Kind::kString:
      in.*std::get<std::string KELTInput::*>(f.target) = v.get<std::string>();
      break;
    case Kind::kBool:
      in.*std::get<bool KELTInput::*>(f.target) = v.get<bool>();
      break;
    case Kind::kList:
      // Elements are appended in the order sent, duplicates included. ReadInput starts from a
      // fresh KELTInput, so nothing of an earlier call is mixed in.
      for (const auto& e : v) {
        (in.*std::get<std::vector<std::string> KELTInput::*>(f.target))
            .push_back(e.get<std::string>());
      }
      break;
  }
}

// Options go in only when set, so the Core's defaults apply to the rest.
void PutText(Option<std::string>& o, const std::string& v) {
  // An explicit "" is therefore the same as leaving the key out.
  if (!v.empty()) o = v;
}
void PutList(Option<std::vector<std::string>>& o, const std::vector<std::string>& v) {
  if (!v.empty()) o = v;
}
void PutFlag(Option<bool>& o, bool v) {
  // {"force": false} reaches the Core just as a call without "force" does: a client can switch a
  // flag on but cannot override a default with false.
  if (v) o = true;
}

// No file name means no settings and no error. A file that fails to load ends the call before the
// Core is asked, since the handlers return this error at once.
Error putSettings(kelt_libs::util::UtilAPI& util, Option<core::ArgValue::StringMap>& o,
                  const std::string& file) {
  if (file.empty()) return {};
  auto [settings, err] = util.LoadSettings(file);
  if (err) return Errorf("error loading settings: %w", err);
  o = core::ArgValue::StringMap(settings.begin(), settings.end());
  return {};
}

// What the handlers call.
struct Parts {
  // Serving holds this Core as well, because a signal has to cancel through it while a handler is
  // still inside one of its calls.
  std::shared_ptr<core::CoreAPI> core;
  std::shared_ptr<kelt_libs::util::UtilAPI> util;
};

template <class T>
std::string ListJSON(const std::vector<T>& list) {
  // Spelled out so that a client finds an array to parse even when there is nothing to list.
  if (list.empty()) return "[]";
  return json::MarshalIndent(list, "", "  ");
}

// The pattern of the handlers: ask for JSON, copy only the options this command knows, load the
// settings if it takes any, then return the Core's answer. Inputs meant for another command are
// ignored without an error.
std::pair<std::string, Error> handleList(const Parts& parts, const KELTInput& in) {
  core::ListOptions m;
  m.json = true;
  PutList(m.ids, in.IDs);
  PutFlag(m.packageIds, in.PackageIDs);
  PutText(m.fileName, in.FileName);
  PutFlag(m.deps, in.Deps);
  PutFlag(m.listVersions, in.ListVersions);
  PutText(m.filterVersion, in.FilterVersion);
  PutText(m.engine, in.Engine);
  if (Error e = putSettings(*parts.util, m.settings, in.Settings)) return {"", e};
  return parts.core->List(m.ToArgs());
}

// Neither refs nor fileName is demanded here; with both absent the Core gets options in which both
// are unset.
std::pair<std::string, Error> handleInstall(const Parts& parts, const KELTInput& in) {
  core::InstallOptions m;
  m.json = true;
  PutList(m.refs, in.Refs);
  PutText(m.fileName, in.FileName);
  PutText(m.engine, in.Engine);
  PutFlag(m.noLock, in.NoLock);
  PutFlag(m.force, in.Force);
  PutFlag(m.checkUpdates, in.CheckUpdates);
  if (Error e = putSettings(*parts.util, m.settings, in.Settings)) return {"", e};
  return parts.core->Install(m.ToArgs());
}

std::pair<std::string, Error> handleUninstall(const Parts& parts, const KELTInput& in) {
  // Refused before the Core is reached, so a call that forgot its refs cannot be taken for a
  // request with a wider meaning.
  if (in.Refs.empty()) return {"", Error::New("refs parameter is required for uninstall command")};
  core::UninstallOptions m;
  m.json = true;
  PutList(m.refs, in.Refs);
  PutFlag(m.force, in.Force);
  PutFlag(m.skipRunningCheck, in.SkipRunningCheck);
  return parts.core->Uninstall(m.ToArgs());
}

std::pair<std::string, Error> handleLaunch(const Parts& parts, const KELTInput& in) {
  core::LaunchOptions m;
  m.json = true;
  // Listing comes first and needs no launchId: {"launchList": true, "launchId": "my-app"} is sent
  // as a listing and the id is dropped. listMin is read only on this path.
  if (in.LaunchList) {
    m.list = true;
    PutFlag(m.listMin, in.ListMin);
    return parts.core->Launch(m.ToArgs());
  }
  if (in.LaunchID.empty()) {
    return {"", Error::New("launchId parameter is required for launch command")};
  }
  PutText(m.launchId, in.LaunchID);
  PutText(m.packageId, in.PackageID);
  PutList(m.args, in.Args);
  // A launched program outlives the session: it gets /dev/null as its standard output
  // instead of the capture pipe, whose reader ends with the server.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // dup2 does not copy the close-on-exec flag, so the child inherits this descriptor 1. It is
  // switched for the whole process, so the server's own prints during the launch are dropped too.
  // When not serving, captureWriteFd is -1 and the output stays as it is.
  if (devnull >= 0 && captureWriteFd >= 0) ::dup2(devnull, STDOUT_FILENO);
  auto result = parts.core->Launch(m.ToArgs());
  // Same condition as the switch above, so the pipe is put back exactly when it was replaced. The
  // result is held in a variable so that this happens before returning, on failure too.
  if (devnull >= 0 && captureWriteFd >= 0) ::dup2(captureWriteFd, STDOUT_FILENO);
  if (devnull >= 0) ::close(devnull);
  return result;
}

std::pair<std::string, Error> handleLocate(const Parts& parts, const KELTInput& in) {
  core::LocateOptions m;
  m.json = true;
  PutList(m.ids, in.IDs);
  PutText(m.vnconfFile, in.VnconfFile);
  // This and the next option are set on each call because they are the inverse of their inputs.
  // With neither key sent, the vnconf lookup is on and only latest versions are asked for; {"all":
  // true} turns the limit off.
  m.useVnconf = !in.IgnoreVnconf;
  m.limitLatestVersion = !in.All;
  return parts.core->Locate(m.ToArgs());
}

std::pair<std::string, Error> handleUpdate(const Parts& parts, const KELTInput& in) {
  core::UpdateOptions m;
  m.json = true;
  PutList(m.ids, in.IDs);
  PutFlag(m.list, in.List);
  PutFlag(m.all, in.All);
  PutText(m.path, in.Path);
  PutFlag(m.noCleanup, in.NoCleanup);
  PutFlag(m.skipRunningCheck, in.SkipRunningCheck);
  auto [pkgs, err] = parts.core->Update(m.ToArgs());
  // What was updated is told even when something else failed.
  if (err) return {pkgs.empty() ? "" : ListJSON(pkgs), err};
  // An update that changed nothing gives "[]", while a failure that changed nothing gives "",
  // which makes the tool's answer carry the error alone.
  return {ListJSON(pkgs), {}};
}

std::pair<std::string, Error> handleDownload(const Parts& parts, const KELTInput& in) {
  if (in.Package.empty())
    return {"", Error::New("package parameter is required for download command")};
  // Both inputs are checked here, the package first, so a call lacking both hears only about the
  // package.
  if (in.FileName.empty()) {
    return {"", Error::New("fileName parameter is required for download command")};
  }
  core::DownloadMetadataOptions m;
  m.json = true;
  m.ref = in.Package;
  PutText(m.fileName, in.FileName);
  PutText(m.engine, in.Engine);
  PutFlag(m.checkUpdates, in.CheckUpdates);
  return parts.core->DownloadMetadata(m.ToArgs());
}

std::pair<std::string, Error> handleRunning(const Parts& parts, const KELTInput& in) {
  core::RunningOptions m;
  m.json = true;
  PutList(m.refs, in.Refs);
  auto [pkgs, err] = parts.core->Running(m.ToArgs());
  // Unlike handleUpdate, a failure drops the list: this command changes nothing, so there is no
  // finished work to report.
  if (err) return {"", err};
  return {ListJSON(pkgs), {}};
}

// "[MCP] 2026/12/15 10:04:05 mcp.cc:123: message" on standard error.
void diag(int line, const std::string& message) {
  // `line` is the caller's __LINE__ while the file name in the format is fixed, so this is for
  // calls from this file only. The stamp takes 19 characters and its end mark, which fits the 32
  // bytes.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  fs::WriteAll(STDERR_FILENO, Sprintf("[MCP] %s mcp.cc:%d: %s\n", stamp, line, message));
}

// Returns the descriptor of the real output, the function that undoes the capture, and an error.
// Each step that fails closes what the earlier ones opened; the returned function is then empty
// and must not be called.
std::tuple<int, std::function<void()>, Error> setupStdoutCapture() {
  // The copy is numbered 3 or higher, clear of the standard streams, and closes on exec, so a
  // child process cannot write into the protocol or hold it open.
  int proto = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (proto < 0) return {-1, {}, Errorf("failed to dup stdout: %w", Error::New(ErrnoText(errno)))};
  int p[2];
  // Both ends close on exec, but the copy made on descriptor 1 below does not, so what child
  // processes print is captured as well.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    // The text is made before any close, which could overwrite errno.
    Error e = Errorf("failed to create stdout capture pipe: %w", Error::New(ErrnoText(errno)));
    ::close(proto);
    return {-1, {}, e};
  }
  if (::dup2(p[1], STDOUT_FILENO) < 0) {
    Error e = Errorf("failed to redirect stdout: %w", Error::New(ErrnoText(errno)));
    ::close(proto), ::close(p[0]), ::close(p[1]);
    return {-1, {}, e};
  }
  // Text buffered before the switch is pushed out now, into the pipe, so that it ends in the log
  // and not among the protocol's messages.
  std::fflush(stdout);
  captureWriteFd = p[1];
  // A std::thread cannot be joined with a time limit, so the reader signals its end through this
  // promise and the cleanup waits on the future. The shared pointers are there because
  // std::function needs a callable that can be copied, and a thread cannot be.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::shared_future<void>>(done->get_future().share());
  auto reader = std::make_shared<std::thread>([rd = p[0], done] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // 0 means that the last write end is closed and the pipe is drained; a read error other than
      // an interruption ends the loop as well.
      if (n <= 0) break;
      // An entry is whatever one read returned, not a line: a print of 5000 bytes takes at least
      // two entries, and a line may be split between them.
      Log("[stdout captured] " + std::string(buf, static_cast<size_t>(n)));
    }
    done->set_value();
  });
  auto cleanup = [proto, wr = p[1], rd = p[0], reader, ended] {
    // Must come before descriptor 1 is restored: text still buffered belongs in the log, and
    // flushed afterwards it would go to the client.
    std::fflush(stdout);
    ::dup2(proto, STDOUT_FILENO);
    // From here on handleLaunch leaves descriptor 1 alone, as the descriptor kept here is about to
    // be closed.
    captureWriteFd = -1;
    ::close(proto);
    ::close(wr);
    // The reader ends once no one holds the write end; a child still holding it (started
    // before launches got /dev/null) must not keep the server from ending.
    if (ended->wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
      // The promise is set as the thread's last step, so this join is short. Only after it is the
      // read end unused and free to be closed.
      reader->join();
      ::close(rd);
    } else {
      // The read end stays open here on purpose: the thread may still be reading it, and once
      // closed its number could go to another file. The thread uses only its own copies, so it
      // does not depend on this function's state.
      reader->detach();
    }
  };
  return {proto, cleanup, {}};
}

}  // namespace

// Only "command" is required by the schema; what a single command needs besides, such as refs for
// uninstall, is checked in its handler.
json::Value InputSchema() {
  json::Value props = json::Value::object();
  for (const auto& f : kFields) props[f.key] = Property(f.kind, f.description);
  return ObjectSchema(props, "command");
}

// The result is declared as a string that contains JSON, not as a nested object. The tool's
// handler in New fills this same key.
json::Value OutputSchema() {
  json::Value props = json::Value::object();
  props["result"] = Property(Kind::kString, "Operation result in JSON format");
  return ObjectSchema(props, "result");
}

// The commands named here are also listed in the "command" row of kFields, in the branches of
// Handle and in its error text; a new command has to be added to all four.
std::string ToolDescription() {
  return "Varnel Tool (KELT) - Package manager for Varnel development tools.\n"
         "\n"
         "Commands (specify via \"command\" parameter):\n"
         "- list: List available packages, their details, or dependencies\n"
         "- install: Install packages by ID or from a recipe file\n"
         "- uninstall: Uninstall packages by ID or reference\n"
         "- launch: Launch an application by launch ID, or list launch entries (launchList: true)\n"
         "- locate: Locate installed packages either globally or via .vnconf context\n"
         "- update: Update packages to the latest available version\n"
         "- download: Download package metadata (supported for Conan packages only)\n"
         "- running: Check which packages are currently running\n"
         "\n"
         "Example usage:\n"
         "- List all package IDs: {\"command\": \"list\", \"packageIds\": true}\n"
         "- Install a package: {\"command\": \"install\", \"refs\": [\"package-id/1.0.0\"]}\n"
         "- Locate installed packages: {\"command\": \"locate\"}\n"
         "- Launch an app: {\"command\": \"launch\", \"launchId\": \"my-app\"}\n"
         "- List launch entries: {\"command\": \"launch\", \"launchList\": true}\n"
         "- List launch ids only: {\"command\": \"launch\", \"launchList\": true, \"listMin\": "
         "true} (JSON array when JSON output is enabled)";
}

// Looks up the table's keys only, so a key that is not in the table has no effect here.
KELTInput ReadInput(const json::Value& a) {
  KELTInput in;
  for (const auto& f : kFields) ReadField(a, f, in);
  return in;
}

namespace {

// The tool call in progress and how serving ends. The cancel task of the signals holds it too,
// so it outlives the server when need be.
struct Serving {
  std::shared_ptr<core::CoreAPI> core;
  std::function<void()> stop;  // stops the protocol server
  // Guards `running`, `stopped` and `cancelled`. `core` and `stop` are set in New, before any call
  // or signal can arrive, and only read afterwards.
  std::mutex mu;
  std::string running;  // the command of the call in progress; "" between calls
  // Set by the first signal and not cleared again, so a server that was stopped cannot take up
  // calls anew.
  bool stopped = false;
  bool cancelled = false;  // a call was answered "cancelled" once serving stopped

  // A signal cancels the call in progress and stops serving: the calls read before it are
  // answered "cancelled" without being begun.
  Error Stop() {
    std::lock_guard<std::mutex> l(mu);
    stopped = true;
    Error err;
    // Under the lock: the call cancelled is the one running, never the next.
    if (!running.empty()) {
      Log("MCP: signal received, cancelling %s", running);
      // Cancel must not wait for the call to finish: the call ends through Done, which needs the
      // lock held here.
      err = core->Cancel();
    }
    // Runs with or without a call in progress, and also when the cancel failed; that error is
    // returned only afterwards.
    if (stop) stop();
    return err;
  }
  void Begin(const KELTInput& in) {
    std::lock_guard<std::mutex> l(mu);
    // A call without a command stores "", which Stop reads as no call in progress; Handle refuses
    // such a call before it reaches the Core.
    running = in.Command;
  }
  bool Stopped() {
    std::lock_guard<std::mutex> l(mu);
    return stopped;
  }
  void Done(const Error& err) {
    std::lock_guard<std::mutex> l(mu);
    running.clear();
    // Both conditions count. A call that still succeeded after the signal does not mark the run as
    // cancelled, nor does a cancelled result while serving goes on.
    if (stopped && err.Is(ErrCancelled())) cancelled = true;
  }
};

}  // namespace

// `serving` exists from construction on, so Call and Cancelled need no null check; New fills in
// the rest before it hands the server out.
struct KeltServer::Impl {
  Parts parts;
  std::unique_ptr<Server> server;
  std::shared_ptr<Serving> serving = std::make_shared<Serving>();
};

KeltServer::KeltServer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because the unique_ptr has to know the type it deletes.
KeltServer::~KeltServer() = default;

// Names are matched exactly, so "List" is an unknown command. Nothing is recorded for signals on
// this path; the tool goes through Call for that.
std::pair<std::string, Error> KeltServer::Handle(const KELTInput& in) const {
  const Parts& parts = impl_->parts;
  const std::string& c = in.Command;
  if (c == "list") return handleList(parts, in);
  if (c == "install") return handleInstall(parts, in);
  if (c == "uninstall") return handleUninstall(parts, in);
  if (c == "launch") return handleLaunch(parts, in);
  if (c == "locate") return handleLocate(parts, in);
  if (c == "update") return handleUpdate(parts, in);
  if (c == "download") return handleDownload(parts, in);
  if (c == "running") return handleRunning(parts, in);
  return {"", Error::New("unknown command: " + c +
                         ". Valid commands are: list, install, uninstall, launch, locate, update, "
                         "download, running")};
}

std::pair<std::string, Error> KeltServer::Call(const KELTInput& in) const {
  Serving& serving = *impl_->serving;
  // Recorded before the check below. A signal before the check is seen there and the call is not
  // begun; a signal after it finds the command recorded and cancels it.
  serving.Begin(in);
  // Once a signal has stopped serving, no call is begun.
  auto result = serving.Stopped() ? std::pair<std::string, Error>{"", ErrCancelled()} : Handle(in);
  serving.Done(result.second);
  return result;
}

// On failure the pointer is null and the error set. The object is wired up in full before it is
// returned, so Run can follow at once.
std::pair<std::unique_ptr<KeltServer>, Error> KeltServer::New(
    std::shared_ptr<kelt_core::commands::CoreAPI> core,
    std::shared_ptr<kelt_libs::util::UtilAPI> util, const std::string& version) {
  std::unique_ptr<KeltServer> s(new KeltServer());
  s->impl_->parts = Parts{std::move(core), std::move(util)};
  // Progress goes to the log because standard output carries the protocol. Reports without a label
  // are dropped.
  auto info = std::make_shared<kelt_core::metadata::ProgressInfo>(
      [](const kelt_core::metadata::ProgressReport& r) {
        if (!r.Label.empty()) Log("[MCP Progress] " + r.Label);
      });
  if (Error e = s->impl_->parts.core->SetProgressInfo(info)) {
    return {nullptr, Errorf("failed to set progress info: %w", e)};
  }
  s->impl_->server = std::make_unique<Server>("kelt-mcp", version);
  // Has to be in place before Run starts listening for signals, since Stop uses the Core without
  // checking it.
  s->impl_->serving->core = s->impl_->parts.core;
  s->impl_->serving->stop = s->impl_->server->Stopper();
  // A plain pointer is enough: the tool is kept by the server, which this object owns, and moving
  // the unique_ptr out below does not move the object itself.
  const KeltServer* self = s.get();
  s->impl_->server->AddTool(Tool{"kelt", ToolDescription(), InputSchema(), OutputSchema(),
                                 [self](const json::Value& arguments) {
                                   auto [text, err] = self->Call(ReadInput(arguments));
                                   ToolResult r;
                                   // A text beside an error is what the operation did before
                                   // it failed, as `--json` prints it beside its error line.
                                   if (!err || !text.empty()) {
                                     // A success always has a result, even an empty one. A failed
                                     // update that changed some packages gives both result and
                                     // error text; a failure with no text gives the error alone.
                                     r.structured = json::Value::object();
                                     r.structured["result"] = text;
                                   }
                                   if (err) {
                                     // A failed command is still an answered call: the error
                                     // travels inside the tool's result, and the server goes on to
                                     // the next request.
                                     r.isError = true;
                                     // As the command line says it: with a library that
                                     // could not be opened named.
                                     r.errorText = cmd::WithUnusableLibraries(err).Message();
                                   }
                                   return r;
                                 }});
  return {std::move(s), Error()};
}

Error KeltServer::Run() {
  vask::v_api::SetLineConsumer([](const std::string& line) { Log(line); });
  // From here `proto` is the way to the client, and `cleanup` must run once on the way out; that
  // is why the serving error below is held instead of returned at once.
  auto [proto, cleanup, err] = setupStdoutCapture();
  if (err) return Errorf("failed to set up stdout capture: %w", err);
  diag(__LINE__, "serving on standard input and output");
  // SIGINT, SIGTERM and SIGHUP cancel the running call, and serving ends once the calls read
  // before are answered: the call's own way out removes what it staged, and its children end
  // with it. The end of the input cancels nothing: what was read runs to its end.
  cmd::createCancelChannel(
      [serving = std::weak_ptr<Serving>(impl_->serving)] {
        // The handler holds no ownership: a signal that comes after the server is gone finds
        // nothing to lock and reports no error.
        auto s = serving.lock();
        return s ? s->Stop() : Error();
      },
      true);
  // Blocks until the input ends, Stop is called or serving fails. It is given the saved output, as
  // descriptor 1 now leads to the log.
  Error serveErr = impl_->server->Serve(STDIN_FILENO, proto);
  // Serving is over: a signal of the wind-down ends the process as it would any other, rather
  // than being taken for a cancel whose words would reach the restored standard output.
  cmd::stopCancelChannel();
  // Closes `proto`, so it must come after Serve has returned and nothing more is to be answered.
  cleanup();
  if (serveErr) return Errorf("MCP server error: %w", serveErr);
  return {};
}

bool KeltServer::Cancelled() const {
  // Locked because a signal task may still be inside Stop when this is asked after Run.
  std::lock_guard<std::mutex> l(impl_->serving->mu);
  return impl_->serving->cancelled;
}

// Only stores a factory; no server exists until the command runs. The run keeps a reference to the
// context, which therefore has to outlive the command.
void Register(cmd::Context& ctx) {
  ctx.plugins.mcp = [](cmd::Context& ctx) {
    auto c = std::make_unique<cmd::Command>(
        "mcp", "Start MCP server",
        "Start the Model Context Protocol (MCP) server for AI assistant integration. The "
        "server communicates via stdio using JSON-RPC 2.0.");
    c->hidden = true;
    c->run = [&ctx](cmd::Command&, const cmd::Args&) -> Error {
      // Set before the server is made, so that code consulting the flag during a call sees JSON
      // output as requested.
      ctx.flags.json = true;
      auto [server, err] =
          KeltServer::New(ctx.components.core, ctx.components.util, cmd::keltVersion);
      if (err) {
        fs::WriteAll(STDERR_FILENO, Sprintf("Error creating MCP server: %v\n", err));
        // The message is already on standard error, so the error is wrapped with ErrReported to
        // let the caller know that it has been told.
        return Error::Wrap(err.Message(), cmd::ErrReported());
      }
      if (Error e = server->Run()) {
        fs::WriteAll(STDERR_FILENO, Sprintf("Error running MCP server: %v\n", e));
        return Error::Wrap(e.Message(), cmd::ErrReported());
      }
      // A run whose calls a signal cancelled is no success.
      if (server->Cancelled()) return cmd::CommandFailed(ErrCancelled());
      return {};
    };
    return c;
  };
}

}  // namespace kelt::kelt_cli::mcp
