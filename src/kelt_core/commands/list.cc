// List: the user-selectable ids, the content and versions of packages with their
// installations, and the dependency graphs of one id, of the whole catalogue or of a recipe.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "kelt_core/commands/internal/core_internal.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/version.h"

namespace kelt::kelt_core::commands {

namespace {

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::PkgSemVer;
using kelt_core::metadata::color::Color;
using kelt_core::metadata::color::Println;

struct dependencyList {
  std::string Id;
  std::string Version;
  std::vector<std::string> Installations;
};
KELT_JSON_RECORD(dependencyList, kelt::json::Field("id", &Self::Id),
                 kelt::json::Field("version", &Self::Version, kelt::json::kOmitEmpty),
                 kelt::json::Field("installations", &Self::Installations, kelt::json::kOmitEmpty))

// One listed package: the catalogue entry (its own dependency list emptied, so the key
// "dependencies" is always the list below), then what is installed of it.
struct listPkg : Package {
  std::vector<std::string> Installations;
  std::vector<dependencyList> ListDependencies;
  bool Virtual = false;
  std::string RestrictedAction;

  std::string MakeString() const;
};
KELT_JSON_RECORD(listPkg, kelt::json::Embed<Package>(),
                 kelt::json::Field("installations", &Self::Installations, kelt::json::kOmitEmpty),
                 kelt::json::Field("dependencies", &Self::ListDependencies, kelt::json::kOmitEmpty),
                 kelt::json::Field("virtual", &Self::Virtual, kelt::json::kOmitEmpty),
                 kelt::json::Field("restrictedAction", &Self::RestrictedAction,
                                   kelt::json::kOmitEmpty))

std::string listPkg::MakeString() const {
  std::string s = Package::String(kelt_core::metadata::kFormatDefault);
  if (!Installations.empty()) {
    s += "  Installation:\n";
    for (const auto& p : Installations) s += Sprintf("    %s\n", p);
  }
  if (!ListDependencies.empty()) {
    s += "  Dependencies:\n";
    for (const auto& d : ListDependencies) {
      s += Sprintf("    Id: %s\n", d.Id);
      if (!d.Version.empty()) s += Sprintf("    Version: %s\n", d.Version);
      if (!d.Installations.empty()) {
        s += "    Installation:\n";
        for (const auto& p : d.Installations) s += Sprintf("      %s\n", p);
      }
    }
  }
  return s;
}

// -1, 0 or 1: semantic order when both versions parse for their installer types, else the
// byte order of the texts.
int compareVersionTexts(const std::string& a, const std::string& a_type, const std::string& b,
                        const std::string& b_type) {
  auto [va, ea] = PkgSemVer(a, a_type);
  auto [vb, eb] = PkgSemVer(b, b_type);
  if (!ea && !eb) return semver::Compare(va, vb);
  return a < b ? -1 : (a == b ? 0 : 1);
}

// An insertion sort: the mixed semantic/byte order is not transitive, which std::sort
// does not tolerate.
template <class T, class Less>
void sortTolerant(std::vector<T>& v, Less less) {
  for (size_t i = 1; i < v.size(); ++i)
    for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
}

const LocalPackage* findLatestLocalPackage(const std::vector<const LocalPackage*>& pkgs) {
  if (pkgs.empty()) return nullptr;
  const LocalPackage* best = pkgs.front();
  for (const LocalPackage* p : pkgs)
    if (compareVersionTexts(p->Version, p->InstallerType, best->Version, best->InstallerType) > 0)
      best = p;
  return best;
}

void setDependencyInstallations(dependencyList& dep, const std::vector<LocalPackage>& locals) {
  if (!dep.Version.empty()) {
    for (const auto& l : locals)
      if (l.Id == dep.Id && l.Version == dep.Version) dep.Installations.push_back(l.Path);
    return;
  }
  std::vector<const LocalPackage*> same;
  for (const auto& l : locals)
    if (l.Id == dep.Id) same.push_back(&l);
  if (const LocalPackage* latest = findLatestLocalPackage(same)) dep.Installations = {latest->Path};
}

listPkg createListPkgLocal(const Package& entry) {
  listPkg r;
  static_cast<Package&>(r) = entry;
  r.Virtual = entry.IsVirtual();
  for (const auto& d : entry.Dependencies) r.ListDependencies.push_back({d.Id, d.Version, {}});
  r.Dependencies.clear();
  return r;
}

std::vector<std::string> splitSlash(const std::string& ref) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t s = ref.find('/', start);
    parts.push_back(ref.substr(start, s == std::string::npos ? std::string::npos : s - start));
    if (s == std::string::npos) return parts;
    start = s + 1;
  }
}

// --- user-selectable ids ------------------------------------------------------------------

std::pair<std::vector<std::string>, Error> getPackageIds(Core& c) {
  auto [sources, err] = syncManifestDirs(c);
  if (err) return {{}, err};
  std::vector<std::string> ids;
  std::set<std::string> taken;
  for (const auto& src : sources) {
    DIR* d = ::opendir(src.Dir.c_str());
    if (d == nullptr) return {{}, PathError("open", src.Dir, errno)};
    std::vector<std::string> names;  // in the folder's own order
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    for (const auto& n : names) {
      const std::string file = src.Dir + "/" + n;
      auto [text, rerr] = c.system->OSReadFile(file);
      if (rerr) return {{}, rerr};
      std::vector<Package> pkgs;
      if (Error perr = json::Unmarshal(text, pkgs))
        return {{}, Errorf("JSON file %s parsing error: %w", file, perr)};
      for (const auto& p : pkgs) {
        if (taken.count(p.Id)) continue;
        if (!p.IsInstallable() || p.PackageType == "system" || p.SubPackage) continue;
        taken.insert(p.Id);
        ids.push_back(p.Id);
      }
    }
  }
  return {ids, Error()};
}

std::pair<std::string, Error> printIds(Core& c, bool isJSON) {
  auto [ids, err] = getPackageIds(c);
  if (err) return {"", err};
  if (isJSON) return {json::MarshalIndent(ids, "", " "), Error()};
  std::sort(ids.begin(), ids.end());
  Println(Color::kCyan, "User selectable IDs:");
  for (const auto& id : ids) Println(Color::kWhite, Sprintf("   %s", id));
  return {"", Error()};
}

// --- content and versions -------------------------------------------------------------------

std::pair<std::string, Error> printContent(Core& c, const std::vector<std::string>& ids,
                                           const std::string& filterVersion, bool listVersions,
                                           bool isJSON, bool uncOutput) {
  auto [entries, merr] = readManifest(c, ids, filterVersion);
  if (merr) return {"", merr};
  if (entries.empty()) return {"", Error::New("No packages are found")};

  if (listVersions) {
    std::vector<std::string> versions;
    for (const auto& e : entries) versions.push_back(e.Version);
    if (isJSON) return {json::MarshalIndent(versions, "", " "), Error()};
    Println(Color::kCyan, Sprintf("Versions for package %s:\n", entries.front().Id));
    for (const auto& v : versions) Println(Color::kWhite, Sprintf("  %s\n", v));
    return {"", Error()};
  }

  std::vector<listPkg> records;
  for (const auto& ref : ids) {
    const auto parts = splitSlash(ref);
    if (parts.size() == 1) {
      for (const auto& e : entries)
        if (e.Id == ref && e.IsInstallable()) records.push_back(createListPkgLocal(e));
    } else if (parts.size() == 2) {
      std::vector<Package> same;
      for (const auto& e : entries)
        if (e.Id == parts[0]) same.push_back(e);
      auto [pick, perr] =
          kelt_core::metadata::SearchManifestClosestPackage(same, parts[0], parts[1], true);
      if (!perr && pick.IsInstallable()) records.push_back(createListPkgLocal(pick));
    }
  }

  auto [locals, lerr] = c.util->ReadLocals();
  if (!lerr) {
    for (auto& r : records) {
      for (const auto& l : locals)
        if (l.Id == r.Id && l.Version == r.Version) r.Installations.push_back(l.Path);
      for (auto& d : r.ListDependencies) setDependencyInstallations(d, locals);
    }
  }
  for (auto& r : records)
    for (auto& p : r.Installations) p = c.util->ConvertToFromUnc(uncOutput, p);

  sortTolerant(records, [](const listPkg& a, const listPkg& b) {
    return compareVersionTexts(a.Version, a.InstallerType, b.Version, b.InstallerType) < 0;
  });

  if (isJSON) {
    const bool signedIn = currentSessionIsLoggedInFn();
    for (auto& r : records)
      if (r.RestrictedType == kelt_core::metadata::kAdvertisedRestricted)
        r.RestrictedAction = signedIn ? "contact-sales" : "login";
    return {json::MarshalIndent(records, "", " "), Error()};
  }
  Println(Color::kCyan, "Packages content:\n");
  for (const auto& r : records) {
    Println(Color::kWhite, r.MakeString() + "\n");
    const std::string hint = advertisedAccessMessage(r);
    if (!hint.empty()) Println(Color::kYellow, Sprintf("  Restricted package. %s\n", hint));
  }
  return {"", Error()};
}

// --- dependency graphs --------------------------------------------------------------------

void addIdToMap(pkgsByEngineMap& m, const std::string& engine, RecipePackage pkg) {
  m[engine].push_back(std::move(pkg));
}

std::tuple<std::vector<Dependency>, EnginesDepsMap, Error> prepareDependenciesForRecipe(
    Core& c, const pkgsByEngineMap& groups, const std::vector<Package>& manifest,
    const std::shared_ptr<EngineOptions>& engineOptions) {
  std::vector<Dependency> all;
  EnginesDepsMap byEngine;
  for (const auto& [engine, pkgs] : groups) {
    for (const auto& pkg : pkgs) {
      installParams ip;
      ip.pkgsByEngine[engine] = {pkg};
      ip.remoteFilesByEngine = remoteFilesByEngine(c, {engine});
      ip.restrictedRemoteFilesByEngine = restrictedRemoteFilesByEngine(c, {engine});
      ip.manifest = manifest;
      ip.engineOptions = engineOptions;
      auto [deps, depsByEngine, err] = buildDependencyGraph(c, ip);
      if (err) {
        const std::string name = IdVersionOf(pkg.Id, pkg.Version);
        if (!pkg.Optional)
          return {{}, {}, Errorf("error preparing dependencies for package %s: %w", name, err)};
        const std::string warning = Sprintf(
            "Warning: dependency preparation error for the optional package %s: %v", name, err);
        if (c.progressInfo) {
          c.progressInfo->ReportProgess(warning);
        } else {
          kelt_core::metadata::color::WriteStdout(warning + "\n");
        }
        continue;
      }
      for (const auto& d : deps) {
        bool have = false;
        for (const auto& a : all) have = have || (a.Id == d.Id && a.Version == d.Version);
        if (!have) all.push_back(d);
      }
      for (const auto& [e, list] : depsByEngine) {
        auto it = byEngine.find(e);
        if (it == byEngine.end()) {
          byEngine[e] = list;
          continue;
        }
        for (const auto& d : list) {
          bool have = false;
          for (const auto& x : it->second) have = have || x.Equal(d);
          if (!have) it->second.push_back(d);
        }
      }
    }
  }
  return {all, byEngine, Error()};
}

std::pair<std::string, Error> prepareDependenciesList(
    Core& c, const pkgsByEngineMap& groups, const std::vector<Package>& manifest, bool isJSON,
    bool isRecipe, const std::shared_ptr<EngineOptions>& engineOptions) {
  const auto engines = engineNamesOf(groups);
  const auto restricted = restrictedRemoteFilesByEngine(c, engines);
  if (Error e = ensureRemoteAuthForEngines(c, groups, manifest, restricted)) return {"", e};

  std::vector<Dependency> all;
  EnginesDepsMap byEngine;
  Error err;
  if (!isRecipe) {
    installParams ip;
    ip.pkgsByEngine = groups;
    ip.remoteFilesByEngine = remoteFilesByEngine(c, engines);
    ip.restrictedRemoteFilesByEngine = restricted;
    ip.manifest = manifest;
    ip.engineOptions = engineOptions;
    std::tie(all, byEngine, err) = buildDependencyGraph(c, ip);
  } else {
    std::tie(all, byEngine, err) = prepareDependenciesForRecipe(c, groups, manifest, engineOptions);
  }
  if (err) return {"", err};

  if (isJSON) return {json::MarshalIndent(all, "", " "), Error()};
  Println(Color::kCyan, "All Packages:\n");
  for (const auto& d : all) d.ColorPrint();
  Println(Color::kCyan, "\nPackages By Engine:\n");
  for (auto& [engine, list] : byEngine) {
    std::vector<Dependency> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [](const Dependency& a, const Dependency& b) { return a.Id < b.Id; });
    Println(Color::kGreen, Sprintf("Engine: %s", engine));
    for (const auto& d : sorted) {
      Println(Color::kWhite, Sprintf("  %s", d.Id));
      Println(Color::kWhite, Sprintf("    Version: %s", d.Version));
      if (!d.Reference.empty()) Println(Color::kWhite, Sprintf("    Reference: %s", d.Reference));
      if (!d.Path.empty()) Println(Color::kWhite, Sprintf("    Path: %s", d.Path));
    }
  }
  return {"", Error()};
}

std::pair<std::string, Error> printDepsIds(Core& c, const std::string& id,
                                           const std::string& engine,
                                           const std::string& filterVersion, bool isJSON,
                                           const std::shared_ptr<EngineOptions>& engineOptions) {
  auto [manifest, merr] = readManifest(c, std::nullopt, "");
  if (merr) return {"", merr};
  pkgsByEngineMap groups;
  if (id == "*") {
    for (const auto& p : manifest) {
      RecipePackage r;
      r.Id = p.Id;
      r.InstallerType = p.InstallerType;
      r.Version = p.Version;
      addIdToMap(groups, p.InstallerType, std::move(r));
    }
  } else {
    auto [r, rerr] = kelt_core::metadata::MakeRecipeFromRef(id);
    if (rerr) return {"", rerr};
    if (engine != "conan" && r.Version.empty() && !filterVersion.empty()) r.Version = filterVersion;
    std::string eng = engine;
    if (eng.empty()) {
      auto [found, eerr] = kelt_core::metadata::SearchManifestEngine(manifest, r.Id, r.Version);
      if (eerr) return {"", eerr};
      eng = found;
    }
    if (r.InstallerType.empty()) r.InstallerType = eng;
    addIdToMap(groups, eng, std::move(r));
  }
  return prepareDependenciesList(c, groups, manifest, isJSON, false, engineOptions);
}

std::pair<std::string, Error> printDepsFile(Core& c, const std::string& fileName, bool isJSON,
                                            const std::shared_ptr<EngineOptions>& engineOptions) {
  auto [manifest, merr] = readManifest(c, std::nullopt, "");
  if (merr) return {"", merr};
  auto [groups, recipe, rerr] = readRecipeToMap(c, fileName, manifest, true);
  if (rerr) return {"", rerr};
  return prepareDependenciesList(c, groups, manifest, isJSON, true, engineOptions);
}

// Applies settings for one call and puts the whole configuration back on every way out.
class temporarySettings {
 public:
  explicit temporarySettings(kelt_libs::util::UtilAPI& util) : util_(util) {}
  Error Apply(const kelt_libs::util::Settings& s) {
    if (auto* u = dynamic_cast<kelt_libs::util::Util*>(&util_)) {
      snapshot_ = u->SnapshotConfig();
    } else {
      taken_ = util_.GetSettings();
    }
    active_ = true;
    return util_.UpdateSettings(s);
  }
  ~temporarySettings() {
    if (!active_) return;
    if (snapshot_) {
      // Keys the call added are removed again, not merely reset.
      if (auto* u = dynamic_cast<kelt_libs::util::Util*>(&util_))
        u->RestoreConfig(std::move(*snapshot_));
    } else {
      util_.UpdateSettings(taken_);
    }
  }

 private:
  kelt_libs::util::UtilAPI& util_;
  bool active_ = false;
  std::optional<kelt_libs::util::ConfigSnapshot> snapshot_;
  kelt_libs::util::Settings taken_;
};

}  // namespace

std::pair<std::string, Error> Core::List(const Args& args) {
  auto [o, oerr] = ListOptions::FromArgs(args);
  if (oerr) return {"", oerr};
  const std::vector<std::string> ids = o.ids.Get();
  const bool packageIds = o.packageIds.Get(), deps = o.deps.Get(),
             listVersions = o.listVersions.Get(), isJSON = o.json.Get(),
             uncOutput = o.uncOutput.Get();
  const std::string fileName = o.fileName.Get(), filterVersion = o.filterVersion.Get(),
                    engine = o.engine.Get();
  const std::map<std::string, std::string> settings = o.settings.Get();

  temporarySettings temp(*util);
  if (!settings.empty()) {
    if (Error e = temp.Apply(settings)) return {"", e};
  }
  // checkUpdates is taken once the settings hold (its wrong type is reported here).
  auto [engineOptions, eerr] = createEngineOptions(o.checkUpdates);
  if (eerr) return {"", eerr};

  if (!fileName.empty()) return printDepsFile(*this, fileName, isJSON, engineOptions);
  if (deps) {
    if (ids.empty()) return {"", Error::New("id for dependencies list missed")};
    if (ids.size() > 1) return {"", Error::New("it shall be only one id for dependencies list")};
    return printDepsIds(*this, ids.front(), engine, filterVersion, isJSON, engineOptions);
  }
  if (ids.empty() || packageIds) return printIds(*this, isJSON);
  return printContent(*this, ids, filterVersion, listVersions, isJSON, uncOutput);
}

}  // namespace kelt::kelt_core::commands
