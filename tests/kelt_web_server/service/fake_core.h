// A CoreAPI whose operations a test sets one by one; the rest answer "not used".
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kelt_core/commands/core.h"
#include "kelt_libs/assets/assets.h"
#include "kelt_web_server/app/app.h"
#include "kelt_web_server/service/install/install.h"

namespace kelt::testing::web {

namespace cmd = kelt::kelt_core::commands;

// The interface content mirror without the network: a folder of the test's, or a failure.
struct FakeAssets : kelt::kelt_libs::assets::AssetsAPI {
  // Left empty, syncing by type fails with "offline"; once set, this folder is the answer for
  // every asset type.
  std::string dir;
  std::pair<std::string, Error> SyncAssetByType(const std::string&) override {
    if (dir.empty()) return {"", Error::New("offline")};
    return {dir, Error()};
  }
  // Fails even when dir is set, so content can only come from the sync by type.
  std::pair<std::string, Error> SyncAssetByURL(const std::string&, const std::string&,
                                               const std::string&) override {
    return {"", Error::New("offline")};
  }
};

struct FakeCore : cmd::CoreAPI {
  using ArgsFn = std::function<std::pair<std::string, Error>(const cmd::Args&)>;
  // A hook left unset makes its operation fail with the "not used" error, so an unexpected call
  // shows up as a failure and not as an empty answer. Hooks are read without a lock, so set them
  // before other threads use the Core.
  ArgsFn install, list, locate, uninstall, launch;
  std::function<std::pair<std::vector<cmd::UpdatePkg>, Error>(const cmd::Args&)> update;
  std::function<std::pair<std::vector<cmd::RunningPackage>, Error>(const cmd::Args&)> running;
  std::function<Error(const cmd::Args&)> stopRunning;
  std::function<Error()> cancel;
  std::function<std::pair<cmd::Recipe, Error>(const std::string&)> readRecipeFile,
      readRecipeContent;
  std::function<std::pair<std::string, Error>(const std::string&, bool)> exportLogs;
  std::function<std::pair<cmd::ToolsPackagesMap, Error>(const std::vector<cmd::LocalPackage>&)>
      syncTools;
  std::function<std::pair<std::vector<cmd::ZeSDK>, Error>()> syncSDKs;

  // Guards calls, progress and version, which the services may touch from their own threads while
  // the test reads them. It is not held while a hook runs.
  std::mutex mu;
  std::vector<std::string> calls;  // "Op <args>"
  std::shared_ptr<cmd::ProgressInfo> progress;
  std::string version;

  void Record(const std::string& op, const cmd::Args& a) {
    std::lock_guard lk(mu);
    calls.push_back(op + " " + cmd::ArgsString(a));
  }
  // Returns a copy made under the lock, so a test can look through it while operations are still
  // adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  static Error Unused() { return Error::New("not used by this test"); }

  // Unlike the other hooks, an unset cancel answers success. The call is not recorded either, so a
  // test that wants to see it has to set the hook.
  Error Cancel() override { return cancel ? cancel() : Error(); }
  Error ClearAllEngineAuth() override { return Error(); }
  std::pair<std::string, Error> DownloadMetadata(const cmd::Args&) override {
    return {"", Unused()};
  }
  // Not recorded in calls; the hook is the only place where a test sees the arguments.
  std::pair<std::string, Error> ExportLogs(const std::string& t, bool o) override {
    return exportLogs ? exportLogs(t, o) : std::pair<std::string, Error>{"", Unused()};
  }
  std::pair<std::vector<cmd::ZeSDK>, Error> GetSDKs(
      const std::optional<std::vector<cmd::LocalPackage>>&, const std::string&) override {
    return {{}, Unused()};
  }
  // The call is recorded before the hook runs, so it is listed even while the hook blocks or when
  // it fails. Record has released mu by then, so the hook may itself use Calls or Report.
  std::pair<std::string, Error> Call(const char* op, const ArgsFn& fn, const cmd::Args& a) {
    Record(op, a);
    // The pair type is spelled out because a bare braced list cannot be an operand of the
    // conditional operator.
    return fn ? fn(a) : std::pair<std::string, Error>{"", Unused()};
  }
  std::pair<std::string, Error> Install(const cmd::Args& a) override {
    return Call("Install", install, a);
  }
  std::pair<std::string, Error> Launch(const cmd::Args& a) override {
    return Call("Launch", launch, a);
  }
  std::pair<std::string, Error> List(const cmd::Args& a) override { return Call("List", list, a); }
  std::pair<std::string, Error> Locate(const cmd::Args& a) override {
    return Call("Locate", locate, a);
  }
  std::tuple<std::vector<cmd::ApackStruct>, std::string, Error> LocateApacks(
      const cmd::ApackRegistry&, const cmd::Args&) override {
    return {{}, "", Unused()};
  }
  // Reading a recipe from text and from a file have separate hooks, so a test can tell which way
  // the service took.
  std::pair<cmd::Recipe, Error> ReadRecipeContent(const std::string& c) override {
    return readRecipeContent ? readRecipeContent(c) : std::pair<cmd::Recipe, Error>{{}, Unused()};
  }
  std::pair<cmd::Recipe, Error> ReadRecipeFile(const std::string& p) override {
    return readRecipeFile ? readRecipeFile(p) : std::pair<cmd::Recipe, Error>{{}, Unused()};
  }
  std::pair<std::string, Error> RunPostInstall(const cmd::Args&) override { return {"", Unused()}; }
  std::pair<std::string, Error> RunPreUninstall(const cmd::Args&) override {
    return {"", Unused()};
  }
  std::pair<std::vector<cmd::RunningPackage>, Error> Running(const cmd::Args& a) override {
    // Recorded here and not through Call, because this hook's answer is a list of packages and
    // does not fit ArgsFn.
    Record("Running", a);
    return running ? running(a) : std::pair<std::vector<cmd::RunningPackage>, Error>{{}, Unused()};
  }
  Error SaveRecipeFile(const std::string&, const cmd::Recipe&) override { return Unused(); }
  std::pair<std::vector<cmd::Package>, Error> SearchManifestPackages(const std::string&,
                                                                     const std::string&) override {
    return {{}, Unused()};
  }
  std::pair<std::vector<cmd::Package>, Error> SearchPackagesOnRemotes(const std::string&,
                                                                      const std::string&,
                                                                      const std::string&) override {
    return {{}, Unused()};
  }
  // A new listener replaces the one before. When several operations share this Core, Report
  // reaches only the listener set last.
  Error SetProgressInfo(std::shared_ptr<cmd::ProgressInfo> info) override {
    std::lock_guard lk(mu);
    progress = std::move(info);
    return Error();
  }
  void SetKeltVersion(const std::string& v) override {
    std::lock_guard lk(mu);
    version = v;
  }
  void SetUserConsole(bool) override {}
  Error StopRunning(const cmd::Args& a) override {
    Record("StopRunning", a);
    return stopRunning ? stopRunning(a) : Unused();
  }
  // The hook takes no arguments: the local packages and the text passed in are dropped.
  std::pair<std::vector<cmd::ZeSDK>, Error> SyncSDKs(
      const std::optional<std::vector<cmd::LocalPackage>>&, const std::string&) override {
    return syncSDKs ? syncSDKs() : std::pair<std::vector<cmd::ZeSDK>, Error>{{}, Unused()};
  }
  std::pair<cmd::ToolsPackagesMap, Error> SyncTools(
      const std::vector<cmd::LocalPackage>& added, const std::vector<cmd::LocalPackage>&) override {
    // Only the first list, the added packages, is handed to the hook; the second is ignored.
    return syncTools ? syncTools(added) : std::pair<cmd::ToolsPackagesMap, Error>{{}, Unused()};
  }
  std::pair<std::string, Error> Uninstall(const cmd::Args& a) override {
    return Call("Uninstall", uninstall, a);
  }
  std::pair<std::vector<cmd::UpdatePkg>, Error> Update(const cmd::Args& a) override {
    Record("Update", a);
    return update ? update(a) : std::pair<std::vector<cmd::UpdatePkg>, Error>{{}, Unused()};
  }
  // Sends one progress report as the Core's engines would.
  void Report(int pct, const std::string& label) {
    std::shared_ptr<cmd::ProgressInfo> p;
    {
      std::lock_guard lk(mu);
      // The pointer is copied under the lock and used after it is released. The listener can then
      // call back into this Core without a deadlock, and it stays alive even if another replaces
      // it meanwhile.
      p = progress;
    }
    (void)pct;
    // A report made before any listener is set does nothing.
    if (p) p->ReportProgess(label);
  }
};

// The other two services of a web application, answering nothing.
struct NoDistraction : kelt::kelt_web_server::service::DistractionServiceAPI {
  std::pair<std::vector<kelt::kelt_web_server::presenter::Distraction>, Error> FetchDistractions()
      override {
    return {{}, Error()};
  }
};
struct NoAuth : kelt::kelt_web_server::service::AuthServiceAPI {
  std::pair<kelt::kelt_web_server::presenter::AuthStatusResponse, Error> CheckAuthStatus()
      override {
    // An empty answer without an error, so a web application can be built and asked without a
    // sign-in manager behind it.
    return {{}, Error()};
  }
  std::pair<kelt::kelt_web_server::presenter::DeviceCodeResponse, Error> FetchDeviceCode()
      override {
    return {{}, Error()};
  }
  Error Logout() override { return Error(); }
};

// The install-service factory of a web application whose Cores are all `core`.
inline auto InstallServiceOver(std::shared_ptr<FakeCore> core) {
  // The returned function keeps a share of the Core, so it can outlive the caller's pointer. The
  // return type is written out so that it gives the interface pointer and not one to the concrete
  // Service.
  return [core](kelt::kelt_web_server::hub::SendFn send)
             -> std::shared_ptr<kelt::kelt_web_server::service::InstallServiceAPI> {
    kelt::kelt_web_server::service::install::Options o;
    o.send = send;
    // Each request for a new Core gets the same object, so the calls of all operations end up in
    // one list that the test can read.
    o.newCore = [core] { return core; };
    // Uses the same send function and Core as the service itself, so progress and results reach
    // the same receiver. Its assets have no folder, so syncing the interface content fails with
    // "offline".
    o.webutil = std::make_shared<kelt::kelt_web_server::service::webutil::WebUtil>(
        send, [core] { return core; }, std::make_shared<FakeAssets>());
    return std::make_shared<kelt::kelt_web_server::service::install::Service>(std::move(o));
  };
}

}  // namespace kelt::testing::web
