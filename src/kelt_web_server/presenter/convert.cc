/*
 * Converts the Core's package, SDK, recipe and progress records into what the web pages are sent,
 * and packages back again. Core answers that arrive as text are parsed by FromCorePackages, on
 * which the list and uninstalled variants build. Whether a package is installed is worked out by
 * SetInstalled in a separate pass, so packages straight from FromSDKPackage or TakeListed have yet
 * to go through it. No state is kept between calls.
 */
#include "kelt_web_server/presenter/convert.h"

#include <algorithm>

namespace kelt::kelt_web_server::presenter {

namespace md = kelt_core::metadata;

namespace {

// The fields a web package and an SDK registry package share, each as (web, registry); the
// dependencies are not among them.
template <class Fn>
void ForSharedFields(Fn&& fn) {
  // Both directions of the conversion walk this one table, so a pair added here is copied by
  // FromSDKPackage and ToSDKPackage alike.
  fn(&Pkg::Id, &md::SDKPackage::Id);
  fn(&Pkg::Version, &md::SDKPackage::Version);
  fn(&Pkg::Label, &md::SDKPackage::Label);
  fn(&Pkg::Description, &md::SDKPackage::Description);
  fn(&Pkg::Icon, &md::SDKPackage::Icon);
  fn(&Pkg::PackageType, &md::SDKPackage::PackageType);
  fn(&Pkg::KeltPropertyMap, &md::SDKPackage::KeltPropertyMap);
  fn(&Pkg::InstallerType, &md::SDKPackage::InstallerType);
  fn(&Pkg::Installations, &md::SDKPackage::Installations);
  fn(&Pkg::Path, &md::SDKPackage::Path);
  fn(&Pkg::SubPackage, &md::SDKPackage::SubPackage);
  fn(&Pkg::Hidden, &md::SDKPackage::Hidden);
  fn(&Pkg::UserAdded, &md::SDKPackage::UserAdded);
  fn(&Pkg::RestrictedType, &md::SDKPackage::RestrictedType);
  fn(&Pkg::ContactUrl, &md::SDKPackage::ContactUrl);
  fn(&Pkg::RestrictedAction, &md::SDKPackage::RestrictedAction);
}

}  // namespace

Pkg FromSDKPackage(const md::SDKPackage& s) {
  Pkg p;
  ForSharedFields([&](auto web, auto registry) { p.*web = s.*registry; });
  for (const auto& d : s.Dependencies) p.Dependencies.push_back(FromSDKPackage(d));
  return p;
}

// The dependencies are dropped here, so a package converted there and back loses them.
md::SDKPackage ToSDKPackage(const Pkg& p) {
  md::SDKPackage s;
  ForSharedFields([&](auto web, auto registry) { s.*registry = p.*web; });
  return s;
}

// `p` may still hold an earlier package, so fields the listing has no value for are reset rather
// than skipped.
void TakeListed(md::ListedPackage&& listed, Pkg& p) {
  p.Id = std::move(listed.Id);
  p.Version = std::move(listed.Version);
  p.Label = std::move(listed.Label);
  p.Description = std::move(listed.Description);
  p.Icon.clear();
  p.PackageType = std::move(listed.PackageType);
  p.KeltPropertyMap = std::move(listed.KeltPropertyMap);
  p.InstallerType = std::move(listed.InstallerType);
  p.Installations = std::move(listed.Installations);
  p.Dependencies.resize(listed.ListDependencies.size());
  for (size_t i = 0; i < p.Dependencies.size(); ++i) {
    auto& d = listed.ListDependencies[i];
    Pkg& dep = p.Dependencies[i];
    // resize() keeps elements already there; without this reset an old dependency's Path would
    // survive and make SetInstalled count the new one as installed.
    dep = Pkg();
    dep.Id = std::move(d.Id);
    dep.Version = std::move(d.Version);
    dep.Installations = std::move(d.Installations);
  }
  p.Path.clear();
  p.SubPackage = listed.SubPackage;
  p.Hidden = listed.Hidden;
  p.UserAdded = false;
  p.IsRunning = false;
  p.Virtual = listed.Virtual;
  p.Installed = false;
  p.RestrictedType = std::move(listed.RestrictedType);
  p.ContactUrl = std::move(listed.ContactUrl);
  p.RestrictedAction = std::move(listed.RestrictedAction);
}

Pkg FromListedPackage(md::ListedPackage&& listed) {
  Pkg p;
  TakeListed(std::move(listed), p);
  return p;
}

ZeSDK FromZeSDK(const md::ZeSDK& z) {
  ZeSDK w{z.Id, z.Label, z.Description, {}};
  for (const auto& e : z.Extensions) w.Extensions.push_back(FromSDKPackage(e));
  return w;
}

std::vector<ZeSDK> FromZeSDKs(const std::vector<md::ZeSDK>& sdks) {
  std::vector<ZeSDK> out;
  for (const auto& z : sdks) {
    out.push_back(FromZeSDK(z));
    SetInstalled(out.back().Extensions);
  }
  return out;
}

// Installed is set directly because neither Path nor Installations is filled in; a later
// SetInstalled would turn it back to false.
Pkg FromUpdatedPackage(const md::LocalPackage& updated) {
  Pkg p;
  p.Id = updated.Id;
  p.Version = updated.Version;
  p.Label = updated.Label;
  p.Installed = true;
  return p;
}

void SetInstalled(std::span<Pkg> pkgs) {
  for (auto& p : pkgs) {
    // Dependencies come first, since a virtual package's own answer is read from theirs.
    SetInstalled(p.Dependencies);
    // A virtual package with two dependencies, one of them installed, is not installed. One
    // without dependencies takes the other branch, as all_of over nothing would be true.
    if (p.Virtual && !p.Dependencies.empty()) {
      p.Installed = std::all_of(p.Dependencies.begin(), p.Dependencies.end(),
                                [](const Pkg& d) { return d.Installed; });
    } else {
      p.Installed = !p.Path.empty() || !p.Installations.empty();
    }
  }
}

Error FromCorePackages(const std::string& text, std::vector<Pkg>& out) {
  out.clear();
  Error err;
  // Blank text counts as an empty list, not as a parse error.
  if (text.find_first_not_of(" \t\r\n") != std::string::npos) err = json::Unmarshal(text, out);
  SetInstalled(out);
  return err;
}

void CompleteListed(std::span<Pkg> pkgs) {
  // Only the packages themselves get the fallback type; their dependencies keep an empty one.
  for (auto& p : pkgs)
    if (p.PackageType.empty()) p.PackageType = "Other";
  SetInstalled(pkgs);
}

Error FromCoreList(const std::string& text, std::vector<Pkg>& out) {
  Error err = FromCorePackages(text, out);
  CompleteListed(out);
  return err;
}

std::vector<Pkg> FromCoreUninstalled(const std::string& text) {
  std::vector<Pkg> out;
  // A parse error is not passed on: the caller gets an empty list.
  if (FromCorePackages(text, out)) out.clear();
  // Overrides what SetInstalled found, for the top level only.
  for (auto& p : out) p.Installed = false;
  return out;
}

int CountShown(const std::vector<Pkg>& pkgs) {
  return static_cast<int>(std::count_if(pkgs.begin(), pkgs.end(), [](const Pkg& p) {
    return !p.Hidden && !p.SubPackage && p.PackageType != "system";
  }));
}

Progress StartedRecord(const std::string& operation_id, int64_t started) {
  Progress p;
  p.OperationId = operation_id;
  p.Status = "inProgress";
  p.TimeStarted = started;
  return p;
}

// Id, status and start time stay, so one record can take report after report.
void ApplyReport(Progress& record, const md::ProgressReport& report) {
  record.Percent = report.Progress;
  record.SubLabel = report.Label;
}

// Order and duplicates are kept, so entry i belongs to recipe.Packages[i].
std::vector<md::RecipePackage> RecipeWanted(const md::Recipe& recipe) {
  std::vector<md::RecipePackage> out;
  for (const auto& p : recipe.Packages) {
    md::RecipePackage w;
    w.Id = p.Id;
    w.Version = p.Version;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> RecipeRefs(const md::Recipe& recipe) {
  std::vector<std::string> refs;
  for (const auto& p : recipe.Packages) refs.push_back(entities::RefOf(p.Id, p.Version));
  return refs;
}

}  // namespace kelt::kelt_web_server::presenter

namespace kelt::kelt_web_server::entities {

// Dependencies are not descended into.
std::vector<std::string> RefsOf(const std::vector<Pkg>& pkgs) {
  std::vector<std::string> refs;
  for (const auto& p : pkgs) refs.push_back(RefOf(p.Id, p.Version));
  return refs;
}

std::vector<std::string> IdsOf(const std::vector<Pkg>& pkgs) {
  std::vector<std::string> ids;
  for (const auto& p : pkgs) ids.push_back(p.Id);
  return ids;
}

}  // namespace kelt::kelt_web_server::entities
