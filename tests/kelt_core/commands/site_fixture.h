// The install road against a real package site: an HTTPS server on 127.0.0.1 serving
// manifest sources (zips of package lists, with their time stamps), archives with their
// sha256- checks and the package-type table, and a tool folder whose kelt.ini and
// settings.toml point at it. The Core runs over its real collaborators (the archive engine
// among them); a routing manager can answer some engine names with fake engines.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "effects_fixture.h"
#include "fake_engines.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_engines/engines_fixture.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::kelt_core::commands {
// The sign-in check of the restricted-package messages (install.cc).
extern std::function<bool()> currentSessionIsLoggedInFn;
}  // namespace kelt::kelt_core::commands

namespace kelt::kelt_core::commands::testing {

using kelt_engines::testing::Sha256Hash;
using kelt_engines::testing::ZipBytes;
using kelt_engines::testing::ZipEntry;

// The real engine manager, except for the engine names that `fakes` answers.
class RoutingManager : public kelt_engines::engines_api::EngineManagerAPI {
 public:
  explicit RoutingManager(std::shared_ptr<kelt_engines::engines_api::EngineManagerAPI> real)
      : real_(std::move(real)) {}

  std::map<std::string, std::shared_ptr<FakeEngine>> fakes;
  std::vector<const void*> catalogues;  // the catalogue each lookup was given, null for none

  std::shared_ptr<FakeEngine> Add(const std::string& name) {
    auto e = std::make_shared<FakeEngine>(name);
    fakes[name] = e;
    return e;
  }
  std::pair<std::vector<EngineInfo>, Error> GetEngines(
      const std::string& filter, const kelt_engines::engines_api::Catalogue& m) override {
    catalogues.push_back(m ? &*m : nullptr);
    if (auto it = fakes.find(filter); it != fakes.end()) return {{Info(it->second)}, Error()};
    return real_->GetEngines(filter, m);
  }
  std::pair<std::vector<EngineInfo>, Error> GetInstalledEngines() override {
    auto [out, err] = real_->GetInstalledEngines();
    for (const auto& [name, e] : fakes) out.push_back(Info(e));
    return {out, err};
  }
  Error SetProgressInfo(std::shared_ptr<metadata::ProgressInfo> p) override {
    return real_->SetProgressInfo(std::move(p));
  }
  void SetKeltVersion(const std::string& v) override { real_->SetKeltVersion(v); }

 private:
  static EngineInfo Info(const std::shared_ptr<FakeEngine>& e) {
    EngineInfo i;
    i.API = e;
    i.Name = e->name;
    i.Version = "1.0.0";
    return i;
  }
  std::shared_ptr<kelt_engines::engines_api::EngineManagerAPI> real_;
};

// Makes `e` resolve each request to itself, with no dependencies.
inline void ResolvesItsRequests(FakeEngine& e) {
  e.onDeps = [name = e.name](const EngineParams& p) {
    std::vector<Dependency> deps;
    for (const auto& r : p.RecipePkgs) {
      Dependency d;
      d.Id = r.Id;
      d.Version = r.Version;
      d.InstallerType = name;
      deps.push_back(d);
    }
    return std::pair<std::vector<Dependency>, Error>{deps, Error()};
  };
}

// Makes `e` install each reference it is given ("id/version") as a record in `dir`, with
// `reference` as its reference when not empty.
inline void InstallsItsRefs(FakeEngine& e, const std::string& dir,
                            const std::string& reference = "") {
  e.onInstall = [name = e.name, dir, reference](const EngineParams& p) {
    std::vector<LocalPackage> out;
    for (const auto& ref : p.Refs) {
      LocalPackage l;
      l.Id = ref.substr(0, ref.find('/'));
      l.Version = ref.find('/') == std::string::npos ? "" : ref.substr(ref.find('/') + 1);
      l.InstallerType = name;
      l.Reference = reference;
      l.Path = dir;
      out.push_back(l);
    }
    return std::pair<std::vector<LocalPackage>, Error>{out, Error()};
  };
}

class SiteTest : public EffectsTest {
 protected:
  void SetUp() override {
    EffectsTest::SetUp();
    // The run's temporary folders go inside the test's HOME, where the test can see them.
    const char* t = std::getenv("TMPDIR");
    oldTmp_ = t ? std::optional<std::string>(t) : std::nullopt;
    tmp_ = kelt::testing::MakeTempDir("tmp");
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    savedRemotes_ = getRestrictedManifestRemotesFn;
    savedAuth_ = getAuthFn;
    savedLoggedIn_ = currentSessionIsLoggedInFn;
    savedArchiveURL_ = getArchiveURLFn;
    savedAuthAPI_ = authAPIFn;
    getRestrictedManifestRemotesFn = [] {
      return std::pair<std::vector<metadata::ManifestRemote>, Error>{{}, Error()};
    };
    getAuthFn = [] { return std::pair<std::optional<auth::Auth>, Error>{std::nullopt, Error()}; };
    currentSessionIsLoggedInFn = [] { return false; };

    PkgTypes("[]");
    WriteConfig();
    Sources({{"GA", "/ga/"}});
  }
  void TearDown() override {
    getRestrictedManifestRemotesFn = savedRemotes_;
    getAuthFn = savedAuth_;
    currentSessionIsLoggedInFn = savedLoggedIn_;
    getArchiveURLFn = savedArchiveURL_;
    authAPIFn = savedAuthAPI_;
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    EffectsTest::TearDown();
  }

  // kelt.ini: every address the tool could reach points at the site (the manifest asset
  // only when `manifestAsset`, since a configured one stands in for the "GA" source).
  void WriteConfig(bool manifestAsset = true) {
    std::string ini = "[settings]\nengines = archive\n";
    if (manifestAsset) ini += "assetsManifest = " + server_.Url("/ga/manifest.zip") + "\n";
    for (const auto& [key, p] : {std::pair<const char*, const char*>{"assetsGui", "/gui.zip"},
                                 {"assetsSettings", "/settings.zip"},
                                 {"assetsPkgTypes", "/packages_types.json"},
                                 {"zendrelInstallerUpdates", "/kelt-app"},
                                 {"sfOauthBaseUrl", "/portal/"}})
      ini += std::string(key) + " = " + server_.Url(p) + "\n";
    kelt::testing::WriteTestFile(KeltDir() + "/kelt.ini", ini);
    kelt_libs::util::internal::ResetConfigStateForTest();
  }

  // settings.toml with these sources (name, path on the site), in order.
  void Sources(const std::vector<std::pair<std::string, std::string>>& sources) {
    std::string text;
    for (const auto& [name, p] : sources)
      text += "[[remotes.sources]]\nname = \"" + name + "\"\nurl = \"" + server_.Url(p) + "\"\n\n";
    kelt::testing::WriteTestFile(KeltDir() + "/settings.toml", text);
  }

  void PkgTypes(const std::string& json) {
    server_.Serve("/packages_types.json", json);
    server_.Serve("/packages_types.json.timestamp", std::to_string(++stamp_), "text/plain");
  }

  // Publishes a manifest source at `dir` (such as "/ga/"): package lists by file name and
  // engine remote files by engine name, with a newer time stamp than any before.
  // A `stamp` of 0 takes the next one.
  void Publish(const std::string& dir, const std::map<std::string, std::vector<Package>>& lists,
               const std::map<std::string, std::string>& remotes = {}, int stamp = 0) {
    std::vector<ZipEntry> entries;
    for (const auto& [file, pkgs] : lists) entries.push_back({"manifest/" + file, Json(pkgs)});
    for (const auto& [engine, body] : remotes)
      entries.push_back({"remotes/" + engine + "-remotes.json", body});
    PublishZip(dir, ZipBytes(entries), stamp);
  }
  void PublishZip(const std::string& dir, const std::string& zip, int stamp = 0) {
    server_.Serve(dir + "manifest.zip", zip, "application/zip");
    server_.Serve(dir + "manifest.zip.timestamp", std::to_string(stamp ? stamp : ++stamp_),
                  "text/plain");
  }
  // The one GA source holding `pkgs`.
  void Catalogue(const std::vector<Package>& pkgs) { Publish("/ga/", {{"packages.json", pkgs}}); }

  static std::string Json(const std::vector<Package>& pkgs) { return json::Marshal(pkgs); }

  // An archive package whose zip the site serves: its files lie under a top folder named
  // after the id; bin/tool prints `content`.
  Package Pkg(const std::string& id, const std::string& version, const std::string& content = "",
              std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> entries = {
        {id + "/bin/tool",
         "#!/bin/sh\necho " + (content.empty() ? id + " " + version : content) + "\n", 0755}};
    for (auto& e : extra) entries.push_back({id + "/" + e.name, e.data, e.mode});
    const std::string body = ZipBytes(entries);
    const std::string at =
        "/archives/" + id + "-" + version + "-" + std::to_string(++archives_) + ".zip";
    server_.Serve(at, body, "application/zip");
    archiveBodies_[at] = body;
    Package p;
    p.Id = id;
    p.Version = version;
    p.InstallerType = "archive";
    p.PackageType = "tools";
    p.Label = id + " label";
    metadata::Archive a;
    a.OS = "linux";
    a.Arch = "amd64";
    a.URL = server_.Url(at);
    a.Signature = Sha256Hash(body);
    p.Archives.push_back(a);
    return p;
  }
  // A catalogue entry of another engine (no archive).
  static Package Other(const std::string& id, const std::string& version, const std::string& engine,
                       const std::string& type = "tools") {
    Package p;
    p.Id = id;
    p.Version = version;
    p.InstallerType = engine;
    p.PackageType = type;
    return p;
  }
  // The path of a package's archive on the site.
  static std::string ArchivePath(const Package& p) {
    const std::string& u = p.Archives.at(0).URL;
    return u.substr(u.find('/', std::string("https://").size()));
  }
  // The zip that the site serves for a package made by Pkg.
  const std::string& ArchiveBody(const Package& p) const {
    return archiveBodies_.at(ArchivePath(p));
  }

  std::pair<std::string, Error> Install(Args a) { return core_->Install(a); }
  std::pair<std::string, Error> InstallRefs(std::vector<std::string> refs, bool json = true) {
    return core_->Install({{"refs", std::move(refs)}, {"json", json}});
  }

  std::vector<LocalPackage> Locals() {
    auto [l, err] = core_->util->ReadLocals();
    EXPECT_FALSE(err) << err.Message();
    return l;
  }
  // "id/version ..." of the local database.
  std::string Recorded() {
    std::string out;
    for (const auto& p : Locals()) out += (out.empty() ? "" : " ") + p.Id + "/" + p.Version;
    return out;
  }
  const LocalPackage* Local(const std::vector<LocalPackage>& l, const std::string& id,
                            const std::string& version) {
    for (const auto& p : l)
      if (p.Id == id && p.Version == version) return &p;
    return nullptr;
  }
  std::string LocalDbText() { return kelt::testing::ReadTestFile(KeltDir() + "/local.json"); }
  // What is left in the temporary folder.
  std::vector<std::string> TempLeft() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_))
      out.push_back(e.path().filename().string());
    return out;
  }
  // The engines of this Core become a routing manager over the real one.
  std::shared_ptr<RoutingManager> Routing() {
    std::shared_ptr<RoutingManager> m;
    Remake([&](CoreParts& p) {
      p.engineManager = m = std::make_shared<RoutingManager>(p.engineManager);
    });
    return m;
  }

  kelt::testing::FixtureServer server_;
  std::string tmp_;

 private:
  int stamp_ = 1000;
  int archives_ = 0;
  std::map<std::string, std::string> archiveBodies_;  // archive path -> zip
  std::optional<std::string> oldTmp_;
  decltype(getRestrictedManifestRemotesFn) savedRemotes_;
  decltype(getAuthFn) savedAuth_;
  std::function<bool()> savedLoggedIn_;
  decltype(getArchiveURLFn) savedArchiveURL_;
  decltype(authAPIFn) savedAuthAPI_;
};

}  // namespace kelt::kelt_core::commands::testing
