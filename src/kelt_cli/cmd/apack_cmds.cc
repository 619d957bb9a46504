/*
 * Builds the `apack` group and runs its list, exe and run subcommands. Their handlers go through
 * locate, which gets the registry and asks the core for matching descriptors; exe and run then
 * narrow the result to one through locateOne. The flag values live in one ApackFlags object that
 * the group and its subcommands share. Failures pass through CommandFailed on their way out of the
 * handlers.
 */
#include "kelt_cli/cmd/apack_cmds.h"

#include "base/format.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_core/commands/options.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

namespace core = kelt_core::commands;
using kelt_libs::apack::ApackArgsMap;
using kelt_libs::apack::ApackParams;
using kelt_libs::logger::Log;

namespace {

// The group's flags: its persistent ones and those of its subcommands.
struct ApackFlags {
  std::string vnconf, exe, func;
  // A subcommand that does not bind a field sees its default here: run has no --all, so it locates
  // with all = false.
  bool skipVnconf = false, silent = false, all = false;
  std::vector<std::string> args;
};

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The registry, loaded or built, and the descriptors located with the group's options.
std::pair<std::vector<ApackStruct>, Error> locate(const Context& ctx, const ApackFlags& apk,
                                                  const std::string& id) {
  // The valve lives until this function returns, so in JSON mode it spans both the registry load
  // and the lookup, and is gone before a caller prints its result.
  auto valve = ValveIfJson(ctx.flags.json);
  auto [registry, err] = loadApackRegistry(ctx);
  if (err) return {{}, err};
  core::LocateApacksOptions opts;
  opts.vnconfFile = apk.vnconf;
  opts.skipVnconf = apk.skipVnconf;
  opts.locateAll = apk.all;
  // runList passes an empty id, which leaves opts.id unset instead of asking for a package with an
  // empty name.
  if (!id.empty()) opts.id = id;
  auto [apacks, used, lerr] = ctx.core().LocateApacks(registry, opts.ToArgs());
  (void)used;
  return {std::move(apacks), lerr};
}

// The one descriptor of the package named by the only argument.
std::pair<ApackStruct, Error> locateOne(const Context& ctx, const ApackFlags& apk,
                                        const Args& args) {
  if (args.size() != 1) return {{}, Error::New("please provide exactly one packageId")};
  auto [apacks, err] = locate(ctx, apk, args[0]);
  if (err) return {{}, err};
  if (apacks.empty()) return {{}, Error::New(Sprintf("apack for %s package not found", args[0]))};
  // The lookup may return several descriptors; the first one counts, so the order in which
  // LocateApacks gives them matters.
  return {apacks.front(), Error()};
}

Error runList(const Context& ctx, const ApackFlags& apk) {
  auto [apacks, err] = locate(ctx, apk, "");
  if (err) return CommandFailed(err);
  if (ctx.flags.json) {
    std::vector<ApackInfo> infos;
    for (const ApackStruct& a : apacks) {
      // Positional initialisation: the order must match the fields of ApackInfo. All but the last
      // are strings, so a swapped pair would still compile and end up under the wrong JSON key.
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
    // Empty fields are left out, as kOmitEmpty does in the JSON form; the functions heading is
    // printed even when the map is empty.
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

Error runExe(const Context& ctx, const ApackFlags& apk, const Args& args) {
  auto [apack, lerr] = locateOne(ctx, apk, args);
  if (lerr) return CommandFailed(lerr);
  auto [exe, err] = ctx.components.apack->PrepareExe(apk.exe, apack);
  if (err) return CommandFailed(err);
  // The prepared path is checked on disk before it is shown, so that a missing executable gives an
  // error and not a path that cannot be started.
  if (ctx.system().OSIsNotExist(exe.Path)) {
    return CommandFailed(Error::New(Sprintf(
        "executable for apack %s is found: %s but not actually exists", args[0], exe.Path)));
  }
  std::string text = exe.Path;
  if (!exe.Args.empty()) text += " " + Join(exe.Args);
  if (ctx.flags.json) {
    // Only the value goes through json::Dump, which quotes and escapes it. Path and arguments form
    // one string, as in the text form.
    output::Out("{\"exe\": " + json::Dump(json::Value(text)) + "}\n");
  } else {
    output::Out(text + "\n");
  }
  return Error();
}

// silent is tested first, so with --silent and --json together a line goes to the log and not to
// the output.
void apackRunLineConsumer(bool silent, bool json, const std::string& line) {
  if (silent) {
    Log(line);
  } else if (json) {
    output::Out("{\"line\": " + json::Dump(json::Value(line)) + "}\n");
  } else {
    output::Out(line + "\n");
  }
}

Error runRun(const Context& ctx, const ApackFlags& apk, const Args& args) {
  auto [apack, lerr] = locateOne(ctx, apk, args);
  if (lerr) return CommandFailed(lerr);
  // Parsed before the function is started, so a malformed item fails without anything being
  // executed.
  auto [argsMap, aerr] = apackRunArgs(apk.args);
  if (aerr) return CommandFailed(aerr);
  Log("CLI run apack for %s pkg: func: %s, args: %s", args[0], apk.func, Join(apk.args));
  // Each value reaches the function as its own argument; no shell is involved.
  ApackParams params;
  params.ArgsMap = std::move(argsMap);
  // Both switches are captured by value, so the callback does not depend on apk or ctx.
  params.Consumer = [silent = apk.silent, json = ctx.flags.json](const std::string& line) {
    apackRunLineConsumer(silent, json, line);
  };
  auto [res, err] = ctx.components.apack->RunApackFunc(apack, apk.func, &params);
  // Reached on success as well: err and res go to DescribeFunctionFailure in both cases, and its
  // result decides what the command returns.
  return CommandFailed(kelt_libs::apack::DescribeFunctionFailure(apack, apk.func, err, res));
}

}  // namespace

std::pair<ApackArgsMap, Error> apackRunArgs(const std::vector<std::string>& items) {
  ApackArgsMap m;
  for (const std::string& item : items) {
    // The split is at the first '=', so a value may hold more of them: x=a=b gives the name x and
    // the value a=b. x= gives an empty value, while x alone is an error.
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return {{}, Error::New(Sprintf("invalid argument format: %s (expected arg=value)", item))};
    }
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    // With v=1 v=2 v=3 the entry is first "1", then ["1","2"], then ["1","2","3"]. Values are
    // stored as strings and never parsed, so an array found here is one this loop made.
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

std::pair<ApackRegistry, Error> loadApackRegistry(const Context& ctx) {
  kelt_libs::apack::ApackAPI& apack = *ctx.components.apack;
  auto [registry, lerr] = apack.LoadApackRegistry();
  // A failed load is not reported: it leads to the rebuild below, and only a failure there reaches
  // the caller.
  if (!lerr) return {std::move(registry), Error()};
  auto [locals, err] = ctx.util().ReadLocals();
  if (err) return {{}, Errorf("error creating apack registry (readLocals): %w", err)};
  auto [tools, serr] = ctx.core().SyncTools(locals, {});
  if (serr) return {{}, Errorf("error creating apack registry (SyncTools): %w", serr)};
  return apack.CreateApackRegistry(tools);
}

std::unique_ptr<Command> newApackCmd(Context& ctx) {
  auto group = std::make_unique<Command>(
      "apack", "Manage and execute apack commands",
      "The apack command provides subcommands to list, run, and execute \napack-related "
      "operations.");
  constexpr unsigned kPersistent = FlagDef::kPersistent;
  // The flag definitions hold raw pointers into this object. The closures below share its
  // ownership, which keeps those pointers valid after this function returns. ctx is captured by
  // reference and must outlive the command tree.
  auto apk = std::make_shared<ApackFlags>();
  group->AddFlags({
      {&apk->vnconf, "vnconf", "", "",
       "Use the specified vnconf file to search for the apack function", kPersistent},
      {&apk->skipVnconf, "skip-vnconf", "", "false",
       "Skip using the vnconf file when searching for the apack function", kPersistent},
      {&apk->silent, "silent", "s", "false", "Suppress stdout and stderr from apack executables",
       kPersistent},
  });

  // The subcommands and their own flags come into being when this callback runs; until then the
  // group has just the persistent flags.
  group->AddChildrenLater([&ctx, apk](Command& parent) {
    auto exe = std::make_unique<Command>("exe [packageId]", "Returns path to the apack executable");
    exe->AddFlags({
        {&apk->all, "all", "a", "false", "list all available apack executables for all versions"},
        {&apk->exe, "exe", "e", "", "name of the apack executable"},
    });
    exe->run = [&ctx, apk](Command&, const Args& args) { return runExe(ctx, *apk, args); };
    parent.Add(std::move(exe));

    auto list = std::make_unique<Command>(
        "list", "List available apacks",
        "List all available apacks in the system.\n\t\nThis command displays information about "
        "installed and available apacks.");
    list->AddFlags({
        {&apk->all, "all", "a", "false", "list all avaible apack versions for each package"},
    });
    list->run = [&ctx, apk](Command&, const Args&) { return runList(ctx, *apk); };
    parent.Add(std::move(list));

    auto run = std::make_unique<Command>(
        "run [packageId]", "Run an apack command",
        "Execute a command from an apack.\n\t\nThis command runs a specific command provided by an "
        "apack.");
    run->AddFlags({
        {&apk->func, "func", "f", "", "apack function name; required", FlagDef::kRequired},
        {&apk->args, "args", "a", "",
         "Specify arguments as arg=value strings, note: you have to place -a before each pair "
         "arg=value"},
    });
    run->run = [&ctx, apk](Command&, const Args& args) { return runRun(ctx, *apk, args); };
    parent.Add(std::move(run));
  });
  return group;
}

void registerApackCommands(Context& ctx) {
  // Only stores the functions in ctx; the group itself is built when newApackCmd is called through
  // it.
  ctx.plugins.apack = newApackCmd;
  ctx.plugins.prepareContributedCommands = prepareApackCommands;
}

}  // namespace kelt::kelt_cli::cmd
