// The one place where the web records are made from the Core's records and answers and back:
// one function per record pair, so a field added to either side is copied in one place, and
// the rules of the fields the web records add (installed, the "Other" type) live here too.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/listed_package.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/progress.h"
#include "kelt_core/metadata/recipe.h"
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
// The same made in `p`, whatever it held before: the lists it has keep their room.
void TakeListed(kelt_core::metadata::ListedPackage&& listed, Pkg& p);
// The list reply of the Core's records, ListSuccessJson of the packages FromListedPackage and
// CompleteListed make of them, without a list of those packages: each is made, written and
// replaced in turn. The records are taken over.
std::string ListSuccessJson(std::vector<kelt_core::metadata::ListedPackage>& records);

// An SDK with its extensions as web packages.
ZeSDK FromZeSDK(const kelt_core::metadata::ZeSDK& z);

// The SDKs with their extensions as web packages, the extensions' installed flags set.
std::vector<ZeSDK> FromZeSDKs(const std::vector<kelt_core::metadata::ZeSDK>& sdks);

// The result record of a package an update installed: its id, version and label, installed.
Pkg FromUpdatedPackage(const kelt_core::metadata::LocalPackage& updated);

// Sets the "installed" flags in place, dependencies first: a virtual package with
// dependencies is installed when all of them are; any other when it has a path or an
// installation.
void SetInstalled(std::span<Pkg> pkgs);

// A package list answer of the Core (JSON text; blank or "null" is the empty list) as web
// packages with their installed flags set: what locate and install answer.
Error FromCorePackages(const std::string& text, std::vector<Pkg>& out);

// A catalogue list answer as FromCorePackages reads it, and a package without a type is of
// type "Other". After a read error `out` holds what was read, with the same rules applied.
Error FromCoreList(const std::string& text, std::vector<Pkg>& out);
// What every listed package gets: the type "Other" where it has none, and its installed flag.
void CompleteListed(std::span<Pkg> pkgs);

// An uninstall answer: the packages it removed, none of them installed; an answer that cannot
// be read gives none.
std::vector<Pkg> FromCoreUninstalled(const std::string& text);

// How many of an operation's result packages its record counts: neither hidden, nor
// sub-packages, nor system packages.
int CountShown(const std::vector<Pkg>& pkgs);

// The record of an operation that has begun at `started` (Unix milliseconds): in progress, no
// label yet.
Progress StartedRecord(const std::string& operation_id, int64_t started);

// A progress report of the Core carried into an operation's record: its percent and label.
void ApplyReport(Progress& record, const kelt_core::metadata::ProgressReport& report);

// The signed-in user as the page shows it, from the sign-in's own user record (a template,
// since the web records sit below the sign-in and do not include it).
template <class SignInUser>
UserInfo FromSignInUser(const SignInUser& u) {
  return {u.UserID, u.Email, u.FirstName, u.LastName};
}

// The packages a recipe names, as the import answer repeats them: only id and version.
std::vector<kelt_core::metadata::RecipePackage> RecipeWanted(
    const kelt_core::metadata::Recipe& recipe);

// The references ("id/version", or the bare id) of the packages a recipe names, in order.
std::vector<std::string> RecipeRefs(const kelt_core::metadata::Recipe& recipe);

}  // namespace kelt::kelt_web_server::presenter

namespace kelt::kelt_web_server::entities {

// The references ("id/version", or the bare id) of the requested packages, in order.
std::vector<std::string> RefsOf(const std::vector<Pkg>& pkgs);

// The ids of the requested packages, in order (an update names packages by id alone).
std::vector<std::string> IdsOf(const std::vector<Pkg>& pkgs);

}  // namespace kelt::kelt_web_server::entities
