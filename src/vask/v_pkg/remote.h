// Reading the package sites: the distro document named by the root distro URL, and every
// site it lists.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "vask/v_api/records.h"

namespace kelt::vask::v_pkg {

// The process-wide URL of the distro document ("file:" URLs allowed). Empty until the tool
// sets it from its configuration; each read uses the value current at its start.
void SetRootDistroUrl(std::string url);
std::string RootDistroUrl();

// The distro document and the parsed URL it was read from. Site URLs without a host come
// back resolved against that URL.
std::tuple<v_api::VaskDistro, url::Url, Error> Distro();

// One site's document, always over http(s). Its Url is the URL it was fetched from, package
// URLs without a host are resolved against it, and the packages are sorted.
std::pair<v_api::VaskSite, Error> Site(const v_api::VaskSiteInfo& info);

// The distro and all its sites, read concurrently; the sites in distro order. Any site that
// fails fails the whole read with "could not open URL: <first failing site in distro order>".
std::tuple<std::vector<v_api::VaskSite>, url::Url, Error> ReadRemoteInfo();

}  // namespace kelt::vask::v_pkg
