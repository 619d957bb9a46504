#include "kelt_core/commands/internal/locate.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "kelt_core/commands/internal/core_internal.h"
#include "kelt_core/commands/internal/vnconf.h"
#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/version.h"

namespace kelt::kelt_core::commands {

namespace color = metadata::color;

std::function<std::pair<std::string, Error>(Core&, const Args&)> locateFunc =
    [](Core& c, const Args& args) { return c.Locate(args); };
std::function<std::pair<std::vector<LocalPackage>, Error>(Core&, locateParams&)> coreLocateFunc =
    coreLocate;
std::function<std::pair<ToolsPackagesMap, Error>(Core&, const std::vector<LocalPackage>&,
                                                 const std::vector<LocalPackage>&)>
    syncToolsFunc =
        [](Core& c, const std::vector<LocalPackage>& added,
           const std::vector<LocalPackage>& removed) { return c.SyncTools(added, removed); };

namespace {

std::vector<LocalPackage> filterPkgsByVnContext(const std::vector<LocalPackage>& pkgs,
                                                const vnConfData& ctx) {
  std::set<std::string> values = allProbablePaths(ctx);
  std::vector<LocalPackage> kept;
  if (values.empty()) return kept;
  std::set<std::string> keptIds;
  auto named = [&](const std::string& p) {
    return values.count(path::Clean(removeUncPrefix(p))) != 0;
  };
  for (const LocalPackage& pkg : pkgs) {
    if (named(pkg.Path)) {
      kept.push_back(pkg);
      keptIds.insert(pkg.Id);
      continue;
    }
    if (keptIds.count(pkg.Id)) continue;
    for (const auto& sub : pkg.Subpackages) {
      if (named(sub.Path)) {
        kept.push_back(pkg);
        keptIds.insert(pkg.Id);
        break;
      }
    }
  }
  return kept;
}

// A record whose version cannot be read is kept beside the latest of its id: it is installed,
// and nothing tells whether it is older.
std::vector<LocalPackage> filterLocateResultsFindLatestVersion(
    const std::vector<LocalPackage>& pkgs) {
  std::vector<LocalPackage> out;
  std::map<std::string, std::pair<size_t, metadata::SemVer>> best;  // id -> position, version
  for (const LocalPackage& pkg : pkgs) {
    auto [v, err] = metadata::PkgSemVer(pkg.Version, pkg.InstallerType);
    if (err) {
      out.push_back(pkg);
      continue;
    }
    auto it = best.find(pkg.Id);
    if (it == best.end()) {
      best.emplace(pkg.Id, std::make_pair(out.size(), v));
      out.push_back(pkg);
    } else if (semver::Compare(v, it->second.second) > 0) {
      out[it->second.first] = pkg;
      it->second.second = v;
    }
  }
  return out;
}

std::pair<std::vector<LocalPackage>, Error> filterLocateResults(
    Core& c, const std::vector<LocalPackage>& pkgs, bool limit,
    const std::optional<vnConfData>& ctx, bool fallback) {
  std::vector<LocalPackage> out = ctx ? filterPkgsByVnContext(pkgs, *ctx) : pkgs;
  if (fallback && out.empty()) out = pkgs;
  auto [skip, serr] = c.util->GetConfigVal("skipV5Tool");
  if (!serr && skip == "true")
    std::erase_if(out, [](const LocalPackage& p) { return p.PackageType == "v5-tool"; });
  if (limit && !out.empty()) out = filterLocateResultsFindLatestVersion(out);
  return {out, Error()};
}

std::pair<std::string, Error> getLocateResult(Core& c, std::vector<LocalPackage> pkgs,
                                              const locateParams& p) {
  if (pkgs.empty()) return {"", Error::New("no results found")};
  for (LocalPackage& pkg : pkgs) {
    pkg.Path = c.util->ConvertToFromUnc(p.isUncOutput, pkg.Path);
    for (auto& sub : pkg.Subpackages) sub.Path = c.util->ConvertToFromUnc(p.isUncOutput, sub.Path);
  }
  std::stable_sort(pkgs.begin(), pkgs.end(),
                   [](const LocalPackage& a, const LocalPackage& b) { return a.Id < b.Id; });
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

}  // namespace

std::vector<LocalPackage> doSearch(const std::vector<LocalPackage>& pkgs,
                                   const std::vector<std::string>& ids) {
  if (pkgs.empty()) return {};
  if (ids.empty()) return pkgs;
  std::vector<LocalPackage> out;
  for (const std::string& ref : ids) {
    size_t slash = ref.find('/');
    std::string id = ref.substr(0, slash);
    std::string version;
    if (slash != std::string::npos) {
      version = ref.substr(slash + 1);
      version = version.substr(0, version.find('/'));
    }
    for (const LocalPackage& pkg : pkgs) {
      if (pkg.Id != id) continue;
      if (version.empty()) {
        out.push_back(pkg);
      } else if (pkg.Version == version) {
        out.push_back(pkg);
        break;
      }
    }
  }
  return out;
}

std::pair<std::string, Error> findVnconfInCwd(Core& c) {
  auto [cwd, err] = c.system->OSCwd();
  if (err) return {"", Errorf("issue getting working directory to find .vnconf: %w", err)};
  DIR* d = ::opendir(cwd.c_str());
  if (d == nullptr)
    return {"", Errorf("issue reading directory %s to find .vnconf: %w", cwd,
                       PathError("open", cwd, errno))};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && std::string_view(name).ends_with(".vnconf"))
      names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (names.empty()) return {"", Error()};
  if (names.size() > 1) return {"", Errorf("multiple .vnconf files found: %v", names)};
  return {path::Join(cwd, names[0]), Error()};
}

std::pair<std::vector<LocalPackage>, Error> doLocate(
    Core& c, const std::vector<std::string>& ids,
    const std::optional<std::vector<LocalPackage>>& installed) {
  for (const std::string& id : ids)
    if (id.find('~') != std::string::npos)
      return {{}, Errorf("%q locate command does not support ~", id)};
  std::vector<LocalPackage> locals;
  if (installed) {
    locals = *installed;
  } else {
    auto [read, err] = c.util->ReadLocals();
    if (err) return {{}, err};
    locals = std::move(read);
  }
  auto [registry, serr] = syncToolsFunc(c, locals, {});
  if (serr) return {{}, serr};

  std::vector<LocalPackage> view;
  for (const auto& [id, entries] : registry) {
    for (const auto& e : entries) {
      LocalPackage lp;
      lp.Id = id;
      lp.Version = e.Version;
      lp.PackageType = e.Type;
      lp.Path = e.Path;
      view.push_back(std::move(lp));
    }
  }
  std::vector<LocalPackage> found = doSearch(view, ids);
  if (!ids.empty()) {
    std::vector<std::string> remaining = ids;
    for (size_t i = remaining.size(); i-- > 0;) {
      std::string id = remaining[i].substr(0, remaining[i].find('/'));
      bool hit = std::any_of(found.begin(), found.end(),
                             [&](const LocalPackage& p) { return p.Id == id; });
      if (hit) remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!remaining.empty()) {
      std::vector<LocalPackage> more = doSearch(locals, remaining);
      found.insert(found.end(), more.begin(), more.end());
    }
  }
  for (LocalPackage& f : found) {
    for (const LocalPackage& l : locals) {
      if (l.Id == f.Id && l.Version == f.Version) {
        f = l;
        break;
      }
    }
  }
  return {found, Error()};
}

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
  auto [found, err] = doLocate(c, p.ids, std::nullopt);
  if (err) return {{}, err};
  return filterLocateResults(c, found, p.isLimitVersions, ctx, !p.ids.empty());
}

std::pair<std::string, Error> Core::Locate(const Args& args) {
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
  p.useVnconf = p.useVnconf || !vnconfFile.empty();

  auto [pkgs, err] = coreLocateFunc(*this, p);
  if (err) return {"", err};
  std::string preamble;
  if (!vnconfFile.empty() && !p.isJson && !p.machineReadable)
    preamble = Sprintf("Using .vnconf file: %s\n", vnconfFile);
  auto [text, gerr] = getLocateResult(*this, std::move(pkgs), p);
  if (gerr) return {"", gerr};
  return {preamble + text, Error()};
}

std::tuple<std::vector<ApackStruct>, std::string, Error> Core::LocateApacks(
    const ApackRegistry& registry, const Args& args) {
  auto [o, oerr] = LocateApacksOptions::FromArgs(args);
  if (oerr) return {{}, "", oerr};
  locateParams p;
  p.vnconfFile = o.vnconfFile.Get();
  p.useVnconf = !o.skipVnconf.Get();
  p.isLimitVersions = !o.locateAll.Get();
  if (o.id && !o.id->empty()) p.ids = {*o.id};

  auto [pkgs, err] = coreLocateFunc(*this, p);
  if (err) return {{}, "", Errorf("error locating packages: %w", err)};
  std::vector<ApackStruct> out;
  for (const LocalPackage& pkg : pkgs) {
    auto it = registry.find(pkg.Id);
    if (it == registry.end() || it->second.empty()) continue;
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
