/*
 * Turns reference texts into records and back, and looks up, compares and checks the packages of a
 * recipe. MakeRecipeFromRef refuses file paths, splits the text and decides by version parsing
 * whether a segment is a version or a channel; MakeRef writes the same pieces in the same order.
 * The two lookups differ: FindInstallablePackage considers just entries with an installer type and
 * a version and returns a copy, while FindPackage takes any entry with the id and returns a
 * pointer into Packages. Lookup failures are logged and come back as an empty result.
 */
#include "kelt_core/metadata/recipe.h"

#include <algorithm>

#include "base/format.h"
#include "kelt_core/metadata/log_hooks.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_core/metadata/version.h"

namespace kelt::kelt_core::metadata {

namespace {

// Tests a single byte as a Latin-1 letter. 0xD7 and 0xF7 are the multiplication and division
// signs, which sit among the letters.
bool IsLatin1Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// Decides by form alone and never touches the disk. A backslash, a leading "/", "./" or "../", a
// drive prefix such as "C:/" or a known file extension makes a path.
bool looksLikeFilePath(std::string_view s) {
  if (s.find('\\') != std::string_view::npos) return true;
  if (strutil::HasPrefix(s, "/") || strutil::HasPrefix(s, "./") || strutil::HasPrefix(s, "../"))
    return true;
  if (s.size() >= 3 && IsLatin1Letter(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
      (s[2] == '/' || s[2] == '\\'))
    return true;
  size_t dot = s.rfind('.');
  size_t slash = s.rfind('/');
  // A dot before the last slash belongs to a folder or an id, not to an extension: "my.lib/1" is
  // no path. In "zlib/1.3" the dot does come last, but ".3" is not in the list below.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return false;
  std::string ext(s.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : {".kelt", ".xml", ".yml", ".json", ".toml", ".yaml", ".vnconf"})
    if (ext == known) return true;
  return false;
}

// name/version@user[/channel]#revision[:extras|%extras]
bool isCompleteConanReference(std::string_view r) {
  size_t hash = r.find('#');
  if (hash == std::string_view::npos) return false;
  std::string_view after = r.substr(hash + 1);
  if (after.substr(0, after.find_first_of(":%")).empty()) return false;
  std::string_view before = r.substr(0, hash);
  size_t at = before.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view user_part = before.substr(at + 1);
  if (user_part.substr(0, user_part.find('/')).empty()) return false;
  std::string_view name_version = before.substr(0, at);
  size_t slash = name_version.find('/');
  // The slash must have text on both sides: "/1.3" and "zlib/" both fail.
  return slash != std::string_view::npos && slash != 0 && slash != name_version.size() - 1;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The order of the pieces is what MakeRecipeFromRef expects. Id "zlib", version "1.3", user
// "acme", channel "stable" and Force give "zlib/1.3@acme/stable|force". For the archive engine,
// user, channel and qualifiers are dropped.
std::string RecipePackage::MakeRef() const {
  if (InstallerType == "archive") return IdVersionOf(Id, Version);
  std::string out = Id;
  if (!Version.empty()) out += "/" + Version;
  if (!User.empty()) out += "@" + User;
  if (!Channel.empty()) out += "/" + Channel;
  if (PreRelease) out += "|prerelease";
  if (Force) out += "|force";
  if (PackageType == "tools") out += "|tool-requires";
  return out;
}

std::string RecipePackage::IdVersion() const { return IdVersionOf(Id, Version); }

bool RecipePackage::IsInstallable() const { return !InstallerType.empty() && !Version.empty(); }

// Each engine pins a package differently: p2 needs both version and reference, conan is judged by
// the reference text alone, and archive accepts either id with version or a reference. Any other
// installer type is never complete.
bool RecipePackage::IsCompleteReference() const {
  if (InstallerType == "p2") return !Version.empty() && !Reference.empty();
  if (InstallerType == "conan") return isCompleteConanReference(Reference);
  if (InstallerType == "archive") return (!Id.empty() && !Version.empty()) || !Reference.empty();
  return false;
}

std::string RecipePackage::GoPlusV() const {
  return "{Id:" + Id + " Version:" + Version + " PreRelease:" + Bool(PreRelease) +
         " Force:" + Bool(Force) + " InstallerType:" + InstallerType +
         " PackageType:" + PackageType + " User:" + User + " Channel:" + Channel +
         " Reference:" + Reference + " CompatibleVersion:" + CompatibleVersion +
         " Optional:" + Bool(Optional) + "}";
}

std::string GoPlusV(const std::vector<RecipePackage>& pkgs) { return GoPlusVList(pkgs); }

std::pair<RecipePackage, Error> MakeRecipeFromRef(std::string_view ref) {
  // This test comes before any splitting, because a path such as "./a/b" would otherwise be cut
  // into an id and a version.
  if (looksLikeFilePath(ref))
    return {RecipePackage{},
            Errorf("%q looks like a file path, not a package reference; use the -f flag to "
                   "install from a file",
                   ref)};
  auto [head, qualifiers, has_qualifiers] = strutil::Cut(ref, '|');
  RecipePackage out;
  auto segs = strutil::Split(head, '/');
  // Without a slash there is no version or channel, just an id with an optional user.
  if (segs.size() == 1) {
    auto pieces = strutil::Split(segs[0], '@');
    out.Id = std::string(pieces[0]);
    if (pieces.size() == 2) out.User = std::string(pieces[1]);
  } else {
    // The user can follow the id or the version, so the first segment with '@' supplies it and
    // keeps just the part before. "zlib/1.2.3@acme/stable" becomes "zlib", "1.2.3" and "stable"
    // with user "acme".
    for (auto& seg : segs) {
      if (auto [before, user, found] = strutil::Cut(seg, '@'); found) {
        out.User = std::string(user);
        seg = before;
        break;
      }
    }
    out.Id = std::string(segs[0]);
    std::string_view candidate = segs[1];
    bool has_version = false;
    if (candidate.find('~') != std::string_view::npos) {
      // A lone "~" means the newest version and has no bounds to check. Any other text with a
      // tilde must convert, or the whole reference is refused.
      if (candidate != "~") {
        if (auto [bounds, err] = semVersFromTilda(candidate); err)
          return {RecipePackage{}, Errorf("wrong references %s: %s", ref, err.Message())};
      }
      has_version = true;
    } else {
      has_version = PkgSemVer(candidate, "").second.ok();
    }
    if (has_version) out.Version = std::string(candidate);
    // With two segments the second is either version or channel: "zlib@acme/stable" has no
    // version, so "stable" becomes the channel if it does not parse as one.
    if (segs.size() == 2 && !has_version) out.Channel = std::string(segs[1]);
    if (segs.size() == 3) out.Channel = std::string(segs[2]);
  }
  // Qualifiers are whole tokens: an id that merely contains "force" forces nothing.
  if (has_qualifiers) {
    for (auto token : strutil::Split(qualifiers, '|')) {
      // Drops a revision that follows the qualifier, so "force#abc" still counts as "force".
      // Unknown tokens are ignored.
      token = token.substr(0, token.find('#'));
      if (token == "prerelease") out.PreRelease = true;
      if (token == "force") out.Force = true;
      if (token == "tool-requires") out.PackageType = "tools";
    }
  }
  return {out, Error()};
}

std::pair<RecipePackage, Error> SearchRecipeClosestPackage(const std::vector<RecipePackage>& pkgs,
                                                           std::string_view id,
                                                           std::string_view version, bool closest) {
  // The catalogue search works on Package, so each record is reduced to the three fields copied
  // here, and the hit is traced back to its full record afterwards.
  std::vector<Package> view;
  view.reserve(pkgs.size());
  for (const auto& r : pkgs) {
    Package p;
    p.Id = r.Id;
    p.Version = r.Version;
    p.InstallerType = r.InstallerType;
    view.push_back(std::move(p));
  }
  auto [found, err] = SearchManifestClosestPackage(view, id, version, closest);
  if (err) return {RecipePackage{}, err};
  // Records that agree in id, version and installer type can still differ in other options; the
  // first in list order is returned.
  for (const auto& r : pkgs)
    if (r.Id == found.Id && r.Version == found.Version && r.InstallerType == found.InstallerType)
      return {r, Error()};
  return {RecipePackage{},
          Errorf("package: %q; version: %q not found in the manifest", id, version)};
}

std::optional<RecipePackage> Recipe::FindInstallablePackage(std::string_view id,
                                                            std::string_view version) const {
  if (Packages.empty()) return std::nullopt;
  // The request falls into one of three kinds: a tilde range, the newest ("" or "~"), or a plain
  // version. The last is parsed just to reject malformed text, its value is not kept.
  const bool tilde = !version.empty() && version[0] == '~' && version != "~";
  const bool newest = version.empty() || version == "~";
  VersionBounds bounds;
  if (tilde) {
    auto [b, err] = semVersFromTilda(version);
    if (err) {
      LogError(Sprintf(
          "Recipe, FindInstallablePackage: Package %s; version: %s - version conversion error: %v",
          id, version, err));
      return std::nullopt;
    }
    bounds = b;
  } else if (!newest) {
    if (auto [v, err] = PkgSemVer(version, ""); err) {
      LogError(Sprintf(
          "Recipe, FindInstallablePackage: Package %s; version: %s; error: %s - malformed version "
          "error",
          id, version, err.Message()));
      return std::nullopt;
    }
  }

  const RecipePackage* best = nullptr;
  SemVer best_v;
  for (const auto& p : Packages) {
    if (!p.IsInstallable() || p.Id != id) continue;
    // An equal version text ends the search at once, even if a newer entry was already held in
    // best.
    if (p.Version == version) return p;
    // A plain version matches by text alone, so "1.2" does not find an entry "1.2.0".
    if (!tilde && !newest) continue;
    auto [v, err] = PkgSemVer(p.Version, p.InstallerType);
    // One unreadable version among the entries compared ends the search with no result, even when
    // best is already set.
    if (err) {
      LogError(
          Sprintf("Recipe, FindInstallablePackage: Package %s; version: %s, conversion "
                  "error: %v",
                  p.Id, p.Version, err));
      return std::nullopt;
    }
    // The lower bound is included and the upper one is not: with bounds 1.2.0 and 1.3.0, 1.2.9
    // stays in and 1.3.0 is out.
    if (tilde && (semver::Compare(v, bounds.min) < 0 || semver::Compare(v, bounds.max) >= 0))
      continue;
    // The last of equal versions wins.
    if (best == nullptr || semver::Compare(v, best_v) >= 0) {
      best = &p;
      best_v = v;
    }
  }
  if (best != nullptr) return *best;
  LogInfo(Sprintf("Recipe, FindInstallablePackage: Package %s; version: %s not found in the recipe",
                  id, version));
  return std::nullopt;
}

// The pointer refers to an element of Packages, so changes through it alter the recipe, and adding
// or removing packages can invalidate it.
RecipePackage* Recipe::FindPackage(std::string_view id, std::string_view version) {
  std::vector<RecipePackage*> candidates;
  for (auto& p : Packages)
    if (p.Id == id) candidates.push_back(&p);
  if (candidates.empty()) {
    LogInfo(Sprintf("Recipe, FindPackage: Package %s; version: %s not found in the recipe", id,
                    version));
    return nullptr;
  }
  // A sole candidate is returned whatever version was asked for; the version matters just between
  // several.
  if (candidates.size() == 1) return candidates[0];

  std::string_view wanted = WantedVersion(version);
  // The search returns a copy, while the caller needs the element itself. The second callback
  // tells whether two records agree in every field.
  auto [picked, err] = PickAmongCandidates(
      candidates, wanted,
      [&](const std::vector<RecipePackage>& copies, std::string_view v) {
        return SearchRecipeClosestPackage(copies, id, v, true);
      },
      [](const RecipePackage& a, const RecipePackage& b) { return a == b; });
  if (err) {
    std::vector<RecipePackage> shown;
    for (const auto* p : candidates) shown.push_back(*p);
    LogError(Sprintf("FindPackage: No recipe found for id: %s, version: %s; recipe packages: %s",
                     id, wanted, GoPlusV(shown)));
  }
  return picked;
}

// The flag tells a missing setting from one stored with an empty value.
std::pair<std::string, bool> Recipe::GetSetting(std::string_view name) const {
  auto it = Settings.find(std::string(name));
  if (it == Settings.end()) return {"", false};
  return {it->second, true};
}

std::map<std::string, std::string> Recipe::GetEngineSettings(std::string_view engine) const {
  std::map<std::string, std::string> out;
  if (EngineSettings.empty() || engine.empty()) return out;
  for (const auto& [key, value] : EngineSettings) {
    // The name must equal the engine in full. For engine "conan", the key "conan.compiler" yields
    // "compiler"; keys without a dot are skipped.
    auto [name, setting, found] = strutil::Cut(key, '.');
    if (found && name == engine) out[std::string(setting)] = value;
  }
  return out;
}

namespace {

// Equal as multisets: every element of `a` pairs with its own equal element of `b`.
template <class T>
bool SameMultiset(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  // Marks elements of b that are already paired. Without it, {x, x, y} and {x, y, y} would count
  // as equal, as both x would match the same element.
  std::vector<bool> used(b.size(), false);
  for (const auto& x : a) {
    size_t i = 0;
    while (i < b.size() && (used[i] || !(b[i] == x))) ++i;
    if (i == b.size()) return false;
    used[i] = true;
  }
  return true;
}

}  // namespace

bool Recipe::Equal(const Recipe& o) const {
  return Version == o.Version && SameMultiset(ConanRepos, o.ConanRepos) &&
         SameMultiset(ArchiveRepos, o.ArchiveRepos) && SameMultiset(Packages, o.Packages) &&
         Settings == o.Settings && EngineSettings == o.EngineSettings;
}

// Stops at the first incomplete package, so the log names just that one. An empty recipe gives
// false.
bool Recipe::ContainsCompleteReferences() const {
  if (Packages.empty()) return false;
  for (const auto& p : Packages) {
    if (p.IsCompleteReference()) continue;
    if (!p.Reference.empty()) {
      LogInfo(
          Sprintf("Recipe, ContainsCompleteReferences: package %s is not a complete "
                  "reference: %s",
                  p.IdVersion(), p.Reference));
    } else {
      LogInfo(Sprintf("Recipe, ContainsCompleteReferences: package %s is not a complete reference",
                      p.IdVersion()));
    }
    return false;
  }
  return true;
}

}  // namespace kelt::kelt_core::metadata
