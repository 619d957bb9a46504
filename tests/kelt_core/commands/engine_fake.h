// An engine manager whose engines are fakes that remove installed folders as an engine
// would, record every call and fail on request; and installed packages written the way an
// install leaves them (a folder with a file, and the record in local.json).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_engines/engines_api/engines_api.h"
#include "support/test_env.h"

namespace kelt::kelt_core::commands::testing {

using kelt_engines::engines_api::Dependency;
using kelt_engines::engines_api::EngineAPI;
using kelt_engines::engines_api::EngineInfo;
using kelt_engines::engines_api::EngineManagerAPI;
using kelt_engines::engines_api::EngineOptions;
using kelt_engines::engines_api::EngineParams;
using kelt_engines::engines_api::LocalPackage;
using kelt_engines::engines_api::Package;
using kelt_engines::engines_api::ProgressInfo;

// Uninstalling really deletes folders, while installing is left to the `install` callback. Both
// calls are logged before any result is worked out, so a test can inspect calls that ended in an
// error too. Most other methods succeed with empty results.
class FakeEngine : public EngineAPI {
 public:
  explicit FakeEngine(std::string name) : name_(std::move(name)) {}

  // Refs of each UninstallPackages call.
  std::vector<std::vector<std::string>> uninstalls;
  // Holds copies of the parameters, in call order, including calls made while no `install`
  // callback is set.
  std::vector<EngineParams> installs;
  Error uninstallError;          // returned beside what was removed
  std::set<std::string> refuse;  // refs left installed
  // What InstallPackages installs: records written into their folders and returned.
  std::function<std::pair<std::vector<LocalPackage>, Error>(const EngineParams&)> install;

  Error Cancel(bool) override { return Error(); }
  Error ClearAuth(const kelt_engines::engines_api::RemoteFileLists&) override { return Error(); }
  std::pair<std::string, Error> DownloadMetadata(const std::string&, const std::string&,
                                                 const EngineOptions&) override {
    return {"", Error::New("not supported")};
  }
  // Returns each requested recipe as its own dependency under this engine's name, so a graph built
  // on it gains no transitive or cross-boundary packages.
  std::pair<std::vector<Dependency>, Error> GetDependencies(const EngineParams& p) override {
    std::vector<Dependency> deps;
    for (const auto& r : p.RecipePkgs) {
      Dependency d;
      d.Id = r.Id;
      d.Version = r.Version;
      d.InstallerType = name_;
      deps.push_back(d);
    }
    return {deps, Error()};
  }
  std::pair<std::string, Error> Initialize() override { return {"", Error()}; }
  std::pair<std::vector<LocalPackage>, Error> InstallPackages(const EngineParams& p) override {
    installs.push_back(p);
    // Calling an empty std::function throws, so without a callback the install succeeds and
    // returns no packages.
    if (install) return install(p);
    return {{}, Error()};
  }
  std::pair<std::vector<Package>, Error> List(
      const std::optional<std::vector<std::string>>&,
      const kelt_engines::engines_api::RemoteFileLists&) override {
    return {{}, Error()};
  }
  Error RemoteLogin(const std::vector<std::string>&, const std::string&,
                    const std::string&) override {
    return Error();
  }
  std::pair<std::vector<std::string>, Error> Remotes() override { return {{}, Error()}; }
  void ResetCancel() override {}
  void SetProgressInfo(std::shared_ptr<ProgressInfo>) override {}
  // Looks up each ref as "id/version" among LocalPkgs, deletes that package's folder and returns
  // its record. With Refs a/1 and b/2 and b/2 in `refuse`, only a/1 is returned and b/2 keeps its
  // folder. Refs that match no record are skipped without an error.
  std::pair<std::vector<LocalPackage>, Error> UninstallPackages(const EngineParams& p) override {
    uninstalls.push_back(p.Refs);
    std::vector<LocalPackage> removed;
    for (const auto& ref : p.Refs) {
      // LocalPkgs can be unset, so it is tested before the loop below dereferences it.
      if (refuse.count(ref) || !p.LocalPkgs) continue;
      for (const auto& l : *p.LocalPkgs) {
        if (l.Id + "/" + l.Version != ref) continue;
        // The error_code overload keeps remove_all from throwing; a folder that is already gone is
        // not an error for it.
        std::error_code ec;
        std::filesystem::remove_all(l.Path, ec);
        removed.push_back(l);
        // One record per ref is enough, so a duplicate record further on is neither deleted nor
        // returned.
        break;
      }
    }
    return {removed, uninstallError};
  }
  std::pair<std::string, Error> Version() override { return {"1.0.0", Error()}; }

 private:
  std::string name_;
};

// Hands out the engines registered with Add, looked up by exact name. The manager and the test
// share ownership, so callbacks and errors set on an engine after Add still take effect.
class FakeEngineManager : public EngineManagerAPI {
 public:
  std::map<std::string, std::shared_ptr<FakeEngine>> engines;

  // Adding a name again replaces the earlier engine here; a pointer the test still holds then
  // refers to an engine that is no longer handed out.
  std::shared_ptr<FakeEngine> Add(const std::string& name) {
    return engines[name] = std::make_shared<FakeEngine>(name);
  }
  std::pair<std::vector<EngineInfo>, Error> GetEngines(
      const std::string& filter, const std::optional<std::vector<Package>>&) override {
    // The filter is one exact key. An empty or unknown name gives the error, not a list of all
    // engines.
    auto it = engines.find(filter);
    if (it == engines.end())
      return {{}, Errorf("KELT initialization error engine %s is not found", filter)};
    return {{EngineInfo{it->second, filter, filter == "archive", ""}}, Error()};
  }
  std::pair<std::vector<EngineInfo>, Error> GetInstalledEngines() override {
    std::vector<EngineInfo> out;
    // The map is ordered by key, so engines come back sorted by name and not in the order they
    // were added.
    for (const auto& [n, e] : engines) out.push_back({e, n, n == "archive", ""});
    return {out, Error()};
  }
  Error SetProgressInfo(std::shared_ptr<ProgressInfo>) override { return Error(); }
  void SetKeltVersion(const std::string&) override {}
};

// An installed package record whose folder exists (with one file in it).
inline LocalPackage Installed(const std::string& root, const std::string& id,
                              const std::string& version, const std::string& engine,
                              const std::string& type = "tools") {
  // Creates the folder <root>/<id>/<version> and returns the matching record. Nothing is written
  // to local.json here, so a test that needs the record there has to store it itself.
  LocalPackage p;
  p.Id = id;
  p.Version = version;
  p.InstallerType = engine;
  p.PackageType = type;
  p.Path = path::Join(root, id, version);
  kelt::testing::WriteTestFile(p.Path + "/bin/tool", "#!/bin/sh\n");
  return p;
}

// Gives one string to compare, in the order of the input: two packages become "a/1 b/2", and an
// empty list gives "".
inline std::string Ids(const std::vector<LocalPackage>& pkgs) {
  std::string out;
  for (const auto& p : pkgs) out += (out.empty() ? "" : " ") + p.Id + "/" + p.Version;
  return out;
}

}  // namespace kelt::kelt_core::commands::testing
