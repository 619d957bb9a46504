// The install run: local records, remote sign-in, dependency split, the engines' installs,
// package types, post-processing and the result.
#include "kelt_core/commands/internal/install_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/defer.h"
#include "base/path.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/dep_graph.h"
#include "kelt_core/commands/internal/install.h"
#include "kelt_core/commands/internal/post_process.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

using kelt_core::metadata::color::Color;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

namespace {

void report(Core& c, const std::string& label) {
  if (c.progressInfo()) c.progressInfo()->ReportProgess(label);
}

Error applyForce(const std::optional<Recipe>& recipe, EnginesDepsMap& deps) {
  if (!recipe) return Error();
  for (const auto& rp : recipe->Packages) {
    if (!rp.Force) continue;
    Dependency* d = metadata::FindDependency(deps, rp.Id, rp.Version, rp.InstallerType);
    if (d == nullptr)
      return Errorf("recipe package %q not found in engineDictionary", rp.IdVersion());
    d->Force = true;
  }
  return Error();
}

void setPackagesTypes(std::vector<LocalPackage>& installed, const std::vector<LocalPackage>& locals,
                      const std::vector<PkgTypes>& types, const installParams& p,
                      std::string& errors) {
  for (auto& rec : installed) {
    if (!rec.PackageType.empty()) continue;
    if (auto g = p.pkgsByEngine.find(rec.InstallerType); g != p.pkgsByEngine.end()) {
      auto it = std::find_if(g->second.begin(), g->second.end(),
                             [&](const RecipePackage& rp) { return rp.Id == rec.Id; });
      if (it != g->second.end() && !it->PackageType.empty()) {
        rec.PackageType = it->PackageType;
        continue;
      }
    }
    auto local = std::find_if(locals.begin(), locals.end(), [&](const LocalPackage& l) {
      return l.Id == rec.Id && l.Version == rec.Version;
    });
    if (local != locals.end()) {
      rec.PackageType = local->PackageType;
      continue;
    }
    auto [closest, err] =
        metadata::SearchManifestClosestPackage(p.manifest, rec.Id, rec.Version, true);
    if (!err) {
      rec.PackageType = closest.PackageType;
      if (rec.CompatibleVersion.empty()) rec.CompatibleVersion = closest.CompatibleVersion;
      continue;
    }
    auto t =
        std::find_if(types.begin(), types.end(), [&](const PkgTypes& t) { return t.Id == rec.Id; });
    if (t != types.end()) {
      rec.PackageType = t->PackageType;
      continue;
    }
    errors += Sprintf("Cannot determine package type for %s\n", rec.Id);
  }
}

std::pair<std::string, Error> generateInstallOutput(Core& c, std::vector<LocalPackage>& installed,
                                                    bool isUnc, bool isJSON, std::string& errors) {
  for (auto& rec : installed) rec.Path = c.util->ConvertToFromUnc(isUnc, rec.Path);
  auto gathered = [&] { return errors.empty() ? Error() : Error::New(errors); };
  if (isJSON) {
    if (installed.empty()) return {"[]", gathered()};
    return {json::MarshalIndent(installed, "", " "), gathered()};
  }
  metadata::color::Println(Color::kCyan, "Installed Packages:");
  for (const auto& rec : installed)
    if (!rec.Hidden) metadata::color::Println(Color::kWhite, rec.String(metadata::kFormatShort));
  return {"", gathered()};
}

// The end of a cancelled run: the output of what was installed and an error that is
// ErrCancelled, with the run's other failures (if any) before it.
std::pair<std::string, Error> cancelledInstallOutput(Core& c, std::vector<LocalPackage>& installed,
                                                     const installParams& p, std::string errors) {
  std::string others;
  const std::string cancelled = ErrCancelled().Message();
  size_t start = 0;
  while (start < errors.size()) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    std::string line = errors.substr(start, end - start);
    if (!line.empty() && line != cancelled) others += line + "\n";
    start = end + 1;
  }
  std::string none;
  auto [out, err] = generateInstallOutput(c, installed, p.isUncOutput, p.isJSON, none);
  (void)err;
  if (others.empty()) return {out, ErrCancelled()};
  others.pop_back();
  return {out, Error::Join(Error::New(others), ErrCancelled())};
}

// A fresh folder in the system's temporary folder.
std::pair<std::string, Error> makeTempDir(const std::string& pattern) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp) ? tmp : "/tmp";
  std::string tmpl = path::Join(base, pattern + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return {"", PathError("mkdtemp", tmpl, errno)};
  return {tmpl, Error()};
}

// Each package an engine finishes is recorded before the engine starts the next one, so a run
// that dies half-way leaves it to locate and uninstall; the end of the run still writes the
// complete records. The package types are read beside the engines; the read is joined on
// every way out, and its failure is gathered after the first engine's step.
class InstallRecorder {
 public:
  InstallRecorder(Core& c, const installParams& p, const std::vector<LocalPackage>& locals)
      : c_(c),
        p_(p),
        locals_(locals),
        typesTask_(std::async(std::launch::async, [&c] { return readPkgTypesFromAssets(c); })) {}
  InstallRecorder(const InstallRecorder&) = delete;
  InstallRecorder& operator=(const InstallRecorder&) = delete;
  ~InstallRecorder() { (void)types(); }

  // The engines' report of one finished package.
  std::function<Error(const LocalPackage&)> onInstalled() {
    return [this](const LocalPackage& pkg) { return recordFinished(pkg); };
  }

  // Adds the records of one engine's step.
  void add(std::vector<LocalPackage> records, std::string& errors) {
    gatherTypesError(errors);
    for (auto& r : records) installed_.push_back(std::move(r));
  }

  // Every record of the run, typed; the failures of the typing are appended to `errors`.
  std::vector<LocalPackage> finish(std::string& errors) {
    gatherTypesError(errors);
    setPackagesTypes(installed_, locals_, types().first, p_, errors);
    return std::move(installed_);
  }

 private:
  const std::pair<std::vector<PkgTypes>, Error>& types() {
    if (!types_) types_ = typesTask_.get();
    return *types_;
  }

  void gatherTypesError(std::string& errors) {
    if (typesErrorGathered_) return;
    typesErrorGathered_ = true;
    // A read the cancel stopped is no failure of the table: the run ends cancelled anyway.
    if (Error te = types().second; te && !IsCancelled(te)) errors += te.Message() + "\n";
  }

  Error recordFinished(const LocalPackage& pkg) {
    std::vector<LocalPackage> one = {pkg};
    // Typed as the end of the run types it: tools.json keeps the type an entry came with.
    // Its failures, and a failed read of the types, are gathered when the run types the
    // records the engine returns.
    std::string untyped;
    setPackagesTypes(one, locals_, types().first, p_, untyped);
    return recordInstalledPackage(c_, one.front());
  }

  Core& c_;
  const installParams& p_;
  const std::vector<LocalPackage>& locals_;
  std::future<std::pair<std::vector<PkgTypes>, Error>> typesTask_;
  std::optional<std::pair<std::vector<PkgTypes>, Error>> types_;
  bool typesErrorGathered_ = false;
  std::vector<LocalPackage> installed_;
};

// The records of an engine's packages that are all installed already.
std::vector<LocalPackage> alreadyInstalledRecords(const std::vector<Dependency>& deps) {
  std::vector<LocalPackage> records;
  for (const auto& d : deps) {
    if (d.LocalPackage) {
      LocalPackage rec = *d.LocalPackage;
      if (rec.PackageType.empty()) rec.PackageType = d.PackageType;
      records.push_back(std::move(rec));
    } else {
      LocalPackage rec;
      rec.Id = d.Id;
      rec.Version = d.Version;
      rec.InstallerType = d.InstallerType;
      rec.PackageType = d.PackageType;
      rec.Reference = d.Reference;
      rec.Path = d.Path;
      records.push_back(std::move(rec));
    }
  }
  return records;
}

// One engine's install of its packages; its failures are appended to `errors`, and `stopped`
// is set when a cancel stopped it.
std::vector<LocalPackage> runEngine(Core& c, const installParams& p, const std::string& engine,
                                    const std::vector<Dependency>& deps, InstallRecorder& recorder,
                                    std::string& errors, bool& stopped) {
  // A forced install reinstalls what is there: the engine is asked even when all is in place.
  const bool allInstalled =
      std::all_of(deps.begin(), deps.end(), [](const Dependency& d) { return !d.Path.empty(); });
  const bool forced =
      p.force || std::any_of(deps.begin(), deps.end(), [](const Dependency& d) { return d.Force; });
  if (allInstalled && !forced) return alreadyInstalledRecords(deps);
  auto [engines, gerr] = c.engineManager->GetEngines(engine, p.manifest);
  if (gerr || engines.empty() || !engines.front().API) {
    errors += (gerr ? gerr.Message() : "engine " + engine + " not found") + "\n";
    return {};
  }
  EngineParams params;
  for (const auto& d : deps) params.Refs.push_back(d.MakeRef());
  params.ConfDir = p.vnconfDir;
  params.Force = p.force;
  params.Manifest = p.manifest;
  if (auto rf = p.remoteFilesByEngine.find(engine); rf != p.remoteFilesByEngine.end())
    params.RemoteFiles = rf->second;
  params.EngineOps = p.engineOptions;
  params.ResolveRestrictedURL = p.resolveRestrictedURL;
  params.OnInstalled = recorder.onInstalled();
  setSettingsInEngineParams(engine, params, p.userRecipe ? &*p.userRecipe : nullptr);
  auto [got, ierr] = engines.front().API->InstallPackages(params);
  if (ierr) errors += ierr.Message() + "\n";
  if (IsCancelled(ierr)) stopped = true;
  return std::move(got);
}

// The installed records, the remote files the engine options replace, the remotes' sign-in.
std::pair<std::vector<LocalPackage>, Error> prepareInstall(Core& c, installParams& p) {
  if (Error e = gateAdvertisedRestricted(p)) return {{}, e};
  auto [locals, lerr] = c.util->ReadLocals();
  if (lerr) return {{}, lerr};
  p.localPkgs = locals;

  if (p.engineOptions && p.engineOptions->Options) {
    auto it = p.engineOptions->Options->find("remotes");
    if (it != p.engineOptions->Options->end() && it->second.is_object()) {
      for (auto r = it->second.begin(); r != it->second.end(); ++r) {
        if (!r.value().is_array() || r.value().empty()) continue;
        p.remoteFilesByEngine.erase(r.key());
        p.restrictedRemoteFilesByEngine.erase(r.key());
      }
    }
  }
  if (Error e = ensureRemoteAuthForEngines(c, p.pkgsByEngine, p.manifest,
                                           p.restrictedRemoteFilesByEngine))
    LogError("doInstall: ensureRemoteAuth failed: %v", e);
  return {std::move(locals), Error()};
}

// The folder the engines write project configuration into (unless the run writes no lock
// file) and the dependency split (unless handed in).
Error planInstall(Core& c, installParams& p) {
  if (!p.noLock) {
    auto [dir, terr] = makeTempDir("keltInstallVnconf");
    if (terr) return terr;
    p.vnconfDir = dir;
  }
  if (p.enginesDepsMap.empty()) {
    if (c.isCancelled()) return ErrCancelled();
    auto [deps, derr] = splitIntoDependentRefs(c, p);
    if (derr) return Errorf("could not compute dependencies: %w", derr);
    p.enginesDepsMap = std::move(deps);
  }
  return Error();
}

// Post-processing, then the lock file and project configuration unless the run failed, was
// cancelled or installed nothing; the run's output.
std::pair<std::string, Error> finishInstall(Core& c, installParams& p,
                                            std::vector<LocalPackage>& installed,
                                            const std::vector<LocalPackage>& locals,
                                            std::string& errors, bool stopped) {
  if (doPostProcessing(c, installed, locals, errors)) stopped = true;
  Log("Core doInstall: postProcessing completed");

  // A cancel that stopped nothing (it came once every package was installed and recorded)
  // leaves a finished run.
  if (stopped) {
    // What was installed is recorded above; the run itself still failed, and says so.
    Log("Core doInstall: generateLockAndConf skipped due to cancellation");
    return cancelledInstallOutput(c, installed, p, errors);
  }
  if (p.noLock || installed.empty() || !errors.empty()) {
    if (!errors.empty() && !installed.empty())
      Log("Core doInstall: generateLockAndConf skipped due to errors or no packages installed: %s",
          errors);
    if (installed.empty())
      Log("Core doInstall: generateLockAndConf skipped due to no packages installed");
    return generateInstallOutput(c, installed, p.isUncOutput, p.isJSON, errors);
  }
  auto result = generateLockAndConf(c, p, installed, errors);
  // A cancel that came while the lock file and project configuration were written: they are
  // whole (each is written to a copy and renamed), but the run was cancelled and says so.
  if (c.isCancelled()) result.second = Error::Join(result.second, ErrCancelled());
  return result;
}

}  // namespace

std::pair<EnginesDepsMap, Error> splitIntoDependentRefs(Core& c, installParams& p) {
  if (!p.skipDependencies) {
    auto [v, err] = c.util->GetConfigVal("checkCrossBoundary");
    if (!err && v == "false") {
      Log("Core splitIntoDependentRefs: skipping dependencies due to checkCrossBoundary setting");
      p.skipDependencies = true;
    }
  }
  EnginesDepsMap deps;
  if (p.skipDependencies) {
    report(c, "Dependencies check skipped");
    Log("Core splitIntoDependentRefs: skipping dependencies");
    for (const auto& [engine, pkgs] : p.pkgsByEngine) {
      auto& list = deps[engine];
      for (const auto& rp : pkgs) {
        Dependency d;
        d.Id = rp.Id;
        d.Version = rp.Version;
        d.Reference = rp.Reference;
        d.InstallerType = engine;
        bool present = false;
        for (const auto& e : list) present |= e.Equal(d);
        if (!present) list.push_back(std::move(d));
      }
    }
  } else {
    report(c, "Building dependencies...");
    Log("Core splitIntoDependentRefs: building dependencies");
    auto [all, m, err] = buildDependencyGraph(c, p);
    if (err) return {{}, err};
    deps = std::move(m);
  }
  if (p.userRecipe)
    if (Error e = applyForce(p.userRecipe, deps)) return {{}, e};
  return {deps, Error()};
}

std::pair<std::string, Error> doInstall(Core& c, installParams& p) {
  auto [locals, perr] = prepareInstall(c, p);
  if (perr) return {"", perr};
  Defer removeVnconf([&p] {
    if (p.vnconfDir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(p.vnconfDir, ec);
    if (ec)
      std::fprintf(stderr, "failed to remove %s: %s\n", p.vnconfDir.c_str(), ec.message().c_str());
  });
  if (Error e = planInstall(c, p)) return {"", e};
  if (c.isCancelled()) return {"", ErrCancelled()};

  if (c.progressInfo()) c.progressInfo()->SetInstallPkgs(p.enginesDepsMap);
  report(c, "Installing packages...");
  InstallRecorder recorder(c, p, locals);
  if (c.isCancelled()) return {"", ErrCancelled()};

  std::string errors;
  bool stopped = false;
  for (const auto& [engine, deps] : p.enginesDepsMap) {
    // A cancel stops the run before the next engine starts.
    if (c.isCancelled()) {
      errors += ErrCancelled().Message() + "\n";
      stopped = true;
      break;
    }
    recorder.add(runEngine(c, p, engine, deps, recorder, errors, stopped), errors);
  }
  Log("Core doInstall: InstallPackages by engines completed");
  std::vector<LocalPackage> installed = recorder.finish(errors);
  return finishInstall(c, p, installed, locals, errors, stopped);
}

}  // namespace kelt::kelt_core::commands
