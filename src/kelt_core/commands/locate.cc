/*
 * Finds where installed packages lie, for a list of references or for everything installed, and
 * either prints the result or pairs it with apack records. Core::Locate and Core::LocateApacks
 * fill a locateParams and pass it to coreLocate, which loads the .vnconf context, gathers packages
 * through doLocate and narrows them in filterLocateResults. doLocate asks the tools registry first
 * and the local package database for ids the registry lacks, then swaps the thin registry hits for
 * full database records. Hence syncToolsFunc has to run before any search. The locateParams is
 * shared state: coreLocate writes the .vnconf file it discovers back into it.
 */
#include "kelt_core/commands/internal/locate.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/record_memo.h"
#include "kelt_core/commands/internal/registries.h"
#include "kelt_core/commands/internal/vnconf.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/version.h"

namespace kelt::kelt_core::commands {

namespace color = metadata::color;

// The packages locate adds come from the local package database, whose read has just found
// their folders.
std::function<std::pair<std::shared_ptr<const ToolsPackagesMap>, Error>(
    Core&, const std::vector<LocalPackage>&, const std::vector<LocalPackage>&)>
    syncToolsFunc = [](Core& c, const std::vector<LocalPackage>& added,
                       const std::vector<LocalPackage>& removed) {
      return syncToolsShared(c, added, removed, true);
    };

namespace {

// An id and a version, viewed in records that outlive the index holding it.
struct IdVersionKey {
  std::string_view id, version;
  bool operator==(const IdVersionKey&) const = default;
};
// Shifting the id's hash into the mix makes the order count, so swapping id and version normally
// gives another hash. A collision costs only time, since operator== decides.
struct IdVersionHash {
  size_t operator()(const IdVersionKey& k) const {
    const size_t h = std::hash<std::string_view>()(k.id);
    return h ^
           (std::hash<std::string_view>()(k.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Keeps, in input order, the packages whose own path or a subpackage's path is named by the
// context. An own path match is kept even when its id was kept before; a subpackage match counts
// only for an id not kept so far.
std::vector<LocalPackage> filterPkgsByVnContext(const std::vector<LocalPackage>& pkgs,
                                                const vnConfData& ctx) {
  std::set<std::string> values = allProbablePaths(ctx);
  std::vector<LocalPackage> kept;
  // A context that names no path keeps nothing; filterLocateResults decides whether the full list
  // comes back instead.
  if (values.empty()) return kept;
  std::set<std::string> keptIds;
  auto named = [&](const std::string& p) {
    // Only the package side is normalised here: the entries of `values` are compared in the form
    // allProbablePaths gave them.
    return values.count(path::Clean(removeUncPrefix(p))) != 0;
  };
  for (const LocalPackage& pkg : pkgs) {
    if (named(pkg.Path)) {
      kept.push_back(pkg);
      keptIds.insert(pkg.Id);
      continue;
    }
    // The outcome depends on order. If A/1 matches by its own path and A/2 only through a
    // subpackage, the order A/1, A/2 keeps A/1 alone, while A/2, A/1 keeps both.
    if (keptIds.count(pkg.Id)) continue;
    for (const auto& sub : pkg.Subpackages) {
      if (named(sub.Path)) {
        kept.push_back(pkg);
        keptIds.insert(pkg.Id);
        // One matching subpackage is enough; going on could add the same package twice.
        break;
      }
    }
  }
  return kept;
}

// A record whose version cannot be read is kept beside the latest of its id: it is installed,
// and nothing tells whether it is older.
std::vector<LocalPackage> filterLocateResultsFindLatestVersion(std::vector<LocalPackage> pkgs) {
  std::vector<LocalPackage> out;
  // id -> position in `out`, version
  std::unordered_map<std::string, std::pair<size_t, metadata::SemVer>> best;
  for (LocalPackage& pkg : pkgs) {
    auto [v, err] = metadata::PkgSemVer(pkg.Version, pkg.InstallerType);
    if (err) {
      out.push_back(std::move(pkg));
      continue;
    }
    auto it = best.find(pkg.Id);
    if (it == best.end()) {
      // The position is taken before the push_back below, so it is the index the record is about
      // to get. The id is copied as the key before the record is moved away.
      best.emplace(pkg.Id, std::make_pair(out.size(), std::move(v)));
      out.push_back(std::move(pkg));
    } else if (semver::Compare(v, it->second.second) > 0) {
      // The newer version takes over the slot of the older one, so an id stays where it first
      // appeared and stored positions remain valid. Versions 1.0, 1.2, 1.1 of one id leave 1.2 in
      // the slot of 1.0; on a tie the earlier record stays.
      out[it->second.first] = std::move(pkg);
      it->second.second = std::move(v);
    }
  }
  return out;
}

// Applies the context, then the skipV5Tool setting, then the version limit. `fallback` tells what
// a context matching nothing means: true gives the unfiltered list back, false leaves the result
// empty.
std::pair<std::vector<LocalPackage>, Error> filterLocateResults(
    Core& c, std::vector<LocalPackage> pkgs, bool limit, const std::optional<vnConfData>& ctx,
    bool fallback) {
  std::vector<LocalPackage> out;
  if (ctx) {
    out = filterPkgsByVnContext(pkgs, *ctx);
    // The context filter copied what it kept, so `pkgs` is still whole and can be moved here.
    if (fallback && out.empty()) out = std::move(pkgs);
  } else {
    out = std::move(pkgs);
  }
  // A setting that cannot be read counts as not set: the v5 tools then stay in the result.
  auto [skip, serr] = c.util->GetConfigVal("skipV5Tool");
  if (!serr && skip == "true")
    std::erase_if(out, [](const LocalPackage& p) { return p.PackageType == "v5-tool"; });
  // Must follow the erase above: otherwise a v5-tool record with the highest version could
  // displace another record of its id and then be removed itself, leaving the id without a result.
  if (limit && !out.empty()) out = filterLocateResultsFindLatestVersion(std::move(out));
  return {std::move(out), Error()};
}

// JSON comes back as the returned text, while the plain forms go straight to stdout and return an
// empty string. An empty list is an error in every form.
std::pair<std::string, Error> getLocateResult(Core& c, std::vector<LocalPackage> pkgs,
                                              const locateParams& p) {
  if (pkgs.empty()) return {"", Error::New("no results found")};
  for (LocalPackage& pkg : pkgs) {
    // Paths are converted before the output form is chosen, so JSON, plain paths and the coloured
    // listing show the same spelling.
    pkg.Path = c.util->ConvertToFromUnc(p.isUncOutput, pkg.Path);
    for (auto& sub : pkg.Subpackages) sub.Path = c.util->ConvertToFromUnc(p.isUncOutput, sub.Path);
  }
  auto byId = [](const LocalPackage& a, const LocalPackage& b) { return a.Id < b.Id; };
  // The registry hands them over in id order already; moving the big records around again
  // would cost more than the rest of the listing.
  if (!std::is_sorted(pkgs.begin(), pkgs.end(), byId))
    std::stable_sort(pkgs.begin(), pkgs.end(), byId);
  if (p.machineReadable) {
    std::vector<std::string> paths;
    for (const LocalPackage& pkg : pkgs) paths.push_back(pkg.Path);
    if (p.isJson) return {json::MarshalIndent(paths, "", " "), Error()};
    for (const std::string& s : paths) color::WriteStdout(s + "\n");
    return {"", Error()};
  }
  if (p.isJson) return {json::MarshalIndent(pkgs, "", " "), Error()};
  color::Println(color::Color::kCyan, "Located IDs:");
  for (const LocalPackage& pkg : pkgs) {
    color::Println(color::Color::kWhite, pkg.String(metadata::kFormatDefault));
    color::WriteStdout("\n");
  }
  return {"", Error()};
}

// The id and the version ("" for any) of a reference "id[/version[/...]]".
std::pair<std::string_view, std::string_view> refParts(const std::string& ref) {
  // Both parts are views into `ref`, which must outlive them. "a/1.2/x" gives "a" and "1.2"; "a"
  // and "a/" both give an empty version, which matches any.
  const size_t slash = ref.find('/');
  const std::string_view id = std::string_view(ref).substr(0, slash);
  std::string_view version;
  if (slash != std::string::npos) {
    version = std::string_view(ref).substr(slash + 1);
    version = version.substr(0, version.find('/'));
  }
  return {id, version};
}

// doSearch over the registry's entries as records, without making a record of every entry.
std::vector<LocalPackage> searchRegistry(const ToolsPackagesMap& registry,
                                         const std::vector<std::string>& ids) {
  // Results follow the order of `ids`, and overlapping references repeat a package: "a" with "a/1"
  // yields version 1 twice.
  std::vector<LocalPackage> out;
  for (const std::string& ref : ids) {
    const auto [id, version] = refParts(ref);
    auto it = registry.find(std::string(id));
    if (it == registry.end()) continue;
    for (const auto& e : it->second) {
      if (!version.empty() && e.Version != version) continue;
      // Only these four fields are filled; doLocate later replaces the record with the installed
      // one where id and version agree.
      LocalPackage lp;
      lp.Id = it->first;
      lp.Version = e.Version;
      lp.PackageType = e.Type;
      lp.Path = e.Path;
      out.push_back(std::move(lp));
      // A reference with a version takes the first matching entry, one without takes all entries
      // of the id.
      if (!version.empty()) break;
    }
  }
  return out;
}

}  // namespace

std::vector<LocalPackage> doSearch(const std::vector<LocalPackage>& pkgs,
                                   const std::vector<std::string>& ids) {
  if (pkgs.empty()) return {};
  // No ids means no restriction here, so a caller with nothing left to look up must not call this:
  // doLocate checks `remaining` first.
  if (ids.empty()) return pkgs;
  // Each id's packages in list order: its first position, then the next of the same id.
  constexpr size_t kNone = static_cast<size_t>(-1);
  // The keys view the ids inside `pkgs`, which stays unchanged for the whole call.
  std::unordered_map<std::string_view, size_t> first;
  std::vector<size_t> next(pkgs.size(), kNone);
  first.reserve(pkgs.size());
  // Walking backwards and putting each position at the head of its chain leaves the chains in
  // ascending order. For ids a, b, a the chain of a starts at 2, then becomes 0 -> 2, so the
  // search below meets position 0 first.
  for (size_t i = pkgs.size(); i-- > 0;) {
    auto [it, added] = first.try_emplace(pkgs[i].Id, i);
    if (!added) {
      next[i] = it->second;
      it->second = i;
    }
  }
  std::vector<LocalPackage> out;
  for (const std::string& ref : ids) {
    const auto [id, version] = refParts(ref);
    auto it = first.find(id);
    if (it == first.end()) continue;
    for (size_t i = it->second; i != kNone; i = next[i]) {
      if (version.empty()) {
        out.push_back(pkgs[i]);
      } else if (pkgs[i].Version == version) {
        out.push_back(pkgs[i]);
        break;
      }
    }
  }
  return out;
}

// Finding no .vnconf file is not an error and gives an empty path; finding several is one, because
// nothing tells which is meant.
std::pair<std::string, Error> findVnconfInCwd(Core& c) {
  auto [cwd, err] = c.system->OSCwd();
  if (err) return {"", Errorf("issue getting working directory to find .vnconf: %w", err)};
  DIR* d = ::opendir(cwd.c_str());
  if (d == nullptr)
    return {"", Errorf("issue reading directory %s to find .vnconf: %w", cwd,
                       PathError("open", cwd, errno))};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // The name is copied because the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name != "." && name != ".." && std::string_view(name).ends_with(".vnconf"))
      names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the names in the error below in a steady order.
  std::sort(names.begin(), names.end());
  if (names.empty()) return {"", Error()};
  if (names.size() > 1) return {"", Errorf("multiple .vnconf files found: %v", names)};
  return {path::Join(cwd, names[0]), Error()};
}

// `installed` may be null, and the local database is then read here; otherwise the caller's list
// is used in place and must outlive the call. A failed read or registry sync ends the search with
// that error.
std::pair<std::vector<LocalPackage>, Error> doLocate(Core& c, const std::vector<std::string>& ids,
                                                     const std::vector<LocalPackage>* installed) {
  for (const std::string& id : ids)
    if (id.find('~') != std::string::npos)
      return {{}, Errorf("%q locate command does not support ~", id)};
  // The database read here is shared with what the operation keeps of it: only the records
  // found are copied.
  std::shared_ptr<const std::vector<LocalPackage>> read;
  if (!installed) {
    auto [pkgs, err] = c.util->ReadLocalsShared();
    if (err) return {{}, err};
    read = std::move(pkgs);
  }
  // Refers to either the caller's list or the one `read` keeps alive, so `read` must stay in scope
  // until the records are copied out.
  const std::vector<LocalPackage>& locals = installed ? *installed : *read;
  auto [synced, serr] = syncToolsFunc(c, locals, {});
  if (serr) return {{}, serr};
  static const ToolsPackagesMap none;
  const ToolsPackagesMap& registry = synced ? *synced : none;

  std::vector<LocalPackage> found;
  if (ids.empty()) {
    for (const auto& [id, entries] : registry) {
      for (const auto& e : entries) {
        LocalPackage lp;
        lp.Id = id;
        lp.Version = e.Version;
        lp.PackageType = e.Type;
        lp.Path = e.Path;
        found.push_back(std::move(lp));
      }
    }
  } else {
    found = searchRegistry(registry, ids);
  }
  if (!ids.empty()) {
    std::vector<std::string> remaining;  // the ids the registry does not hold
    {
      // This set views ids inside `found`. Its block ends before the insert below, which may move
      // those records and leave the views dangling.
      std::unordered_set<std::string_view> foundIds;
      for (const LocalPackage& f : found) foundIds.insert(f.Id);
      for (const std::string& ref : ids)
        if (!foundIds.count(std::string_view(ref).substr(0, ref.find('/'))))
          remaining.push_back(ref);
    }
    if (!remaining.empty()) {
      std::vector<LocalPackage> more = doSearch(locals, remaining);
      found.insert(found.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
  }

  // Each found package becomes the first installed record of its id and version.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> match(found.size(), kNone);
  {
    std::unordered_map<IdVersionKey, size_t, IdVersionHash> firstOf;
    firstOf.reserve(locals.size());
    // try_emplace ignores a key it already has, so the lowest position wins among duplicate
    // records.
    for (size_t i = 0; i < locals.size(); ++i)
      firstOf.try_emplace(IdVersionKey{locals[i].Id, locals[i].Version}, i);
    for (size_t k = 0; k < found.size(); ++k) {
      auto it = firstOf.find(IdVersionKey{found[k].Id, found[k].Version});
      if (it == firstOf.end()) continue;
      match[k] = it->second;
    }
  }
  // Hits without an installed record of the same version keep the few fields the registry gave
  // them.
  for (size_t k = 0; k < found.size(); ++k)
    if (match[k] != kNone) found[k] = locals[match[k]];
  return {std::move(found), Error()};
}

// `p` is also an output: a file found in the working directory is stored in p.vnconfFile, which
// LocateApacks returns to its caller.
std::pair<std::vector<LocalPackage>, Error> coreLocate(Core& c, locateParams& p) {
  if (p.useVnconf && p.vnconfFile.empty()) {
    auto [file, err] = findVnconfInCwd(c);
    if (err)
      return {{},
              Errorf("issues searching current directory for .vnconf. Re-run with "
                     "`--ignore-vnconf`: %w",
                     err)};
    p.vnconfFile = file;
  }
  std::optional<vnConfData> ctx;
  // Tests the file alone, so a path given explicitly is read even when useVnconf is false. Without
  // a file `ctx` stays unset and nothing is filtered by context.
  if (!p.vnconfFile.empty()) {
    auto [tree, comments, err] = readVnConf(p.vnconfFile, false, *c.system);
    if (err)
      return {{},
              Errorf("issues reading .vnconf file %s. Either fix issues or re-run with "
                     "`--ignore-vnconf`: %w",
                     p.vnconfFile, err)};
    auto [merged, ierr] = resolveInclusions(tree, path::Dir(p.vnconfFile), *c.system);
    if (ierr)
      return {{}, Errorf("issues resolving inclusions in .vnconf file %s: %w", p.vnconfFile, ierr)};
    ctx = std::move(merged);
  }
  auto [found, err] = doLocate(c, p.ids, nullptr);
  if (err) return {{}, err};
  // Packages asked for by id come back even if the context names none of them; a listing without
  // ids may end up empty.
  return filterLocateResults(c, std::move(found), p.isLimitVersions, ctx, !p.ids.empty());
}

std::pair<std::string, Error> Core::Locate(const Args& args) {
  RecordScope records;
  auto [o, oerr] = LocateOptions::FromArgs(args);
  if (oerr) return {"", oerr};
  locateParams p;
  const std::string vnconfFile = o.vnconfFile.Get();
  p.ids = o.ids.Get();
  p.isJson = o.json.Get();
  p.isLimitVersions = o.limitLatestVersion.Get();
  p.useVnconf = o.useVnconf.Get();
  p.isUncOutput = o.uncOutput.Get();
  p.machineReadable = o.machineReadable.Get();
  if (p.machineReadable && p.ids.size() != 1)
    return {"",
            Errorf("this command usage is designed for one package id at a time. Got %v", p.ids)};
  p.vnconfFile = vnconfFile;
  // Naming a file implies using it.
  p.useVnconf = p.useVnconf || !vnconfFile.empty();

  // Only the replacements of the packages asked for hold this reader (a .vnconf file only
  // filters what they give).
  if (util && vask)
    if (Error e = repairInterruptedUpdates(*util, *vask, p.ids)) return {"", e};
  auto [pkgs, err] = coreLocate(*this, p);
  if (err) return {"", err};
  // Only a file named in the options is announced, not one discovered in the working directory.
  std::string preamble;
  if (!vnconfFile.empty() && !p.isJson && !p.machineReadable)
    preamble = Sprintf("Using .vnconf file: %s\n", vnconfFile);
  auto [text, gerr] = getLocateResult(*this, std::move(pkgs), p);
  if (gerr) return {"", gerr};
  return {preamble + text, Error()};
}

// Its defaults are the reverse of Locate's: the .vnconf search and the latest-version limit are on
// unless skipVnconf or locateAll turns them off. Packages without an entry in `registry` are left
// out silently.
std::tuple<std::vector<ApackStruct>, std::string, Error> Core::LocateApacks(
    const ApackRegistry& registry, const Args& args) {
  auto [o, oerr] = LocateApacksOptions::FromArgs(args);
  if (oerr) return {{}, "", oerr};
  locateParams p;
  p.vnconfFile = o.vnconfFile.Get();
  p.useVnconf = !o.skipVnconf.Get();
  p.isLimitVersions = !o.locateAll.Get();
  // An empty id counts as none, so all packages are located.
  if (o.id && !o.id->empty()) p.ids = {*o.id};

  auto [pkgs, err] = coreLocate(*this, p);
  if (err) return {{}, "", Errorf("error locating packages: %w", err)};
  std::vector<ApackStruct> out;
  for (const LocalPackage& pkg : pkgs) {
    auto it = registry.find(pkg.Id);
    if (it == registry.end() || it->second.empty()) continue;
    // A sole entry is taken whatever its version. With several, only an exact version match is
    // used, and a package that matches none is dropped.
    if (it->second.size() == 1) {
      out.push_back(it->second[0]);
      continue;
    }
    for (const ApackStruct& a : it->second) {
      if (a.PackageVersion == pkg.Version) {
        out.push_back(a);
        break;
      }
    }
  }
  return {out, p.vnconfFile, Error()};
}

}  // namespace kelt::kelt_core::commands
