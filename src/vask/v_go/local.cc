#include "vask/v_go/local.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "vask/v_go/cache.h"

namespace kelt::vask::v_go {

std::string VaskLocalPackage::Label() const {
  std::string platform;
  if (!Os.empty() || !Arch.empty()) platform = Sprintf(" (%v/%v)", Os, Arch);
  return Sprintf("%v %v+%v%v: %v", Id, Version, Build, platform, Name);
}

bool VaskLocalPackage::IsSameAs(const VaskLocalPackage& other) const {
  return Id == other.Id && Version == other.Version && Build == other.Build && Tags == other.Tags;
}

VaskLocalPackage localRecordOf(const v_api::VaskPackage& pkg) {
  VaskLocalPackage rec;
  rec.Id = pkg.Id;
  rec.Name = pkg.Name;
  rec.Os = pkg.Os;
  rec.Arch = pkg.Arch;
  rec.Version = pkg.Version;
  rec.Build = pkg.Build;
  rec.Content = pkg.Content;
  rec.ReadmeUrl = pkg.ReadmeUrl;
  rec.Tags = pkg.Tags;
  return rec;
}

VaskLocalPackage VaskLocalInfo::AddDownload(const v_api::VaskPackage& pkg,
                                            const std::string& downloadFile,
                                            const std::string& installPath) {
  VaskLocalPackage rec = localRecordOf(pkg);
  rec.Path = pkg.Path;
  rec.DownloadFile = downloadFile;
  rec.InstallPath = installPath;
  Packages.push_back(rec);
  return rec;
}

void VaskLocalInfo::RemovePackage(const std::string& id) {
  std::erase_if(Packages, [&](const VaskLocalPackage& p) { return p.Id == id; });
}

void VaskLocalInfo::RemoveVersionedPackage(const std::string& id, const std::string& version) {
  std::erase_if(Packages, [&](const VaskLocalPackage& p) {
    return p.Id == id && (version.empty() || p.Version == version);
  });
}

std::string LocalJsonFile() { return path::Join(GetDownloadCacheDirectory(), "local.json"); }

std::string MarshalLocalInfo(const VaskLocalInfo& info) {
  json::Value v = json::ToValue(info);
  if (v["packages"].is_null()) v["packages"] = json::Value::array();
  return json::Dump(v, "", "  ");
}

Error WriteLocalInfo(const VaskLocalInfo& info) {
  // Always the current cache's file: a metaFile value read from disk never picks the target.
  const std::string file = LocalJsonFile();
  const std::string copy = file + ".tmp";
  // The copy is ours alone; whatever sits at its name (a link left by an archive) goes first,
  // so that creating it can never write through a link.
  ::unlink(copy.c_str());
  return WriteFileAtomic(file, copy, MarshalLocalInfo(info), 0666);
}

std::pair<VaskLocalInfo, Error> ReadLocalInfo() {
  const std::string file = LocalJsonFile();
  VaskLocalInfo info;
  info.MetaFile = file;
  if (fs::PathExists(file)) {
    auto [data, rerr] = fs::ReadFile(file);
    if (rerr) return {VaskLocalInfo{}, Errorf("failed to read %s: %w", file, rerr)};
    if (Error perr = json::Unmarshal(data, info))
      return {VaskLocalInfo{}, Errorf("failed to parse local.json: %w", perr)};
  }
  if (info.FeatureLevel > kLocalFeatureLevel) {
    return {VaskLocalInfo{},
            Errorf("%v has feature level %v but your client feature level is %v. Please upgrade "
                   "your client!",
                   file, info.FeatureLevel, kLocalFeatureLevel)};
  }
  info.FeatureLevel = kLocalFeatureLevel;

  std::set<std::string> seen;
  std::vector<VaskLocalPackage> kept;
  kept.reserve(info.Packages.size());
  for (auto& p : info.Packages) {
    if (p.InstallPath.empty() || !fs::PathExists(p.InstallPath)) continue;
    if (!seen.insert(Sprintf("%s-%s-%s", p.Id, p.Version, p.InstallPath)).second) continue;
    kept.push_back(std::move(p));
  }
  const bool dropped = kept.size() != info.Packages.size();
  info.Packages = std::move(kept);
  if (dropped) {
    if (Error werr = WriteLocalInfo(info))
      return {VaskLocalInfo{}, Errorf("error updating local info for archives: %w", werr)};
  }
  return {std::move(info), Error()};
}

std::optional<VaskLocalPackage> findLocalPackageInInfo(const std::string& id,
                                                       const std::string& version,
                                                       const VaskLocalInfo& localInfo,
                                                       const std::vector<std::string>& tags) {
  struct Candidate {
    const VaskLocalPackage* rec;
    semver::Version ver;
  };
  std::vector<Candidate> candidates;
  for (const auto& p : localInfo.Packages) {
    if (p.Id != id || (!version.empty() && p.Version != version)) continue;
    auto [ver, err] = semver::Parse(p.Version);
    if (err) ver = semver::Version{};
    size_t times = 1;
    if (!tags.empty()) {
      times = static_cast<size_t>(std::count_if(tags.begin(), tags.end(), [&](const auto& t) {
        return std::find(p.Tags.begin(), p.Tags.end(), t) != p.Tags.end();
      }));
    }
    for (size_t i = 0; i < times; ++i) candidates.push_back({&p, ver});
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return semver::Compare(b.ver, a.ver) < 0; });
  return *candidates.front().rec;
}

bool holdsOtherInstall(const std::string& folder, const VaskLocalInfo& info, const std::string& id,
                       const std::string& version) {
  for (const auto& p : info.Packages) {
    const bool own = p.Id == id && (version.empty() || p.Version == version);
    if (!own && !p.InstallPath.empty() && path::IsWithin(folder, p.InstallPath)) return true;
  }
  return false;
}

int VaskVersion::Compare(const VaskVersion& other) const {
  if (isLatest || other.isLatest) return int(isLatest) - int(other.isLatest);
  return semver::Compare(ver.value_or(semver::Version{}), other.ver.value_or(semver::Version{}));
}

std::pair<VaskVersion, Error> ParseVersion(const std::string& version) {
  if (version == "latest") return {VaskVersion{true, std::nullopt}, Error()};
  auto [v, err] = semver::Parse(version);
  if (err) return {VaskVersion{}, err};
  return {VaskVersion{false, std::move(v)}, Error()};
}

}  // namespace kelt::vask::v_go
