// Lifecycle hooks of installed packages, launching their user interfaces, and the Conan
// metadata download.
#include "kelt_core/commands/internal/hooks.h"

#include <future>
#include <string_view>

#include "base/async.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/locate.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace logger = kelt_libs::logger;
namespace color = metadata::color;
using kelt_libs::apack::ApackExecutionResults;
using kelt_libs::apack::ApackParams;
using metadata::Ref;

namespace {

// Each request ends in a pair of text and Error, and all of them work through one Core, which
// supplies the package runner, the engine manager, the progress and the cancel state. A hook
// request picks one installed archive record and hands it to executeHooks, which runs the function
// found in the package's descriptor. A launch finds a package folder and passes it to LaunchUI, or
// lists the launch items instead. A metadata request reads the catalogue in the background,
// locates the package or installs it, and only then takes the core lock for the download.
void report(Core& c, const std::string& label) {
  if (c.progressInfo()) c.progressInfo()->ReportProgess(label);
}

// A hook runs only from a descriptor inside the package's own folder: a registry entry of
// the same id and version found elsewhere is not this package's code.
bool descriptorInsidePackage(const ApackStruct& apack, const LocalPackage& pkg) {
  // A blank on either side counts as outside, so executeHooks skips the hook instead of comparing
  // folders it does not know.
  if (pkg.Path.empty() || apack.ApackFileName.empty()) return false;
  // Both paths are cleaned before the comparison, so parent steps cannot hide the real folder:
  // /k/a/1.0/../2.0/apack.json lies in /k/a/2.0, which is not within /k/a/1.0.
  return path::IsWithin(path::Clean(pkg.Path), path::Dir(path::Clean(apack.ApackFileName)));
}

void logHookResult(const std::string& hookName, const std::optional<ApackExecutionResults>& r) {
  if (!r) return;
  if (!r->Stdout.empty()) logger::Log("%s stdout: %s", hookName, r->Stdout);
  if (!r->Stderr.empty()) logger::Log("%s stderr: %s", hookName, r->Stderr);
}

// A reference with a version needs an exact match of id and version, and the first one wins.
// Without a version the archive records of that id are ranked and the latest is taken. Records of
// other installer types are passed over in both cases.
std::pair<LocalPackage, Error> findArchivePackageByRef(const std::vector<LocalPackage>& locals,
                                                       const Ref& ref) {
  if (!ref.Version.empty()) {
    for (const LocalPackage& p : locals)
      if (p.Id == ref.Id && p.Version == ref.Version && p.InstallerType == "archive")
        return {p, Error()};
    return {LocalPackage{},
            Errorf("package %s version %s not found in installed packages", ref.Id, ref.Version)};
  }
  // These point into locals, so they hold only while the caller's list is unchanged; the chosen
  // record is copied out on return.
  std::vector<const LocalPackage*> records;
  for (const LocalPackage& p : locals)
    if (p.Id == ref.Id && p.InstallerType == "archive") records.push_back(&p);
  if (records.empty())
    return {LocalPackage{}, Errorf("package %s not found in installed packages", ref.Id)};
  // Records whose version cannot be read are not ranked; alone, one is the package.
  auto [latest, unranked] = metadata::LatestInstalled(records);
  // Records exist here but none could be chosen, for example two whose versions are both
  // unreadable. Picking either would be a guess, so the user has to name the version.
  if (latest == nullptr)
    return {LocalPackage{},
            Errorf("failed to determine latest version: the versions of %s cannot be read; name "
                   "one as %s/<version>",
                   ref.Id, ref.Id)};
  for (const LocalPackage* p : unranked)
    logger::Log("%s is passed over for %s: its version cannot be read",
                metadata::IdVersionOf(p->Id, p->Version), ref.Id);
  return {*latest, Error()};
}

// Whether an install error holds nothing but package-type warnings (an install that
// succeeded).
bool onlyTypeWarnings(const Error& e) {
  // Without this flag a message made only of blank lines would pass the loop and count as a
  // successful install.
  bool any = false;
  for (std::string_view line : metadata::strutil::Split(e.Message(), '\n')) {
    if (metadata::strutil::TrimSpace(line).empty()) continue;
    if (line.find("Cannot determine package type for") == std::string_view::npos) return false;
    any = true;
  }
  return any;
}

// Runs the install step with JSON output and reads the package's Reference back from the list it
// prints. The match is on Id alone, and the first entry with that Id is used.
std::pair<std::string, Error> installMetadataPkg(Core& c, const RecipePackage& pkg,
                                                 const std::string& engine, bool checkUpdates) {
  InstallOptions o;
  o.engine = engine;
  o.refs = ArgValue::StringList{pkg.MakeRef()};
  o.json = true;
  o.checkUpdates = checkUpdates;
  auto [out, err] = c.steps.install(o.ToArgs());
  // An error made only of type warnings does not end the call, because the output still carries
  // the installed list to be parsed.
  if (err && !onlyTypeWarnings(err)) return {"", err};
  std::vector<LocalPackage> installed;
  if (Error e = json::Unmarshal(out, installed))
    return {"", Errorf("failed to parse install output %s: %w", out, e)};
  for (const LocalPackage& p : installed)
    if (p.Id == pkg.Id) return {p.Reference, Error()};
  return {"", Errorf("can not find %s in the list of installed pkgs", pkg.IdVersion())};
}

std::pair<std::string, Error> doDownloadMetadata(Core& c, const std::string& ref,
                                                 const std::string& fileName, bool isJSON,
                                                 const std::string& engine, bool checkUpdates,
                                                 bool useUnc) {
  // The catalogue is read meanwhile; the future joins the task on every way out.
  std::future<AsyncResult> manifestRead =
      RunAsync([&c]() { return readManifest(c, std::nullopt, ""); });

  auto [rp, perr] = metadata::MakeRecipeFromRef(ref);
  if (perr) return {"", Errorf("failed to parse reference %s: %w", ref, perr)};

  LocateOptions locate;
  locate.ids = ArgValue::StringList{rp.IdVersion()};
  locate.json = true;
  auto [located, lerr] = c.steps.locate(locate.ToArgs());
  // Nothing located means not installed yet: that is what the install below is for.
  bool notFound = lerr && lerr.Message() == "no results found";
  if (lerr && !notFound) return {"", lerr};
  // Checked between the two long steps, so a cancel during the lookup does not go on to start an
  // install.
  if (c.isCancelled()) return {"", ErrCancelled()};
  std::vector<LocalPackage> pkgs;
  if (!notFound) {
    if (Error e = json::Unmarshal(located, pkgs))
      return {"", Errorf("failed to parse locate output %s: %w", located, e)};
  }

  std::string pkgRef;
  // Only the first located record is considered. Another installer type is refused here, before
  // anything is installed or locked.
  if (!pkgs.empty() && pkgs[0].InstallerType != "conan") {
    return {"", Errorf("unsupported installer type: %s, download is supported for Conan "
                       "packages only",
                       pkgs[0].InstallerType)};
  }
  // A located record without a Reference is treated like a missing one: the engine needs that
  // reference, and the install step is what supplies it.
  if (!pkgs.empty() && !pkgs[0].Reference.empty()) {
    pkgRef = pkgs[0].Reference;
    report(c, Sprintf("Package %s is found in local cache, downloading metadata...", pkgRef));
  } else {
    report(c, Sprintf("Package %s not found in local cache, installing it...", ref));
    auto [installedRef, ierr] = installMetadataPkg(c, rp, engine, checkUpdates);
    if (ierr) return {"", Errorf("failed to install metadata package: %w", ierr)};
    pkgRef = installedRef;
  }

  // Waits for the background read if it is still running. Asking this late lets a bad reference or
  // a failed install be reported before a catalogue error; a future's get may be called only once.
  auto [manifest, merr] =
      ExtractAsyncData<std::vector<Package>>(manifestRead.get(), "readManifest");
  if (merr) return {"", Errorf("failed to read manifest: %w", merr)};
  auto [engines, gerr] = c.engineManager->GetEngines("conan", Catalogue(std::move(manifest)));
  if (gerr) return {"", Errorf("failed to get Conan engine: %w", gerr)};
  if (engines.empty() || !engines[0].API)
    return {"", Errorf("failed to get Conan engine: %w", Error::New("no engine"))};

  kelt_engines::engines_api::EngineOptions opts;
  // The progress option is set for text output only; with JSON the options stay unset.
  if (!isJSON) opts.Options = std::map<std::string, json::Value>{{"showprogress", true}};

  // The destructor fixes the order: first the lock is released, then lockCleanUp runs. The object
  // is created before the lock is requested, so lockCleanUp also runs when locking fails, with
  // release still null.
  struct CleanUp {
    Core& c;
    ReleaseFunc release;
    ~CleanUp() {
      if (release) release();
      // A safety net once the lock is released; a failure is on the progress already.
      (void)c.lockCleanUp();
    }
  } cleanup{c, nullptr};
  // Taken only after the install step has finished, since Core::install takes the core lock for
  // itself.
  auto [release, lockErr] = c.steps.lockCore();
  if (lockErr) return {"", lockErr};
  // From here on each return, including the error returns below, releases the lock through the
  // destructor.
  cleanup.release = release;

  auto [folder, derr] = engines[0].API->DownloadMetadata(pkgRef, fileName, opts);
  if (derr) {
    std::string text = derr.Message();
    // Puts a message of several lines on one line: "a\nb" becomes "a b". The new error carries
    // this text only and does not wrap the engine's error.
    for (char& ch : text)
      if (ch == '\n') ch = ' ';
    return {"", Errorf("failed to download metadata: %v", text)};
  }
  std::string metadataPath = path::Join(c.util->ConvertToFromUnc(useUnc, folder), fileName);
  // The path is dumped as a JSON value, so quotes and backslashes in it are escaped and the
  // hand-built object stays valid.
  if (isJSON)
    return {"{\"metadata_path\": " + json::Dump(json::Value(metadataPath)) + "}", Error()};
  // The text form is printed directly, which is why the returned string is empty.
  color::Println(color::Color::kCyan, "Metadata path:");
  color::Println(color::Color::kWhite, "   " + metadataPath);
  return {"", Error()};
}

// Listing takes listMin and json only.
std::pair<std::string, Error> doLaunchList(Core& c, const LaunchOptions& o) {
  const bool listMin = o.listMin.Get();
  // Core::Launch calls this before it looks at its own option error, so a json value of the wrong
  // type has to be reported here.
  if (o.json.wrongType) return {"", o.json.wrongType};
  const bool isJSON = o.json.Get();

  auto [items, err] = c.apack->ListLaunchItems();
  if (err) return {"", err};
  if (listMin) {
    // Keeps the order of first appearance and drops blanks and repeats: items with the ids a,
    // blank, b, a give "a,b" as text.
    std::vector<std::string> ids;
    for (const auto& item : items)
      if (!item.LaunchId.empty() && std::find(ids.begin(), ids.end(), item.LaunchId) == ids.end())
        ids.push_back(item.LaunchId);
    if (isJSON) return {json::MarshalIndent(ids, "", "  "), Error()};
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i];
    return {out, Error()};
  }
  if (isJSON) return {json::MarshalIndent(items, "", "  "), Error()};
  // Only the text form replaces an empty list with a sentence; JSON callers have been given the
  // list itself by now.
  if (items.empty()) return {"No launch items found in installed packages.", Error()};
  std::string out = "launchId\tpackageId\tpackageVersion\tlabel\tpackagePath\n";
  for (const auto& i : items)
    out += i.LaunchId + "\t" + i.PackageId + "\t" + i.PackageVersion + "\t" + i.Label + "\t" +
           i.PackagePath + "\n";
  return {out, Error()};
}

std::pair<std::string, Error> doLaunch(Core& c, const std::string& launchId,
                                       const std::string& packageId,
                                       const std::vector<std::string>& args, bool isJSON) {
  // Without a package id the launch id doubles as the id to look up.
  std::string id = packageId.empty() ? launchId : packageId;
  auto [pkgs, err] = doLocate(c, {id}, nullptr);
  std::string folder;
  // A failed or empty lookup is not returned as an error: folder stays empty and LaunchUI is still
  // called with the launch id.
  if (!err && pkgs.size() == 1) {
    folder = pkgs[0].Path;
  } else if (!err && pkgs.size() > 1) {
    metadata::SemVer best;  // 0.0.0
    for (const LocalPackage& p : pkgs) {
      auto [v, verr] = metadata::PkgSemVer(p.Version, p.InstallerType);
      if (verr) continue;
      // Versions compare by number, so 1.10.0 beats 1.2.0. The comparison includes equality so
      // that a package at 0.0.0, the starting value, can still set the folder; between equal
      // versions the later record wins.
      if (semver::Compare(v, best) >= 0) best = v, folder = p.Path;
    }
  }
  ApackParams params;
  params.ArgsString = args;
  auto [pid, lerr] = c.apack->LaunchUI(folder, launchId, &params);
  if (lerr) return {pid, lerr};
  if (isJSON) return {Sprintf("{\"pid\": \"%s\"}", pid), Error()};
  return {pid, Error()};
}

}  // namespace

namespace {

// The result of a hook that a cancel kept from starting or stopped (`stopped`, the error of
// its run), said on the progress so that no hook is left out in silence.
HookResult cancelledHook(Core& c, const std::string& id, const std::string& hookName,
                         const std::string& idv, const Error& stopped) {
  // The run's own error goes to the log only; the result below carries ErrCancelled, so callers
  // see the same error whether the hook never started or was stopped.
  if (stopped) logger::Log("%s hook for package %s stopped: %v", hookName, idv, stopped);
  std::string line = Sprintf("%s hook did not complete for %s: %v", hookName, idv, ErrCancelled());
  logger::Log(line);
  report(c, line);
  HookResult r;
  r.PackageId = id;
  r.error = ErrCancelled();
  r.Cancelled = true;
  return r;
}

}  // namespace

// Returns one result for each hook that was run or cancelled, in package order. Packages of other
// types, without the function, or with a descriptor outside their folder add none, so the list can
// be shorter than pkgs. A failed hook does not stop the packages after it.
std::vector<HookResult> executeHooks(Core& c, const std::vector<LocalPackage>& pkgs,
                                     const std::string& hookName) {
  std::vector<HookResult> results;
  for (const LocalPackage& pkg : pkgs) {
    if (pkg.InstallerType != "archive") continue;
    auto [apack, found] = c.apack->FindApackWithFunction(pkg, hookName);
    if (!found) continue;
    std::string idv = pkg.IdVersion();
    if (!descriptorInsidePackage(apack, pkg)) {
      logger::Log("Skipping %s hook for package %s: %s is outside the package folder %s", hookName,
                  idv, apack.ApackFileName, pkg.Path);
      continue;
    }
    // A cancelled operation starts no further hook, and says which it did not run.
    if (c.isCancelled()) {
      results.push_back(cancelledHook(c, pkg.Id, hookName, idv, Error()));
      continue;
    }
    report(c, Sprintf("Running %s hook for %s...", hookName, idv));
    logger::Log("Executing %s hook for package %s from %s", hookName, idv, apack.ApackFileName);
    // Asked again just before the child starts, under the lock Cancel takes: a cancel that
    // lands between the check above and the start still starts nothing.
    kelt_libs::apack::ApackParams params;
    params.Cancelled = [&c] { return c.isCancelled(); };
    auto [out, err] = c.apack->RunApackFunc(apack, hookName, &params);
    // An error counts as a cancel whenever the operation is cancelled by now. A hook that ended
    // without error keeps its success, even if a cancel arrived while it ran.
    if (err && c.isCancelled()) {
      results.push_back(cancelledHook(c, pkg.Id, hookName, idv, err));
      continue;
    }
    // Every road tells a failure the same way: how the hook ended, the end of its standard
    // error and where the rest is.
    if (err) err = kelt_libs::apack::DescribeFailedChild(err, out);
    results.push_back(HookResult{pkg.Id, !err, out, err});
    if (err) {
      if (!out.Stdout.empty() || !out.Stderr.empty())
        logger::Log("%s stderr: %s", hookName, out.Stderr);
      std::string warning =
          Sprintf("Warning: %s hook failed for package %s: %v", hookName, idv, err);
      logger::Log(warning);
      report(c, warning);
    } else {
      logger::Log("%s hook completed successfully for package %s", hookName, idv);
      report(c, Sprintf("%s hook completed for %s", hookName, idv));
    }
  }
  return results;
}

// Turns a reference into one installed record and runs the hook for it alone, so executeHooks
// gives back at most one result.
std::pair<std::string, Error> runHookForPackage(Core& c, const Args& args,
                                                const std::string& hookName) {
  const std::string ref = HookOptions::FromArgs(args).first.ref.Get();
  if (ref.empty()) return {"", Error::New("package reference (ref) is required")};
  auto [r, rerr] = metadata::MakeRef(ref);
  if (rerr) return {"", Errorf("invalid package reference: %w", rerr)};
  auto [locals, lerr] = c.util->ReadLocals();
  if (lerr) return {"", Errorf("failed to read installed packages: %w", lerr)};
  auto [pkg, ferr] = findArchivePackageByRef(locals, r);
  if (ferr) return {"", ferr};
  std::vector<HookResult> results = executeHooks(c, {pkg}, hookName);
  if (results.empty())
    return {"", Errorf("package %s does not have a %s function in its apack.json", pkg.IdVersion(),
                       hookName)};
  const HookResult& res = results[0];
  // Returned as it is, ahead of the failure text below, so the caller can tell a cancel from a
  // hook that failed.
  if (res.Cancelled) return {"", res.error};
  if (res.Success) {
    logHookResult(hookName, res.Result);
    return {Sprintf("%s hook completed successfully for package %s", hookName, pkg.IdVersion()),
            Error()};
  }
  // The end of the hook's standard error is in its error already, bounded as on every other
  // road; all of it is in the log.
  return {"", Errorf("%s hook failed for %s: %w", hookName, pkg.IdVersion(), res.error)};
}

std::pair<std::string, Error> Core::RunPostInstall(const Args& args) {
  return runHookForPackage(*this, args, "postinstall");
}

std::pair<std::string, Error> Core::Launch(const Args& args) {
  auto [o, oerr] = LaunchOptions::FromArgs(args);
  // Tested before the option error, so that a bad value in an option the listing does not use
  // cannot block the listing.
  if (o.list.Get()) return doLaunchList(*this, o);
  if (oerr) return {"", oerr};
  const std::string launchId = o.launchId.Get();
  if (launchId.empty()) return {"", Error::New("Launch Id is not provided")};
  return doLaunch(*this, launchId, o.packageId.Get(), o.args.Get(), o.json.Get());
}

std::pair<std::string, Error> Core::downloadMetadata(const Args& args) {
  Defer operation = beginOperation();
  auto [o, oerr] = DownloadMetadataOptions::FromArgs(args);
  if (oerr) return {"", oerr};
  const bool useUnc = o.useUnc.Get();
  // The same flag converts the file name on the way in and the resulting folder on the way out,
  // which keeps both parts of the final path in one form.
  const std::string fileName = util->ConvertToFromUnc(useUnc, o.fileName.Get());
  return doDownloadMetadata(*this, o.ref.Get(), fileName, o.json.Get(), o.engine.Get(),
                            o.checkUpdates.Get(), useUnc);
}

}  // namespace kelt::kelt_core::commands
