/*
 * Reads a distro document and then the sites it lists, resolving relative addresses against the
 * document they stand in. ReadRemoteInfo calls Distro once, then Site for each entry on tasks that
 * run at once; one failing site fails the whole read. The root URL is shared behind a mutex and
 * copied once at the start of Distro, so a change affects later calls only. A document whose
 * feature level is above kMaxFeatureLevel is refused.
 */
#include "vask/v_pkg/remote.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "vask/v_api/folders.h"
#include "vask/v_http/rest_get.h"

namespace kelt::vask::v_pkg {

using v_api::VaskDistro;
using v_api::VaskSite;
using v_api::VaskSiteInfo;

namespace {

std::mutex g_root_mu;
std::string& RootUrlSlot() {
  static std::string url;
  return url;
}

Error FeatureLevelError(const std::string& what, int64_t level) {
  return Errorf(
      "%v has feature level %v but your client feature level is %v. Please upgrade "
      "your client!",
      what, level, v_api::kMaxFeatureLevel);
}

// A URL without a host is taken relative to `base`; one that does not parse stays as it is.
void ResolveAgainst(const url::Url& base, std::string& text) {
  auto [u, err] = url::Parse(text);
  // With a base path of /a/distro.json, the text "b/site.json" becomes /a/b/site.json on the
  // base's host.
  if (!err && !u.HasHost()) text = url::ResolveReference(base, u).String();
}

}  // namespace

void SetRootDistroUrl(std::string url) {
  std::lock_guard<std::mutex> l(g_root_mu);
  RootUrlSlot() = std::move(url);
}

std::string RootDistroUrl() {
  std::lock_guard<std::mutex> l(g_root_mu);
  return RootUrlSlot();
}

std::tuple<VaskDistro, url::Url, Error> Distro() {
  const std::string raw = RootDistroUrl();
  auto [u, err] = url::Parse(raw);
  if (err) return {VaskDistro(), u, err};

  std::string body;
  if (u.scheme == "file") {
    std::string file = u.PathUnescaped();
    if (!v_api::PathExists(file))
      return {VaskDistro(), u, Errorf("distro.json file not found: %s", url::RedactText(raw))};
    auto [data, rerr] = fs::ReadFile(file);
    if (rerr)
      return {VaskDistro(), u, Errorf("failed to read distro.json file: %s", rerr.Message())};
    body = std::move(data);
  } else {
    auto [data, gerr] = v_http::RestGet(raw);
    if (gerr) return {VaskDistro(), u, gerr};
    body = std::move(data);
  }

  VaskDistro distro;
  if (Error derr = json::Unmarshal(body, distro)) return {VaskDistro(), u, derr};
  if (distro.FeatureLevel > v_api::kMaxFeatureLevel) {
    return {VaskDistro(), u, FeatureLevelError("remote distro.json", distro.FeatureLevel)};
  }
  // Site URLs are resolved here because Site receives only its own entry and does not know the
  // distro's URL. One site above the level fails the whole document.
  for (auto& site : distro.Sites) {
    if (site.FeatureLevel > v_api::kMaxFeatureLevel) {
      return {VaskDistro(), u,
              FeatureLevelError(Sprintf("site '%v' in remote distro.json", site.Id),
                                site.FeatureLevel)};
    }
    ResolveAgainst(u, site.Url);
  }
  return {std::move(distro), u, Error()};
}

std::pair<VaskSite, Error> Site(const VaskSiteInfo& info) {
  auto [site_url, err] = url::Parse(info.Url);
  if (err) return {VaskSite(), err};
  auto [body, gerr] = v_http::RestGet(info.Url);
  if (gerr) return {VaskSite(), gerr};
  VaskSite site;
  if (Error derr = json::Unmarshal(body, site)) return {VaskSite(), derr};
  // Set after decoding, so that an address inside the document cannot replace the one it was read
  // from.
  site.Url = info.Url;
  if (site.FeatureLevel > v_api::kMaxFeatureLevel) {
    return {VaskSite(), FeatureLevelError("remote site.json", site.FeatureLevel)};
  }
  for (auto& pkg : site.Packages) {
    auto [pu, perr] = url::Parse(pkg.Url);
    if (perr) continue;
    // "*" tells the installer there is no archive; it is not a file beside the site.
    if (pkg.Url != "*" && !pu.HasHost()) pkg.Url = url::ResolveReference(site_url, pu).String();
    if (!pkg.ReadmeUrl.empty()) ResolveAgainst(site_url, pkg.ReadmeUrl);
  }
  // Stable, so packages that PackageLess ranks equal keep the document's order.
  std::stable_sort(site.Packages.begin(), site.Packages.end(), v_api::PackageLess);
  return {std::move(site), Error()};
}

std::tuple<std::vector<VaskSite>, url::Url, Error> ReadRemoteInfo() {
  auto [distro, distro_url, err] = Distro();
  if (err) return {{}, distro_url, err};

  const size_t n = distro.Sites.size();
  // Sized up front and not resized while tasks run: each task writes only the slot of its own
  // index, so the tasks need no lock.
  std::vector<VaskSite> sites(n);
  std::vector<Error> errors(n);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // i is captured by value because the loop moves on while the task runs; the references stay
      // valid since the inner block joins before they go out of scope.
      auto read = [&, i] { std::tie(sites[i], errors[i]) = Site(distro.Sites[i]); };
      try {
        tasks.emplace_back(read);
      } catch (const std::system_error&) {
        read();  // out of threads: read this site on the calling task
      }
    }
  }  // joins every task

  // Goes in index order, so with several failures the first site in the distro is reported,
  // whichever failed first in time.
  for (size_t i = 0; i < n; ++i) {
    if (!errors[i]) continue;
    auto [u, perr] = url::Parse(distro.Sites[i].Url);
    if (perr) return {{}, distro_url, perr};
    // The site's own failure stays reachable as the cause, not in the text.
    return {{},
            distro_url,
            Error::Wrap(Sprintf("could not open URL: %v", url::RedactText(distro.Sites[i].Url)),
                        errors[i])};
  }
  return {std::move(sites), distro_url, Error()};
}

}  // namespace kelt::vask::v_pkg
