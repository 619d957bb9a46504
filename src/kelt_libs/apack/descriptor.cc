/*
 * Turns a JSON descriptor file into a checked ApackStruct, and one of its executable entries into
 * a program path, working folder, argument list and environment for the running platform.
 * loadApack parses the file, refuses it when its feature demands are not met, then records its
 * folder and package identity. That folder has to be set before an executable is prepared, because
 * program and library paths are built from it. The two lookup functions choose entries by name and
 * platform and hand them to prepareExecutable.
 */
#include "kelt_libs/apack/descriptor.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "kelt_core/metadata/strutil.h"

namespace kelt::kelt_libs::apack {

// The keys are the runtime's own words, the values those that RuntimePlatformWord joins;
// platformMatches compares prefixes and does not use these tables.
const std::map<std::string, std::string> apackOsMap = {
    {"linux", "linux"}, {"darwin", "macosx"}, {"windows", "win32"}};
const std::map<std::string, std::string> apackArchMap = {
    {"amd64", "x86_64"}, {"arm64", "aarch64"}, {"386", "x86"}, {"arm", "arm"}};

const std::map<std::string, engineInfo> installerEnginesMap = {
    {"p2", {"p2", "test_apack.json"}},
    {"gitengine", {"gitengine", "git_engine.json"}},
    {"conan", {"conan", "conan_engine.json"}},
};

// The highest level supported for each feature. Raising a number admits descriptors that demand
// more, so the support has to exist first.
const std::map<std::string, int> apackFeatures = {{"apack.core", 15}};

namespace {

using kelt_core::metadata::strutil::Contains;
using kelt_core::metadata::strutil::Split;
using kelt_core::metadata::strutil::TrimSpace;

constexpr std::string_view kInvalidFeature =
    "Invalid feature specification. Expecting: <feature>:<level>";

}  // namespace

// Gives "linux.x86_64" for linux and amd64. at() throws for a word missing from its table, so a
// new build target needs entries in both maps.
std::string RuntimePlatformWord() {
  return apackOsMap.at(std::string(kRuntimeOs)) + "." + apackArchMap.at(std::string(kRuntimeArch));
}

// Only the first colon splits: "tool:linux.x86_64" gives "tool" and "linux.x86_64", while a key
// without a colon gets an empty platform, which platformMatches accepts everywhere.
std::pair<std::string, std::string> SplitExecutableKey(std::string_view key) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

std::pair<bool, std::vector<std::string>> satisfiesFeatureRequirement(
    std::string_view requiredFeatureLevel) {
  std::vector<std::string> failures;
  if (requiredFeatureLevel.empty()) return {true, failures};
  std::vector<featureLevel> entries;
  for (std::string_view part : Split(TrimSpace(requiredFeatureLevel), ';')) {
    std::vector<std::string_view> pieces = Split(TrimSpace(part), ':');
    // The piece count is tested first, so pieces[1] is read only when it exists. A part of another
    // shape joins the unparsable numbers below and keeps its full text for the message.
    auto [level, bad] = pieces.size() == 2
                            ? kelt_core::metadata::strutil::ParseInt(TrimSpace(pieces[1]))
                            : std::pair<int64_t, Error>{0, Error::New("")};
    if (!bad) {
      entries.push_back({std::string(TrimSpace(pieces[0])), level, ""});
    } else {
      entries.push_back({std::string(part), 0, std::string(kInvalidFeature)});
    }
  }
  for (const auto& e : entries) {
    if (!e.error.empty()) {
      failures.push_back(Sprintf("%s:%s", e.feature, e.error));
      continue;
    }
    // A level of zero or less demands nothing, even of an unknown feature. Otherwise an unknown
    // feature counts as level 0, and "apack.core:16" fails with "apack.core: has 15 requires 16".
    if (e.level <= 0) continue;
    auto it = apackFeatures.find(e.feature);
    int64_t provided = it == apackFeatures.end() ? 0 : it->second;
    if (provided < e.level) {
      failures.push_back(Sprintf("%s: has %d requires %d", e.feature, provided, e.level));
    }
  }
  return {failures.empty(), failures};
}

bool platformMatches(std::string_view platform, std::string_view osRuntime,
                     std::string_view osArch) {
  if (platform.empty()) return true;
  std::string_view prefix;
  if (osRuntime == "linux") prefix = "linux";
  if (osRuntime == "darwin") prefix = "mac";
  if (osRuntime == "windows") prefix = "win";
  if (platform.substr(0, prefix.size()) != prefix) return false;
  size_t dot = platform.find('.');
  // Without a dot there is no architecture to compare, so "win32" matches on the system prefix
  // alone and its "32" is never weighed against osArch.
  if (dot == std::string_view::npos) return true;
  std::string_view arch = platform.substr(dot + 1);
  if (Contains(arch, "64") && Contains(osArch, "32")) return false;
  if (Contains(arch, "32") && Contains(osArch, "64")) return false;
  return true;
}

void addLibsToEnvironment(std::vector<std::string>& env, const std::string& directory,
                          const std::vector<std::string>& libs) {
  if (libs.empty()) return;
  constexpr std::string_view kName = "LD_LIBRARY_PATH=";
  std::string joined;
  for (const auto& lib : libs) {
    if (!joined.empty()) joined += ':';
    joined += path::Join(directory, lib);
  }
  // The child gets the last occurrence of the name (a caller's entry after the inherited
  // one), so that is the one the folders join.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    // The compared name includes "=", so a longer variable name that merely starts alike is not
    // taken. Appending leaves the folders already listed ahead in the search.
    if (it->compare(0, kName.size(), kName) == 0) {
      *it += ":" + joined;
      return;
    }
  }
  // Without an inherited search path the library folders must still reach the child.
  env.push_back(std::string(kName) + joined);
}

std::pair<ApackExecutableData, Error> prepareExecutable(const ApackExecutable& ex,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& envVars,
                                                        const ApackStruct& apack) {
  ApackExecutableData out;
  const std::string& dir = apack.ApackDirectory;
  if (ex.Engine == "go") {
    // Interpreters stay bare names, to be found on the search path when the command is prepared;
    // the descriptor's folder as working folder lets a relative Exe resolve there.
    out.Path = "go";
    out.Cwd = dir;
    if (!ex.Exe.empty()) out.Args = {"run", ex.Exe};
  } else if (ex.Engine == "python" || ex.Engine == "node") {
    out.Path = ex.Engine;
    out.Cwd = dir;
    if (!ex.Exe.empty()) out.Args = {ex.Exe};
  } else if (ex.Engine == "java") {
    out.Path = "java";
    out.Cwd = dir;
    out.Args = {"-jar"};
    if (!ex.Exe.empty()) out.Args.push_back(ex.Exe);
  } else if (!ex.Engine.empty()) {
    return {{}, Errorf("Engine %s not supported without specifying an executable file", ex.Engine)};
  } else if (!ex.Exe.empty()) {
    // Folders are tried in the listed order and the first one holding the file wins. When none
    // does, Path stays empty and the check after the branches reports it.
    for (const auto& entry : apack.Paths) {
      std::string folder = path::Join(dir, entry);
      std::string candidate = path::Join(folder, ex.Exe);
      if (fs::PathExists(candidate)) {
        // A descriptor loaded by a relative name has the folder "."; its program must still
        // be the file found here, never a bare name looked up on the search path.
        out.Path = candidate.find('/') == std::string::npos ? "./" + candidate : candidate;
        out.Cwd = path::Clean(folder);
        out.Args = ex.Args;
        break;
      }
    }
  }
  if (out.Path.empty()) return {{}, Error::New("Could not find executable file: " + ex.Exe)};
  out.Env = proc::EnvironWith(envVars);
  // Needs Cwd and Env already filled. Library folders resolve against Cwd, which is the Paths
  // folder where the program was found, or the descriptor's folder for an interpreter.
  addLibsToEnvironment(out.Env, out.Cwd, ex.Lib);
  // The caller's arguments go last, after those the entry requires: java with "app.jar" and the
  // argument "x" becomes "-jar app.jar x".
  out.Args.insert(out.Args.end(), args.begin(), args.end());
  return {std::move(out), Error()};
}

std::pair<ApackExecutableData, Error> findAndPrepareExecutable(
    std::string_view exeName, const std::vector<std::string>& args,
    const std::vector<std::string>& envVars, const ApackStruct& apack) {
  // Candidates are gathered before any is prepared, so that no matching entry and no usable entry
  // give different errors. The pointers refer into `apack`, which stays unchanged during the call.
  std::vector<const ApackExecutable*> found;
  for (const auto& [key, ex] : apack.Executable) {
    auto [name, platform] = SplitExecutableKey(key);
    if (name == exeName && platformMatches(platform, kRuntimeOs, kRuntimeArch)) {
      found.push_back(&ex);
    }
  }
  if (found.empty()) return {{}, Errorf("executable for %s not found", exeName)};
  for (const ApackExecutable* ex : found) {
    auto [data, err] = prepareExecutable(*ex, args, envVars, apack);
    // A failed candidate is passed over and its own error dropped; the next match gets its turn.
    if (!err) return {std::move(data), Error()};
  }
  return {{}, Error::New("found executables, but none was able to be prepared")};
}

std::pair<ApackExecutableData, Error> prepareExe(std::string_view exeName,
                                                 const ApackStruct& apack) {
  for (const auto& [key, ex] : apack.Executable) {
    auto [name, platform] = SplitExecutableKey(key);
    // Unlike findAndPrepareExecutable, this lookup skips keys that name no platform. An empty
    // exeName accepts the first entry that fits, and that entry's result is returned even when
    // preparing it failed.
    if (platform.empty() || !platformMatches(platform, kRuntimeOs, kRuntimeArch)) continue;
    if (!exeName.empty() && name != exeName) continue;
    return prepareExecutable(ex, {}, {}, apack);
  }
  return {{}, Errorf("executable for %s not found", exeName)};
}

std::pair<std::string, Error> getApackCommandLineArgs(const ApackStruct& apack,
                                                      std::string_view functionName) {
  auto it = apack.Function.find(std::string(functionName));
  // A function declared with an empty command is reported exactly like a missing one, so callers
  // never receive an empty command without an error.
  if (it == apack.Function.end() || it->second.Cmd.empty()) {
    return {"", Errorf("function not found for: %s", functionName)};
  }
  return {it->second.Cmd, Error()};
}

std::pair<ApackStruct, Error> loadApack(const std::string& apackFilename,
                                        const std::string& packageId,
                                        const std::string& packageVersion) {
  if (!fs::PathExists(apackFilename) || path::Ext(apackFilename) != ".json") {
    return {{},
            Errorf("loadApack: %s does not exist or does not have .json extension", apackFilename)};
  }
  auto [text, read_err] = fs::ReadFile(apackFilename);
  if (read_err) return {{}, read_err};
  json::Value doc;
  Error parse_err = json::Parse(text, doc);
  // The text "null" is valid JSON and parses without error, so it is refused here and reported
  // along with the other parsing failures.
  if (!parse_err && doc.is_null()) parse_err = Error::New("the descriptor is null");
  ApackStruct apack;
  if (!parse_err) parse_err = json::FromValue(doc, apack);
  if (parse_err) {
    return {{}, Errorf("apack file %s  parsing error: %w", apackFilename, parse_err)};
  }
  auto [met, failures] = satisfiesFeatureRequirement(apack.RequiredFeatureLevel);
  if (!met) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : " ") + f;
    return {{}, Errorf("Required feature level check failed for %s: %s", apackFilename, joined)};
  }
  // Assigned after decoding, so nothing read from the file can replace the location and the
  // package identity given by the caller.
  apack.ApackDirectory = path::Dir(apackFilename);
  apack.ApackFileName = apackFilename;
  apack.PackageId = packageId;
  apack.PackageVersion = packageVersion;
  return {std::move(apack), Error()};
}

}  // namespace kelt::kelt_libs::apack
