#include "kelt_web_server/presenter/convert.h"

namespace kelt::kelt_web_server::presenter {

namespace md = kelt_core::metadata;

namespace {

// The fields a web package and an SDK registry package share, each as (web, registry); the
// dependencies are not among them.
template <class Fn>
void ForSharedFields(Fn&& fn) {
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

md::SDKPackage ToSDKPackage(const Pkg& p) {
  md::SDKPackage s;
  ForSharedFields([&](auto web, auto registry) { s.*registry = p.*web; });
  return s;
}

Pkg FromListedPackage(md::ListedPackage&& listed) {
  Pkg p;
  p.Id = std::move(listed.Id);
  p.Version = std::move(listed.Version);
  p.Label = std::move(listed.Label);
  p.Description = std::move(listed.Description);
  p.PackageType = std::move(listed.PackageType);
  p.KeltPropertyMap = std::move(listed.KeltPropertyMap);
  p.InstallerType = std::move(listed.InstallerType);
  p.Installations = std::move(listed.Installations);
  p.Dependencies.reserve(listed.ListDependencies.size());
  for (auto& d : listed.ListDependencies) {
    Pkg dep;
    dep.Id = std::move(d.Id);
    dep.Version = std::move(d.Version);
    dep.Installations = std::move(d.Installations);
    p.Dependencies.push_back(std::move(dep));
  }
  p.SubPackage = listed.SubPackage;
  p.Hidden = listed.Hidden;
  p.Virtual = listed.Virtual;
  p.RestrictedType = std::move(listed.RestrictedType);
  p.ContactUrl = std::move(listed.ContactUrl);
  p.RestrictedAction = std::move(listed.RestrictedAction);
  return p;
}

ZeSDK FromZeSDK(const md::ZeSDK& z) {
  ZeSDK w{z.Id, z.Label, z.Description, {}};
  for (const auto& e : z.Extensions) w.Extensions.push_back(FromSDKPackage(e));
  return w;
}

Pkg FromUpdatedPackage(const md::LocalPackage& updated) {
  Pkg p;
  p.Id = updated.Id;
  p.Version = updated.Version;
  p.Label = updated.Label;
  p.Installed = true;
  return p;
}

}  // namespace kelt::kelt_web_server::presenter

namespace kelt::kelt_web_server::entities {

std::vector<std::string> RefsOf(const std::vector<Pkg>& pkgs) {
  std::vector<std::string> refs;
  for (const auto& p : pkgs) refs.push_back(RefOf(p.Id, p.Version));
  return refs;
}

}  // namespace kelt::kelt_web_server::entities
