/*
 * Holds the engine's small contract operations, its lookup on the remote package sites and the URL
 * helpers around them. retrieveRemoteInfo reads the sites behind distroUri into a cache; a caller
 * then takes the list from remoteSites and hands it to searchRemote, which fills a Package from
 * the closest match. Independent packages met on the way are gathered until clearIndependent drops
 * them. The cached lists and the progress record are guarded by mu_, while the cancel state is an
 * atomic flag mirrored in the adapter.
 */
#include "kelt_engines/kelt_engine/kelt_engine.h"

#include <cctype>

#include "base/format.h"
#include "base/path.h"
#include "base/url.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_engines::kelt_engine {

namespace {

// A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool HasScheme(const std::string& s) {
  // The cast matters: std::isalpha on a negative char is undefined, and bytes above 127 can be
  // negative.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') return true;
    // A "/" ends the search here, so "a/b:c" has no scheme, while "C:\x" counts as having one.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// The base text up to and including its last "/", without query and fragment.
std::string TextFolder(std::string base) {
  // The query goes first, since a "/" inside it would be taken for the last one:
  // "d/list.xml?p=a/b" gives "d/".
  base = base.substr(0, base.find_first_of("?#"));
  size_t slash = base.rfind('/');
  return slash == std::string::npos ? "" : base.substr(0, slash + 1);
}

}  // namespace

std::string completeUrl(const std::string& ref, const std::string& base) {
  if (ref == "*" || HasScheme(ref)) return ref;
  auto [b, berr] = url::Parse(base);
  if (berr || !b.HasHost()) return TextFolder(base) + ref;
  // Resolution may hand the base's query and fragment on to a reference that has none, so both are
  // dropped beforehand.
  b.raw_query.clear();
  b.force_query = false;
  b.fragment.clear();
  // An empty reference stands for the document's folder itself.
  auto [r, rerr] = url::Parse(ref.empty() ? std::string(".") : ref);
  if (rerr) return TextFolder(base) + ref;
  return url::ResolveReference(b, r).String();
}

LocalPackage localFromRecord(const kelt_libs::util::VaskLocalPackage& rec) {
  LocalPackage lp;
  lp.Id = rec.Id;
  lp.InstallerType = engines_api::kArchiveEngine;
  lp.Label = rec.Name;
  lp.Version = rec.Version;
  lp.Tags = rec.Tags;
  lp.Path = rec.InstallPath;
  lp.Overwrite = rec.ForceClean;
  lp.Content = rec.Content;
  return lp;
}

std::pair<std::string, Error> makeUrlFromBase(const std::string& filePath,
                                              kelt_libs::util::UtilAPI& util,
                                              const std::vector<std::string>& sourceUrls) {
  std::string base;
  if (!sourceUrls.empty() && !sourceUrls[0].empty()) {
    base = sourceUrls[0];
  } else {
    auto [v, err] = util.GetConfigVal("assetsManifest");
    if (err) return {"", Errorf("cannot get assetsManifest config: %w", err)};
    base = v;
  }
  auto [u, err] = url::Parse(base);
  if (err) return {"", Errorf("cannot make URL for %s: %w", url::RedactText(base), err)};
  std::string prefix = u.scheme + "://" + u.host;
  // A host-relative file goes on the base's host; any other into the base's folder.
  if (!filePath.empty() && filePath[0] == '/') return {prefix + filePath, Error()};
  std::string folder = "/";
  size_t slash = u.path.rfind('/');
  // For a path such as "/m.json" the last slash is at 0 and the folder stays "/".
  if (slash != std::string::npos && slash > 0) folder = path::Clean(u.path.substr(0, slash));
  if (folder.back() != '/') folder += '/';
  return {prefix + folder + filePath, Error()};
}

// Sets both flags: this engine's loops poll isCancelled_, while the library behind the adapter has
// its own. They stay set until ResetCancel, so later operations of this engine would stop as well.
Error KeltEngine::Cancel(bool) {
  isCancelled_.store(true);
  vask_->SetCancel(true);
  return Error();
}

// Nothing to clear, but the engine contract wants an answer; success keeps a caller that goes
// through several engines from failing here.
Error KeltEngine::ClearAuth(const RemoteFileLists&) { return Error(); }

std::pair<std::string, Error> KeltEngine::DownloadMetadata(const std::string&, const std::string&,
                                                           const EngineOptions&) {
  return {"", Error::New("DownloadMetadata is not supported by KELT engine")};
}

std::pair<std::string, Error> KeltEngine::Initialize() { return {"", Error()}; }

Error KeltEngine::RemoteLogin(const std::vector<std::string>&, const std::string&,
                              const std::string&) {
  return Error();
}

void KeltEngine::ResetCancel() {
  isCancelled_.store(false);
  vask_->SetCancel(false);
}

std::pair<std::string, Error> KeltEngine::Version() {
  return {"", Error::New("version cmd is not supported for embedded engine")};
}

void KeltEngine::SetProgressInfo(std::shared_ptr<ProgressInfo> info) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock ends before the adapter is called, so no foreign code runs under mu_.
    progressInfo_ = std::move(info);
  }
  // The lines of this engine's own work, and of no other: its adapter is its own. A weak link
  // keeps the adapter from holding the engine alive.
  std::weak_ptr<KeltEngine> self = weak_from_this();
  vask_->SetLineConsumer([self](const std::string& line) {
    if (auto engine = self.lock()) engine->printProgress(line);
  });
}

void KeltEngine::printProgress(const std::string& line) {
  std::shared_ptr<ProgressInfo> info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy keeps the record alive while it is used, even if SetProgressInfo replaces it
    // meanwhile, and lets the consumer run without mu_ held.
    info = progressInfo_;
  }
  // Without a consumer the library's lines go nowhere (ReportProgess would print them).
  if (info && info->HasConsumer()) info->ReportProgess(line);
}

std::pair<std::vector<std::string>, Error> KeltEngine::Remotes() {
  auto [distro, err] = util_->GetDistro();
  if (err) return {{}, err};
  // No distro is an empty list and no error, whereas a single site without a URL fails the whole
  // call.
  if (!distro) return {{}, Error()};
  auto [distroUri, cerr] = util_->GetConfigVal("distroUri");
  if (cerr) return {{}, cerr};
  std::vector<std::string> urls;
  for (const auto& site : distro->Sites) {
    if (site.URL.empty()) {
      return {
          {},
          Errorf("distro %s site %s does not contain URL", url::RedactText(distroUri), site.Id)};
    }
    urls.push_back(completeUrl(site.URL, distroUri));
  }
  return {urls, Error()};
}

// Hands out a shared pointer to a constant list, which the caller can go on reading without the
// lock. Null means not read yet; a read that found no sites gives an empty list instead.
SiteList KeltEngine::remoteSites() {
  std::lock_guard<std::mutex> lock(mu_);
  return remoteInfo_;
}

Error KeltEngine::retrieveRemoteInfo() {
  // Held through the whole read, so parallel callers wait and then find the list cached. mu_ is
  // taken inside it, for short moments, and must not be held on entry, since remoteSites locks it
  // too.
  std::lock_guard<std::mutex> reading(readMu_);
  if (remoteSites()) return Error();
  auto [distroUri, err] = util_->GetConfigVal("distroUri");
  if (err) return err;
  // Success without a list: callers have to test remoteSites for null even when no error came
  // back.
  if (distroUri.empty()) return Error();
  vask_->SetRootDistroUrl(distroUri);
  auto [sites, u, rerr] = vask_->ReadRemoteInfo();
  if (rerr)
    return Errorf("Archive engine error reading remote info %s: %w", url::RedactText(distroUri),
                  rerr);
  std::lock_guard<std::mutex> lock(mu_);
  // Reached after a good read alone, so a failed one leaves the cache empty and the next call
  // tries again.
  remoteInfo_ = std::make_shared<const std::vector<VaskSite>>(std::move(sites));
  return Error();
}

RemoteFind KeltEngine::searchRemote(Package& pkg, const std::string& id, const std::string& version,
                                    const std::vector<VaskSite>& sites) {
  // Groups come first, so an id that names both a group and a package yields the group.
  auto [group, gerr] = vask_->SearchClosestCompositePackage(id, version, &sites, false);
  if (group) {
    // `pkg` may arrive filled from the manifest; its old dependencies must not mix with the
    // group's members.
    pkg.Dependencies.clear();
    for (const auto& m : group->GroupPackages) pkg.Dependencies.push_back({m.Id, m.Version});
    pkg.Id = group->Id;
    pkg.Version = group->Version;
    pkg.InstallerType = engines_api::kArchiveEngine;
    return {true, group, std::nullopt};
  }
  auto [found, perr] = vask_->SearchClosestPackage(id, version, &sites, false);
  // A package whose URL fails the check counts as not found, and `pkg` is left as it came.
  if (!found || verifyVaskPkgUrl(&*found)) return {};
  pkg.Id = found->Id;
  pkg.Version = found->Version;
  pkg.InstallerType = engines_api::kArchiveEngine;
  pkg.Dependencies.clear();
  if (found->IndependentPackage) addIndependent(found->Id, found->Version);
  return {true, std::nullopt, found};
}

Error KeltEngine::verifyVaskPkgUrl(const VaskPackage* p) {
  if (p == nullptr) return Error::New("null pointer to VaskPackage");
  // The callback lets the check notice a cancel that arrives while it runs.
  return system_->VerifyUrl(p->Url, [this] { return cancelled(); });
}

void KeltEngine::addIndependent(const std::string& id, const std::string& version) {
  Package p;
  p.Id = id;
  p.Version = version;
  std::lock_guard<std::mutex> lock(mu_);
  // Appends without looking for an equal entry, so a package met twice is listed twice.
  independentPkgs_.push_back(std::move(p));
}

void KeltEngine::clearIndependent() {
  std::lock_guard<std::mutex> lock(mu_);
  independentPkgs_.clear();
}

std::vector<Package> KeltEngine::independentPackages() {
  std::lock_guard<std::mutex> lock(mu_);
  return independentPkgs_;
}

}  // namespace kelt::kelt_engines::kelt_engine
