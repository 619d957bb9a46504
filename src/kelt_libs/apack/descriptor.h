// Apack descriptors (apack.json): the functions, executables, options, user-interface entries
// and command-line contributions a package declares, and the resolution of an executable
// name into a ready-to-start program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelt::kelt_libs::apack {

struct ApackFunction {
  std::string Cmd;  // the command template
  std::string Description;
  std::string AiVisibility;
  std::string Script;
  bool operator==(const ApackFunction&) const = default;
};
KELT_JSON_RECORD(ApackFunction, kelt::json::Field("cmd", &Self::Cmd, kelt::json::kOmitEmpty),
                 kelt::json::Field("description", &Self::Description, kelt::json::kOmitEmpty),
                 kelt::json::Field("aiVisibility", &Self::AiVisibility, kelt::json::kOmitEmpty),
                 kelt::json::Field("script", &Self::Script, kelt::json::kOmitEmpty))

struct ApackExecutable {
  std::string Exe;
  bool Optional = false;
  std::string Engine;             // "go", "python", "java", "node" or empty
  std::vector<std::string> Lib;   // library folders, relative to the working folder
  std::vector<std::string> Args;  // fixed leading arguments of a plain executable
  bool operator==(const ApackExecutable&) const = default;
};
KELT_JSON_RECORD(ApackExecutable, kelt::json::Field("exe", &Self::Exe, kelt::json::kOmitEmpty),
                 kelt::json::Field("optional", &Self::Optional, kelt::json::kOmitEmpty),
                 kelt::json::Field("engine", &Self::Engine, kelt::json::kOmitEmpty),
                 kelt::json::Field("lib", &Self::Lib, kelt::json::kOmitEmpty),
                 kelt::json::Field("args", &Self::Args, kelt::json::kOmitEmpty))

struct ApackOption {
  std::string Name;
  std::string Description;
  std::string Type;
  std::string Default;
  bool operator==(const ApackOption&) const = default;
};
KELT_JSON_RECORD(ApackOption, kelt::json::Field("name", &Self::Name),
                 kelt::json::Field("description", &Self::Description),
                 kelt::json::Field("type", &Self::Type),
                 kelt::json::Field("default", &Self::Default))
using ApackMapOptions = std::map<std::string, ApackOption>;

struct CliContribution {
  std::string Function;
  std::string Description;
  bool operator==(const CliContribution&) const = default;
};
KELT_JSON_RECORD(CliContribution, kelt::json::Field("function", &Self::Function),
                 kelt::json::Field("description", &Self::Description))

struct ApackStruct {
  std::string Id;
  std::string Description;
  std::string Label;
  std::string AiVisibility;
  std::vector<std::string> Paths;
  std::map<std::string, ApackFunction> Function;
  std::map<std::string, ApackExecutable> Executable;  // key: name[:os[.arch]]
  ApackMapOptions Options;
  int FeatureLevel = 0;
  std::string RequiredFeatureLevel;
  std::map<std::string, json::Value> UI;
  std::map<std::string, ::kelt::kelt_libs::apack::CliContribution> CliContribution;
  // Set by the loader.
  std::string ApackDirectory;
  std::string ApackFileName;
  std::string PackageId;
  std::string PackageVersion;
  bool operator==(const ApackStruct&) const = default;
};
KELT_JSON_RECORD(
    ApackStruct, kelt::json::Field("id", &Self::Id, kelt::json::kOmitEmpty),
    kelt::json::Field("description", &Self::Description, kelt::json::kOmitEmpty),
    kelt::json::Field("label", &Self::Label, kelt::json::kOmitEmpty),
    kelt::json::Field("aiVisibility", &Self::AiVisibility, kelt::json::kOmitEmpty),
    kelt::json::Field("path", &Self::Paths, kelt::json::kOmitEmpty),
    kelt::json::Field("function", &Self::Function, kelt::json::kOmitEmpty),
    kelt::json::Field("executable", &Self::Executable, kelt::json::kOmitEmpty),
    kelt::json::Field("option", &Self::Options, kelt::json::kOmitEmpty),
    kelt::json::Field("featureLevel", &Self::FeatureLevel, kelt::json::kOmitEmpty),
    kelt::json::Field("requiredFeatureLevel", &Self::RequiredFeatureLevel, kelt::json::kOmitEmpty),
    kelt::json::Field("ui", &Self::UI, kelt::json::kOmitEmpty),
    kelt::json::Field("cli_contribution", &Self::CliContribution, kelt::json::kOmitEmpty),
    kelt::json::Field("apack_directory", &Self::ApackDirectory, kelt::json::kOmitEmpty),
    kelt::json::Field("apack_file_name", &Self::ApackFileName, kelt::json::kOmitEmpty),
    kelt::json::Field("package_id", &Self::PackageId, kelt::json::kOmitEmpty),
    kelt::json::Field("package_version", &Self::PackageVersion, kelt::json::kOmitEmpty))

// A prepared executable: the program, its working folder, its whole environment and its
// arguments after the program name.
struct ApackExecutableData {
  std::string Path;
  std::string Cwd;
  std::vector<std::string> Env;
  std::vector<std::string> Args;
  bool operator==(const ApackExecutableData&) const = default;
};
KELT_JSON_RECORD(ApackExecutableData,
                 kelt::json::Field("path", &Self::Path, kelt::json::kOmitEmpty),
                 kelt::json::Field("cwd", &Self::Cwd, kelt::json::kOmitEmpty),
                 kelt::json::Field("env", &Self::Env, kelt::json::kOmitEmpty),
                 kelt::json::Field("args", &Self::Args, kelt::json::kOmitEmpty))

// Platform words of descriptors for the running system's names.
extern const std::map<std::string, std::string> apackOsMap;
extern const std::map<std::string, std::string> apackArchMap;
// The running system as Go names it.
inline constexpr std::string_view kRuntimeOs = "linux";
inline constexpr std::string_view kRuntimeArch = "amd64";
// "linux.x86_64": the platform part of executable keys for this system.
std::string RuntimePlatformWord();

struct engineInfo {
  std::string folder;
  std::string apackFilename;
};
// External engine name to its folder and descriptor file under <tool folder>/engines.
extern const std::map<std::string, engineInfo> installerEnginesMap;

// The runner's features: "apack.core" at level 15.
extern const std::map<std::string, int> apackFeatures;

struct featureLevel {
  std::string feature;
  int64_t level = 0;
  std::string error;
};

// The name part and the platform part of an executable key.
std::pair<std::string, std::string> SplitExecutableKey(std::string_view key);

// Whether a requirement text such as "apack.core:15;other:2" is met, and the failures.
std::pair<bool, std::vector<std::string>> satisfiesFeatureRequirement(
    std::string_view requiredFeatureLevel);

bool platformMatches(std::string_view platformFromApackJson, std::string_view osRuntime,
                     std::string_view osArch);

// Appends the library folders (joined to `directory`) to the last LD_LIBRARY_PATH entry of
// `env`, the one the child gets; sets the variable when the environment has none.
void addLibsToEnvironment(std::vector<std::string>& env, const std::string& directory,
                          const std::vector<std::string>& libs);

std::pair<ApackExecutableData, Error> prepareExecutable(const ApackExecutable& ex,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& envVars,
                                                        const ApackStruct& apack);

std::pair<ApackExecutableData, Error> findAndPrepareExecutable(
    std::string_view exeName, const std::vector<std::string>& args,
    const std::vector<std::string>& envVars, const ApackStruct& apack);

// The executable of `apack` named `exeName` (any name when empty) among the keys with a
// platform part that fits this system, prepared without arguments.
std::pair<ApackExecutableData, Error> prepareExe(std::string_view exeName,
                                                 const ApackStruct& apack);

// Loads one descriptor file and sets its loader members; no descriptor on any failure.
std::pair<ApackStruct, Error> loadApack(const std::string& apackFilename,
                                        const std::string& packageId,
                                        const std::string& packageVersion);

// The command template of a function, or "function not found for: <name>".
std::pair<std::string, Error> getApackCommandLineArgs(const ApackStruct& apack,
                                                      std::string_view functionName);

}  // namespace kelt::kelt_libs::apack
