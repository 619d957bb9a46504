// The one place where the web records are made from the Core's records and back: one
// function per record pair, so a field added to either side is copied in one place.
#pragma once

#include <string>
#include <vector>

#include "kelt_core/metadata/listed_package.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_web_server/presenter/presenter.h"

namespace kelt::kelt_web_server::presenter {

// An SDK registry package as a web package, its dependencies with it. The running and
// installed flags are left unset: the installed ones are the install service's to set.
Pkg FromSDKPackage(const kelt_core::metadata::SDKPackage& s);

// A listed web package as the SDK grouping reads it. Its dependencies are not carried, so the
// extensions of a listed SDK come without them.
kelt_core::metadata::SDKPackage ToSDKPackage(const Pkg& p);

// A listed catalogue package as a web package, its fields taken over: its dependencies become
// web packages of their id, version and installations. What the listing does not know (icon,
// path, the running and installed flags) is left unset: the installed flags are the install
// service's to set.
Pkg FromListedPackage(kelt_core::metadata::ListedPackage&& listed);

// An SDK with its extensions as web packages.
ZeSDK FromZeSDK(const kelt_core::metadata::ZeSDK& z);

// The result record of a package an update installed: its id, version and label, installed.
Pkg FromUpdatedPackage(const kelt_core::metadata::LocalPackage& updated);

}  // namespace kelt::kelt_web_server::presenter

namespace kelt::kelt_web_server::entities {

// The references ("id/version", or the bare id) of the requested packages, in order.
std::vector<std::string> RefsOf(const std::vector<Pkg>& pkgs);

}  // namespace kelt::kelt_web_server::entities
