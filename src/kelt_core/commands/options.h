// The typed options of the Core's operations. The option map (Args) stays the boundary of
// CoreAPI; each operation that takes one has a record here whose fields are its keys, with
// one writer (ToArgs) and one reader (FromArgs) driven by the record's key table, so that the
// command line, the MCP server, the web service and the Core itself spell a key in one place
// (options.cc) and a misspelt field does not compile.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "kelt_core/commands/core.h"

namespace kelt::kelt_core::commands {

// One option of a record. Unset, its key stays out of the map and the operation's default
// applies; set, it is written with its kind even when the value equals the default (the maps
// the front ends hand in, and the Core logs, name such keys).
template <class T>
class Option {
 public:
  Option& operator=(T v) {
    value_ = std::move(v);
    return *this;
  }
  // A text is no flag.
  Option& operator=(const char*) requires std::is_same_v<T, bool>
  = delete;

  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  // The value, or the zero value of the kind when unset (the default of every option).
  T Get() const { return value_.value_or(T{}); }

  // Set by FromArgs when the key was there with a value of another kind (the value stays
  // unset): the error the operation stops with where it takes this option.
  Error wrongType;

 private:
  std::optional<T> value_;
};

// How FromArgs takes a value of another kind than its field's.
enum class OptionRead {
  kChecked,   // the wrongType of the field, and FromArgs's error when it is the first
  kDeferred,  // the wrongType of the field only: the operation reports it where it takes it
  kLenient,   // counts as unset (also the keys a front end hands in that the operation ignores)
};

template <class R>
struct OptionField {
  using Member = std::variant<Option<bool> R::*, Option<std::string> R::*,
                              Option<ArgValue::StringList> R::*, Option<ArgValue::StringMap> R::*>;
  const char* key;
  Member member;
  OptionRead read = OptionRead::kChecked;
  // The option name the wrong-type error gives, when not the key (an option handed on to
  // another operation under that operation's key).
  const char* reportedAs = nullptr;
};

// The writer and reader of a record R, whose static Fields() lists its keys in the order the
// operation takes them.
template <class R>
struct OptionRecord {
  // The map of the set fields.
  Args ToArgs() const {
    const R& self = static_cast<const R&>(*this);
    Args out;
    for (const OptionField<R>& f : R::Fields()) {
      std::visit(
          [&](auto member) {
            if (const auto& o = self.*member) out.emplace(f.key, *o);
          },
          f.member);
    }
    return out;
  }

  // The record of a map: a key of the field's kind sets the field; an absent key leaves it
  // unset; other keys are not looked at. The error is the first checked key's wrong type, in
  // table order ("%s parameter of wrong type: %v (expected %T)").
  static std::pair<R, Error> FromArgs(const Args& args) {
    R r;
    Error first;
    for (const OptionField<R>& f : R::Fields()) {
      auto it = args.find(f.key);
      if (it == args.end()) continue;
      std::visit(
          [&](auto member) {
            auto& o = r.*member;
            using T = std::remove_cvref_t<decltype(*o)>;
            if (const T* v = std::get_if<T>(&it->second.v)) {
              o = *v;
              return;
            }
            if (f.read == OptionRead::kLenient) return;
            o.wrongType = wrongParamTypeError(f.reportedAs ? f.reportedAs : f.key, it->second,
                                              OptionTypeName<T>());
            if (f.read == OptionRead::kChecked && !first) first = o.wrongType;
          },
          f.member);
    }
    return {std::move(r), first};
  }

  // The keys of a map that are none of R's (which FromArgs passes over without a word).
  static std::vector<std::string> UnknownKeys(const Args& args) {
    std::vector<std::string> unknown;
    for (const auto& entry : args) {
      bool known = false;
      for (const OptionField<R>& f : R::Fields()) known = known || entry.first == f.key;
      if (!known) unknown.push_back(entry.first);
    }
    return unknown;
  }
};

// Install: references or a recipe file.
struct InstallOptions : OptionRecord<InstallOptions> {
  Option<ArgValue::StringList> refs;
  Option<std::string> fileName;
  Option<bool> noLock;
  Option<bool> force;
  Option<bool> json;
  Option<bool> uncOutput;
  Option<std::string> engine;
  Option<bool> checkUpdates;
  Option<ArgValue::StringMap> settings;
  static std::span<const OptionField<InstallOptions>> Fields();
};

// List. checkUpdates is taken after the settings are applied (deferred).
struct ListOptions : OptionRecord<ListOptions> {
  Option<ArgValue::StringList> ids;
  Option<bool> packageIds;
  Option<std::string> fileName;
  Option<bool> deps;
  Option<bool> listVersions;
  Option<std::string> filterVersion;
  Option<std::string> engine;
  Option<bool> json;
  Option<bool> uncOutput;
  Option<ArgValue::StringMap> settings;
  Option<bool> checkUpdates;
  static std::span<const OptionField<ListOptions>> Fields();
};

// Locate.
struct LocateOptions : OptionRecord<LocateOptions> {
  Option<ArgValue::StringList> ids;
  Option<bool> json;
  Option<bool> limitLatestVersion;
  Option<bool> useVnconf;
  Option<std::string> vnconfFile;
  Option<bool> uncOutput;
  Option<bool> machineReadable;
  static std::span<const OptionField<LocateOptions>> Fields();
};

// LocateApacks (besides the registry it is given).
struct LocateApacksOptions : OptionRecord<LocateApacksOptions> {
  Option<std::string> vnconfFile;
  Option<std::string> id;
  Option<bool> skipVnconf;
  Option<bool> locateAll;
  static std::span<const OptionField<LocateApacksOptions>> Fields();
};

// Launch. list and listMin count as false when not booleans; listing takes json alone, so
// the other keys' wrong types matter only to a launch.
struct LaunchOptions : OptionRecord<LaunchOptions> {
  Option<bool> list;
  Option<bool> listMin;
  Option<std::string> launchId;
  Option<std::string> packageId;
  Option<ArgValue::StringList> args;
  Option<bool> json;
  static std::span<const OptionField<LaunchOptions>> Fields();
};

// DownloadMetadata.
struct DownloadMetadataOptions : OptionRecord<DownloadMetadataOptions> {
  Option<std::string> ref;
  Option<bool> useUnc;
  Option<bool> json;
  Option<bool> checkUpdates;
  Option<std::string> fileName;
  Option<std::string> engine;
  static std::span<const OptionField<DownloadMetadataOptions>> Fields();
};

// RunPostInstall and RunPreUninstall: ref only (a value of another kind counts as none); the
// command line also hands in json and uncOutput, which the hooks do not read.
struct HookOptions : OptionRecord<HookOptions> {
  Option<std::string> ref;
  Option<bool> json;
  Option<bool> uncOutput;
  static std::span<const OptionField<HookOptions>> Fields();
};

// Running and StopRunning: refs, when present, replaces ids; the chosen list is handed to
// Locate as its ids, so a wrong type of either is reported under that name, and only for the
// list chosen. json is handed in by the front ends and not read.
struct RunningOptions : OptionRecord<RunningOptions> {
  Option<ArgValue::StringList> ids;
  Option<ArgValue::StringList> refs;
  Option<bool> json;
  static std::span<const OptionField<RunningOptions>> Fields();
};
using StopRunningOptions = RunningOptions;

// Uninstall. Its running check hands the same map to Running.
struct UninstallOptions : OptionRecord<UninstallOptions> {
  Option<ArgValue::StringList> refs;
  Option<bool> includeDeps;
  Option<bool> force;
  Option<bool> json;
  Option<bool> all;
  Option<bool> checkUpdates;
  Option<bool> skipRunningCheck;
  static std::span<const OptionField<UninstallOptions>> Fields();
};

// Update. checkUpdates is taken after the core lock, skipRunningCheck after that and only
// when not listing (both deferred); json is handed in by the MCP server and not read.
struct UpdateOptions : OptionRecord<UpdateOptions> {
  Option<ArgValue::StringList> ids;
  Option<bool> list;
  Option<bool> all;
  Option<std::string> path;
  Option<bool> noCleanup;
  Option<bool> checkUpdates;
  Option<bool> skipRunningCheck;
  Option<bool> json;
  static std::span<const OptionField<UpdateOptions>> Fields();
};

}  // namespace kelt::kelt_core::commands
