// List: the packages and package groups of every remote site.
#include <algorithm>

#include "base/format.h"
#include "base/http.h"
#include "base/http_proxy.h"
#include "base/json.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_core/metadata/version.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"

namespace kelt::kelt_engines::kelt_engine {

using kelt_core::metadata::Archive;
using kelt_core::metadata::DependencyManifest;

namespace {

// Without a list nothing is filtered out, while a list that is present but empty lets no id
// through.
bool Passes(const std::optional<std::vector<std::string>>& ids, const std::string& id) {
  if (!ids) return true;
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

// A response body as a stream, so that it is read through the system adapter.
class TextReader : public kelt_libs::util::Reader {
 public:
  explicit TextReader(const std::string& text) : text_(text) {}
  std::pair<size_t, Error> Read(char* buf, size_t n) override {
    // At the end of the text k is 0 and no error is returned, so the end shows only as a zero
    // count.
    size_t k = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return {k, Error()};
  }

 private:
  // Held by reference: the string must outlive the reader, as resp does in List.
  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

std::pair<std::vector<Package>, Error> prepareCompositePackages(
    const std::optional<std::vector<std::string>>& ids, const VaskSite& site) {
  std::vector<Package> out;
  for (const auto& g : site.Groups) {
    // The filter looks at the group's id only; its members are still named in Dependencies when
    // ids leaves them out.
    if (!Passes(ids, g.Id)) continue;
    Package p;
    p.Id = g.Id;
    p.InstallerType = engines_api::kArchiveEngine;
    p.Label = g.Name;
    p.Version = g.Version;
    for (const auto& m : g.GroupPackages) {
      // One group that names itself fails the call, and with it the whole List.
      if (m.Id == g.Id) return {{}, Errorf("group %s contains itself as package", g.Id)};
      p.Dependencies.push_back({m.Id, m.Version});
    }
    // The lone "*" archive says that the group has nothing of its own to download; the install
    // code recognises a composite by it, together with its members.
    Archive a;
    a.OS = "*";
    a.Arch = "*";
    a.URL = "*";
    a.ForceClean = g.ForceClean;
    p.Archives.push_back(a);
    p.PackageType = site.PackageType;
    p.CompatibleVersion = g.CompatibleVersion;
    p.RestrictedType = site.RestrictedType;
    out.push_back(std::move(p));
  }
  return {out, Error()};
}

// An empty version on either side matches any: a member "tool" without a version claims both tool
// 1.0 and tool 2.0. A member marked independent claims nothing, though another group may still
// claim the same package.
bool isSubPackage(const VaskSite& site, const VaskPackage* pkg) {
  if (pkg == nullptr) return false;
  for (const auto& g : site.Groups) {
    for (const auto& m : g.GroupPackages) {
      if (m.IndependentPackage || m.Id != pkg->Id) continue;
      if (m.Version == pkg->Version || m.Version.empty() || pkg->Version.empty()) return true;
    }
  }
  return false;
}

// Folds entries with the same id and version into one Package with an archive for each platform:
// tool 1.0 for linux and for windows gives one package with two archives. As result carries over
// between sites, a later site can add archives to an earlier site's package.
void proceedPackages(const std::optional<std::vector<std::string>>& ids, const VaskSite& site,
                     const std::string& siteUrl, std::vector<Package>& result) {
  for (const auto& sp : site.Packages) {
    if (!Passes(ids, sp.Id)) continue;
    auto it = std::find_if(result.begin(), result.end(), [&](const Package& p) {
      return p.Id == sp.Id && p.Version == sp.Version;
    });
    Package p;
    if (it == result.end()) {
      p.Id = sp.Id;
      p.Label = sp.Name;
      p.Description = sp.Description;
      p.Version = sp.Version;
      p.InstallerType = engines_api::kArchiveEngine;
      p.SaveContent = sp.SaveContent;
      p.PackageType = sp.PackageType.empty() ? site.PackageType : sp.PackageType;
      p.Tags = sp.Tags;
      p.CompatibleVersion = sp.CompatibleVersion;
      if (!sp.ReleaseNotesUrl.empty())
        p.KeltPropertyMap = {{"releaseNotesUrl", sp.ReleaseNotesUrl}};
      p.SubPackage = isSubPackage(site, &sp);
      // Only a build that parses as an integer is appended: version 2.1 with build 40 becomes
      // 2.1-40.
      if (sp.Id == "adapter-firmware" && !sp.Build.empty() &&
          !kelt_core::metadata::strutil::ParseInt(sp.Build).second) {
        p.Version = Sprintf("%s-%s", p.Version, sp.Build);
      }
    } else {
      // Works on a copy that is written back below; label, description and tags stay those of the
      // first entry.
      p = *it;
    }
    Archive a;
    a.OS = sp.Os;
    a.Arch = sp.Arch;
    if (a.OS.empty() && a.Arch.empty()) a.OS = a.Arch = "*";
    a.URL = completeUrl(sp.Url, siteUrl);
    a.Content = sp.Content;
    a.Build = sp.Build;
    a.ReadmeUrl = sp.ReadmeUrl;
    a.ForceClean = sp.ForceClean;
    a.Dir = sp.Dir;
    a.Signature = sp.Hash;
    // For a repeated platform and URL the first archive stays, with its hash and flags.
    bool present = std::any_of(p.Archives.begin(), p.Archives.end(), [&](const Archive& x) {
      return x.OS == a.OS && x.Arch == a.Arch && x.URL == a.URL;
    });
    if (!present) p.Archives.push_back(std::move(a));
    // Set again for each entry, so the last one decides for the whole package.
    p.RestrictedType = sp.RestrictedType.empty() ? site.RestrictedType : sp.RestrictedType;
    if (it == result.end()) {
      result.push_back(std::move(p));
    } else {
      *it = std::move(p);
    }
  }
}

// A composite that matches a listed package lends it its members, and the package keeps its own
// archives; otherwise the composite is listed by itself.
void proceedCompositePkgs(const std::vector<Package>& composites, std::vector<Package>& result) {
  for (const auto& c : composites) {
    std::string id = c.Id;
    std::string version = c.Version;
    bool look = true;
    if (version.empty()) {
      // A group without a version joins the package version this search picks; if it finds none,
      // the group is added with its version left empty.
      auto [newest, err] =
          kelt_core::metadata::SearchManifestClosestPackage(result, c.Id, "", false);
      if (err) {
        look = false;
      } else {
        id = newest.Id;
        version = newest.Version;
      }
    }
    auto it = result.end();
    if (look) {
      it = std::find_if(result.begin(), result.end(),
                        [&](const Package& p) { return p.Id == id && p.Version == version; });
    }
    if (it == result.end()) {
      result.push_back(c);
    } else {
      // Replaces the earlier members, so the last matching composite wins.
      it->Dependencies = c.Dependencies;
    }
  }
}

// A failure at one site discards what earlier sites gave: the caller gets an empty list and the
// error.
std::pair<std::vector<Package>, Error> KeltEngine::List(
    const std::optional<std::vector<std::string>>& ids, const RemoteFileLists&) {
  std::optional<std::vector<std::string>> urls;
  {
    std::lock_guard<std::mutex> lock(mu_);
    urls = remotesURL_;
  }
  if (!urls) {
    auto [remotes, err] = Remotes();
    if (err) return {{}, err};
    // No distro gives no list: a later call asks again.
    std::lock_guard<std::mutex> lock(mu_);
    // Another call may have stored its list in the meantime; that one stays, and this call goes on
    // with its own.
    if (!remotesURL_ && !remotes.empty()) remotesURL_ = remotes;
    urls = remotes;
  }
  std::vector<Package> result;
  for (const auto& siteUrl : *urls) {
    http::Request req = http::Request::Get(siteUrl);
    auto [proxy, perr] = http::ProxyFromEnvironment(siteUrl);
    if (perr) return {{}, perr};
    req.proxy = proxy;
    auto [resp, err] = http::Do(req);
    if (err) return {{}, err};
    TextReader body_reader(resp.body);
    auto [body, rerr] = system_->IOReadAll(body_reader);
    if (rerr) return {{}, Errorf("list resp.Body error; url: %s; %w", siteUrl, rerr)};
    VaskSite site;
    if (Error e = json::Unmarshal(body, site)) {
      return {{},
              Errorf("list kelt response; url: %s; body: %s; parsing error: %w", siteUrl, body, e)};
    }
    auto [composites, cerr] = prepareCompositePackages(ids, site);
    if (cerr) return {{}, Errorf("error preparing composite packages for %s: %w", siteUrl, cerr)};
    // Packages go in before composites, which look for their match in result. The other way round,
    // a package would be merged into the group's entry and keep its "*" archive.
    proceedPackages(ids, site, siteUrl, result);
    proceedCompositePkgs(composites, result);
  }
  return {result, Error()};
}

}  // namespace kelt::kelt_engines::kelt_engine
