// The shortcut manager: of all installed versions of a package id only the newest carries the
// desktop shortcuts that its catalogue tags declare.
#include "kelt_core/commands/internal/shortcuts.h"

#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "base/path.h"
#include "kelt_core/commands/internal/desktop_entry.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace logger = kelt_libs::logger;
namespace strutil = metadata::strutil;

namespace {

// Only the exact text "true" switches this on; "1" or "TRUE" does not. The two functions that
// update shortcuts then return success without touching anything.
bool ciMode() {
  const char* v = std::getenv("KELT_CI");
  return v != nullptr && std::string_view(v) == "true";
}

// Adds one collected failure; every collected text ends with a line feed.
void collect(std::string& errs, const Error& e) {
  if (!e) return;
  errs += e.Message();
  // An error with an empty message still adds a line feed, so the collected text is not empty and
  // the failure is not taken for success.
  if (errs.empty() || errs.back() != '\n') errs += '\n';
}

Error collected(const std::string& errs) { return errs.empty() ? Error() : Error::New(errs); }

}  // namespace

// Reads the shortcut entries from the tags of an archive package; other installer types have none.
// The entry is the part after the first '=', so a matching tag "name=tool" yields "tool". A
// malformed tag is logged and skipped without affecting the others.
std::vector<std::string> getPackageShortcuts(const LocalPackage& pkg, std::string_view tag) {
  std::vector<std::string> entries;
  if (pkg.InstallerType != "archive") return entries;
  for (const std::string& t : pkg.Tags) {
    // The tag text may stand anywhere in t, not just at its start.
    if (t.find(tag) == std::string::npos) continue;
    auto parts = strutil::Split(t, '=');
    if (parts.size() < 2 || parts[1].empty()) {
      logger::LogError("ERROR: wrong shortcut tag format: %s for pkg %s", t, pkg.Id);
      continue;
    }
    entries.emplace_back(parts[1]);
  }
  return entries;
}

// Finds the highest version below `newest` among the tagged records of the same id, or -1. With
// 1.0, 1.2 and 2.0 installed and 2.0 as newest, 1.0 is taken first and then replaced by 1.2. The
// index refers to `locals` and is valid until that list is reordered or resized.
int findPrevVersionIndex(const std::vector<LocalPackage>& locals, const LocalPackage& newest) {
  int best = -1;
  for (size_t i = 0; i < locals.size(); ++i) {
    const LocalPackage& p = locals[i];
    if (p.Id != newest.Id || p.Version == newest.Version || p.Tags.empty()) continue;
    if (p.CompareVersions(&newest) >= 0) continue;  // empty or unreadable versions never count
    if (best < 0 || p.CompareVersions(&locals[best]) > 0) best = static_cast<int>(i);
  }
  return best;
}

Error createShortcuts(Core& c, LocalPackage& pkg, const std::vector<std::string>& entries) {
  if (pkg.Path.empty() || c.system->OSIsNotExist(pkg.Path))
    return Errorf("can not create shortcut for %s: path %s is wrong", pkg.IdVersion(), pkg.Path);
  return createLinuxShortcut(pkg, entries);
}

// Deletes the files listed in the matching record of `locals`, not those listed in `pkg`, and
// empties that record's list. No matching record, or one without shortcuts, is a success.
Error removeShortcuts(Core& c, const LocalPackage& pkg, std::vector<LocalPackage>& locals) {
  LocalPackage* entry = nullptr;
  for (LocalPackage& l : locals) {
    if (l.Id == pkg.Id && l.Version == pkg.Version && l.Path == pkg.Path) {
      entry = &l;
      break;
    }
  }
  if (entry == nullptr || entry->Shortcuts.empty()) return Error();
  std::vector<std::string> files = entry->Shortcuts;  // `pkg` may be this very entry
  std::string errs;
  for (const std::string& f : files) {
    // A file that is already gone needs no work and is no error.
    if (c.system->OSIsNotExist(f)) continue;
    // The record is outside input: only desktop files of our own are deleted.
    if (!isDesktopFilePath(f)) {
      errs += Sprintf("ERROR: failed to remove shortcut %s: %v\n", f,
                      Error::New("not a file directly inside the Desktop folder"));
      continue;
    }
    if (Error e = deleteExistingLinuxShortcut(f))
      errs += Sprintf("ERROR: failed to remove shortcut %s: %v\n", f, e);
  }
  // Emptied even if a file was refused or could not be deleted; the returned error is then what
  // still names it.
  entry->Shortcuts.clear();
  return collected(errs);
}

Error updateInstalledShortcuts(Core& c, std::vector<LocalPackage>& installed,
                               std::vector<LocalPackage>& locals) {
  if (ciMode()) return Error();
  std::string errs;
  for (LocalPackage& pkg : installed) {
    std::vector<std::string> entries = getPackageShortcuts(pkg, kShortcutTag);
    if (entries.empty()) continue;
    auto [newest, serr] = metadata::SearchLocalPackage(locals, pkg.Id, "");
    if (!serr && newest != nullptr) {
      // Only a strictly newer version stops the creation. With 2.0 present, installing 1.5 gets no
      // shortcuts, while installing 2.0 again goes on and replaces the existing ones.
      if (newest->CompareVersions(&pkg) > 0) {
        logger::Log(
            "INFO: A newer or same version %s of package %s is installed, skipping shortcut "
            "creation for version %s",
            newest->Version, pkg.Id, pkg.Version);
        continue;
      }
      // The former holder loses its shortcuts before the new ones are made, so two versions do not
      // both keep them.
      collect(errs, removeShortcuts(c, *newest, locals));
    }
    collect(errs, c.steps.createShortcuts(pkg, entries));
  }
  return collected(errs);
}

// Takes the shortcuts from each version about to be removed and, if it was the newest, passes them
// to the one before it. The records must still be in `locals`, since the removed version is looked
// up there.
Error removeAndUpdateShortcuts(Core& c, const std::vector<std::string>& refs,
                               std::vector<LocalPackage>& locals) {
  if (ciMode()) return Error();
  std::string errs;
  bool save = false;
  for (const std::string& ref : refs) {
    auto parts = strutil::Split(ref, '/');
    if (parts.size() != 2) {
      logger::Log("WARNING: incomplete ref %s: ", ref);
      continue;
    }
    std::string id(parts[0]), version(parts[1]);
    LocalPackage* removed = nullptr;
    for (LocalPackage& l : locals) {
      if (l.Id == id && l.Version == version) {
        removed = &l;
        break;
      }
    }
    if (removed == nullptr) {
      logger::Log("WARNING: local package not found for ref %s", ref);
      continue;
    }
    collect(errs, removeShortcuts(c, *removed, locals));
    auto [newest, serr] = metadata::SearchLocalPackage(locals, id, "");
    // With 1.2 and 2.0 installed, removing 2.0 goes on to equip 1.2, while removing 1.2 ends here
    // because 2.0 still holds the shortcuts.
    if (serr || newest == nullptr || newest->Version != version) continue;
    int prev = findPrevVersionIndex(locals, *newest);
    if (prev < 0) continue;
    std::vector<std::string> entries = getPackageShortcuts(locals[prev], kShortcutTag);
    if (entries.empty()) continue;
    collect(errs, c.steps.createShortcuts(locals[prev], entries));
    save = true;
  }
  // Saved once after the loop, and only when a previous version was handed shortcuts; other
  // changes stay in the caller's list.
  if (save) collect(errs, c.util->SaveLocals(locals));
  return collected(errs);
}

// Carries cleared shortcut lists over to `current`. `before` and `after` are paired by position,
// so both must hold the same packages in the same order.
void clearReplacedShortcuts(const std::vector<LocalPackage>& before,
                            const std::vector<LocalPackage>& after,
                            std::vector<LocalPackage>& current) {
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i].Shortcuts.empty() || !after[i].Shortcuts.empty()) continue;
    for (LocalPackage& l : current) {
      // The list must still equal the old one, so shortcuts recorded in the meantime are kept.
      if (l.Id == before[i].Id && l.Version == before[i].Version && l.Path == before[i].Path &&
          l.Shortcuts == before[i].Shortcuts)
        l.Shortcuts.clear();
    }
  }
}

}  // namespace kelt::kelt_core::commands
