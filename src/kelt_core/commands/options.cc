/*
 * Ties the option keys of the argument maps to the members of the typed option records. Each
 * Fields() returns a table that OptionRecord walks: ToArgs to write the set members, FromArgs to
 * read them and UnknownKeys to spot foreign keys. Row order matters, because FromArgs returns the
 * first wrong type among the checked rows. A member without a row would be neither written nor
 * read, so a new option needs its row here as well as its field.
 */
#include "kelt_core/commands/options.h"

namespace kelt::kelt_core::commands {

namespace {

// Every option key, once.
constexpr char kAll[] = "all";
constexpr char kArgs[] = "args";
constexpr char kCheckUpdates[] = "checkUpdates";
constexpr char kDeps[] = "deps";
constexpr char kEngine[] = "engine";
constexpr char kFileName[] = "fileName";
constexpr char kFilterVersion[] = "filterVersion";
constexpr char kForce[] = "force";
// `id` and `ids` are separate options of different kinds: LocateApacks takes one text under the
// first, Locate a list under the second.
constexpr char kId[] = "id";
constexpr char kIds[] = "ids";
constexpr char kIncludeDeps[] = "includeDeps";
constexpr char kJson[] = "json";
constexpr char kLaunchId[] = "launchId";
constexpr char kLimitLatestVersion[] = "limitLatestVersion";
constexpr char kList[] = "list";
constexpr char kListMin[] = "listMin";
constexpr char kListVersions[] = "listVersions";
constexpr char kLocateAll[] = "locateAll";
constexpr char kMachineReadable[] = "machineReadable";
constexpr char kNoCleanup[] = "noCleanup";
constexpr char kNoLock[] = "noLock";
constexpr char kPackageId[] = "packageId";
constexpr char kPackageIds[] = "packageIds";
constexpr char kPath[] = "path";
constexpr char kRef[] = "ref";
constexpr char kRefs[] = "refs";
constexpr char kSettings[] = "settings";
constexpr char kSkipRunningCheck[] = "skipRunningCheck";
constexpr char kSkipVnconf[] = "skipVnconf";
constexpr char kUncOutput[] = "uncOutput";
constexpr char kUseUnc[] = "useUnc";
constexpr char kUseVnconf[] = "useVnconf";
constexpr char kVnconfFile[] = "vnconfFile";

// Short names for the tables below. A row that names no mode is read as kChecked, the default of
// OptionField.
constexpr OptionRead kDeferred = OptionRead::kDeferred;
constexpr OptionRead kLenient = OptionRead::kLenient;

}  // namespace

std::span<const OptionField<InstallOptions>> InstallOptions::Fields() {
  using R = InstallOptions;
  // Static, because the returned span only points at the rows and is used after this function has
  // returned. If refs and force both have the wrong kind, the error names refs, the earlier row.
  static const OptionField<R> fields[] = {
      {kRefs, &R::refs},         {kFileName, &R::fileName},
      {kNoLock, &R::noLock},     {kForce, &R::force},
      {kJson, &R::json},         {kUncOutput, &R::uncOutput},
      {kEngine, &R::engine},     {kCheckUpdates, &R::checkUpdates},
      {kSettings, &R::settings},
  };
  return fields;
}

std::span<const OptionField<ListOptions>> ListOptions::Fields() {
  using R = ListOptions;
  // A wrong kind of checkUpdates alone leaves FromArgs's error empty and only sets the field's
  // wrongType, so the operation has to look at that itself.
  static const OptionField<R> fields[] = {
      {kIds, &R::ids},
      {kPackageIds, &R::packageIds},
      {kFileName, &R::fileName},
      {kDeps, &R::deps},
      {kListVersions, &R::listVersions},
      {kFilterVersion, &R::filterVersion},
      {kEngine, &R::engine},
      {kJson, &R::json},
      {kUncOutput, &R::uncOutput},
      {kSettings, &R::settings},
      {kCheckUpdates, &R::checkUpdates, kDeferred},
  };
  return fields;
}

std::span<const OptionField<LocateOptions>> LocateOptions::Fields() {
  using R = LocateOptions;
  static const OptionField<R> fields[] = {
      {kIds, &R::ids},
      {kJson, &R::json},
      {kLimitLatestVersion, &R::limitLatestVersion},
      {kUseVnconf, &R::useVnconf},
      {kVnconfFile, &R::vnconfFile},
      {kUncOutput, &R::uncOutput},
      {kMachineReadable, &R::machineReadable},
  };
  return fields;
}

std::span<const OptionField<LocateApacksOptions>> LocateApacksOptions::Fields() {
  using R = LocateApacksOptions;
  // skipVnconf and locateAll are negative switches: left unset they read as false, which keeps the
  // .vnconf search and the version limit on.
  static const OptionField<R> fields[] = {
      {kVnconfFile, &R::vnconfFile},
      {kId, &R::id},
      {kSkipVnconf, &R::skipVnconf},
      {kLocateAll, &R::locateAll},
  };
  return fields;
}

std::span<const OptionField<LaunchOptions>> LaunchOptions::Fields() {
  using R = LaunchOptions;
  // A `list` given as text reads as unset and so as false. The other rows are checked regardless
  // of it: FromArgs relates no key to another and returns a wrong launchId even when list is true.
  static const OptionField<R> fields[] = {
      {kList, &R::list, kLenient}, {kListMin, &R::listMin, kLenient},
      {kLaunchId, &R::launchId},   {kPackageId, &R::packageId},
      {kArgs, &R::args},           {kJson, &R::json},
  };
  return fields;
}

std::span<const OptionField<DownloadMetadataOptions>> DownloadMetadataOptions::Fields() {
  using R = DownloadMetadataOptions;
  static const OptionField<R> fields[] = {
      {kRef, &R::ref},           {kUseUnc, &R::useUnc},
      {kJson, &R::json},         {kCheckUpdates, &R::checkUpdates},
      {kFileName, &R::fileName}, {kEngine, &R::engine},
  };
  return fields;
}

std::span<const OptionField<HookOptions>> HookOptions::Fields() {
  using R = HookOptions;
  // With all rows lenient, FromArgs cannot return an error for this record, and a ref of another
  // kind reads as an empty text.
  static const OptionField<R> fields[] = {
      {kRef, &R::ref, kLenient},
      {kJson, &R::json, kLenient},
      {kUncOutput, &R::uncOutput, kLenient},
  };
  return fields;
}

std::span<const OptionField<RunningOptions>> RunningOptions::Fields() {
  using R = RunningOptions;
  // No row is checked, so FromArgs returns no error here. The last element of the refs row changes
  // the reported name: a refs of the wrong kind leaves a wrongType that speaks of `ids`.
  static const OptionField<R> fields[] = {
      {kIds, &R::ids, kDeferred},
      {kRefs, &R::refs, kDeferred, kIds},
      {kJson, &R::json, kLenient},
  };
  return fields;
}

std::span<const OptionField<UninstallOptions>> UninstallOptions::Fields() {
  using R = UninstallOptions;
  // The refs key is the same constant as in RunningOptions, so one map serves both readers. They
  // report it differently: a wrong kind is named `refs` and returned at once here, but named `ids`
  // and deferred there.
  static const OptionField<R> fields[] = {
      {kRefs, &R::refs},
      {kIncludeDeps, &R::includeDeps},
      {kForce, &R::force},
      {kJson, &R::json},
      {kAll, &R::all},
      {kCheckUpdates, &R::checkUpdates},
      {kSkipRunningCheck, &R::skipRunningCheck},
  };
  return fields;
}

std::span<const OptionField<UpdateOptions>> UpdateOptions::Fields() {
  using R = UpdateOptions;
  // skipRunningCheck is deferred here though UninstallOptions checks it, so a wrong kind passes
  // FromArgs and shows only in the field's wrongType. A wrong json is dropped without a trace.
  static const OptionField<R> fields[] = {
      {kIds, &R::ids},
      {kList, &R::list},
      {kAll, &R::all},
      {kPath, &R::path},
      {kNoCleanup, &R::noCleanup},
      {kCheckUpdates, &R::checkUpdates, kDeferred},
      {kSkipRunningCheck, &R::skipRunningCheck, kDeferred},
      {kJson, &R::json, kLenient},
  };
  return fields;
}

}  // namespace kelt::kelt_core::commands
