/*
 * Lists the user-interface entries that local packages declare, and starts one as a process that
 * may outlive this one. Listing and launching walk folders alike, through apack-link.json and then
 * apack.json, and accept only ui entries whose function the descriptor defines. A launch picks one
 * descriptor, by highest package version when several match, and turns its command template into a
 * prepared program. That program's standard error runs through a forked relay to a detached
 * watcher thread, which shares a mutex-guarded Outcome with the launching call, so that an early
 * failure becomes the call's answer.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>
#include <tuple>

#include "base/async.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/semver.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_libs::apack {

using logger::Log;
using logger::LogError;

// The longest time runUI holds back its answer to see whether the interface fails.
std::chrono::milliseconds launchEarlyFailureWindow{1000};

namespace {

constexpr std::string_view kLaunchItemPrefix = "launchItem";

// Searching back from position 0 makes this a prefix test: "launchItem2" passes, "myLaunchItem"
// does not.
bool IsLaunchItemKey(const std::string& key) { return key.rfind(kLaunchItemPrefix, 0) == 0; }

// A text member of a JSON object, or null.
const std::string* TextMember(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A faulty entry is logged and skipped, so one bad item does not hide the descriptor's others.
void appendLaunchItemsFromApack(const ApackStruct& apack, std::vector<LaunchListItem>& items,
                                const LocalPackage& pkg) {
  for (const auto& [key, value] : apack.UI) {
    if (!IsLaunchItemKey(key)) continue;
    std::string prefix =
        Sprintf("ListLaunchItems appendLaunchItemsFromApack: ui %s in apack %s (%s) ", key,
                apack.Id, apack.ApackFileName);
    if (!value.is_object()) {
      Log(prefix + Sprintf("expected object map, got %T", value));
      continue;
    }
    const std::string* id = TextMember(value, "id");
    if (id == nullptr || id->empty()) {
      Log(prefix + "skipped: missing or non-string id");
      continue;
    }
    const std::string* fn = TextMember(value, "launchUiFunction");
    if (fn == nullptr || fn->empty()) {
      Log(prefix + "skipped: missing or empty launchUiFunction");
      continue;
    }
    if (apack.Function.count(*fn) == 0) {
      Log(prefix + Sprintf("skipped: launchUiFunction %q not defined in apack function map", *fn));
      continue;
    }
    LaunchListItem item;
    item.LaunchId = *id;
    item.PackageId = pkg.Id;
    item.PackageVersion = pkg.Version;
    item.PackagePath = pkg.Path;
    item.ApackId = apack.Id;
    item.ApackPath = apack.ApackDirectory;
    if (const std::string* s = TextMember(value, "label")) item.Label = *s;
    if (const std::string* s = TextMember(value, "toolTip")) item.ToolTip = *s;
    if (const std::string* s = TextMember(value, "category")) item.Category = *s;
    item.LaunchUiFunction = *fn;
    item.UiKey = key;
    items.push_back(std::move(item));
  }
}

// Items are the same when cleaned package path, launch id and ui key agree; package id and version
// are not compared. The first of each group stays and the order is kept, so the caller's sorting
// survives.
std::vector<LaunchListItem> dedupeLaunchListItems(std::vector<LaunchListItem> items) {
  if (items.size() < 2) return items;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::vector<LaunchListItem> out;
  for (auto& item : items) {
    if (seen.emplace(path::Clean(item.PackagePath), item.LaunchId, item.UiKey).second) {
      out.push_back(std::move(item));
    }
  }
  return out;
}

// The function through which `apack` declares the launch id, or "".
std::string checkforFunction(const ApackStruct& apack, const std::string& launchId) {
  for (const auto& [key, value] : apack.UI) {
    if (!IsLaunchItemKey(key) || !value.is_object()) continue;
    const std::string* id = TextMember(value, "id");
    const std::string* fn = TextMember(value, "launchUiFunction");
    // An entry with the right id but an undefined function is passed over, and the search goes on.
    if (id != nullptr && fn != nullptr && *id == launchId && apack.Function.count(*fn) != 0) {
      return *fn;
    }
  }
  return "";
}

// The descriptor to start and its function, or none.
std::optional<std::pair<ApackStruct, std::string>> findTheLatestApack(
    const mapSearchApack& found, const std::vector<LocalPackage>& locals) {
  if (found.empty()) return std::nullopt;
  // A lone candidate is taken without looking at `locals`, so it can start even when the package
  // list could not be read.
  if (found.size() == 1 && found.begin()->second.size() == 1) {
    return std::make_pair(found.begin()->second.front(), found.begin()->first);
  }
  // No choice yet rather than a floor of 0.0.0, which a package at 0.0.0 could never pass.
  std::optional<semver::Version> best;
  std::optional<std::pair<ApackStruct, std::string>> choice;
  for (const auto& [fn, apacks] : found) {
    for (const auto& apack : apacks) {
      auto pkg = std::find_if(locals.begin(), locals.end(), [&](const LocalPackage& p) {
        return p.Path == apack.ApackDirectory;
      });
      // Among several candidates, one whose folder is not exactly the path of a local package has
      // no known version and drops out; if all do, nothing is chosen.
      if (pkg == locals.end()) continue;
      auto [v, err] = semver::Parse(pkg->Version);
      // Only a strictly higher version replaces the choice, so of equal ones the first met stays:
      // with 1.2.0, 1.10.0 and 1.10.0 in turn, the second is chosen.
      if (err || (best && semver::Compare(v, *best) <= 0)) continue;
      best = v;
      choice = std::make_pair(apack, fn);
    }
  }
  return choice;
}

// What a started interface writes to its standard error: kept for the answer while its
// early failure is watched for, then logged up to a bound, then read and dropped.
constexpr size_t kUiErrorTextLimit = 1 << 16;
constexpr size_t kUiErrorLogLimit = 1 << 20;

// A started interface outlives this process as a rule (a command-line launch answers and
// ends), and a write into a pipe without a reader kills it (SIGPIPE). So a small process of
// its own, out of the terminal's reach, reads the interface's standard error for the
// interface's whole life and passes it on to `out` while this process still reads that.
// Answers the relay's pid and the read end of what it passes on, or -1 when none could start.
std::pair<pid_t, int> StartOutlivingReader(int from) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return {-1, -1};
  }
  if (pid == 0) {
    // The copy of a threaded process: system calls only, then _exit.
    ::setsid();
    struct sigaction ignore {};
    // With SIGPIPE ignored, a write to a pipe without a reader fails with an error instead of
    // killing the relay.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = p[1];
    // Everything but `from` and `out` is closed, in three ranges: with from 7 and out 5 these are
    // 0 to 4, 6, and 8 upward. That includes the relay's own copy of p[0]; left open, it would
    // count as a reader, and once the parent is gone writes would block on a full pipe instead of
    // failing.
    const unsigned lo = static_cast<unsigned>(std::min(from, out));
    const unsigned hi = static_cast<unsigned>(std::max(from, out));
    // The tests keep `lo - 1` from wrapping at 0 and skip the middle range when the two numbers
    // are neighbours.
    if (lo > 0) ::close_range(0, lo - 1, 0);
    if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0u, 0);
    char buf[1 << 14];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that no process holds the write end any more, so the relay also waits for
      // children that inherited the interface's standard error.
      if (n <= 0) break;
      // A write may take only part of the data, hence the inner loop. Once `out` is -1 it is
      // skipped and only the reading goes on.
      for (ssize_t done = 0; out >= 0 && done < n;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::close(out);  // nobody reads on: keep draining
          out = -1;
          break;
        }
        done += w;
      }
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // The relay now holds the last write end, so its exit shows as end of file on p[0].
  return {pid, p[0]};
}

}  // namespace

std::pair<std::vector<LaunchListItem>, Error> Apack::ListLaunchItems() {
  auto [locals, err] = Util().ReadLocals();
  if (err) return {{}, err};
  std::vector<LaunchListItem> items;
  for (const auto& pkg : locals) {
    if (!pkg.Path.empty()) scanPathCollectLaunchItems(pkg.Path, items, pkg);
    for (const auto& sub : pkg.Subpackages) {
      if (sub.Path.empty()) continue;
      LocalPackage as_pkg;
      as_pkg.Id = sub.Id;
      as_pkg.Version = sub.Version;
      as_pkg.Path = sub.Path;
      scanPathCollectLaunchItems(sub.Path, items, as_pkg);
    }
  }
  // The sort is stable and comes before removing duplicates: items that agree in all four fields
  // stay in scan order, so the one found first is kept.
  std::stable_sort(items.begin(), items.end(),
                   [](const LaunchListItem& a, const LaunchListItem& b) {
                     return std::tie(a.PackageId, a.PackageVersion, a.LaunchId, a.UiKey) <
                            std::tie(b.PackageId, b.PackageVersion, b.LaunchId, b.UiKey);
                   });
  return {dedupeLaunchListItems(std::move(items)), Error()};
}

// `pkg` is handed down unchanged, so items from any depth carry the same package. A file reached
// twice, such as an apack.json that the link also names, adds its items twice; ListLaunchItems
// removes the repeats.
void Apack::scanPathCollectLaunchItems(const std::string& dir, std::vector<LaunchListItem>& items,
                                       const LocalPackage& pkg) {
  auto load_and_append = [&](const std::string& file) {
    auto [apack, err] = loadApack(file, pkg.Id, pkg.Version);
    if (err) {
      LogError("ListLaunchItems loadApack for %s error %s", file, err);
      return;
    }
    appendLaunchItemsFromApack(apack, items, pkg);
  };
  std::optional<ApackLink> link = scanApackLink(path::Join(dir, "apack-link.json"));
  if (link) {
    for (const auto& name : link->LinkFiles) {
      std::string file = path::Join(dir, name);
      if (fs::PathExists(file)) load_and_append(file);
    }
    // The first LinkData entry alone decides whether subfolders are searched.
    if (!link->LinkData.empty() && link->LinkData.front().Type == "search") {
      auto [entries, err] = osReadDirFunc(dir);
      if (err) LogError("ListLaunchItems ReadDir for %s error %s", dir, err);
      for (const auto& e : entries) {
        if (e.dir) scanPathCollectLaunchItems(path::Join(dir, e.name), items, pkg);
      }
    }
  }
  std::string own = path::Join(dir, "apack.json");
  if (fs::PathExists(own)) load_and_append(own);
}

// Gathers the descriptors that declare `launchId`, grouped by function name, with at most one from
// each folder's own files.
void Apack::scanApacksForUiFunction(const std::string& dir, const std::string& launchId,
                                    mapSearchApack& found) {
  std::optional<ApackLink> link = scanApackLink(path::Join(dir, "apack-link.json"));
  if (link) {
    for (const auto& name : link->LinkFiles) {
      std::string file = path::Join(dir, name);
      if (!fs::PathExists(file)) continue;
      auto [apack, err] = loadApack(file, "", "");
      if (err) {
        LogError("scanApacksForFunction loadApack for %s error %s", file, err);
        continue;
      }
      std::string fn = checkforFunction(apack, launchId);
      if (!fn.empty()) {
        found[fn].push_back(std::move(apack));
        // A match in a linked file settles this folder: later links, subfolders and its own
        // apack.json are not looked at. The scan of the parent folder goes on.
        return;
      }
    }
    if (!link->LinkData.empty() && link->LinkData.front().Type == "search") {
      auto [entries, err] = osReadDirFunc(dir);
      if (err) LogError("scanApacksForFunction os.ReadDir for %s error %s", dir, err);
      for (const auto& e : entries) {
        if (e.dir) scanApacksForUiFunction(path::Join(dir, e.name), launchId, found);
      }
    }
  }
  std::string own = path::Join(dir, "apack.json");
  if (!fs::PathExists(own)) return;
  auto [apack, err] = loadApack(own, "", "");
  if (err) {
    LogError("scanApacksForFunction loadApack for %s error %s", own, err);
    return;
  }
  std::string fn = checkforFunction(apack, launchId);
  if (!fn.empty()) found[fn].push_back(std::move(apack));
}

std::pair<std::string, Error> Apack::LaunchUI(const std::string& dir, const std::string& launchId,
                                              const ApackParams* params) {
  util::UtilAPI& u = Util();
  // Runs while the folders are scanned. A read failure is only logged, since a single matching
  // descriptor can be chosen without the package list.
  auto pending = RunAsync([&u]() -> std::pair<std::vector<LocalPackage>, Error> {
    auto [locals, err] = u.ReadLocals();
    if (err) LogError("error reading local info %v", err);
    return {std::move(locals), Error()};
  });
  auto take_locals = [&] {
    return ExtractAsyncData<std::vector<LocalPackage>>(pending.get(), "ReadLocals").first;
  };

  mapSearchApack found;
  std::optional<std::pair<ApackStruct, std::string>> chosen;
  if (!dir.empty()) {
    scanApacksForUiFunction(dir, launchId, found);
    chosen = findTheLatestApack(found, take_locals());
    if (!chosen) return {"", Errorf("launchUiFunction function was not found in folder %s", dir)};
  } else {
    auto [cache, err] = util::ArchiveCacheFolder(Util());
    if (err) {
      LogError("Archive engine error - cannot detect cache folder: %s", err);
    } else {
      scanApacksForUiFunction(cache, launchId, found);
      chosen = findTheLatestApack(found, take_locals());
    }
    if (!chosen) return {"", Errorf("launchId %s not found", launchId)};
  }
  return runUI(chosen->first, chosen->second, params);
}

// Success yields the pid as text; a failure within the window yields the standard error collected
// so far together with the error.
std::pair<std::string, Error> Apack::runUI(const ApackStruct& apack,
                                           const std::string& functionName,
                                           const ApackParams* params) {
  auto [cmd_text, err] = getApackCommandLineArgs(apack, functionName);
  if (err) return {"", err};
  auto [parsed, parse_err] = parseFunction(cmd_text, nullptr);
  if (parse_err) return {"", parse_err};
  std::vector<std::string> args;
  std::vector<std::string> env;
  if (params != nullptr) {
    args = params->ArgsString;
    env = params->EnvVars;
  }
  // The caller's arguments come first: {"--x"} from the caller and {"ui"} from the template give
  // {"--x", "ui"}.
  args.insert(args.end(), parsed.args.begin(), parsed.args.end());
  ApackStruct copy = apack;
  auto [pe, prep_err] = findAndPrepareExecutable(parsed.executable, args, env, copy);
  if (prep_err) return {"", prep_err};

  std::shared_ptr<CmdAPI> cmd = Cmds().PrepareCmd(pe.Path, pe.Args);
  cmd->SetOutlivesTool();
  cmd->SetDir(pe.Cwd);
  if (!pe.Env.empty()) cmd->SetEnv(pe.Env);
  auto [err_pipe, pipe_err] = cmd->StderrPipe();
  if (pipe_err) {
    LogError("Apack cannot get StderrPipe: %s, %v", pe.Path, pipe_err);
    return {"", pipe_err};
  }
  Log("Apack runUI executing path: %s, args: %s", cmd->GetPath(), cmd->GetArgs());
  if (Error e = cmd->Start()) {
    LogError("Apack cannot start: %s, %v", pe.Path, e);
    return {"", e};
  }
  std::string pid = std::to_string(cmd->GetPID());
  Log("Apack run succesfully started: %s PID: %s", pe.Path, pid);
  // Without a relay (no process could start) the interface is read directly, as long as
  // this process lives.
  std::shared_ptr<proc::PipeReader> reader = err_pipe;
  // The fork hands the relay its copy of the read end before this process closes its own, so the
  // pipe is not left without a reader in between.
  auto [relay, relayed] = StartOutlivingReader(err_pipe->fd());
  if (relay > 0) {
    err_pipe->Close();
    reader = std::make_shared<proc::PipeReader>(relayed);
  } else {
    LogError("Apack runUI cannot start the reader of %s's standard error", pe.Path);
  }

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;      // the interface has ended (and was reaped)
    bool answered = false;  // LaunchUI has answered; later output goes to the log
    Error err;
    std::string text;
  };
  // Shared ownership, because the detached thread may finish long after runUI has returned.
  auto outcome = std::make_shared<Outcome>();
  // Reads the interface's standard error to its end, so that its writes never fail while
  // this process lives, then reaps it whenever it ends.
  auto watch = [cmd, reader, relay = relay, outcome, path = pe.Path] {
    std::string buf(1 << 16, '\0');
    size_t logged = 0;
    for (;;) {
      auto [n, rerr] = reader->Read(buf.data(), buf.size());
      if (rerr || n == 0) break;
      {
        std::lock_guard<std::mutex> lock(outcome->mu);
        if (!outcome->answered) {
          // The inner min keeps the unsigned subtraction from wrapping. With 60000 bytes held,
          // room is 5536; anything beyond is read and dropped.
          size_t room = kUiErrorTextLimit - std::min(kUiErrorTextLimit, outcome->text.size());
          outcome->text.append(buf.data(), std::min(n, room));
          continue;
        }
      }
      if (logged >= kUiErrorLogLimit) continue;
      size_t take = std::min(n, kUiErrorLogLimit - logged);
      logged += take;
      Log("Apack UI %s stderr: %s", path, std::string_view(buf.data(), take));
      if (logged == kUiErrorLogLimit) Log("Apack UI %s stderr: further output is not logged", path);
    }
    reader->Close();
    if (relay > 0)
      while (::waitpid(relay, nullptr, 0) < 0 && errno == EINTR) {
      }
    // Waits without holding the mutex, which runUI needs back when its window ends.
    Error e = cmd->Wait();
    std::lock_guard<std::mutex> lock(outcome->mu);
    // Set only after standard error has ended, so a program that fails while its own child keeps
    // that stream open past the window is not reported as an early failure.
    outcome->done = true;
    outcome->err = e;
    outcome->cv.notify_all();
  };
  try {
    std::thread(watch).detach();
  } catch (const std::system_error& e) {
    // Unwatched, the interface would block once its standard error fills: stop it.
    LogError("Apack runUI cannot watch %s: %s", pe.Path, e.what());
    (void)cmd->Cancel();
    (void)cmd->Wait();
    reader->Close();
    return {"", Errorf("cannot watch %s: %s", pe.Path, e.what())};
  }
  std::unique_lock<std::mutex> lock(outcome->mu);
  outcome->cv.wait_for(lock, launchEarlyFailureWindow, [&] { return outcome->done; });
  // Set under the mutex, so the watcher stores each piece before this point or logs it afterwards,
  // and the text no longer grows.
  outcome->answered = true;
  // An interface that ended without an error inside the window counts as started, and its pid is
  // still returned.
  if (outcome->done && outcome->err) return {std::move(outcome->text), outcome->err};
  outcome->text.clear();
  return {pid, Error()};
}

}  // namespace kelt::kelt_libs::apack
