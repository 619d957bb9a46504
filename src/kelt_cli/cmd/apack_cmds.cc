#include "kelt_cli/cmd/apack_cmds.h"

#include "base/format.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_core/commands/options.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_libs::apack::ApackArgsMap;
using kelt_libs::apack::ApackParams;
using kelt_libs::logger::Log;

std::function<std::pair<ApackRegistry, Error>()> createApackRegistryFn = createApackRegistry;

namespace {

struct {
  std::string vnconf, exe, func;
  bool skipVnconf = false, silent = false, all = false;
  std::vector<std::string> args;
} apk;

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The registry, loaded or built, and the descriptors located with the group's options.
std::pair<std::vector<ApackStruct>, Error> locate(const std::string& id) {
  auto valve = ValveIfJson();
  auto [registry, err] = apackApi->LoadApackRegistry();
  if (err) {
    auto [built, berr] = createApackRegistryFn();
    if (berr) {
      closeOutputSafetyValve(valve);
      return {{}, berr};
    }
    registry = std::move(built);
  }
  core::LocateApacksOptions opts;
  opts.vnconfFile = apk.vnconf;
  opts.skipVnconf = apk.skipVnconf;
  opts.locateAll = apk.all;
  if (!id.empty()) opts.id = id;
  auto [apacks, used, lerr] = coreAPI->LocateApacks(registry, opts.ToArgs());
  (void)used;
  closeOutputSafetyValve(valve);
  return {std::move(apacks), lerr};
}

// The one descriptor of the package named by the only argument.
ApackStruct locateOne(const Args& args) {
  if (args.size() != 1) exitOnError(Error::New("please provide exactly one packageId"));
  auto [apacks, err] = locate(args[0]);
  exitOnError(err);
  if (apacks.empty()) exitOnError(Error::New(Sprintf("apack for %s package not found", args[0])));
  return apacks.front();
}

Error runList(Command&, const Args&) {
  auto [apacks, err] = locate("");
  exitOnError(err);
  if (argJsonOutput) {
    std::vector<ApackInfo> infos;
    for (const ApackStruct& a : apacks) {
      infos.push_back({a.PackageId, a.PackageVersion, a.Id, a.Label, a.Description, a.ApackFileName,
                       a.AiVisibility, a.Function});
    }
    output::Out((infos.empty() ? std::string("[]") : json::MarshalIndent(infos, "", " ")) + "\n");
    return Error();
  }
  std::string text;
  for (size_t i = 0; i < apacks.size(); i++) {
    const ApackStruct& a = apacks[i];
    if (i > 0) text += "\n";
    if (!a.PackageId.empty()) text += Sprintf("package Id: %s\n", a.PackageId);
    if (!a.PackageVersion.empty()) text += Sprintf("package Version: %s\n", a.PackageVersion);
    if (!a.Id.empty()) text += Sprintf("  apack id: %s\n", a.Id);
    if (!a.Label.empty()) text += Sprintf("  label: %s\n", a.Label);
    if (!a.ApackFileName.empty()) text += Sprintf("  apackFileName: %s\n", a.ApackFileName);
    text += "  functions:\n";
    for (const auto& [name, fn] : a.Function) {
      text += Sprintf("    %s\n", name);
      if (!fn.Description.empty()) text += Sprintf("      Description: %s\n", fn.Description);
    }
  }
  output::Out(text);
  return Error();
}

Error runExe(Command&, const Args& args) {
  ApackStruct apack = locateOne(args);
  auto [exe, err] = apackApi->PrepareExe(apk.exe, apack);
  exitOnError(err);
  if (utilSystemAPI->OSIsNotExist(exe.Path)) {
    exitOnError(Error::New(Sprintf("executable for apack %s is found: %s but not actually exists",
                                   args[0], exe.Path)));
  }
  std::string text = exe.Path;
  if (!exe.Args.empty()) text += " " + Join(exe.Args);
  if (argJsonOutput) {
    output::Out("{\"exe\": " + json::Dump(json::Value(text)) + "}\n");
  } else {
    output::Out(text + "\n");
  }
  return Error();
}

void apackRunLineConsumer(const std::string& line) {
  if (apk.silent) {
    Log(line);
  } else if (argJsonOutput) {
    output::Out("{\"line\": " + json::Dump(json::Value(line)) + "}\n");
  } else {
    output::Out(line + "\n");
  }
}

Error runRun(Command&, const Args& args) {
  ApackStruct apack = locateOne(args);
  auto [argsMap, aerr] = apackRunArgs(apk.args);
  exitOnError(aerr);
  Log("CLI run apack for %s pkg: func: %s, args: %s", args[0], apk.func, Join(apk.args));
  // Each value reaches the function as its own argument; no shell is involved.
  ApackParams params;
  params.ArgsMap = std::move(argsMap);
  params.Consumer = apackRunLineConsumer;
  auto [res, err] = apackApi->RunApackFunc(apack, apk.func, &params);
  (void)res;
  exitOnError(err);
  return Error();
}

}  // namespace

std::pair<ApackArgsMap, Error> apackRunArgs(const std::vector<std::string>& items) {
  ApackArgsMap m;
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return {{}, Error::New(Sprintf("invalid argument format: %s (expected arg=value)", item))};
    }
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    auto it = m.find(name);
    if (it == m.end()) {
      m.emplace(name, json::Value(value));
    } else if (it->second.is_array()) {
      it->second.push_back(value);
    } else {
      it->second = json::Value::array({it->second, json::Value(value)});
    }
  }
  return {std::move(m), Error()};
}

std::pair<ApackRegistry, Error> createApackRegistry() {
  auto [locals, err] = utilAPI->ReadLocals();
  if (err) return {{}, Errorf("error creating apack registry (readLocals): %w", err)};
  auto [tools, serr] = coreAPI->SyncTools(locals, {});
  if (serr) return {{}, Errorf("error creating apack registry (SyncTools): %w", serr)};
  return apackApi->CreateApackRegistry(tools);
}

std::unique_ptr<Command> newApackCmd() {
  auto group = std::make_unique<Command>(
      "apack", "Manage and execute apack commands",
      "The apack command provides subcommands to list, run, and execute \napack-related "
      "operations.");
  constexpr unsigned kPersistent = FlagDef::kPersistent;
  group->AddFlags({
      {&apk.vnconf, "vnconf", "", "",
       "Use the specified vnconf file to search for the apack function", kPersistent},
      {&apk.skipVnconf, "skip-vnconf", "", "false",
       "Skip using the vnconf file when searching for the apack function", kPersistent},
      {&apk.silent, "silent", "s", "false", "Suppress stdout and stderr from apack executables",
       kPersistent},
  });

  auto exe = std::make_unique<Command>("exe [packageId]", "Returns path to the apack executable");
  exe->AddFlags({
      {&apk.all, "all", "a", "false", "list all available apack executables for all versions"},
      {&apk.exe, "exe", "e", "", "name of the apack executable"},
  });
  exe->run = runExe;
  group->Add(std::move(exe));

  auto list = std::make_unique<Command>(
      "list", "List available apacks",
      "List all available apacks in the system.\n\t\nThis command displays information about "
      "installed and available apacks.");
  list->AddFlags({
      {&apk.all, "all", "a", "false", "list all avaible apack versions for each package"},
  });
  list->run = runList;
  group->Add(std::move(list));

  auto run = std::make_unique<Command>(
      "run [packageId]", "Run an apack command",
      "Execute a command from an apack.\n\t\nThis command runs a specific command provided by an "
      "apack.");
  run->AddFlags({
      {&apk.func, "func", "f", "", "apack function name; required", FlagDef::kRequired},
      {&apk.args, "args", "a", "",
       "Specify arguments as arg=value strings, note: you have to place -a before each pair "
       "arg=value"},
  });
  run->run = runRun;
  group->Add(std::move(run));
  return group;
}

void registerApackCommands() {
  commandBuilders.apack = newApackCmd;
  prepareApackCommandsFunc = prepareApackCommands;
}

}  // namespace kelt::kelt_cli::cmd
