// The three answers of List, one file each: the user-selectable ids (list_ids.cc), the
// content and versions of packages (list_content.cc) and the dependency graphs
// (list_deps.cc). list.cc reads the options and picks one.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/metadata/listed_package.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::commands {

// --- user-selectable ids (list_ids.cc) -----------------------------------------------------

// Whether the entry is offered for selection: it passes the platform rule, is not of type
// "system" and is not a sub-package.
template <class Entry>
bool offeredForSelection(const Entry& e) {
  const bool installable =
      e.Archives.empty() || std::any_of(e.Archives.begin(), e.Archives.end(), [](const auto& a) {
        return metadata::InstallableHere(a.OS, a.Arch);
      });
  return installable && e.PackageType != "system" && !e.SubPackage;
}

// The ids the files offer, each once, in source-list order, each folder's files in its own
// order and each file's entries in theirs; the first failure in that order is returned.
// `offer(value, take)` hands each id a file's value offers to take.
template <class T, class Offer>
std::pair<std::vector<std::string>, Error> selectableIds(const catalogueFiles<T>& files,
                                                         Offer offer) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  auto take = [&](const std::string& id) {
    if (taken.insert(id).second) ids.push_back(id);
  };
  for (const auto& src : files.sources) {
    const auto& folder = files.folders.at(src.Dir);
    if (folder.err) return {{}, folder.err};
    for (const auto& f : folder.files) {
      if (f.err) return {{}, f.err};
      offer(f.value, take);
    }
  }
  return {std::move(ids), Error()};
}

// The catalogue file's entries as whole records.
Error decodePackages(const std::string& text, std::vector<Package>& out);
// The ids answer: JSON, or the sorted ids printed (and no text).
std::pair<std::string, Error> printIds(Core& c, bool isJSON);

// --- content and versions (list_content.cc) ------------------------------------------------

// The records of the references (each `id` or `id/version`) over the catalogue entries of
// their ids, in version order, with their installations; the entries are moved into them.
// The installed packages (ReadLocals) are `locals`.
std::vector<metadata::ListedPackage> contentRecords(
    Core& c, const std::vector<Package*>& entries, const std::vector<std::string>& refs,
    const std::pair<std::vector<LocalPackage>, Error>& locals, bool uncOutput, bool isJSON);
// The content answer of the ids (their versions with `listVersions`).
std::pair<std::string, Error> printContent(Core& c, const std::vector<std::string>& ids,
                                           const std::string& filterVersion, bool listVersions,
                                           bool isJSON, bool uncOutput);

// --- dependency graphs (list_deps.cc) ------------------------------------------------------

// The dependency graph of one reference (or of every catalogue entry for "*").
std::pair<std::string, Error> printDepsIds(Core& c, const std::string& id,
                                           const std::string& engine,
                                           const std::string& filterVersion, bool isJSON,
                                           const std::shared_ptr<EngineOptions>& engineOptions);
// The dependency graph of a recipe file.
std::pair<std::string, Error> printDepsFile(Core& c, const std::string& fileName, bool isJSON,
                                            const std::shared_ptr<EngineOptions>& engineOptions);

}  // namespace kelt::kelt_core::commands
