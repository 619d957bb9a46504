// The install request: options, core lock and temporary settings, references grouped by
// engine, system packages refused (requested engines installed), recipe installs, and the
// gate for advertised-restricted packages.
#include "kelt_core/commands/internal/install.h"

#include <algorithm>

#include "base/defer.h"
#include "base/path.h"
#include "kelt_core/auth/store.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/install_run.h"
#include "kelt_core/commands/internal/recipe_file.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/install_ref.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::color::Color;
using kelt_engines::engines_api::EngineInfo;
using kelt_libs::logger::Log;

// Core::install takes the lock, checks the request and applies its temporary settings, then hands
// over to installRecipe for a recipe file or to installIds for a list of references. Both read the
// catalogue, group recipes by engine, deal with system packages and fill an installParams for
// doInstall. The groups are moved into that structure, so later steps read them from there. The
// access gate takes the same structure and names the blocked packages, with wording that depends
// on whether the session is logged in, asked through this replaceable function.
std::function<bool()> currentSessionIsLoggedInFn = auth::CurrentSessionIsLoggedIn;

namespace {

// The external engines, in the order they are installed on request.
const std::vector<std::string>& keltExternalEngines() {
  static const std::vector<std::string> names = {"conan", "p2"};
  return names;
}

// Settings that configure the sign-in itself: an operation's own settings may not point the
// portal elsewhere.
const std::set<std::string>& protectedSettings() {
  static const std::set<std::string> keys = {"sfOauthBaseUrl", "sfClientId"};
  return keys;
}

}  // namespace

// Accepts a plain reference identifier that cannot act as a path step: a single dot is refused,
// and so is any name with two dots in a row, such as "a..b".
bool isValidEngineName(const std::string& name) {
  return metadata::IsRefIdentifier(name) && name != "." && name != ".." &&
         name.find("..") == std::string::npos;
}

// Drops the folder and the last extension only: "/w/recipe.yml" gives "recipe.lock", "a.b.yml"
// gives "a.b.lock", and a name without a dot just gains the ending.
std::string getLockFileName(const std::string& file) {
  std::string base = path::Base(file);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  return base + ".lock";
}

// Gives an empty string for a package that is not advertised-restricted. Otherwise a logged-in
// user is pointed to sales, with the contact address if the package has one, and anyone else to
// the login command.
std::string advertisedAccessMessage(const Package& pkg) {
  if (pkg.RestrictedType != metadata::kAdvertisedRestricted) return "";
  if (currentSessionIsLoggedInFn()) {
    if (pkg.ContactUrl.empty()) return "Contact sales for access.";
    return Sprintf("Contact sales: %s", pkg.ContactUrl);
  }
  return "Run 'kelt auth login' for access.";
}

// Needs a manifest that is not null. It collects all blocked packages before failing, so the user
// sees the whole list at once.
Error gateAdvertisedRestricted(const installParams& p) {
  std::set<std::string> restrictedIds;
  for (const auto& pkg : *p.manifest)
    if (pkg.RestrictedType == metadata::kAdvertisedRestricted) restrictedIds.insert(pkg.Id);
  // Ends early when the catalogue has no such package, which saves the search for each recipe.
  if (restrictedIds.empty()) return Error();
  std::set<std::string> blockedKeys;
  std::string lines;
  for (const auto& [engine, pkgs] : p.pkgsByEngine) {
    for (const auto& rp : pkgs) {
      if (!restrictedIds.count(rp.Id)) continue;
      // A matching id is not enough, since one id may have restricted and open versions. The entry
      // closest to the requested version decides, and a failed search does not block the install
      // here.
      auto [found, err] =
          metadata::SearchManifestClosestPackage(p.manifest, rp.Id, rp.Version, true);
      if (err || found.RestrictedType != metadata::kAdvertisedRestricted) continue;
      // insert reports false for a key already present, so two references that both resolve to
      // tool/2.0 produce one line.
      if (!blockedKeys.insert(found.Id + "/" + found.Version).second) continue;
      lines += Sprintf("  %s/%s    %s\n", found.Id, found.Version, advertisedAccessMessage(found));
    }
  }
  if (lines.empty()) return Error();
  return Error::New("Cannot install the following restricted package(s):\n" + lines + "Abort.");
}

namespace {

std::pair<pkgsByEngineMap, std::pair<std::vector<RecipePackage>, Error>>
partitionRefsToEngineRecipes(const std::vector<Package>& manifest,
                             const std::vector<std::string>& refs, const std::string& engine) {
  pkgsByEngineMap groups;
  std::vector<RecipePackage> refused;
  for (const auto& ref : refs) {
    auto [rp, err] = metadata::MakeRecipeFromRef(ref);
    if (err)
      return {{}, {{}, Errorf("ref %s is not translateable to package recipe:\n%v ", ref, err)}};
    // An engine given by the caller is used for each reference; only without one is the catalogue
    // asked.
    if (!engine.empty()) {
      rp.InstallerType = engine;
    } else {
      auto [found, eerr] = metadata::SearchManifestEngine(manifest, rp.Id, rp.Version);
      if (eerr) return {{}, {{}, eerr}};
      rp.InstallerType = found;
    }
    // Checks the name whether it came from the caller or the catalogue, before it becomes a key of
    // the groups.
    if (!isValidEngineName(rp.InstallerType))
      return {{}, {{}, Errorf("invalid installer %q for %s", rp.InstallerType, ref)}};
    // The type is looked up only if the reference did not bring one. When the search fails it
    // stays empty, and the package is then grouped normally instead of being refused as a system
    // package.
    if (rp.PackageType.empty()) {
      auto [closest, cerr] =
          metadata::SearchManifestClosestPackage(manifest, rp.Id, rp.Version, true);
      if (!cerr) {
        rp.PackageType = closest.PackageType;
        rp.CompatibleVersion = closest.CompatibleVersion;
      }
    }
    if (rp.PackageType == "system")
      refused.push_back(std::move(rp));
    else
      groups[rp.InstallerType].push_back(std::move(rp));
  }
  return {groups, {refused, Error()}};
}

std::pair<std::vector<EngineInfo>, Error> checkAndInstallEngines(
    Core& c, std::vector<RecipePackage>& refused, const Catalogue& manifest) {
  std::vector<EngineInfo> installed;
  std::string errs;
  // Goes by the fixed engine order, not the request's: asking for p2 and then conan still handles
  // conan first.
  for (const auto& name : keltExternalEngines()) {
    auto it = std::find_if(refused.begin(), refused.end(),
                           [&](const RecipePackage& p) { return p.Id == name; });
    if (it == refused.end()) continue;
    auto [engines, err] = c.engineManager->GetEngines(name, manifest);
    // A failed engine stays in refused, so installIds lists it as not installable. The loop goes
    // on, and the errors are gathered for the end.
    if (err || engines.empty()) {
      errs += Sprintf("failed to get engine %s: %v\n", name,
                      err ? err : Error::New("engine not found"));
      continue;
    }
    installed.push_back(engines.front());
    // Erasing invalidates the iterator, which is not used again: the next round searches from the
    // start. What remains in refused is what the caller must still report.
    refused.erase(it);
  }
  return {installed, errs.empty() ? Error() : Error::New(errs)};
}

// JSON is returned to the caller, while the text form is printed at once and leaves an empty
// string to return.
std::string generateEnginesInfo(const std::vector<EngineInfo>& engines, bool isJSON) {
  if (isJSON) {
    if (engines.empty()) return "null";
    return json::Marshal(engines);
  }
  metadata::color::Println(Color::kCyan, "Installed Engines:");
  for (const auto& e : engines)
    metadata::color::Println(Color::kWhite, Sprintf("%s v%s", e.Name, e.Version));
  return "";
}

std::pair<std::string, Error> installIds(Core& c, const std::vector<std::string>& refs, bool isJSON,
                                         const std::string& engine, bool force, bool isUnc,
                                         std::shared_ptr<EngineOptions> engineOptions) {
  // Filled by readManifest beside the catalogue and used below to recognise ids that exist for
  // other systems.
  otherSystems elsewhere;
  auto [read, merr] = readManifest(c, std::nullopt, "", &elsewhere);
  if (merr) return {"", Errorf("could not read manifest: %w", merr)};
  const Catalogue manifest = std::move(read);
  // A package the catalogue has for other systems only is named as such, not as unknown.
  for (const auto& r : refs) {
    // Cuts at the first separator: "zlib/1.3" gives "zlib". With no separator the whole reference
    // is the id.
    const std::string id = r.substr(0, r.find_first_of("/@|"));
    if (Error e = noArchiveHere(elsewhere, id)) {
      if (std::none_of(manifest->begin(), manifest->end(),
                       [&id](const Package& p) { return p.Id == id; }))
        return {"", e};
    }
  }
  auto [groups, refusedResult] = partitionRefsToEngineRecipes(manifest, refs, engine);
  // Bound by reference, so checkAndInstallEngines shortens this same list, and the second test of
  // refused below sees only what is left.
  auto& [refused, perr] = refusedResult;
  if (perr) return {"", Errorf("could not partition packages by engine: %v", perr)};

  if (!refused.empty()) {
    auto [engines, eerr] = checkAndInstallEngines(c, refused, manifest);
    std::string text;
    if (!engines.empty()) text = generateEnginesInfo(engines, isJSON);
    if (!refused.empty()) {
      std::string msg = "The following package(s) cannot be installed by the user:\n";
      for (const auto& p : refused) msg += p.Id + "\n";
      if (eerr) msg += eerr.Message();
      msg += "Abort.";
      // The text goes back along with the error, so engines that did get installed are still
      // reported.
      return {text, Error::New(msg)};
    }
    // Only engines were refused, but the request named other packages too: those were not
    // installed, and the caller must hear so.
    std::vector<std::string> skipped;
    for (const auto& [name, pkgs] : groups)
      for (const auto& p : pkgs) skipped.push_back(p.MakeRef());
    if (!skipped.empty()) {
      std::string list;
      for (const auto& s : skipped) list += (list.empty() ? "" : ", ") + s;
      return {text, Errorf("engines installed; these packages were not installed: %s", list)};
    }
    return {text, Error()};
  }

  installParams p;
  // Moved first: the remote file lookups below take the engine names from p, since groups no
  // longer holds them.
  p.pkgsByEngine = std::move(groups);
  p.manifest = manifest;
  p.remoteFilesByEngine = remoteFilesByEngine(c, engineNamesOf(p.pkgsByEngine));
  p.restrictedRemoteFilesByEngine = restrictedRemoteFilesByEngine(c, engineNamesOf(p.pkgsByEngine));
  p.noLock = true;
  p.isJSON = isJSON;
  p.force = force;
  p.isUncOutput = isUnc;
  p.engineOptions = std::move(engineOptions);
  p.resolveRestrictedURL = makeRestrictedURLResolver();
  return doInstall(c, p);
}

// No value means the recipe does not override the engine's remotes. That covers a null recipe, an
// empty list and engines other than conan and archive.
std::optional<std::vector<std::string>> getRemotes(const std::string& engine, const Recipe* r) {
  if (r == nullptr) return std::nullopt;
  if (engine == "conan" && !r->ConanRepos.empty()) return r->ConanRepos;
  if (engine == "archive" && !r->ArchiveRepos.empty()) return r->ArchiveRepos;
  return std::nullopt;
}

Error setRemotesInEngineOptions(Core& c, std::shared_ptr<EngineOptions>& opts, const Recipe& r) {
  // The pointer is taken by reference, so options created here reach the caller even if it passed
  // none.
  if (!opts) opts = std::make_shared<EngineOptions>();
  if (!opts->Options) opts->Options.emplace();
  auto [engines, err] = c.util->GetConfigVal("engines");
  if (err) return Errorf("prepareRemotes:failed to get engines from config: %w", err);
  json::Value remotes = json::Value::object();
  // With "conan archive" configured and only Conan repositories in the recipe, the result has the
  // single key "conan". Repositories for an engine that is not configured are left out.
  for (const auto& name : metadata::strutil::Split(engines, ' ')) {
    if (auto list = getRemotes(std::string(name), &r)) remotes[std::string(name)] = *list;
  }
  // With nothing to override, a remotes entry already in the options is left alone.
  if (!remotes.empty()) (*opts->Options)["remotes"] = remotes;
  return Error();
}

std::pair<std::string, Error> installRecipe(Core& c, const std::string& file, bool noLock,
                                            bool isJSON, std::shared_ptr<EngineOptions> opts) {
  auto [read, merr] = readManifest(c, std::nullopt, "");
  if (merr) return {"", merr};
  const Catalogue manifest = std::move(read);
  auto [groups, recipe, rerr] = readRecipeToMap(c, file, manifest, true);
  if (rerr) return {"", rerr};
  auto dc = recipe.Settings.find("dependency-check");
  // Only the exact text "false" skips dependencies; a missing setting or another value keeps them.
  const bool skipDeps = dc != recipe.Settings.end() && dc->second == "false";

  // One system package refuses the whole recipe, before an engine is requested. Unlike installIds,
  // this path makes no exception for engines.
  std::string refused;
  for (const auto& [engine, pkgs] : groups)
    for (const auto& p : pkgs)
      if (p.PackageType == "system") refused += p.Id + "\n";
  if (!refused.empty())
    return {"", Error::New("The following package(s) cannot be installed by the user:\n" + refused +
                           "Abort.")};
  // Asks for each engine up front, so that one that cannot be had ends the request before
  // doInstall starts. The returned list itself is not needed here.
  for (const auto& [engine, pkgs] : groups) {
    auto [engines, eerr] = c.engineManager->GetEngines(engine, manifest);
    if (eerr) return {"", Errorf("installRecipe: get engines error: %w", eerr)};
  }
  // Has to come before the recipe is moved into p below, because it reads the repository lists.
  if (Error e = setRemotesInEngineOptions(c, opts, recipe))
    return {"", Errorf("installRecipe: prepareRemotes error: %w", e)};

  installParams p;
  p.pkgsByEngine = std::move(groups);
  p.skipDependencies = skipDeps;
  p.manifest = manifest;
  p.remoteFilesByEngine = remoteFilesByEngine(c, engineNamesOf(p.pkgsByEngine));
  p.restrictedRemoteFilesByEngine = restrictedRemoteFilesByEngine(c, engineNamesOf(p.pkgsByEngine));
  p.userRecipe = std::move(recipe);
  p.noLock = noLock;
  p.fileNameRecipe = file;
  p.isJSON = isJSON;
  p.engineOptions = std::move(opts);
  p.resolveRestrictedURL = makeRestrictedURLResolver();
  return doInstall(c, p);
}

}  // namespace

std::pair<std::string, Error> Core::install(const Args& args) {
  // Deferred steps run in reverse order of declaration: the settings are restored while the lock
  // is still held, then the lock is released, then lockCleanUp runs, and the operation ends last.
  Defer operation = beginOperation();
  // A safety net once the lock is released; a failure is on the progress already.
  Defer cleanup([this] { (void)lockCleanUp(); });
  auto [release, lerr] = steps.lockCore();
  if (lerr) return {"", lerr};
  // The capture introduces a new name because C++17 does not let a lambda capture a structured
  // binding directly.
  Defer unlock([&release = release] {
    if (release) release();
  });
  Log("install command: %v", ArgsString(args));

  auto [o, oerr] = InstallOptions::FromArgs(args);
  if (oerr) return {"", oerr};
  std::vector<std::string> refs = o.refs.Get();
  std::string fileName = o.fileName.Get();
  const std::string engine = o.engine.Get();
  const bool noLock = o.noLock.Get(), force = o.force.Get(), isJSON = o.json.Get(),
             unc = o.uncOutput.Get();
  const std::map<std::string, std::string> settings = o.settings.Get();
  // A relative recipe path is resolved against the working directory: "r.yml" in /w becomes
  // /w/r.yml.
  if (!fileName.empty() && fileName[0] != '/') {
    auto [cwd, cerr] = system->OSCwd();
    if (cerr) return {"", cerr};
    fileName = path::Join(cwd, fileName);
  }
  auto [engineOptions, eerr] = createEngineOptions(o.checkUpdates);
  if (eerr) return {"", eerr};

  // Front ends hand references and engine names straight through: check them here.
  if (fileName.empty()) {
    for (auto& r : refs) {
      auto [parsed, rerr] = metadata::ParseInstallRef(r);
      if (rerr) return {"", rerr};
      r = std::move(parsed.text);  // as the command line checks it: without blanks at the ends
    }
    // The name is checked only where it will be used: with two or more references the call at the
    // end drops the engine.
    if (!engine.empty() && refs.size() < 2 && !isValidEngineName(engine))
      return {"", Errorf("invalid engine name %q", engine)};
  }

  // Stays empty when the request brings no settings, and the restore step then leaves the
  // configuration alone.
  std::optional<kelt_libs::util::ConfigSnapshot> saved;
  Defer restore([&saved] {
    if (saved) kelt_libs::util::Util().RestoreConfig(std::move(*saved));
  });
  if (!settings.empty()) {
    // The command line hands in the whole configuration: an unchanged portal key is fine.
    const auto current = util->GetSettings();
    // A protected key must already exist with the same value. The loop ends before the snapshot is
    // taken, so a refused request has changed nothing.
    for (const auto& [k, v] : settings) {
      auto it = current.find(k);
      if (protectedSettings().count(k) && (it == current.end() || it->second != v))
        return {"", Errorf("setting %q cannot be changed for one operation", k)};
    }
    // Taken before the update, so settings applied by an update that then fails are undone as
    // well.
    saved = kelt_libs::util::Util().SnapshotConfig();
    if (Error e = util->UpdateSettings(settings)) return {"", e};
  }

  // A recipe file takes precedence: references, engine, force and the UNC flag are not passed on.
  if (!fileName.empty()) return installRecipe(*this, fileName, noLock, isJSON, engineOptions);
  // One engine name applies to a single reference only; with several, each gets its engine from
  // the catalogue.
  return installIds(*this, refs, isJSON, refs.size() < 2 ? engine : "", force, unc, engineOptions);
}

}  // namespace kelt::kelt_core::commands
