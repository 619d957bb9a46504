/*
 * Builds package manifests from what the engines list. A run applies the settings, empties the
 * output folder, loads the package type table, and then completes and deduplicates each engine's
 * listing before adding it to one combined list. Without single mode each engine's file is written
 * as soon as its listing is ready; in single mode, which a recipe forces, one file is written at
 * the end. The combined list, cut down to the recipe if there is one, is then checked for
 * consistency, and the findings either fail the run or join its output lines. The command itself
 * is only a factory stored in the context, which prints those lines after success.
 */
#include "kelt_cli/cmd/manifest_cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/semver.h"
#include "base/url.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_core/metadata/version.h"

namespace kelt::kelt_cli::cmd {

using kelt_core::metadata::IdVersionOf;
using kelt_core::metadata::PkgTypes;
using kelt_core::metadata::Recipe;

namespace {

constexpr const char* kArchive = "archive";

// Accepts just these spellings. Other text, such as "yes" or "tRUE", gives no value, so the caller
// can tell "not a truth value" from false and keep what it had.
std::optional<bool> ParseTruth(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Both fields must match exactly. A "*" entry is not treated as a wildcard here;
// verifyManifestToString handles that case before it asks.
bool HasPlatform(const Package& p, const char* os, const char* arch) {
  for (const auto& a : p.Archives) {
    if (a.OS == os && a.Arch == arch) return true;
  }
  return false;
}

// Versions are compared as text, so "1.0" and "1.0.0" count as different.
bool HasIdVersion(const std::vector<Package>& pkgs, const std::string& id,
                  const std::string& version) {
  for (const auto& p : pkgs) {
    if (p.Id == id && p.Version == version) return true;
  }
  return false;
}

// The catalogue reader takes a JSON array; an engine without packages gives an empty one.
std::string ManifestJson(const std::vector<Package>& pkgs) {
  if (pkgs.empty()) return "[]";
  return json::MarshalIndent(pkgs, "", " ");
}

// The file is closed even after a failed write, and the write error wins because it came first. A
// failed close is reported too, since the content may not have reached the file.
Error WriteManifestFile(kelt_libs::util::SystemAPI& sys, const std::string& file,
                        const std::vector<Package>& pkgs) {
  auto [f, err] = sys.OSCreate(file);
  if (err) return err;
  auto [n, werr] = sys.FileWriteString(*f, ManifestJson(pkgs));
  (void)n;
  Error cerr = f->Close();
  return werr ? werr : cerr;
}

// The output folder is emptied; a link in its place is not followed out of it.
Error PrepareFolder(const Context& ctx, const std::string& dir) {
  struct stat st;
  // lstat looks at the entry itself, so a link is seen as a link. Only ENOENT leads to creating
  // the folder; another failure, such as a denied search permission, is returned.
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("lstat", dir, errno);
    return ctx.system().OSMkdirAll(dir, 0777);
  }
  if (S_ISLNK(st.st_mode)) {
    return Errorf("manifest folder %s is a symbolic link; not emptied", dir);
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("manifest folder %s is not a directory", dir);
  return ctx.util().CleanupDir(dir);
}

}  // namespace

// The sources have an order: values in the property map replace the package's own fields, the type
// table then fills a package type that is still empty, and "software" is the last resort. For a
// package with type "a", a map entry "b" and a table entry "c", the result is "b".
void completePackages(std::vector<Package>& pkgs, const std::string& engine,
                      const std::vector<PkgTypes>& types) {
  for (auto& p : pkgs) {
    if (p.InstallerType.empty()) p.InstallerType = engine;
    if (!p.KeltPropertyMap.empty()) {
      const auto& m = p.KeltPropertyMap;
      if (auto it = m.find("compatibleVersion"); it != m.end()) p.CompatibleVersion = it->second;
      if (auto it = m.find("packageType"); it != m.end()) p.PackageType = it->second;
      if (auto it = m.find("subPackage"); it != m.end()) {
        // A value ParseTruth does not know leaves SubPackage as the engine set it.
        if (auto b = ParseTruth(it->second)) p.SubPackage = *b;
      }
    }
    for (const auto& t : types) {
      // The first table entry with this Id decides, because the loop stops after it.
      if (t.Id != p.Id) continue;
      if (p.PackageType.empty()) p.PackageType = t.PackageType;
      // Unlike the type, a non-empty icon from the table replaces one already in the map. The map
      // entry is created if it was missing.
      if (!t.Icon.empty()) p.KeltPropertyMap["icon"] = t.Icon;
      break;
    }
    if (p.PackageType.empty()) p.PackageType = "software";
  }
}

// Compares each package with those already kept, so the first of several equal ones survives and
// the order is preserved: A, B, A becomes A, B. The cost grows with the square of the list length.
// Packages that IsEqual tells apart both stay, even with the same Id and Version.
std::vector<Package> deduplicatePackages(const std::vector<Package>& pkgs) {
  if (pkgs.size() < 2) return pkgs;
  std::vector<Package> out;
  for (const auto& p : pkgs) {
    bool seen = false;
    for (const auto& k : out) {
      if (k.IsEqual(p)) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(p);
  }
  return out;
}

// Collects findings instead of stopping at the first, so one run shows them together. An empty
// string means there were none, and generateManifest relies on that. Dependencies are looked up in
// the given list only, so the result depends on whether it was already cut down to a recipe.
std::string verifyManifestToString(const std::vector<Package>& pkgs) {
  std::string out;
  for (size_t i = 0; i < pkgs.size(); ++i) {
    const Package& p = pkgs[i];
    const bool isArchive = p.InstallerType == kArchive;
    // With no Id to print, the package is named by its position, counted from zero.
    if (p.Id.empty()) out += Sprintf("Package number %d: Id is missed\n", static_cast<int>(i));
    if (p.InstallerType.empty()) out += Sprintf("Package %s: InstallerType is missed\n", p.Id);
    if (isArchive) {
      if (p.Version.empty()) {
        out += Sprintf("Package %s: is archive; and must have version\n", p.Id);
      } else if (auto [v, err] = semver::Parse(p.Version); err) {
        (void)v;
        out += Sprintf("Package %s, version %s: must be Semanitc, parsing error: %s\n", p.Id,
                       p.Version, err);
      }
    }
    for (const auto& d : p.Dependencies) {
      // A dependency with a version needs that exact Id and Version in the list; one without a
      // version is satisfied by any entry with its Id.
      if (!d.Version.empty()) {
        if (!HasIdVersion(pkgs, d.Id, d.Version)) {
          out += Sprintf("%s composite pkg: %s, dependency no version found for id %s/%s\n",
                         p.InstallerType, p.Id, d.Id, d.Version);
        }
        continue;
      }
      bool found = false;
      for (const auto& q : pkgs) found = found || q.Id == d.Id;
      if (!found) {
        out += Sprintf("%s composite pkg: %s, dependency not found: %s\n", p.InstallerType, p.Id,
                       d.Id);
      }
    }
    bool anyPlatform = false;
    // Platform coverage is asked only of archive packages that have no dependencies, since a
    // package with dependencies may have no archive of its own.
    if (isArchive && p.Dependencies.empty()) {
      if (p.Archives.empty()) {
        out += Sprintf("Pkg %s: no dependencies and no archives defined\n", p.Id);
      }
      // The size test comes first so that element 0 is not read from an empty list. A single
      // "*"/"*" archive covers the three platforms below; an empty list yields the finding above
      // and all three platform findings.
      anyPlatform = p.Archives.size() == 1 && p.Archives[0].OS == "*" && p.Archives[0].Arch == "*";
      if (!anyPlatform) {
        if (!HasPlatform(p, "windows", "amd64")) {
          out += Sprintf("Archive pkg: %s, Windows AMD64 archive is missed\n", p.Id);
        }
        if (!HasPlatform(p, "linux", "amd64")) {
          out += Sprintf("Archive pkg: %s, Linux AMD64 archive is missed\n", p.Id);
        }
        if (!HasPlatform(p, "darwin", "amd64")) {
          out += Sprintf("Archive pkg: %s, Darwin AMD64 archive is missed\n", p.Id);
        }
      }
    }
    if (anyPlatform) continue;
    // Looks only at later entries, so a pair is compared at most once. Three entries with the same
    // Id and Version at positions 0, 1 and 2 are met as 0-2, 0-1 and 1-2.
    for (size_t j = pkgs.size() - 1; j > i; --j) {
      const Package& q = pkgs[j];
      if (q.Id == p.Id && q.Version == p.Version) {
        out += Sprintf("pkg %s: duplicates: engine1: %s; engine2: %s; version: %s\n", p.Id,
                       p.InstallerType, q.InstallerType, p.Version);
      }
    }
  }
  return out;
}

// Resolves each recipe entry to its closest match in the list, then does the same for the direct
// dependencies of that match; dependencies of dependencies are not followed. An error returns no
// packages at all.
std::pair<std::vector<Package>, Error> preparePkgsForRecipe(const std::vector<Package>& pkgs,
                                                            const Recipe& recipe) {
  std::vector<Package> out;
  // Duplicates are judged by the resolved package, not by the requested reference, so two
  // references that resolve to the same version add it once.
  auto add = [&](const Package& p) {
    if (!HasIdVersion(out, p.Id, p.Version)) out.push_back(p);
  };
  for (const auto& rp : recipe.Packages) {
    const std::string ref = IdVersionOf(rp.Id, rp.Version);
    auto [found, err] =
        kelt_core::metadata::SearchManifestClosestPackage(pkgs, rp.Id, rp.Version, false);
    if (err) {
      if (!rp.Optional) {
        return {{}, Errorf("error searching manifest for package %s: %w", ref, err)};
      }
      output::Out(Sprintf("Warning: package %s not found in the manifest\n", ref));
      continue;
    }
    add(found);
    const std::string group = IdVersionOf(found.Id, found.Version);
    for (const auto& d : found.Dependencies) {
      const std::string depRef = IdVersionOf(d.Id, d.Version);
      auto [dep, derr] =
          kelt_core::metadata::SearchManifestClosestPackage(pkgs, d.Id, d.Version, false);
      if (derr) {
        // A dependency has no optional mark of its own here and follows the recipe entry that led
        // to it. When that entry is optional, the group package already added stays in the result
        // without the missing dependency.
        if (!rp.Optional) {
          return {{},
                  Errorf("error searching manifest for dependency package latest for %s: %w; "
                         "group pkg: %s",
                         depRef, derr, group)};
        }
        output::Out(
            Sprintf("Warning: dependency package %s not found; group pkg: %s\n", depRef, group));
        continue;
      }
      add(dep);
    }
  }
  return {out, Error()};
}

// The order of steps matters: settings are applied before the engines are fetched, and the recipe
// is joined only after every listing is in.
std::pair<std::vector<std::string>, Error> generateManifest(const Context& ctx,
                                                            const ManifestFlags& mf) {
  bool single = mf.single;
  // The recipe is read beside the engine listing; the future waits for it on every way out.
  std::future<std::pair<Recipe, Error>> recipeTask;
  if (!mf.recipe.empty()) {
    // A recipe selects across engines, so its result is known only when all have been listed.
    // Single mode keeps the unrestricted per-engine files from being written.
    single = true;
    // The task takes its own copies of the core pointer and the path, so it does not refer to this
    // function's arguments.
    recipeTask = std::async(std::launch::async, [core = ctx.components.core, path = mf.recipe] {
      return core->ReadRecipeFile(path);
    });
  }

  kelt_libs::util::Settings settings;
  if (!mf.settings.empty()) {
    auto [loaded, err] = ctx.util().LoadSettings(mf.settings);
    if (err) {
      return {{},
              Errorf("error loading setting for manifest generation: %s, %w", mf.settings, err)};
    }
    settings = std::move(loaded);
  }
  const std::string& d = mf.distro;
  if (d.rfind("http://", 0) == 0 || d.rfind("https://", 0) == 0 || d.rfind("file://", 0) == 0) {
    auto [u, err] = url::Parse(d);
    if (!err && u.scheme.empty()) err = Errorf("parse %q: invalid URI for request", d);
    if (err) return {{}, err};
    // Set after the settings file was loaded, so the URL given with --distro replaces a distroUri
    // from that file.
    settings["distroUri"] = d;
  }
  if (!settings.empty()) {
    // UpdateSettings is called only after this wait has returned.
    waitUpdateToolsDone(ctx);
    if (Error e = ctx.util().UpdateSettings(settings)) {
      return {{}, Errorf("error updating settings for manifest generation: %w", e)};
    }
  }

  std::string base = mf.folder;
  if (base.empty()) {
    auto [cwd, err] = ctx.system().OSCwd();
    if (err) return {{}, err};
    base = cwd;
  }
  const std::string dir = path::Join(base, "manifest");
  // Emptied before the first write, so the folder ends up with files of this run only.
  if (Error e = PrepareFolder(ctx, dir)) return {{}, e};

  auto [typesFile, aerr] = ctx.components.assets->SyncAssetByType("assetsPkgTypes");
  if (aerr) return {{}, aerr};
  auto [typesText, rerr] = ctx.system().OSReadFile(typesFile);
  if (rerr) return {{}, rerr};
  std::vector<PkgTypes> types;
  if (Error e = json::Unmarshal(typesText, types)) {
    return {{}, Errorf("JSON file %s parsing error: %s", typesFile, e)};
  }

  kelt_engines::engines_api::EngineManagerAPI& manager = *ctx.components.engines;
  manager.SetKeltVersion(keltVersion);
  auto [engines, gerr] = manager.GetEngines(mf.engines, std::nullopt);
  if (gerr) return {{}, gerr};

  std::vector<std::string> lines;
  std::vector<Package> all;
  for (const auto& engine : engines) {
    if (!engine.API) return {{}, Errorf("engine %s is not available", engine.Name)};
    auto [listed, lerr] = engine.API->List(std::nullopt, {});
    if (lerr) return {{}, lerr};
    // Completion comes before deduplication, so packages are compared with their missing fields
    // filled in.
    completePackages(listed, engine.Name, types);
    std::vector<Package> pkgs = deduplicatePackages(listed);
    // Duplicates were dropped within one engine only. The same package from two engines stays in
    // the combined list, where the verification can name both.
    all.insert(all.end(), pkgs.begin(), pkgs.end());
    if (single) continue;
    const std::string fileName = engine.Name + "-manifest.json";
    // The name becomes part of a path. An engine called "a/b" would give the base name
    // "b-manifest.json", which differs from the full name and is refused, so the file stays
    // directly in the folder.
    if (path::Base(fileName) != fileName) {
      return {{}, Errorf("engine name %q cannot name a manifest file", engine.Name)};
    }
    const std::string file = path::Join(dir, fileName);
    if (Error e = WriteManifestFile(ctx.system(), file, pkgs)) return {{}, e};
    lines.push_back(file);
  }

  // The future is valid only when a recipe was given. get() waits for the reading to finish.
  if (recipeTask.valid()) {
    auto [recipe, err] = recipeTask.get();
    if (err) return {{}, Errorf("error reading recipe: %s: %w", mf.recipe, err)};
    auto [restricted, perr] = preparePkgsForRecipe(all, recipe);
    if (perr) return {{}, Errorf("error preparing pkgs for recipe: %s: %w", mf.recipe, perr)};
    all = std::move(restricted);
  }

  const std::string findings = verifyManifestToString(all);
  if (!findings.empty()) {
    // With --verify the findings become the error. In single mode nothing has been written by
    // then, while per-engine files already exist.
    if (mf.verify) return {{}, Error::New(findings)};
    lines.push_back("Manifest is generated with the following findings:");
    lines.push_back(findings);
  }
  if (single) {
    const std::string file = path::Join(dir, "manifest.json");
    if (Error e = WriteManifestFile(ctx.system(), file, all)) return {{}, e};
    lines.push_back(file);
  }
  // Comes last so that the manifest files are in the folder before it is zipped.
  if (mf.archive) {
    auto [zip, zerr] = ctx.util().ZipDir(dir, "manifest.zip");
    if (zerr) return {{}, zerr};
    lines.push_back(zip);
  }
  return {lines, Error()};
}

// Stores a factory; the command and its flags are created when the factory is called. The inner
// ctx is the factory's parameter, and the run callback refers to that one, so it must outlive the
// command.
void registerManifestCommand(Context& ctx) {
  ctx.plugins.manifest = [](Context& ctx) {
    auto c = std::make_unique<Command>(
        "manifest", "Generate manifest",
        "Generate manifest, admin command. Creates manifest file for each engine and stores it "
        "into manifest folder");
    c->hidden = true;
    auto mf = std::make_shared<ManifestFlags>();
    c->AddFlags({
        {&mf->folder, "folder", "f", "",
         "path to where mainfest files shall be saved, by default 'manifest' folder will be "
         "created in cur dir"},
        {&mf->engines, "engines", "e", "",
         "engines to list, separated by blanks: \"archive\" for the built-in engine alone; "
         "empty or \"all\" for the configured engines"},
        {&mf->single, "single", "s", "false",
         "all data will be written into single manifest.json file"},
        {&mf->archive, "archive", "a", "false", "manifest.zip will be created"},
        {&mf->verify, "verify", "v", "false", "verify manifest content"},
        {&mf->distro, "distro", "d", "", "url to distro.json; can also be file://"},
        {&mf->settings, "settings", "", "", "path to kelt.ini file, local one"},
        {&mf->recipe, "recipe", "r", "", "path to recipe, local one"},
    });
    c->run = [&ctx, mf](Command&, const Args&) -> Error {
      // The parser reports the failure as "Error: ..." on standard error.
      auto [lines, err] = generateManifest(ctx, *mf);
      if (err) return err;
      // Reached only after success, so a failed run prints none of its collected lines.
      for (const auto& l : lines) output::Out(l + "\n");
      return Error();
    };
    return c;
  };
}

}  // namespace kelt::kelt_cli::cmd
