// List: the user-selectable ids, the content and versions of packages with their
// installations, and the dependency graphs of one id, of the whole catalogue or of a recipe.
// The operation is here; its three answers are in list_ids.cc, list_content.cc and
// list_deps.cc.
#include "kelt_core/commands/internal/list.h"

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/record_memo.h"
#include "kelt_core/commands/internal/catalogue.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/metadata/listed_package.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace {

// Applies settings for one call and puts the whole configuration back on every way out.
class temporarySettings {
 public:
  explicit temporarySettings(kelt_libs::util::UtilAPI& util) : util_(util) {}
  temporarySettings(const temporarySettings&) = delete;
  temporarySettings& operator=(const temporarySettings&) = delete;
  Error Apply(const kelt_libs::util::Settings& s) {
    snapshot_ = util_.TakeConfigSnapshot();
    if (!snapshot_) taken_ = util_.GetSettings();
    active_ = true;
    return util_.UpdateSettings(s);
  }
  // A failure leaves the call's settings in force for whatever the process does next.
  Error Restore() {
    if (!active_) return Error();
    active_ = false;
    if (snapshot_) {
      // Keys the call added are removed again, not merely reset.
      util_.RestoreConfig(std::move(*snapshot_));
      return Error();
    }
    if (Error e = util_.UpdateSettings(taken_))
      return Errorf("the settings of the call could not be put back: %w", e);
    return Error();
  }
  ~temporarySettings() {
    if (Error e = Restore()) kelt_libs::logger::LogError("List: %v", e);
  }

 private:
  kelt_libs::util::UtilAPI& util_;
  bool active_ = false;
  std::optional<kelt_libs::util::ConfigSnapshot> snapshot_;
  kelt_libs::util::Settings taken_;
};

// Runs `list` (given the engine options) with the options' settings applied for the call.
template <class R, class Fn>
std::pair<R, Error> underListOptions(Core& c, const ListOptions& o, Fn&& list) {
  const std::map<std::string, std::string> settings = o.settings.Get();
  temporarySettings temp(*c.util);
  auto run = [&]() -> std::pair<R, Error> {
    if (!settings.empty()) {
      if (Error e = temp.Apply(settings)) return {R{}, e};
    }
    // checkUpdates is taken once the settings hold (its wrong type is reported here).
    auto [engineOptions, eerr] = createEngineOptions(o.checkUpdates);
    if (eerr) return {R{}, eerr};
    return list(engineOptions);
  };
  auto result = run();
  if (Error re = temp.Restore()) result.second = Error::Join(result.second, re);
  return result;
}

}  // namespace

std::pair<std::string, Error> Core::List(const Args& args) {
  RecordScope records;
  auto [o, oerr] = ListOptions::FromArgs(args);
  if (oerr) return {"", oerr};
  const std::vector<std::string> ids = o.ids.Get();
  const bool packageIds = o.packageIds.Get(), deps = o.deps.Get(),
             listVersions = o.listVersions.Get(), isJSON = o.json.Get(),
             uncOutput = o.uncOutput.Get();
  const std::string fileName = o.fileName.Get(), filterVersion = o.filterVersion.Get(),
                    engine = o.engine.Get();
  if (util && vask)
    if (Error e = repairInterruptedUpdates(*util, *vask, ids)) return {"", e};
  return underListOptions<std::string>(
      *this, o, [&](const auto& engineOptions) -> std::pair<std::string, Error> {
        if (!fileName.empty()) return printDepsFile(*this, fileName, isJSON, engineOptions);
        if (deps) {
          if (ids.empty()) return {"", Error::New("id for dependencies list missed")};
          if (ids.size() > 1)
            return {"", Error::New("it shall be only one id for dependencies list")};
          return printDepsIds(*this, ids.front(), engine, filterVersion, isJSON, engineOptions);
        }
        if (ids.empty() || packageIds) return printIds(*this, isJSON);
        return printContent(*this, ids, filterVersion, listVersions, isJSON, uncOutput);
      });
}

std::optional<std::pair<std::vector<ListedPackage>, Error>> Core::ListSelectableContent(
    const Args& args) {
  RecordScope records;
  using Records = std::vector<ListedPackage>;
  auto [o, oerr] = ListOptions::FromArgs(args);
  if (oerr) return std::pair<Records, Error>{{}, oerr};
  const bool uncOutput = o.uncOutput.Get();
  // The web list, like the command's, names one version of a package being replaced.
  if (util && vask)
    if (Error e = repairInterruptedUpdates(*util, *vask)) return std::pair<Records, Error>{{}, e};
  return underListOptions<Records>(*this, o, [&](const auto&) -> std::pair<Records, Error> {
    // The installed packages are read beside the catalogue.
    std::pair<std::vector<LocalPackage>, Error> locals;
    std::jthread localsReader;
    try {
      localsReader = std::jthread([&] { locals = util->ReadLocals(); });
    } catch (const std::system_error&) {
      locals = util->ReadLocals();
    }
    // One read of the catalogue serves both answers: the ids as the ids listing takes them,
    // then the content of those ids.
    auto [files, err] = readCatalogueFiles<std::vector<Package>>(*this, decodePackages);
    if (err) return {{}, err};
    auto [ids, ierr] = selectableIds(files, [](const std::vector<Package>& pkgs, const auto& take) {
      for (const auto& p : pkgs)
        if (offeredForSelection(p)) take(p.Id);
    });
    if (ierr) return {{}, ierr};
    // The content of no ids is the (empty) ids answer again.
    if (ids.empty()) return {{}, Error()};
    auto [entries, merr] = selectCatalogue(*this, files, ids, "");
    if (merr) return {{}, merr};
    if (entries.empty()) return {{}, Error::New("No packages are found")};
    if (localsReader.joinable()) localsReader.join();
    return {contentRecords(*this, entries, ids, locals, uncOutput, true), Error()};
  });
}

}  // namespace kelt::kelt_core::commands
