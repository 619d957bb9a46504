// The program's own command tree: a run makes only the part of it that the run uses. The
// subcommands of a group are made when the parser reaches the group or a listing shows them,
// a command's flags when the parser reaches the command or its help lists them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelt_cli/cmd/command.h"
#include "kelt_cli/cmd/context.h"
#include "kelt_cli/cmd/output.h"
#include "kelt_cli/cmd/root.h"
#include "support/test_env.h"

namespace kelt::kelt_cli::cmd {
namespace {

// What of a top-level command is still to be made.
struct Pending {
  size_t flags = 0;  // local and persistent rows
  bool children = false;
  bool operator==(const Pending&) const = default;
};

Pending PendingOf(Command& c) {
  return {c.Flags().Pending() + c.PersistentFlags().Pending(), c.ChildrenPending()};
}

// The top-level commands by name, asked without making anything below them.
std::map<std::string, Pending> TopLevel(Command& root) {
  std::map<std::string, Pending> out;
  for (const auto& c : root.Children()) out[c->Name()] = PendingOf(*c);
  return out;
}

TEST(CommandTree, ARunMakesOnlyThePartOfTheTreeItUses) {
  std::map<std::string, Pending> fresh;
  {
    Context ctx;
    initComponents(ctx);
    fresh = TopLevel(*ctx.root);
  }
  // The tree has work left to do lazily, else the cases below show nothing.
  ASSERT_GT(fresh["install"].flags, 0u);
  ASSERT_GT(fresh["locate"].flags, 0u);
  ASSERT_TRUE(fresh["log"].children);
  ASSERT_TRUE(fresh["settings"].children);
  ASSERT_TRUE(fresh["apack"].children);

  struct Case {
    std::string name;
    Args words;
    std::string reached;  // the top-level command the run reaches; empty: the root only
  };
  const std::vector<Case> cases = {
      {"version", {"--version"}, ""},
      {"root help", {"--help"}, ""},
      {"a command's help", {"locate", "--help"}, "locate"},
      {"a subcommand's help", {"log", "export", "--help"}, "log"},
      {"a group's help", {"settings", "--help"}, "settings"},
      {"a parse error", {"install", "--nosuch"}, "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    initComponents(ctx);
    std::string out, err;
    output::Sink savedOut = output::SetOutSink([&](std::string_view s) { out.append(s); });
    output::Sink savedErr = output::SetErrSink([&](std::string_view s) { err.append(s); });
    ExecuteResult r = ctx.root->Execute(c.words);
    output::SetOutSink(std::move(savedOut));
    output::SetErrSink(std::move(savedErr));
    EXPECT_FALSE(out.empty() && err.empty());
    (void)r;

    for (const auto& [name, now] : TopLevel(*ctx.root)) {
      SCOPED_TRACE(name);
      auto before = fresh.find(name);
      if (name == c.reached) {
        EXPECT_EQ(now.flags, 0u);
        EXPECT_FALSE(now.children);
      } else if (before != fresh.end()) {
        EXPECT_EQ(now, before->second);
      } else {
        // The parser's own help and completion commands, added when the tree first runs.
        EXPECT_TRUE(name == "help" || name == "completion");
        EXPECT_EQ(now.flags, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace kelt::kelt_cli::cmd
