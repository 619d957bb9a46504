// Hand-written engines and engine manager for Core tests that need to see or steer every
// engine call; each behaviour is a function value the test sets.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelt_engines/engines_api/engines_api.h"

namespace kelt::kelt_core::commands::testing {

using kelt_engines::engines_api::EngineAPI;
using kelt_engines::engines_api::EngineInfo;
using kelt_engines::engines_api::EngineOptions;
using kelt_engines::engines_api::EngineParams;
using kelt_engines::engines_api::RemoteFileLists;

// Answers each call from the matching function value where the test has set one, and otherwise
// with plain success and empty results; DownloadMetadata is the exception and fails. The function
// values are tested before use because calling an empty std::function throws.
class FakeEngine : public EngineAPI {
 public:
  explicit FakeEngine(std::string name) : name(std::move(name)) {}

  std::string name;
  std::function<Error(bool)> onCancel;
  std::function<std::pair<std::vector<metadata::Dependency>, Error>(const EngineParams&)> onDeps;
  std::function<std::pair<std::vector<metadata::LocalPackage>, Error>(const EngineParams&)>
      onInstall;
  std::function<std::pair<std::vector<metadata::LocalPackage>, Error>(const EngineParams&)>
      onUninstall;
  // Atomic, so a test can read them while engine calls run on other threads. Uninstalls have no
  // counter; the size of uninstallParams tells how many there were.
  std::atomic<int> cancels{0}, resets{0}, depCalls{0}, installCalls{0};
  // Guards the three parameter lists below and nothing else. The function values are read without
  // it, so set them before the run that uses them.
  std::mutex mu;
  std::vector<EngineParams> depParams, installParams, uninstallParams;

  Error Cancel(bool console) override {
    // Counted before the handler runs, so a handler that looks at the counter already finds its
    // own call in it.
    ++cancels;
    return onCancel ? onCancel(console) : Error();
  }
  Error ClearAuth(const RemoteFileLists&) override { return Error(); }
  std::pair<std::string, Error> DownloadMetadata(const std::string&, const std::string&,
                                                 const EngineOptions&) override {
    return {"", Error::New("not supported")};
  }
  std::pair<std::vector<metadata::Dependency>, Error> GetDependencies(
      const EngineParams& p) override {
    ++depCalls;
    {
      // The inner block ends the lock before onDeps runs. A handler may therefore block, call the
      // engine again or take mu itself without a deadlock; holding the lock across the handler
      // would break that.
      std::lock_guard<std::mutex> l(mu);
      depParams.push_back(p);
    }
    if (onDeps) return onDeps(p);
    return {{}, Error()};
  }
  std::pair<std::string, Error> Initialize() override { return {"", Error()}; }
  std::pair<std::vector<metadata::LocalPackage>, Error> InstallPackages(
      const EngineParams& p) override {
    ++installCalls;
    {
      std::lock_guard<std::mutex> l(mu);
      installParams.push_back(p);
    }
    if (onInstall) return onInstall(p);
    return {{}, Error()};
  }
  std::pair<std::vector<metadata::Package>, Error> List(
      const std::optional<std::vector<std::string>>&, const RemoteFileLists&) override {
    return {{}, Error()};
  }
  Error RemoteLogin(const std::vector<std::string>&, const std::string&,
                    const std::string&) override {
    return Error();
  }
  std::pair<std::vector<std::string>, Error> Remotes() override { return {{}, Error()}; }
  void ResetCancel() override { ++resets; }
  void SetProgressInfo(std::shared_ptr<metadata::ProgressInfo>) override {}
  std::pair<std::vector<metadata::LocalPackage>, Error> UninstallPackages(
      const EngineParams& p) override {
    {
      std::lock_guard<std::mutex> l(mu);
      uninstallParams.push_back(p);
    }
    if (onUninstall) return onUninstall(p);
    return {{}, Error()};
  }
  std::pair<std::string, Error> Version() override { return {"", Error()}; }
};

// Hands out the engines the test added: GetEngines finds one by its exact name, while
// GetInstalledEngines lists them all in the order they were added.
class FakeEngineManager : public kelt_engines::engines_api::EngineManagerAPI {
 public:
  std::vector<std::shared_ptr<FakeEngine>> engines;
  Error installedError;
  std::map<std::string, Error> getErrors;  // GetEngines fails for these names
  std::atomic<int> getCalls{0};
  std::vector<const void*> catalogues;  // the catalogue each lookup was given, null for none

  // The returned pointer is the same object that lookups hand out, so handlers set on it later
  // still take effect. Names are not checked for duplicates: with two of one name, GetEngines
  // answers the first and GetInstalledEngines lists both.
  std::shared_ptr<FakeEngine> Add(const std::string& name) {
    auto e = std::make_shared<FakeEngine>(name);
    engines.push_back(e);
    return e;
  }
  std::pair<std::vector<EngineInfo>, Error> GetEngines(
      const std::string& filter, const kelt_engines::engines_api::Catalogue& manifest) override {
    ++getCalls;
    // Keeps the address and not a copy, so a test can tell whether two lookups saw the same
    // object. It may be followed only while something else keeps that catalogue alive.
    catalogues.push_back(manifest ? &*manifest : nullptr);
    // Looked up before the engines, so a name listed here fails even when an engine of that name
    // was added.
    if (auto it = getErrors.find(filter); it != getErrors.end()) return {{}, it->second};
    for (const auto& e : engines)
      if (e->name == filter) return {{Info(e)}, Error()};
    return {{}, Error::New("engine " + filter + " not found")};
  }
  std::pair<std::vector<EngineInfo>, Error> GetInstalledEngines() override {
    if (installedError) return {{}, installedError};
    std::vector<EngineInfo> out;
    for (const auto& e : engines) out.push_back(Info(e));
    return {out, Error()};
  }
  Error SetProgressInfo(std::shared_ptr<metadata::ProgressInfo>) override { return Error(); }
  void SetKeltVersion(const std::string&) override {}

 private:
  static EngineInfo Info(const std::shared_ptr<FakeEngine>& e) {
    EngineInfo i;
    i.API = e;
    i.Name = e->name;
    // Only the name "archive" counts as built in; an engine added as "conan" is reported with
    // BuiltIn false.
    i.BuiltIn = e->name == "archive";
    return i;
  }
};

}  // namespace kelt::kelt_core::commands::testing
