// Install, uninstall and update in the background, the operation registry and cancel, the
// update list and the installer's update site.
#include <algorithm>
#include <string>
#include <string_view>

#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/convert.h"
#include "kelt_web_server/service/install/install.h"

namespace kelt::kelt_web_server::service::install {

using http::StdLog;
using kelt_core::commands::ArgsString;
using kelt_core::commands::ArgValue;
namespace core = kelt_core::commands;

// The texts of one kind of operation: its records' labels and its log lines.
struct Service::Kind {
  // Kind is filled by position in the three constants below and its fields all share one type, so
  // two texts swapped there still compile. A new field has to go into all three in the same place.
  const char* startLabel;
  const char* startSubLabel;
  const char* successLabel;
  const char* errorLabel;
  // Starts with a space because EndRecord puts it straight after the number: 3 gives "3 package(s)
  // installed".
  const char* countText;
  const char* noCore;     // the failure when the operation gets no Core, around its error
  const char* failed;     // the failure of the operation, around the Core's error
  const char* failedLog;  // before the failure in the log
  const char* doneLog;    // before the result in the log
};

namespace {

// The prefix for the log is empty here because the failure text already opens with "installation
// failed".
constexpr Service::Kind kInstall{
    "Installing",
    "Starting install",
    "Successful Installation",
    "Error Installing",
    " package(s) installed",
    "installation failed with error: could not set progress info for install with error: %v",
    "installation failed with error: %w",
    "",
    "successfully installed the following"};
constexpr Service::Kind kUninstall{"Uninstalling",
                                   "Starting uninstall",
                                   "Successful Uninstallation",
                                   "Error Uninstalling",
                                   " package(s) uninstalled",
                                   "could not set progress info for uninstall with error: %v",
                                   "uninstall failed with error: %w",
                                   "error uninstalling: ",
                                   "successfully uninstalled the following"};
constexpr Service::Kind kUpdate{"Updating",
                                "Starting update",
                                "Successful Update",
                                "Error Updating",
                                " package(s) updated",
                                "could not set progress info for update with error: %v",
                                "update failed with error: %w",
                                "error updating: ",
                                "successfully updated the following"};

// A cancel reaches the page as one "cancelled": the failures that it caused on the way out
// (each "...: cancelled") tell nothing more, while failures of their own stay.
Error CancelledOnce(const Error& err) {
  // Any other error passes through untouched, with its lines and its identity intact.
  if (!IsCancelled(err)) return err;
  const std::string& word = ErrCancelled().Message();
  const std::string caused = ": " + word;
  const std::string& text = err.Message();
  std::string kept;
  // Takes the text line by line; the last line has no newline, so its end is capped at the text's
  // size and the next start lies past it, which ends the loop. With the word "cancelled", the text
  // "a: cancelled", "disk full", "cancelled" on three lines keeps only "disk full".
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    if (line != word && !line.ends_with(caused)) kept.append(line).append("\n");
    start = end + 1;
  }
  // What was kept ends in a newline, so the word stands on a line of its own at the end, and
  // stands alone when nothing was kept. Wrapping ErrCancelled marks the shortened error as a
  // cancel still.
  return Error::Wrap(kept + word, ErrCancelled());
}

// The operation's failure for an error of the Core (none for none).
Error Failed(const Service::Kind& k, const Error& err) {
  // No error has to stay no error: runOperation takes whatever is set here as a failed operation.
  return err ? Errorf(k.failed, CancelledOnce(err)) : Error();
}

// The same, logged at once.
Error FailedNow(const Service::Kind& k, const Error& err) {
  // For the bodies that log more after the Core returns: the failure then stands in the log ahead
  // of those result lines. runOperation logs it again at the end, behind the kind's prefix.
  Error failed = Failed(k, err);
  if (failed) StdLog(failed);
  return failed;
}

// runOperation sends this record, hands it to the factory of the Core and builds the end record
// from it, so what is set here lasts until EndRecord overwrites it.
presenter::Progress StartRecord(const Service::Kind& k, const std::string& operation_id) {
  presenter::Progress p = presenter::StartedRecord(operation_id, hub::NowMillis());
  p.Label = k.startLabel;
  p.SubLabel = k.startSubLabel;
  return p;
}

// Works on its own copy of the start record, so the operation's id and start time carry over to
// the end.
presenter::Progress EndRecord(const Service::Kind& k, presenter::Progress p,
                              std::vector<presenter::Pkg> result, const Error& err) {
  p.TimeEnded = hub::NowMillis();
  // Has to come before the result is moved into the record, or the count would be taken from an
  // emptied list.
  p.SubLabel = std::to_string(presenter::CountShown(result)) + k.countText;
  p.Result = std::move(result);
  if (err) {
    p.Status = "error";
    p.Label = k.errorLabel;
    p.Error = err.Message();
  } else {
    p.Status = "success";
    p.Label = k.successLabel;
  }
  // A failed operation also ends at 100: the status tells how it ended, the percentage only that
  // it is over.
  p.Percent = 100;
  return p;
}

std::string ResultText(const std::vector<presenter::Pkg>& pkgs) {
  return json::Dump(json::ToValue(pkgs));
}

}  // namespace

Service::~Service() {
  // The tasks use this object through `this`, so they are joined before any member goes. The list
  // is swapped out first so that no join waits with tasks_mu_ held. Running operations are not
  // cancelled here; the destructor lasts as long as they do.
  std::vector<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

Error Service::startTask(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  // Join the tasks that have ended, so a long-lived daemon keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set as the last act of the thread, so a join here hardly waits, although
    // tasks_mu_ is held.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.reserve(tasks_.size() + 1);  // a started thread is never dropped unjoined
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  } catch (const std::exception& e) {
    // Both a refused thread and a failed allocation land here; in either case fn has not run, and
    // the caller has to undo what it took for the operation.
    Error err = Errorf("could not start the operation with error: %v", Error::New(e.what()));
    StdLog(err);
    return err;
  }
  return Error();
}

void Service::send(const std::string& client_id, const presenter::Progress& p) {
  // Without a send function the records are dropped and the operation runs all the same.
  if (o_.send) o_.send(client_id, hub::NewMessage(hub::kInstallProgress, json::ToValue(p)));
}

uint64_t Service::registerCore(const std::string& operation_id, std::shared_ptr<CoreAPI> core,
                               std::shared_ptr<std::atomic<bool>> cancelled) {
  std::lock_guard lk(mu_);
  // Counts from 1, which leaves 0 free for runOperation to mean that nothing was registered.
  uint64_t serial = ++serial_;
  registry_[operation_id] = Entry{std::move(core), std::move(cancelled), serial};
  return serial;
}

void Service::unregisterCore(const std::string& operation_id, uint64_t serial) {
  std::lock_guard lk(mu_);
  // A later operation with the same id may have replaced this one's entry: leave it.
  auto it = registry_.find(operation_id);
  // For example, one operation registers as serial 1 and another with the same id replaces it as
  // serial 2; when the first ends, it finds 2 and leaves the entry, so Cancel still reaches the
  // second.
  if (it != registry_.end() && it->second.serial == serial) registry_.erase(it);
}

Error Service::admit(const std::string& operation_id,
                     const std::vector<entities::Pkg>* installing) {
  // One lock spans the checks and the inserts, so of two requests racing with the same id or
  // package only one gets in. Nothing is recorded until every check has passed: a refused request
  // takes no package and does not use up its id.
  std::lock_guard lk(mu_);
  Error refused;
  if (used_ids_.count(operation_id)) {
    refused = Error::Wrap(Sprintf("operation id %s was already used", operation_id),
                          ErrOperationIdUsed());
  } else if (installing) {
    for (const auto& p : *installing) {
      // Looks only at what earlier operations hold, so a package named twice in one request is not
      // refused. The key is the id without the version: two versions of one package cannot be
      // installed by two operations at once.
      if (installing_.count(p.Id)) {
        refused = Error::Wrap(Sprintf("package %s is already being installed", p.Id),
                              ErrAlreadyInstalling());
        break;
      }
    }
  }
  if (refused) {
    StdLog(refused);
    return refused;
  }
  used_ids_.insert(operation_id);
  if (installing)
    for (const auto& p : *installing) installing_.emplace(p.Id, operation_id);
  return Error();
}

void Service::releaseInstalling(const std::string& operation_id) {
  std::lock_guard lk(mu_);
  // The map is keyed by package, so the whole of it is searched for the operation's id. When
  // nothing matches, nothing happens, so a repeated call does no harm.
  std::erase_if(installing_, [&](const auto& kv) { return kv.second == operation_id; });
}

std::string Service::InstallingOperation(const std::string& package_id) {
  std::lock_guard lk(mu_);
  auto it = installing_.find(package_id);
  // An empty answer means that no install holds the package. It is held from acceptance on, before
  // the operation has a Core.
  return it == installing_.end() ? "" : it->second;
}

bool Service::Registered(const std::string& operation_id) {
  std::lock_guard lk(mu_);
  // False for an operation that was accepted but has no Core yet, as well as for one that has
  // ended.
  return registry_.count(operation_id) > 0;
}

// --- accepting --------------------------------------------------------------------------

namespace {

// An operation on no packages is refused before it starts.
Error Refused(const std::vector<entities::Pkg>& pkgs, const char* doing) {
  // Callers ask this before admit, so a request without packages does not use up its operation id.
  if (!pkgs.empty()) return Error();
  Error e = Errorf("package list cannot be empty when %s", doing);
  StdLog(e);
  return e;
}

}  // namespace

Error Service::Install(const std::string& client_id, const std::string& operation_id,
                       const std::vector<entities::Pkg>& pkgs) {
  if (Error e = Refused(pkgs, "installing")) return e;
  if (Error e = admit(operation_id, &pkgs)) return e;
  // The task gets copies: the arguments are references that may be gone once this call has
  // returned.
  Error err = startTask(
      [this, client_id, operation_id, pkgs] { DoInstall(client_id, operation_id, pkgs); });
  // Normally DoInstall lets the packages go at its end; with no task started, they would stay
  // taken for good. The operation id stays used, so another try needs a new one.
  if (err) releaseInstalling(operation_id);
  return err;
}

Error Service::Uninstall(const std::string& client_id, const std::string& operation_id,
                         const std::vector<entities::Pkg>& pkgs) {
  if (Error e = Refused(pkgs, "uninstalling")) return e;
  // Takes no packages: only installs are kept apart by package, so an install of the same one does
  // not refuse this.
  if (Error e = admit(operation_id, nullptr)) return e;
  core::UninstallOptions o;
  o.json = true;
  o.force = true;
  o.skipRunningCheck = true;
  o.refs = entities::RefsOf(pkgs);
  // The arguments are made here and moved along by value, so the task needs nothing of the
  // request's package list.
  return startTask([this, client_id, operation_id, args = o.ToArgs()] {
    DoUninstall(client_id, operation_id, args);
  });
}

Error Service::Update(const std::string& client_id, const std::string& operation_id,
                      const std::vector<entities::Pkg>& pkgs) {
  if (Error e = Refused(pkgs, "updating")) return e;
  if (Error e = admit(operation_id, nullptr)) return e;
  core::UpdateOptions o;
  o.ids = entities::IdsOf(pkgs);
  o.skipRunningCheck = true;
  return startTask([this, client_id, operation_id, args = o.ToArgs()] {
    DoUpdate(client_id, operation_id, args);
  });
}

// --- running ----------------------------------------------------------------------------

std::pair<std::vector<presenter::Pkg>, Error> Service::runOperation(
    const Kind& k, const std::string& client_id, const std::string& operation_id,
    const OperationBody& body, const std::function<void()>& before_end) {
  presenter::Progress start = StartRecord(k, operation_id);
  // Goes out before the Core is made, so a page sees a start before the end even when no Core can
  // be had.
  send(client_id, start);
  auto [core, cerr] = o_.webutil->GetCoreInstance(client_id, start);
  std::vector<presenter::Pkg> result;
  Error opErr;
  uint64_t serial = 0;
  if (cerr || !core) {
    opErr = Errorf(k.noCore, cerr);
    StdLog(opErr);
  } else {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // From here on Cancel finds the operation; before this it answers that there is none with that
    // id.
    serial = registerCore(operation_id, core, cancelled);
    opErr = body(*core, *cancelled, result);
  }
  if (opErr) {
    StdLog(k.failedLog + opErr.Message());
  } else {
    StdLog(k.doneLog, ResultText(result));
  }
  if (before_end) before_end();
  // The end record takes a copy of the result, which is still returned below.
  send(client_id, EndRecord(k, start, result, opErr));
  // Comes after the end record, so a Cancel arriving while that is sent still finds its entry.
  if (serial) unregisterCore(operation_id, serial);
  return {std::move(result), opErr};
}

std::pair<std::vector<presenter::Pkg>, Error> Service::DoInstall(
    const std::string& client_id, const std::string& operation_id,
    const std::vector<entities::Pkg>& pkgs) {
  return runOperation(
      kInstall, client_id, operation_id,
      [&](CoreAPI& core, const std::atomic<bool>& cancelled, std::vector<presenter::Pkg>& result) {
        std::vector<Error> errs;
        Error last;
        // A package installed by several calls (a shared dependency) appears once.
        std::map<std::string, presenter::Pkg> installed;
        std::vector<std::string> order;
        // Each package gets a Core call of its own, so one that fails does not keep the later ones
        // from being tried; the failures are gathered and joined at the end.
        for (const auto& p : pkgs) {
          if (cancelled.load()) {
            // When the cancel struck inside the last Core call, its error is in the list already.
            // The word is added only when that call ended otherwise, or when none was made. A
            // cancel that comes during the last package is not seen here, as the loop is over: the
            // Core's own answer decides.
            if (!last.Is(ErrCancelled())) errs.push_back(ErrCancelled());
            break;
          }
          core::InstallOptions o;
          o.json = true;
          o.noLock = true;
          o.checkUpdates = true;
          o.refs = ArgValue::StringList{entities::RefOf(p.Id, p.Version)};
          const Args args = o.ToArgs();
          StdLog("coreAPI.Install with args", ArgsString(args));
          auto [ret, ierr] = core.Install(args);
          StdLog("successfully installed ret", ret);
          last = ierr;
          if (ierr) errs.push_back(ierr);
          std::vector<presenter::Pkg> list;
          // Read even when the call failed, so packages that the Core reports beside its error
          // still reach the page.
          if (Error jerr = presenter::FromCorePackages(ret, list)) {
            errs.push_back(jerr);
            continue;
          }
          for (auto& pkg : list) {
            std::string key = pkg.Id + "/" + pkg.Version;
            // The first sighting fixes the place, the latest gives the content: lists of lib, app
            // and then lib, tool come out as lib, app, tool, with the second lib record.
            if (!installed.count(key)) order.push_back(key);
            installed[key] = std::move(pkg);
          }
        }
        for (const auto& k : order) result.push_back(installed[k]);
        return Failed(kInstall, Error::Join(errs));
      },
      // A page that sees the end may install the same package again at once.
      [&] { releaseInstalling(operation_id); });
}

std::pair<std::string, Error> Service::DoUninstall(const std::string& client_id,
                                                   const std::string& operation_id,
                                                   const Args& args) {
  std::string ret;
  // May capture locals by reference because runOperation calls it before returning. If no Core
  // could be made it never runs, and the text returned is empty.
  auto body = [&](CoreAPI& core, const std::atomic<bool>&, std::vector<presenter::Pkg>& result) {
    StdLog("coreAPI.Uninstall with args", ArgsString(args));
    Error uerr;
    std::tie(ret, uerr) = core.Uninstall(args);
    StdLog("uninstall ret", ret);
    result = presenter::FromCoreUninstalled(ret);
    return FailedNow(kUninstall, uerr);
  };
  Error err = runOperation(kUninstall, client_id, operation_id, body).second;
  return {std::move(ret), err};
}

std::pair<std::vector<md::UpdatePkg>, Error> Service::DoUpdate(const std::string& client_id,
                                                               const std::string& operation_id,
                                                               const Args& args) {
  std::vector<md::UpdatePkg> updates;
  auto body = [&](CoreAPI& core, const std::atomic<bool>&, std::vector<presenter::Pkg>& result) {
    StdLog("coreAPI.Update with args", ArgsString(args));
    auto [list, uerr] = core.Update(args);
    updates = std::move(list);
    Error opErr = FailedNow(kUpdate, uerr);
    StdLog("ret", json::Dump(json::ToValue(updates)));
    for (const auto& u : updates) {
      StdLog("updatePkg", json::Dump(json::ToValue(u)));
      // The page's result holds only entries that carry an updated package, while the caller gets
      // the full list.
      if (u.UpdatedPkg) result.push_back(presenter::FromUpdatedPackage(*u.UpdatedPkg));
    }
    return opErr;
  };
  Error err = runOperation(kUpdate, client_id, operation_id, body).second;
  return {std::move(updates), err};
}

Error Service::Cancel(const std::string& operation_id) {
  Entry e;
  {
    std::lock_guard lk(mu_);
    auto it = registry_.find(operation_id);
    if (it == registry_.end())
      return Errorf("could not find cancel operation with operation id: [%v]", operation_id);
    // Raised before the Core is told, so an install whose current call comes back cancelled finds
    // the flag set and does not start its next package. The bodies of uninstall and update do not
    // read it; they end when their Core call does.
    it->second.cancelled->store(true);
    e = it->second;
  }
  // Called without the lock, so a slow cancel holds up no other operation. The copied entry shares
  // ownership of the Core, which therefore outlives the operation's own end.
  return e.core->Cancel();
}

// Runs within the request on the shared Core: it has no operation id, sends no records and cannot
// be reached by Cancel.
std::pair<std::vector<md::UpdatePkg>, Error> Service::FetchUpdates() {
  core::UpdateOptions o;
  o.list = true;
  const Args args = o.ToArgs();
  StdLog("coreAPI.Update with args", ArgsString(args));
  auto [list, err] = core_->Update(args);
  if (err) {
    Error e = Errorf("could not get updates with error: %v", err);
    StdLog(e);
    return {{}, e};
  }
  return {std::move(list), Error()};
}

std::pair<std::string, Error> Service::ZendrelInstallerUpdates(const std::string& resource) {
  auto [value, err] = o_.util->GetConfigVal("zendrelInstallerUpdates");
  if (err) {
    Error e = Errorf("could not get Zendrel Installer update site with error:: %v", err);
    StdLog(e);
    return {"", e};
  }
  // With no resource asked for, the site is returned just as configured, trailing slashes
  // included.
  if (resource.empty()) return {value, Error()};
  std::string base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Exactly one slash joins the two: "site//" and "/a/b" give "site/a/b". A resource of nothing
  // but slashes has no first other character and gives "site/".
  size_t skip = resource.find_first_not_of('/');
  return {base + "/" + (skip == std::string::npos ? "" : resource.substr(skip)), Error()};
}

}  // namespace kelt::kelt_web_server::service::install
