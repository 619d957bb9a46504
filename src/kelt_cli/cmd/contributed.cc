// The commands that installed packages contribute: built from the apack registry at start-up,
// for this run only. Each passes the words after its name to the contributing function.
#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "kelt_cli/cmd/apack_cmds.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_core/commands/options.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_libs::apack::ApackParams;
using kelt_libs::logger::FlushLog;
using kelt_libs::logger::Log;
using output::Color;

namespace {

// A contributed command that fails ends the run with this status.
constexpr int kContributedFailure = 255;

void cliConsumer(bool verbose, const std::string& line) {
  if (verbose) {
    output::Out(line + "\n");
  } else {
    Log(line);
  }
}

// Removes the first occurrence of `word` (and, with `withValue`, the word after it, which
// must exist); true when one was removed.
bool removeFirst(Args& words, const std::string& word, bool withValue) {
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] != word) continue;
    if (withValue && i + 1 >= words.size()) return false;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                words.begin() + static_cast<std::ptrdiff_t>(i + (withValue ? 2 : 1)));
    return true;
  }
  return false;
}

// A package may not take the name of a command of the tool itself.
bool nameTaken(const Context& ctx, const std::string& name) {
  if (name.empty() || name == "help" || name == "completion") return true;
  return ctx.root->FindChild(name) != nullptr;
}

void addCliCommand(Context& ctx, const std::string& name, const ApackStruct& apack,
                   const std::string& exe, const std::string& vnconf) {
  auto it = apack.CliContribution.find(name);
  if (it == apack.CliContribution.end()) return;
  if (nameTaken(ctx, name)) {
    Log("contributed command %s of %s/%s passed over: the name is taken", name, apack.PackageId,
        apack.PackageVersion);
    return;
  }
  auto c = std::make_unique<Command>(name, "KELT Extension: " + it->second.Description);
  c->disable_flag_parsing = true;
  c->run = [&ctx, name, apack, exe, vnconf](Command&, const Args& args) -> Error {
    Args words = args;
    const bool verbose = removeFirst(words, "--kelt-verbose", false);
    removeFirst(words, "--ignore-vnconf", false);
    removeFirst(words, "--vnconf", true);
    // The words stay separate arguments of the function; no shell sees them.
    ApackParams params;
    params.ArgsString = std::move(words);
    params.Consumer = [verbose](const std::string& line) { cliConsumer(verbose, line); };
    params.KeltExe = exe;
    params.VnConf = vnconf;
    auto [res, err] = ctx.components.apack->RunCliFunc(name, apack, params);
    if (err) {
      err = kelt_libs::apack::DescribeFunctionFailure(
          apack, apack.CliContribution.at(name).Function, err, res);
      output::ColourOut(Color::kRed, err.Message() + "\n");
      return EndRun(ctx, kContributedFailure);
    }
    return Error();
  };
  ctx.root->Add(std::move(c));
  ctx.contributedCommandAdded = true;
}

void addAmbigiousCommand(Context& ctx, const std::string& name,
                         const std::vector<ApackStruct>& contributors) {
  if (nameTaken(ctx, name)) {
    Log("ambiguous contributed command %s passed over: the name is taken", name);
    return;
  }
  std::string who;
  for (const ApackStruct& a : contributors) {
    who += (who.empty() ? "" : " ") + Sprintf("%s/%s", a.PackageId, a.PackageVersion);
  }
  const std::string text = Sprintf("kelt %s was ambiguously defined by [%s]", name, who);
  ctx.ambiguousHelp += "  " + text + "\n";
  auto c = std::make_unique<Command>(name, "[Ambiguous] " + text);
  c->disable_flag_parsing = true;
  auto report = [text] {
    output::ColourOut(Color::kRed, "Error: command " + text + "\n");
    output::ColourOut(Color::kRed, std::string(kAmbiguousHint) + "\n");
  };
  c->run = [&ctx, report](Command&, const Args&) -> Error {
    report();
    return EndRun(ctx, kContributedFailure);
  };
  c->help_fn = [report](Command&, const Args&) { report(); };
  ctx.root->Add(std::move(c));
}

void prepareCommandsGlobal(Context& ctx, const std::string& name,
                           const std::vector<ApackStruct>& apacks, const std::string& exe) {
  std::map<std::string, std::vector<ApackStruct>> byName;
  for (const ApackStruct& a : apacks) {
    for (const auto& [contributed, entry] : a.CliContribution) {
      if (!name.empty() && contributed != name) continue;
      byName[contributed].push_back(a);
    }
  }
  for (const auto& [contributed, contributors] : byName) {
    if (contributors.size() == 1) {
      addCliCommand(ctx, contributed, contributors.front(), exe, "");
    } else {
      addAmbigiousCommand(ctx, contributed, contributors);
    }
  }
}

void prepareCommandsVnConf(Context& ctx, const std::vector<ApackStruct>& apacks,
                           const std::string& exe, const std::string& vnconf) {
  std::set<std::string> added;
  for (const ApackStruct& a : apacks) {
    for (const auto& [contributed, entry] : a.CliContribution) {
      if (!added.insert(contributed).second) continue;
      addCliCommand(ctx, contributed, a, exe, vnconf);
    }
  }
}

// Whether loading the registry could give a contributed command, from a look at its file
// alone (most registries contribute none): a descriptor without contributions writes no
// "cli_contribution" key, and the file is replaced whole, so it is read without the lock.
// The load is needed all the same when the file is missing (the load builds it) or when an
// engine is installed (the load adds the engine's own descriptor when it is not in the file).
bool registryMayContribute(Context& ctx) {
  const std::string dir = ctx.util().KeltDir();
  auto [text, err] = fs::ReadFile(path::Join(dir, "apack_registry.json"));
  if (err) return true;
  if (text.find("\"cli_contribution\"") != std::string::npos) return true;
  return !ctx.system().OSIsNotExist(path::Join(dir, "engines"));
}

}  // namespace

Error prepareApackCommands(Context& ctx) {
  if (!registryMayContribute(ctx)) return Error();
  auto [exe, err] = kelt_libs::util::executablePathFn();
  if (err) return Error::New(Sprintf("can not get kelt executable path: %v", err));
  auto [registry, lerr] = loadApackRegistry(ctx);
  if (lerr) return lerr;
  // Nothing to contribute: the locate below could only find descriptors that add nothing.
  const bool contributes = std::any_of(registry.begin(), registry.end(), [](const auto& entry) {
    return std::any_of(entry.second.begin(), entry.second.end(),
                       [](const ApackStruct& a) { return !a.CliContribution.empty(); });
  });
  if (!contributes) return Error();
  const Args& words = ctx.words;
  std::string name, vnconf;
  bool skip = false;
  if (!words.empty()) {
    if (words[0].empty() || words[0][0] != '-') name = words[0];
    for (size_t i = 0; i + 1 < words.size(); i++) {
      if (words[i] == "--vnconf") {
        vnconf = words[i + 1];
        break;
      }
    }
    if (vnconf.empty()) {
      for (const std::string& w : words) skip = skip || w == "--ignore-vnconf";
    }
  }
  kelt_core::commands::LocateApacksOptions opts;
  opts.vnconfFile = vnconf;
  opts.skipVnconf = skip;
  opts.locateAll = false;
  auto [apacks, used, locErr] = ctx.core().LocateApacks(registry, opts.ToArgs());
  if (locErr) return Errorf("error locating apacks: %w", locErr);
  if (!used.empty()) {
    prepareCommandsVnConf(ctx, apacks, exe, used);
  } else {
    prepareCommandsGlobal(ctx, name, apacks, exe);
  }
  return Error();
}

}  // namespace kelt::kelt_cli::cmd
