// The utilities object: the tool folder and the tool configuration.
//
// The configuration is the [settings] section of an INI file over 19 built-in defaults: the
// staging file kelt_default.ini beside the executable (or two or three folders above it)
// when there is one, else the user's ~/.varnel/kelt/kelt.ini, else the defaults alone. It
// is loaded on first use, shared by every Util of the process and changed in memory only;
// nothing writes the user's file.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/shared_records.h"
#include "kelt_libs/util/ini.h"
#include "kelt_libs/util/localdb.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/vaskgo.h"

namespace kelt::kelt_libs::util {

using Settings = std::map<std::string, std::string>;

struct DefaultSetting {
  std::string_view key;
  std::string_view value;
};

inline constexpr std::string_view kSettingsSection = "settings";

// The built-in defaults, in the order in which the template lists them.
inline constexpr std::array<DefaultSetting, 19> kDefaultSettings = {
    {{"assetsGui", "https://updates.varnel.com/trovia/v6/updates/update_site/gui.zip"},
     {"assetsSettings", "https://updates.varnel.com/trovia/v5/assets/kelt/settings.zip"},
     {"assetsManifest", "https://updates.varnel.com/trovia/v6/updates/update_site/manifest.zip"},
     {"assetsPkgTypes", "https://updates.varnel.com/trovia/v5/assets/kelt/packages_types.json"},
     {"zendrelInstallerUpdates",
      "https://updates.varnel.com/trovia/v6/updates/update_site/archives/kelt-app"},
     {"distroUri", ""},
     {"engines", "archive conan"},
     {"logging", "true"},
     {"mode", "prod"},
     {"checkCrossBoundary", "true"},
     {"archiveCacheFolder", "installs/archive/"},
     {"silentCommands", "daemon"},
     {"useUnc", "true"},
     {"skipV5Tool", "true"},
     {"ignoreCheckUpdateForInstall", "true"},
     {"checkUpdates", "true"},
     {"assetServerUri", ""},
     {"sfOauthBaseUrl", "https://portal.varnel.com/services/"},
     // The sign-in's public OAuth client identifier (a device-flow client has no secret).
     {"sfClientId",
      "3MVG9kZ1t.Q4vX7rPb2LwNc8Hs5Ja0UeYd6Gm3Tf_Rk9Wp1Zo4Bi7Ml2Cq8Vn5Ex0Sh3Dj6Ay9Fu1Ig4Kr7Ot"}},
};

// The default of `key`, or none.
std::optional<std::string_view> DefaultValue(std::string_view key);

// The executable's own path; replaceable so tests can place staging files around a fake one.
using ExecutablePathFunc = std::function<std::pair<std::string, Error>()>;
extern ExecutablePathFunc executablePathFn;

// The configuration's whole in-memory state, for an operation that overrides settings for
// its duration and must leave no trace of them afterwards.
struct ConfigSnapshot {
  std::optional<ini::File> config;  // none: not loaded
  std::set<std::string> configured;
};

// The operations of Util in slot order.
class UtilAPI {
 public:
  virtual ~UtilAPI() = default;
  virtual Error CleanupDir(const std::string& dir) = 0;                                        // 1
  virtual std::string ConvertToFromUnc(bool use_prefix, const std::string& path) = 0;          // 2
  virtual Error DeleteConfig() = 0;                                                            // 3
  virtual std::pair<UnlockFunc, Error> FileMutexLock(const std::string& path) = 0;             // 4
  virtual void FileMutexUnlock(const UnlockFunc& unlock, const std::string& path) = 0;         // 5
  virtual std::pair<std::string, Error> GetConfigVal(const std::string& key) = 0;              // 6
  virtual std::pair<std::optional<kelt_core::metadata::Distro>, Error> GetDistro() = 0;        // 7
  virtual Settings GetSettings() = 0;                                                          // 8
  virtual std::pair<Settings, Error> LoadSettings(const std::string& path) = 0;                // 9
  virtual std::pair<std::vector<kelt_core::metadata::LocalPackage>, Error> ReadLocals() = 0;   // 10
  virtual void ResetConfig() = 0;                                                              // 11
  virtual Error SaveLocals(const std::vector<kelt_core::metadata::LocalPackage>& locals) = 0;  // 12
  virtual Error UpdateLocals(const UpdateLocalsFunc& change) = 0;
  virtual std::string KeltDir() = 0;  // 13
  virtual void UpdateDependenciesWithLocalPkgs(
      std::vector<kelt_core::metadata::Dependency>& deps,
      const std::vector<kelt_core::metadata::LocalPackage>& locals) = 0;         // 14
  virtual Error UpdateSettings(const Settings& settings) = 0;                    // 15
  virtual Error ValidateRefs(const std::vector<std::string>& refs) = 0;          // 16
  virtual Error ValidateVersionAgainstKeltSpec(const std::string& version) = 0;  // 17
  virtual std::pair<std::string, Error> ZipDir(const std::string& dir,
                                               const std::string& zip_name) = 0;  // 18

  // ReadLocals' list, shared instead of copied where the implementation keeps it; never null.
  virtual std::pair<std::shared_ptr<const std::vector<kelt_core::metadata::LocalPackage>>, Error>
  ReadLocalsShared() {
    auto [locals, err] = ReadLocals();
    return {
        std::make_shared<const std::vector<kelt_core::metadata::LocalPackage>>(std::move(locals)),
        err};
  }
  // The value of `key` only when the configuration set it (a default never counts); else ""
  // and false. This one, for a Util without defaults, counts every value of GetConfigVal.
  virtual std::tuple<std::string, bool, Error> GetConfiguredVal(const std::string& key) {
    auto [value, err] = GetConfigVal(key);
    return {err ? "" : value, !err && !value.empty(), err};
  }
  // The whole in-memory configuration, for an operation that overrides settings for its
  // duration and must leave no trace; none where no such state is held (the operation then
  // puts the settings it took back itself).
  virtual std::optional<ConfigSnapshot> TakeConfigSnapshot() { return std::nullopt; }
  virtual void RestoreConfig(ConfigSnapshot) {}
};

// The archive cache folder below the tool folder: archiveCacheFolder as configured, else its
// default. Reading it never makes the default a setting.
std::pair<std::string, Error> ArchiveCacheFolder(UtilAPI& util);

// Every Util shares the process-wide configuration; build as many as needed.
//
// KeltDir and the operations that load the configuration do not return when the tool folder
// cannot be had or the executable's path is unknown: they throw
// vask::v_api::UnrecoverableError, which the program's top level reports as a crash.
class Util : public UtilAPI {
 public:
  // The adapters Util reaches the package-site library and the operating system through;
  // empty ones are the plain stateless VaskGo and System.
  std::shared_ptr<VaskGoAPI> vask;
  std::shared_ptr<SystemAPI> system;

  // Empties `dir` and keeps it: every entry listed is removed, in listing order, up to the
  // first removal failure; a listing failure is reported after removing what was listed.
  Error CleanupDir(const std::string& dir) override;
  // Adds (use_prefix) or strips the long-path prefix \\?\.
  std::string ConvertToFromUnc(bool use_prefix, const std::string& path) override;
  // Removes ~/.varnel/kelt/kelt.ini when it exists and forgets the loaded configuration; a
  // failed removal is returned and the configuration stays loaded.
  Error DeleteConfig() override;
  // The value of `key` in [settings], else its default (then kept in memory under the key),
  // else "param not found: <key>".
  std::pair<std::string, Error> GetConfigVal(const std::string& key) override;
  // Opens (creating the folder and the file when missing) and locks `path`, waiting while
  // another holder keeps it; an open or lock failure is retried, five attempts in all.
  std::pair<UnlockFunc, Error> FileMutexLock(const std::string& path) override;
  // Calls `unlock` when given; the lock file stays.
  void FileMutexUnlock(const UnlockFunc& unlock, const std::string& path) override;
  // The distro document that the distroUri setting names (http(s) or file:); none when the
  // setting is empty.
  std::pair<std::optional<kelt_core::metadata::Distro>, Error> GetDistro() override;
  // Every key of every section as stored (a later section wins).
  Settings GetSettings() override;
  // Reads and checks a separate settings file; the loaded configuration is not touched.
  std::pair<Settings, Error> LoadSettings(const std::string& path) override;
  // The database, without packages whose folder (or content below it) has vanished, sorted
  // by id; a read that dropped anything writes the list back.
  std::pair<std::vector<kelt_core::metadata::LocalPackage>, Error> ReadLocals() override;
  // The same list, shared with what the operation keeps of the file instead of copied:
  // for a reader that only looks.
  std::pair<std::shared_ptr<const std::vector<kelt_core::metadata::LocalPackage>>, Error>
  ReadLocalsShared() override;
  // Forgets the loaded configuration; the next use loads it again.
  void ResetConfig() override;
  // Replaces the database with `locals`.
  Error SaveLocals(const std::vector<kelt_core::metadata::LocalPackage>& locals) override;
  // Reads the database as ReadLocals does, lets `change` edit the list and writes it back,
  // all under one hold of local.lock, so that no other process's change is lost in between.
  // When `change` fails nothing is written and its error is returned.
  Error UpdateLocals(const UpdateLocalsFunc& change) override;
  // ~/.varnel/kelt, created when missing.
  std::string KeltDir() override;
  // Links archive dependencies (and those with a path), cross-boundary ones included, to
  // their installed packages: by reference, else by id and version; the first match wins.
  void UpdateDependenciesWithLocalPkgs(
      std::vector<kelt_core::metadata::Dependency>& deps,
      const std::vector<kelt_core::metadata::LocalPackage>& locals) override;
  // Overrides keys in memory only.
  Error UpdateSettings(const Settings& settings) override;
  // The first invalid reference's error; "*" and "id[/version]" are valid.
  Error ValidateRefs(const std::vector<std::string>& refs) override;
  // A version, a tilde version, or one or two range expressions separated by one space.
  Error ValidateVersionAgainstKeltSpec(const std::string& version) override;
  // Packs every file below `dir`, flat (base names only), into `zip_name` beside `dir`.
  std::pair<std::string, Error> ZipDir(const std::string& dir,
                                       const std::string& zip_name) override;

  // The value of `key` only when the configuration file or UpdateSettings set it (a value
  // that came from a default never counts); otherwise "" and false.
  std::tuple<std::string, bool, Error> GetConfiguredVal(const std::string& key) override;

  ConfigSnapshot SnapshotConfig();
  std::optional<ConfigSnapshot> TakeConfigSnapshot() override { return SnapshotConfig(); }
  void RestoreConfig(ConfigSnapshot snapshot) override;

 protected:
  VaskGoAPI& Vask();
  SystemAPI& Sys();

 private:
  Error saveLocalsUnlocked(const std::vector<kelt_core::metadata::LocalPackage>& locals,
                           const std::string& dir);
  // Keeps what was just written for the rest of the operation (null: forget it).
  void keepWritten(const std::string& dir,
                   const std::vector<kelt_core::metadata::LocalPackage>* locals);
  void keepWritten(const std::string& dir,
                   std::shared_ptr<const std::vector<kelt_core::metadata::LocalPackage>> sorted);
  // Reads, prunes and sorts the database; the caller holds local.lock. `pruned` tells
  // whether entries were dropped.
  std::pair<std::vector<kelt_core::metadata::LocalPackage>, Error> readLocalsUnlocked(
      const std::string& dir, bool& pruned);
  std::pair<std::shared_ptr<const std::vector<kelt_core::metadata::LocalPackage>>, Error>
  readLocalsShared(const std::string& dir, bool& pruned);
};

// Waits for the background writer of kelt_template.ini, if one runs. The program calls it
// before it flushes the log on the way out; it also happens at exit.
void JoinTemplateTask();

namespace internal {
// Forgets the configuration and the tool folder (tests only: each test has its own home).
void ResetConfigStateForTest();
// The template's text.
std::string TemplateText();
}  // namespace internal

}  // namespace kelt::kelt_libs::util
