// The command-line parser: a tree of commands, each with its own flags and the persistent
// flags that its descendants inherit.
//
//   Command root("kelt", "Varnel Package Manager", "CLI interface to ...");
//   root.PersistentFlags().Bool(&json, "json", "", false, "output in JSON");
//   Command& install = root.Add(std::make_unique<Command>("install [id id ...]", ...));
//   install.AddFlags({{&file, "file", "f", "", "install from recipe"}});
//   install.run = [](Command&, const Args& args) -> Error { ... };
//   ExecuteResult r = root.Execute(argv_without_program_name);
//
// Words are read left to right. Flags may come before and after the command words, as
// "--name value", "--name=value", "-n value", "-nvalue", "-n=value" or combined short bools
// ("-ab"); "--" ends the flags. A word that names a child of the command reached so far
// descends into it while no positional argument has been seen. A flag word is resolved
// against the flags visible at that point: the command's own, then the persistent flags of it
// and its ancestors, the nearest one winning (so a child's flag shadows an ancestor's).
// Flags are bound to variables, so several flags (of different commands) may share one value.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kelt::kelt_cli::cmd {

using Args = std::vector<std::string>;

enum class FlagType { kBool, kString, kStringList, kInt };

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  std::string usage;
  FlagType type = FlagType::kBool;
  std::string def_text;  // the default as help shows it
  bool hidden = false;
  bool required = false;
  bool changed = false;  // given on the command line in this run

  bool* b = nullptr;
  std::string* s = nullptr;
  std::vector<std::string>* list = nullptr;
  int* i = nullptr;

  // Sets the value from its text (bool texts as Go reads them; list values split at commas,
  // the first setting replacing the default and later ones appending).
  Error Set(std::string_view value);
  bool DefaultIsZero() const;
};

// One row of a command's flag table. The kind is the type of the bound value; the default is
// text ("true"/"false" for a bool, comma-separated items for a list). The texts are kept, not
// copied, until the flag is made: string literals.
struct FlagDef {
  enum Attr : unsigned { kNone = 0, kHidden = 1, kRequired = 2, kPersistent = 4 };

  std::variant<bool*, std::string*, std::vector<std::string>*, int*> value;
  const char* name;
  const char* shorthand;
  const char* def;
  const char* usage;
  unsigned attrs = kNone;
};

class FlagSet {
 public:
  Flag& Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string* p, std::string name, std::string shorthand, std::string def,
               std::string usage);
  Flag& StringList(std::vector<std::string>* p, std::string name, std::string shorthand,
                   std::vector<std::string> def, std::string usage);
  Flag& Int(int* p, std::string name, std::string shorthand, int def, std::string usage);
  // The flag of a table row: its default goes into the bound value now, the flag itself is
  // made when the set is first looked at (most commands of a run are never reached).
  void Define(const FlagDef& def);

  // The rows defined whose flags are not made yet (nothing is made by asking).
  size_t Pending() const { return defined_.size(); }

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(char c) const;
  const std::vector<std::shared_ptr<Flag>>& All() const;

 private:
  Flag& Add(std::shared_ptr<Flag> f) const;
  // Makes the flags of the rows defined so far, in their order.
  void MakeDefined() const;
  mutable std::vector<FlagDef> defined_;
  mutable std::vector<std::shared_ptr<Flag>> flags_;
};

class Command;
using RunFn = std::function<Error(Command& cmd, const Args& args)>;
using HelpFn = std::function<void(Command& cmd, const Args& args)>;

// A run or pre-run error that wraps ErrReported was reported by whoever returned it: the
// parser ends the run with it and prints nothing more.
const Error& ErrReported();

// How a run ended.
struct ExecuteResult {
  Error err;                   // set when the run failed (already reported on standard error)
  Command* command = nullptr;  // the command that ran or failed
};

class Command {
 public:
  Command(std::string use, std::string short_help, std::string long_help = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_help;
  std::string long_help;
  bool hidden = false;
  // Every word after the command word is an argument, flags and "--help" included.
  bool disable_flag_parsing = false;
  // Unknown flags are dropped (with the word after them when that is not a flag).
  bool ignore_unknown_flags = false;
  // Exactly this many positional arguments, else a parse error.
  std::optional<int> exact_args;
  RunFn run;                 // empty: the command only prints its help
  RunFn persistent_pre_run;  // runs before this command and its descendants (nearest wins)
  HelpFn help_fn;            // empty: the nearest ancestor's, else the default help
  // The root's: what the error of a pre-run or run becomes where it leaves the run, before it
  // is reported or returned (empty: the error as it is). Parse errors do not pass through it.
  std::function<Error(const Error&)> run_error;
  // The command and all below it reach neither the portal nor restricted content: they run
  // without the sign-in session. Set by the command's builder.
  bool runs_without_session = false;

  Command& Add(std::unique_ptr<Command> child);
  // Has `add` add the subcommands when they are first needed (the parser reaches this
  // command, or its usage or the completion script lists them), so that a run builds only
  // the groups it uses.
  void AddChildrenLater(std::function<void(Command&)> add);
  // Removes and returns the child named `name`, if any (to replace a command).
  std::unique_ptr<Command> Remove(std::string_view name);

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // Defines the flags of a table in its order (persistent rows among the persistent flags).
  void AddFlags(std::initializer_list<FlagDef> table);
  // Giving more than one flag of the group is a parse error.
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);

  // The first word of the use line.
  std::string Name() const;
  // "kelt log export".
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command* Root();
  const std::vector<std::unique_ptr<Command>>& Children() const;
  Command* FindChild(std::string_view name) const;
  // Whether the subcommands of AddChildrenLater are still to be made (nothing is made by
  // asking).
  bool ChildrenPending() const { return static_cast<bool>(add_children_); }

  // The flag of that name visible to this command (own, then persistent up the tree).
  Flag* LookupFlag(std::string_view name);
  // Whether the visible flag of that name was given on the command line.
  bool Changed(std::string_view name);

  // The visible, non-hidden flags: this command's own (local and persistent) and the
  // inherited ones not shadowed by them, each sorted by name.
  std::vector<Flag*> LocalFlags();
  std::vector<Flag*> InheritedFlags();

  // The help and usage texts as printed.
  std::string HelpText();
  std::string UsageText();
  std::string UseLine();
  // Prints the help through the nearest help_fn or the default one (on the output sink).
  void PrintHelp(const Args& args = {});
  // Adds the -h/--help flag ("-h" unless a flag of the command has it) once; the parser and
  // the usage texts add it where they need it.
  void EnsureHelpFlag();

  // Parses `args` (without the program name), runs the command reached and reports a
  // failure as "Error: <message>" on the error sink, followed by the usage for parse errors.
  // A run's own error is reported the same way without the usage. The built-in "help" and
  // "completion" commands are added on the first call; the -h/--help flag of a command when
  // the parser reaches it or its usage is shown.
  ExecuteResult Execute(const Args& args);

 private:
  friend class Parser;
  void AddBuiltins();
  bool IsAvailable() const;  // not hidden, or the help command
  // Runs the pending AddChildrenLater (the tree grows on its first look, so const too).
  void MakeChildren() const;

  FlagSet local_;
  FlagSet persistent_;
  std::vector<std::vector<std::string>> exclusive_;
  Command* parent_ = nullptr;
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::function<void(Command&)> add_children_;
  bool help_flag_ = false;
  bool builtins_added_ = false;
};

// The shell completion script for `root` ("bash", "zsh" or "fish"), generated from the tree
// with hidden commands and flags left out (every command with its help flag); empty for
// another shell.
std::string CompletionScript(Command& root, std::string_view shell);

}  // namespace kelt::kelt_cli::cmd
