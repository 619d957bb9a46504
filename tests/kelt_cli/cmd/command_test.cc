#include "kelt_cli/cmd/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelt_cli/cmd/output.h"

namespace kelt::kelt_cli::cmd {
namespace {

// A small tree with the shapes the program uses.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "An app", "The app.");
  bool json = false, version = false, force = false, check = true, all = false, a = false,
       b = false, ignore = false;
  std::string token, vnconf, file, list_version, dir, pkg;
  std::vector<std::string> items;

  std::string ran;  // "<path> [args]" of the command that ran
  Args ran_args;

  RunFn Record() {
    return [this](Command& c, const Args& args) -> Error {
      ran = c.CommandPath();
      ran_args = args;
      return Error();
    };
  }

  Tree() {
    root->PersistentFlags().Bool(&json, "json", "", false, "JSON output");
    root->PersistentFlags().Bool(&version, "version", "", false, "print version info");
    root->PersistentFlags().String(&token, "token-file", "", "", "token file");
    root->PersistentFlags().String(&vnconf, "vnconf", "", "", "path to .vnconf").hidden = true;
    root->run = Record();

    auto& install = root->Add(std::make_unique<Command>("install [id id ...]", "Install"));
    install.Flags().String(&file, "file", "f", "", "install from recipe");
    install.Flags().Bool(&force, "force", "", false, "force");
    install.Flags().Bool(&check, "check-updates", "", true, "check updates");
    install.Flags().Bool(&a, "alpha", "a", false, "a");
    install.Flags().Bool(&b, "beta", "b", false, "b");
    install.run = Record();

    auto& list = root->Add(std::make_unique<Command>("list [id id ...]", "List"));
    list.Flags().String(&list_version, "version", "v", "", "filter version");
    list.run = Record();

    auto& locate = root->Add(std::make_unique<Command>("locate [id]", "Locate"));
    locate.Flags().String(&vnconf, "vnconf", "", "", "vnconf file");
    locate.Flags().Bool(&ignore, "ignore-vnconf", "", false, "ignore vnconf");
    locate.MarkFlagsMutuallyExclusive({"vnconf", "ignore-vnconf"});
    locate.run = Record();

    auto& post = root->Add(std::make_unique<Command>("post <id>", "Post"));
    post.exact_args = 1;
    post.hidden = true;
    post.run = Record();

    auto& launch = root->Add(std::make_unique<Command>("launch [id]", "Launch"));
    launch.ignore_unknown_flags = true;
    launch.Flags().String(&pkg, "package", "p", "", "package");
    launch.run = Record();

    auto& ext = root->Add(std::make_unique<Command>("ext", "Extension"));
    ext.disable_flag_parsing = true;
    ext.run = Record();

    auto& log = root->Add(std::make_unique<Command>("log", "Logging"));
    auto& exp = log.Add(std::make_unique<Command>("export", "Export"));
    exp.Flags().String(&dir, "directory", "d", "", "target").required = true;
    exp.run = Record();

    auto& apack = root->Add(std::make_unique<Command>("apack", "Apack"));
    apack.PersistentFlags().Bool(&all, "all", "", false, "all");
    auto& run = apack.Add(std::make_unique<Command>("run", "Run"));
    run.Flags().StringList(&items, "args", "a", {}, "arg=value");
    run.run = Record();
  }
};

struct Outcome {
  ExecuteResult result;
  std::string out, err;
};

Outcome Exec(Tree& t, const Args& args) {
  Outcome o;
  auto old_out = output::SetOutSink([&](std::string_view s) { o.out += s; });
  auto old_err = output::SetErrSink([&](std::string_view s) { o.err += s; });
  o.result = t.root->Execute(args);
  output::SetOutSink(old_out);
  output::SetErrSink(old_err);
  return o;
}

TEST(Parser, TableOfArgumentVectors) {
  struct Case {
    Args args;
    std::string ran;  // command path that ran ("" when none did)
    Args ran_args;
    std::string error;  // first line of the error ("" for success)
    std::function<void(const Tree&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {{}, "app", {}, ""},
      {{"install", "a", "b"}, "app install", {"a", "b"}, ""},
      // Flags before and after the command word; persistent ones inherited.
      {{"--json", "install", "x"},
       "app install",
       {"x"},
       "",
       [](const Tree& t) { EXPECT_TRUE(t.json); }},
      {{"install", "x", "--json"},
       "app install",
       {"x"},
       "",
       [](const Tree& t) { EXPECT_TRUE(t.json); }},
      // The value forms.
      {{"install", "--file", "r.kelt"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.file, "r.kelt"); }},
      {{"install", "--file=r.kelt"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.file, "r.kelt"); }},
      {{"install", "-f", "r.kelt"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.file, "r.kelt"); }},
      {{"install", "-fr.kelt"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.file, "r.kelt"); }},
      {{"install", "-f=r.kelt"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.file, "r.kelt"); }},
      // A value may look like a flag; the last of repeated values wins.
      {{"install", "--file", "--force"},
       "app install",
       {},
       "",
       [](const Tree& t) {
         EXPECT_EQ(t.file, "--force");
         EXPECT_FALSE(t.force);
       }},
      {{"install", "-f", "one", "--file=two"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.file, "two"); }},
      // Bools: defaults, explicit values, combined shorthands.
      {{"install"}, "app install", {}, "", [](const Tree& t) { EXPECT_TRUE(t.check); }},
      {{"install", "--check-updates=false"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_FALSE(t.check); }},
      {{"install", "-ab"},
       "app install",
       {},
       "",
       [](const Tree& t) {
         EXPECT_TRUE(t.a);
         EXPECT_TRUE(t.b);
       }},
      {{"install", "-a=false", "-b"},
       "app install",
       {},
       "",
       [](const Tree& t) {
         EXPECT_FALSE(t.a);
         EXPECT_TRUE(t.b);
       }},
      {{"install", "--force=maybe"},
       "",
       {},
       "invalid argument \"maybe\" for \"--force\" flag: parsing \"maybe\": invalid syntax"},
      // "--" ends the flags.
      {{"install", "--", "--force", "-x"},
       "app install",
       {"--force", "-x"},
       "",
       [](const Tree& t) { EXPECT_FALSE(t.force); }},
      // A child's flag shadows the ancestor's persistent flag of the same name.
      {{"list", "--version", "2.0"},
       "app list",
       {},
       "",
       [](const Tree& t) {
         EXPECT_EQ(t.list_version, "2.0");
         EXPECT_FALSE(t.version);
       }},
      {{"list", "-v", "2.0", "id"}, "app list", {"id"}, ""},
      {{"install", "--version"},
       "app install",
       {},
       "",
       [](const Tree& t) { EXPECT_TRUE(t.version); }},
      // Shared storage: locate's --vnconf is the root's hidden one.
      {{"locate", "--vnconf", "c.vnconf"},
       "app locate",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.vnconf, "c.vnconf"); }},
      {{"locate", "--vnconf", "c", "--ignore-vnconf"},
       "",
       {},
       "if any flags in the group [vnconf ignore-vnconf] are set none of the others can be; "
       "[ignore-vnconf vnconf] were all set"},
      // Argument rules and unknown words.
      {{"post", "a"}, "app post", {"a"}, ""},
      {{"post"}, "", {}, "accepts 1 arg(s), received 0"},
      {{"post", "a", "b"}, "", {}, "accepts 1 arg(s), received 2"},
      {{"nosuch"}, "", {}, "unknown command \"nosuch\" for \"app\""},
      {{"install", "--nosuch"}, "", {}, "unknown flag: --nosuch"},
      {{"install", "-z"}, "", {}, "unknown shorthand flag: 'z' in -z"},
      {{"install", "--file"}, "", {}, "flag needs an argument: --file"},
      {{"--force", "install"}, "", {}, "unknown flag: --force"},
      // Unknown flags dropped, with a value that follows them.
      {{"launch", "--what", "v", "id", "--flag", "-p", "pk"},
       "app launch",
       {"id"},
       "",
       [](const Tree& t) { EXPECT_EQ(t.pkg, "pk"); }},
      // Flag parsing off: every word passes through verbatim.
      {{"ext", "--help", "-x", "a", "--json"},
       "app ext",
       {"--help", "-x", "a", "--json"},
       "",
       [](const Tree& t) { EXPECT_FALSE(t.json); }},
      {{"--json", "ext", "--json"},
       "app ext",
       {"--json"},
       "",
       [](const Tree& t) { EXPECT_TRUE(t.json); }},
      // Required flags; nested commands.
      {{"log", "export"}, "", {}, "required flag(s) \"directory\" not set"},
      {{"log", "export", "-d", "out"},
       "app log export",
       {},
       "",
       [](const Tree& t) { EXPECT_EQ(t.dir, "out"); }},
      // Lists split at commas, repeatable; persistent flag of a middle command.
      {{"apack", "--all", "run", "-a", "x=1,y=2", "--args", "z=\"3\"", "-a", "\"w=a,b\""},
       "app apack run",
       {},
       "",
       [](const Tree& t) {
         EXPECT_TRUE(t.all);
         EXPECT_EQ(t.items, (std::vector<std::string>{"x=1", "y=2", "z=\"3\"", "w=a,b"}));
       }},
      // A command word after a positional argument is an argument.
      {{"install", "x", "list"}, "app install", {"x", "list"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Tree t;
    Outcome o = Exec(t, c.args);
    if (c.error.empty()) {
      EXPECT_FALSE(o.result.err) << o.result.err.Message();
      EXPECT_EQ(o.err, "");
    } else {
      ASSERT_TRUE(o.result.err);
      EXPECT_EQ(o.result.err.Message(), c.error);
      EXPECT_EQ(o.err.rfind("Error: " + c.error + "\n", 0), 0u) << o.err;
    }
    EXPECT_EQ(t.ran, c.ran);
    if (!c.ran.empty()) {
      EXPECT_EQ(t.ran_args, c.ran_args);
    }
    if (c.check) c.check(t);
  }
}

TEST(Parser, ChangedTellsGivenFromDefault) {
  Tree t;
  bool given = true, given_check = true;
  Command* install = t.root->FindChild("install");
  install->run = [&](Command& c, const Args&) -> Error {
    given = c.Changed("file");
    given_check = c.Changed("check-updates");
    return Error();
  };
  Exec(t, {"install", "--check-updates=true"});
  EXPECT_FALSE(given);
  EXPECT_TRUE(given_check);
}

TEST(Parser, ErrorsAreFollowedByUsageOrTheHelpHint) {
  Tree t;
  Outcome o = Exec(t, {"nosuch"});
  EXPECT_EQ(o.err, "Error: unknown command \"nosuch\" for \"app\"\nRun 'app --help' for usage.\n");
  EXPECT_EQ(o.out, "");

  Tree t2;
  o = Exec(t2, {"install", "--nosuch"});
  EXPECT_EQ(
      o.err.rfind("Error: unknown flag: --nosuch\nUsage:\n  app install [id id ...] [flags]", 0),
      0u)
      << o.err;

  // A run's own error: reported without the usage.
  Tree t3;
  t3.root->FindChild("install")->run = [](Command&, const Args&) { return Error::New("it broke"); };
  o = Exec(t3, {"install"});
  EXPECT_EQ(o.err, "Error: it broke\n");
}

TEST(Parser, HelpListsVisibleCommandsAndFlags) {
  Tree t;
  Outcome o = Exec(t, {"--help"});
  EXPECT_FALSE(o.result.err);
  EXPECT_EQ(o.out.rfind("The app.\n\nUsage:\n  app [flags]\n  app [command]\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\n  install     Install\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  completion  "), std::string::npos);
  EXPECT_NE(o.out.find("\n  help        Help about any command\n"), std::string::npos);
  EXPECT_EQ(o.out.find("post"), std::string::npos);    // hidden command
  EXPECT_EQ(o.out.find("vnconf"), std::string::npos);  // hidden flag
  EXPECT_NE(o.out.find("      --json                JSON output\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("      --token-file string   token file\n"), std::string::npos);

  // help <command> and -h agree; defaults and inherited flags are shown.
  Tree t2, t3;
  Outcome a = Exec(t2, {"help", "install"});
  Outcome b = Exec(t3, {"install", "-h"});
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out.find("      --check-updates   check updates (default true)\n"), std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("  -f, --file string     install from recipe\n"), std::string::npos);
  EXPECT_NE(a.out.find("Global Flags:\n      --json "), std::string::npos);

  // A command without a run prints its help, whatever follows.
  Tree t4;
  o = Exec(t4, {"log"});
  EXPECT_FALSE(o.result.err);
  EXPECT_NE(o.out.find("  export      Export\n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace kelt::kelt_cli::cmd
