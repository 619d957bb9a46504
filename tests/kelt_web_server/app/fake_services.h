// Services that answer what a test sets and record what the routes passed them, and the real
// application over them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelt_web_server/client/harness.h"
#include "kelt_web_server/service/api/api.h"

namespace kelt::testing::web {

namespace ws = kelt::kelt_web_server;
namespace md = kelt::kelt_core::metadata;

// Each override except InstallingOperation logs itself through Call and returns its prepared value
// together with fail, so setting fail does not empty the payload beside it. The prepared values
// and fail are read without the lock, so a test sets them before it sends the request.
struct FakeInstall : ws::service::InstallServiceAPI {
  // Taken by Call, Op and InstallingOperation. A test that touches calls or installing while
  // requests are still running has to hold it too.
  std::mutex mu;
  Error fail;  // every operation returns this error
  std::vector<ws::presenter::Pkg> pkgs;
  std::vector<md::RecipePackage> wanted;  // what an imported recipe asked for
  std::vector<std::string> calls;         // "Op arg1 arg2"
  std::string lastContent;
  // Shared by Update, Install, Uninstall, Running and StopRunning, so it holds the packages of
  // whichever of these ran last; calls tells which one that was.
  std::vector<ws::entities::Pkg> lastPkgs;
  std::vector<md::RecipePackage> lastRefs;
  md::LocalPackage lastLocal;
  std::string url = "https://updates.example.test/app";
  std::string zipName = "kelt_logs_1.zip";

  // Locks mu itself, so the caller must not hold it: a std::mutex cannot be locked twice by one
  // thread.
  void Call(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::pair<std::vector<ws::presenter::Pkg>, Error> List() override {
    Call("List");
    return {pkgs, fail};
  }
  std::pair<std::vector<ws::presenter::ZeSDK>, Error> ListZeSDK() override {
    Call("ListZeSDK");
    return {{}, fail};
  }
  std::pair<std::vector<ws::presenter::Pkg>, Error> ListRecipe(const std::string& f) override {
    Call("ListRecipe " + f);
    return {pkgs, fail};
  }
  std::pair<std::vector<md::UpdatePkg>, Error> FetchUpdates() override {
    Call("FetchUpdates");
    return {{}, fail};
  }
  // Common body of Update, Install and Uninstall. With c "c1" and o "o1", Install logs "Install c1
  // o1"; the packages are not part of that line and are found in lastPkgs.
  Error Op(const char* name, const std::string& c, const std::string& o,
           const std::vector<ws::entities::Pkg>& p) {
    // Has to come before the lock below, since Call takes the same mutex and would otherwise block
    // on it.
    Call(std::string(name) + " " + c + " " + o);
    std::lock_guard lk(mu);
    lastPkgs = p;
    return fail;
  }
  Error Update(const std::string& c, const std::string& o,
               const std::vector<ws::entities::Pkg>& p) override {
    return Op("Update", c, o, p);
  }
  Error Install(const std::string& c, const std::string& o,
                const std::vector<ws::entities::Pkg>& p) override {
    return Op("Install", c, o, p);
  }
  Error Uninstall(const std::string& c, const std::string& o,
                  const std::vector<ws::entities::Pkg>& p) override {
    return Op("Uninstall", c, o, p);
  }
  std::pair<std::string, Error> ZendrelInstallerUpdates(const std::string& r) override {
    Call("ZendrelInstallerUpdates " + r);
    // The argument is appended to url, so the reply itself shows what the route passed on: url "u"
    // and r "7" give "u/7".
    return {url + "/" + r, fail};
  }
  std::pair<std::vector<ws::presenter::RecipeItem>, Error> FetchTechnologies() override {
    Call("FetchTechnologies");
    return {{}, fail};
  }
  std::pair<ws::service::ImportedRecipe, Error> ImportRecipe(const std::string& c) override {
    Call("ImportRecipe");
    // The recipe text stays out of the call line, which is just "ImportRecipe", and is kept whole
    // here for comparison.
    lastContent = c;
    return {{pkgs, wanted}, fail};
  }
  std::pair<std::string, Error> ExportRecipe(const std::vector<md::RecipePackage>& r) override {
    Call("ExportRecipe");
    lastRefs = r;
    return {"\n[dependency]\n", fail};
  }
  std::pair<std::vector<ws::presenter::Pkg>, Error> Locate(const std::string& id) override {
    Call("Locate " + id);
    return {pkgs, fail};
  }
  std::pair<std::vector<ws::presenter::ZeSDK>, Error> LocateZeSDK() override {
    Call("LocateZeSDK");
    return {{}, fail};
  }
  Error SyncTool(const md::LocalPackage& p) override {
    // Just the id goes into the call line; the other fields are checked through lastLocal.
    Call("SyncTool " + p.Id);
    lastLocal = p;
    return fail;
  }
  std::map<std::string, std::string> installing;  // package id -> operation id
  // Leaves no entry in calls, so lookups do not disturb a test that compares the whole call list.
  // An id missing from installing gives an empty string.
  std::string InstallingOperation(const std::string& id) override {
    std::lock_guard lk(mu);
    auto it = installing.find(id);
    return it == installing.end() ? "" : it->second;
  }
  Error Cancel(const std::string& o) override {
    Call("Cancel " + o);
    return fail;
  }
  Error Launch(const std::string& l, const std::string& p) override {
    Call("Launch " + l + " " + p);
    return fail;
  }
  std::pair<std::vector<md::RunningPackage>, Error> Running(
      const std::vector<ws::entities::Pkg>& p) override {
    Call("Running");
    lastPkgs = p;
    return {{}, fail};
  }
  Error StopRunning(const std::vector<ws::entities::Pkg>& p) override {
    Call("StopRunning");
    lastPkgs = p;
    return fail;
  }
  std::tuple<std::string, std::string, Error> ExportLogsDownload() override {
    Call("ExportLogsDownload");
    return {"PK\x05\x06zip-bytes", zipName, fail};
  }
};

// Keeps no record of calls; a test sees it through the reply alone.
struct FakeDistraction : ws::service::DistractionServiceAPI {
  Error fail;
  std::vector<ws::presenter::Distraction> list;
  std::pair<std::vector<ws::presenter::Distraction>, Error> FetchDistractions() override {
    return {list, fail};
  }
};

struct FakeAuth : ws::service::AuthServiceAPI {
  Error fail;
  std::pair<ws::presenter::AuthStatusResponse, Error> CheckAuthStatus() override {
    return {{}, fail};
  }
  std::pair<ws::presenter::DeviceCodeResponse, Error> FetchDeviceCode() override {
    // The code and the one inside the address are the same text, so the two fields of the reply
    // agree.
    return {{"ABCD-EFGH", "https://portal.example.test/activate?user_code=ABCD-EFGH"}, fail};
  }
  Error Logout() override { return fail; }
};

// The real application over the fake services, on a free loopback port.
class AppTest : public ::testing::Test {
 protected:
  // The fakes are made before the app because the factories read these members at the moment they
  // are called, and would hand out null pointers if that happened earlier.
  void SetUp() override {
    install = std::make_shared<FakeInstall>();
    distraction = std::make_shared<FakeDistraction>();
    auth = std::make_shared<FakeAuth>();
    ws::app::Services s;
    // Every call returns the same object, so what a route records is visible through the fixture's
    // own pointer. The send function is dropped, so the fake pushes no messages.
    s.install = [this](ws::hub::SendFn) { return install; };
    s.distraction = [this] { return distraction; };
    s.auth = [this](ws::hub::SendFn) { return auth; };
    app = std::make_unique<RunningApp>(s);
    port = app->Port();
  }
  // Ends the app while the whole fixture still exists, since the factories given to it hold this.
  void TearDown() override { app.reset(); }
  // Has no trailing slash, so it serves both as an Origin value and as the front of a request
  // address.
  std::string Own() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<FakeInstall> install;
  std::shared_ptr<FakeDistraction> distraction;
  std::shared_ptr<FakeAuth> auth;
  std::unique_ptr<RunningApp> app;
  int port = 0;
};

}  // namespace kelt::testing::web
