// Install, uninstall and update in the background, the operation registry and cancel, the
// update list and the installer's update site.
#include <algorithm>

#include "kelt_web_server/http/stdlog.h"
#include "kelt_web_server/presenter/convert.h"
#include "kelt_web_server/service/install/install.h"

namespace kelt::kelt_web_server::service::install {

using http::StdLog;
using kelt_core::commands::ArgsString;
using kelt_core::commands::ArgValue;
namespace core = kelt_core::commands;

namespace {

struct Kind {
  const char* startLabel;
  const char* startSubLabel;
  const char* successLabel;
  const char* errorLabel;
  const char* countText;
};
constexpr Kind kInstall{"Installing", "Starting install", "Successful Installation",
                        "Error Installing", " package(s) installed"};
constexpr Kind kUninstall{"Uninstalling", "Starting uninstall", "Successful Uninstallation",
                          "Error Uninstalling", " package(s) uninstalled"};
constexpr Kind kUpdate{"Updating", "Starting update", "Successful Update", "Error Updating",
                       " package(s) updated"};

presenter::Progress StartRecord(const Kind& k, const std::string& operation_id) {
  presenter::Progress p;
  p.OperationId = operation_id;
  p.Status = "inProgress";
  p.Label = k.startLabel;
  p.SubLabel = k.startSubLabel;
  p.TimeStarted = hub::NowMillis();
  return p;
}

int CountShown(const std::vector<presenter::Pkg>& pkgs) {
  return static_cast<int>(std::count_if(pkgs.begin(), pkgs.end(), [](const presenter::Pkg& p) {
    return !p.Hidden && !p.SubPackage && p.PackageType != "system";
  }));
}

presenter::Progress EndRecord(const Kind& k, presenter::Progress p,
                              std::vector<presenter::Pkg> result, const Error& err) {
  p.TimeEnded = hub::NowMillis();
  p.SubLabel = std::to_string(CountShown(result)) + k.countText;
  p.Result = std::move(result);
  if (err) {
    p.Status = "error";
    p.Label = k.errorLabel;
    p.Error = err.Message();
  } else {
    p.Status = "success";
    p.Label = k.successLabel;
  }
  p.Percent = 100;
  return p;
}

std::string ResultText(const std::vector<presenter::Pkg>& pkgs) {
  return json::Dump(json::ToValue(pkgs));
}

}  // namespace

Service::~Service() {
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
    Error err = Errorf("could not start the operation with error: %v", Error::New(e.what()));
    StdLog(err);
    return err;
  }
  return Error();
}

void Service::send(const std::string& client_id, const presenter::Progress& p) {
  if (o_.send) o_.send(client_id, hub::NewMessage(hub::kInstallProgress, json::ToValue(p)));
}

uint64_t Service::registerCore(const std::string& operation_id, std::shared_ptr<CoreAPI> core,
                               std::shared_ptr<std::atomic<bool>> cancelled) {
  std::lock_guard lk(mu_);
  uint64_t serial = ++serial_;
  registry_[operation_id] = Entry{std::move(core), std::move(cancelled), serial};
  return serial;
}

void Service::unregisterCore(const std::string& operation_id, uint64_t serial) {
  std::lock_guard lk(mu_);
  // A later operation with the same id may have replaced this one's entry: leave it.
  auto it = registry_.find(operation_id);
  if (it != registry_.end() && it->second.serial == serial) registry_.erase(it);
}

bool Service::Registered(const std::string& operation_id) {
  std::lock_guard lk(mu_);
  return registry_.count(operation_id) > 0;
}

// --- accepting --------------------------------------------------------------------------

Error Service::Install(const std::string& client_id, const std::string& operation_id,
                       const std::vector<entities::Pkg>& pkgs) {
  if (pkgs.empty()) {
    Error e = Error::New("package list cannot be empty when installing");
    StdLog(e);
    return e;
  }
  return startTask(
      [this, client_id, operation_id, pkgs] { DoInstall(client_id, operation_id, pkgs); });
}

Error Service::Uninstall(const std::string& client_id, const std::string& operation_id,
                         const std::vector<entities::Pkg>& pkgs) {
  if (pkgs.empty()) {
    Error e = Error::New("package list cannot be empty when uninstalling");
    StdLog(e);
    return e;
  }
  core::UninstallOptions o;
  o.json = true;
  o.force = true;
  o.skipRunningCheck = true;
  o.refs = entities::RefsOf(pkgs);
  Args args = o.ToArgs();
  return startTask(
      [this, client_id, operation_id, args] { DoUninstall(client_id, operation_id, args); });
}

Error Service::Update(const std::string& client_id, const std::string& operation_id,
                      const std::vector<entities::Pkg>& pkgs) {
  if (pkgs.empty()) {
    Error e = Error::New("package list cannot be empty when updating");
    StdLog(e);
    return e;
  }
  ArgValue::StringList ids;
  for (const auto& p : pkgs) ids.push_back(p.Id);
  core::UpdateOptions o;
  o.ids = ids;
  o.skipRunningCheck = true;
  Args args = o.ToArgs();
  return startTask(
      [this, client_id, operation_id, args] { DoUpdate(client_id, operation_id, args); });
}

// --- running ----------------------------------------------------------------------------

std::pair<std::vector<presenter::Pkg>, Error> Service::DoInstall(
    const std::string& client_id, const std::string& operation_id,
    const std::vector<entities::Pkg>& pkgs) {
  presenter::Progress start = StartRecord(kInstall, operation_id);
  send(client_id, start);
  auto [core, cerr] = o_.webutil->GetCoreInstance(client_id, start);
  std::vector<presenter::Pkg> result;
  Error opErr;
  uint64_t serial = 0;
  if (cerr || !core) {
    opErr = Errorf("installation failed with error: %v",
                   Errorf("could not set progress info for install with error: %v", cerr));
    StdLog(opErr);
  } else {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    serial = registerCore(operation_id, core, cancelled);
    std::vector<Error> errs;
    Error last;
    // A package installed by several calls (a shared dependency) appears once.
    std::map<std::string, presenter::Pkg> installed;
    std::vector<std::string> order;
    for (const auto& p : pkgs) {
      if (cancelled->load()) {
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
      auto [ret, ierr] = core->Install(args);
      StdLog("successfully installed ret", ret);
      last = ierr;
      if (ierr) errs.push_back(ierr);
      if (!ret.empty()) {
        std::vector<presenter::Pkg> list;
        if (Error jerr = json::Unmarshal(ret, list)) {
          errs.push_back(jerr);
        } else {
          finalizeInstalled(list);
          for (auto& pkg : list) {
            std::string key = pkg.Id + "/" + pkg.Version;
            if (!installed.count(key)) order.push_back(key);
            installed[key] = std::move(pkg);
          }
        }
      }
    }
    for (const auto& k : order) result.push_back(installed[k]);
    if (Error joined = Error::Join(errs))
      opErr = Errorf("installation failed with error: %w", joined);
  }
  if (opErr) {
    StdLog(opErr);
  } else {
    StdLog("successfully installed the following", ResultText(result));
  }
  send(client_id, EndRecord(kInstall, start, result, opErr));
  if (serial) unregisterCore(operation_id, serial);
  return {result, opErr};
}

std::pair<std::string, Error> Service::DoUninstall(const std::string& client_id,
                                                   const std::string& operation_id,
                                                   const Args& args) {
  presenter::Progress start = StartRecord(kUninstall, operation_id);
  send(client_id, start);
  auto [core, cerr] = o_.webutil->GetCoreInstance(client_id, start);
  std::vector<presenter::Pkg> result;
  std::string ret;
  Error opErr;
  uint64_t serial = 0;
  if (cerr || !core) {
    opErr = Errorf("could not set progress info for uninstall with error: %v", cerr);
    StdLog(opErr);
  } else {
    serial = registerCore(operation_id, core, std::make_shared<std::atomic<bool>>(false));
    StdLog("coreAPI.Uninstall with args", ArgsString(args));
    auto [text, uerr] = core->Uninstall(args);
    ret = text;
    StdLog("uninstall ret", ret);
    if (uerr) {
      opErr = Errorf("uninstall failed with error: %w", uerr);
      StdLog(opErr);
    }
    if (json::Unmarshal(ret, result)) result.clear();
    for (auto& p : result) p.Installed = false;
  }
  if (opErr) {
    StdLog("error uninstalling: " + opErr.Message());
  } else {
    StdLog("successfully uninstalled the following", ResultText(result));
  }
  send(client_id, EndRecord(kUninstall, start, result, opErr));
  if (serial) unregisterCore(operation_id, serial);
  return {ret, opErr};
}

std::pair<std::vector<md::UpdatePkg>, Error> Service::DoUpdate(const std::string& client_id,
                                                               const std::string& operation_id,
                                                               const Args& args) {
  presenter::Progress start = StartRecord(kUpdate, operation_id);
  send(client_id, start);
  auto [core, cerr] = o_.webutil->GetCoreInstance(client_id, start);
  std::vector<presenter::Pkg> result;
  std::vector<md::UpdatePkg> updates;
  Error opErr;
  uint64_t serial = 0;
  if (cerr || !core) {
    opErr = Errorf("could not set progress info for update with error: %v", cerr);
    StdLog(opErr);
  } else {
    serial = registerCore(operation_id, core, std::make_shared<std::atomic<bool>>(false));
    StdLog("coreAPI.Update with args", ArgsString(args));
    auto [list, uerr] = core->Update(args);
    updates = list;
    if (uerr) {
      opErr = Errorf("update failed with error: %w", uerr);
      StdLog(opErr);
    }
    StdLog("ret", json::Dump(json::ToValue(updates)));
    for (const auto& u : updates) {
      StdLog("updatePkg", json::Dump(json::ToValue(u)));
      if (!u.UpdatedPkg) continue;
      result.push_back(presenter::FromUpdatedPackage(*u.UpdatedPkg));
    }
  }
  if (opErr) {
    StdLog("error updating: " + opErr.Message());
  } else {
    StdLog("successfully updated the following", ResultText(result));
  }
  send(client_id, EndRecord(kUpdate, start, result, opErr));
  if (serial) unregisterCore(operation_id, serial);
  return {updates, opErr};
}

Error Service::Cancel(const std::string& operation_id) {
  Entry e;
  {
    std::lock_guard lk(mu_);
    auto it = registry_.find(operation_id);
    if (it == registry_.end())
      return Errorf("could not find cancel operation with operation id: [%v]", operation_id);
    it->second.cancelled->store(true);
    e = it->second;
  }
  return e.core->Cancel();
}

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
  if (resource.empty()) return {value, Error()};
  std::string base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t skip = resource.find_first_not_of('/');
  return {base + "/" + (skip == std::string::npos ? "" : resource.substr(skip)), Error()};
}

// --- installed flags --------------------------------------------------------------------

static void finalizeOne(presenter::Pkg& p) {
  finalizeInstalled(p.Dependencies);
  if (p.Virtual && !p.Dependencies.empty()) {
    p.Installed = std::all_of(p.Dependencies.begin(), p.Dependencies.end(),
                              [](const presenter::Pkg& d) { return d.Installed; });
  } else {
    p.Installed = !p.Path.empty() || !p.Installations.empty();
  }
}

void finalizeInstalled(std::span<presenter::Pkg> pkgs) {
  for (auto& p : pkgs) finalizeOne(p);
}

}  // namespace kelt::kelt_web_server::service::install
