// Static completion scripts: the visible command tree and each command's flags written out
// as data, with a small function per shell that finds the command path typed so far.
#include <string>
#include <vector>

#include "kelt_cli/cmd/command.h"

namespace kelt::kelt_cli::cmd {

namespace {

struct Node {
  std::string path;  // "" for the root, "log export" below it
  Command* cmd;
};

void Collect(Command& c, const std::string& path, std::vector<Node>& out) {
  c.EnsureHelpFlag();
  out.push_back({path, &c});
  for (const auto& child : c.Children()) {
    if (child->hidden) continue;
    Collect(*child, path.empty() ? child->Name() : path + " " + child->Name(), out);
  }
}

struct FlagWord {
  std::string name, shorthand, usage;
  bool takes_value;
};

std::vector<FlagWord> FlagsOf(Command& c) {
  std::vector<FlagWord> out;
  bool has_help = false;
  std::vector<Flag*> flags = c.LocalFlags();
  std::vector<Flag*> inherited = c.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  for (Flag* f : flags) {
    if (f->name == "help") has_help = true;
    out.push_back({f->name, f->shorthand, f->usage, f->type != FlagType::kBool});
  }
  if (!has_help) out.push_back({"help", "h", "help for " + c.Name(), false});
  return out;
}

std::vector<Command*> VisibleChildren(Command& c) {
  std::vector<Command*> out;
  for (const auto& child : c.Children()) {
    if (!child->hidden) out.push_back(child.get());
  }
  return out;
}

// Inside single quotes of bash and zsh.
std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else if (ch == '\n') {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// Inside single quotes of fish (which reads \' and \\ there).
std::string FishQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch == '\n' ? ' ' : ch;
  }
  return out + "'";
}

// A shell function name part: letters, digits and underscores only.
std::string Ident(const std::string& s) {
  std::string out;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    out += ok ? ch : '_';
  }
  return out;
}

// The words of the flags of `c` that take a value ("--name", "-n"): such a flag consumes the
// word after it. Flags differ by command ("-a" is a list in one command and a switch in
// another), so each command has its own.
std::vector<std::string> ValueFlags(Command& c) {
  std::vector<std::string> value_flags;
  for (const FlagWord& f : FlagsOf(c)) {
    if (!f.takes_value) continue;
    value_flags.push_back("--" + f.name);
    if (!f.shorthand.empty()) value_flags.push_back("-" + f.shorthand);
  }
  return value_flags;
}

// The loop step of bash and zsh that sets `skip` and goes on when the word `w` is a flag of
// the command `at` that takes a value (the form with "(" before a pattern is read by both).
std::string SkipValueFlagWord(const std::vector<Node>& nodes) {
  std::string s = "        case \"$at\" in\n";
  for (const Node& n : nodes) {
    std::string alternatives;
    for (const std::string& w : ValueFlags(*n.cmd)) {
      alternatives += (alternatives.empty() ? "" : "|") + ShQuote(w);
    }
    if (alternatives.empty()) continue;
    s += "            (" + ShQuote(n.path) + ") case \"$w\" in (" + alternatives +
         ") skip=1; continue ;; esac ;;\n";
  }
  return s + "        esac\n";
}

// Whether the tree shows the `help` command. The words after it name the command whose help
// it prints, so after it the subcommands of those words are offered, from the root on.
bool HasHelp(const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    if (n.path == "help") return true;
  }
  return false;
}

std::string ChildNames(Command& c) {
  std::string words;
  for (Command* child : VisibleChildren(c)) words += (words.empty() ? "" : " ") + child->Name();
  return words;
}

std::string Bash(Command& root, const std::vector<Node>& nodes) {
  const std::string fn = "__" + Ident(root.Name()) + "_complete";
  const bool help = HasHelp(nodes);
  std::string s = "# bash completion for " + root.Name() + "\n";
  s += fn + "() {\n";
  // `path`: the command words typed so far; `at`: the command whose flags apply (`help` while
  // `path` names the topic of a help).
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" at=\"\" w i skip=0 help=0\n";
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        w=\"${COMP_WORDS[i]}\"\n";
  // The value of a flag is passed over; bash hands "--file=x" on as "--file", "=", "x".
  s += "        if ((skip)); then [[ \"$w\" == \"=\" ]] || skip=0; continue; fi\n";
  s += SkipValueFlagWord(nodes);
  s += "        case \"$w\" in -*) continue ;; esac\n";
  s += "        case \"${path:+$path }$w\" in\n";
  for (const Node& n : nodes) {
    if (n.path.empty()) continue;
    s += "            " + ShQuote(n.path) + ") path=\"${path:+$path }$w\" ;;\n";
  }
  s += "        esac\n";
  if (help) {
    s += "        if ((!help)) && [[ \"$path\" == 'help' ]]; then help=1; path=\"\"; at='help'; "
         "fi\n";
  }
  s += "        ((help)) || at=\"$path\"\n";
  s += "    done\n";
  // A flag's value is due: the shell's own completion (file names).
  s += "    if ((skip)); then COMPREPLY=(); return 0; fi\n";
  s += "    local words=\"\"\n";
  if (help) {
    s += "    if ((help)) && [[ \"$cur\" != -* ]]; then\n";
    s += "        case \"$path\" in\n";
    for (const Node& n : nodes) {
      const std::string names = ChildNames(*n.cmd);
      if (!names.empty())
        s += "            " + ShQuote(n.path) + ") words=" + ShQuote(names) + " ;;\n";
    }
    s += "        esac\n";
    s += "    else\n";
  }
  const std::string indent = help ? "    " : "";
  s += indent + "    case \"$at\" in\n";
  for (const Node& n : nodes) {
    std::string words = ChildNames(*n.cmd);
    for (const FlagWord& f : FlagsOf(*n.cmd)) {
      words += (words.empty() ? "--" : " --") + f.name;
      if (!f.shorthand.empty()) words += " -" + f.shorthand;
    }
    s += indent + "        " + ShQuote(n.path) + ") words=" + ShQuote(words) + " ;;\n";
  }
  s += indent + "    esac\n";
  if (help) s += "    fi\n";
  s += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "}\n";
  s += "complete -o default -F " + fn + " " + root.Name() + "\n";
  return s;
}

std::string ZshEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == ':') out += '\\';
    out += ch;
  }
  return out;
}

std::string Zsh(Command& root, const std::vector<Node>& nodes) {
  const std::string fn = "_" + Ident(root.Name());
  const bool help = HasHelp(nodes);
  std::string s = "#compdef " + root.Name() + "\n";
  s += "# zsh completion for " + root.Name() + "\n\n";
  s += fn + "() {\n";
  s += "    local cmdpath=\"\" at=\"\" w i skip=0 help=0 leaf=0\n";
  s += "    local -a entries\n";
  // "--file=<TAB>": the value after the "=" is a file name.
  s += "    if [[ \"$PREFIX\" == -*=* ]]; then\n";
  s += "        compset -P '*='\n";
  s += "        _files\n";
  s += "        return\n";
  s += "    fi\n";
  s += "    for ((i = 2; i < CURRENT; i++)); do\n";
  s += "        w=\"${words[i]}\"\n";
  s += "        if ((skip)); then skip=0; continue; fi\n";
  s += SkipValueFlagWord(nodes);
  s += "        case \"$w\" in\n";
  s += "            (-*) continue ;;\n";
  s += "        esac\n";
  s += "        case \"${cmdpath:+$cmdpath }$w\" in\n";
  for (const Node& n : nodes) {
    if (n.path.empty()) continue;
    s += "            (" + ShQuote(n.path) + ") cmdpath=\"${cmdpath:+$cmdpath }$w\" ;;\n";
  }
  s += "        esac\n";
  if (help) {
    s += "        if ((!help)) && [[ \"$cmdpath\" == 'help' ]]; then help=1; cmdpath=\"\"; "
         "at='help'; fi\n";
  }
  s += "        ((help)) || at=\"$cmdpath\"\n";
  s += "    done\n";
  s += "    if ((skip)); then\n";
  s += "        _files\n";
  s += "        return\n";
  s += "    fi\n";
  auto commandEntries = [](Command& c, const std::string& indent) {
    std::string out;
    for (Command* child : VisibleChildren(c)) {
      out += "\n" + indent + ShQuote(ZshEscape(child->Name()) + ":" + child->short_help);
    }
    return out;
  };
  if (help) {
    s += "    if ((help)) && [[ \"$PREFIX\" != -* ]]; then\n";
    s += "        case \"$cmdpath\" in\n";
    for (const Node& n : nodes) {
      if (VisibleChildren(*n.cmd).empty()) continue;
      s += "            (" + ShQuote(n.path) + ")\n";
      s += "                entries=(" + commandEntries(*n.cmd, "                    ") +
           "\n                ) ;;\n";
    }
    s += "        esac\n";
    s += "    else\n";
  }
  const std::string indent = help ? "    " : "";
  s += indent + "    case \"$at\" in\n";
  for (const Node& n : nodes) {
    const std::string entry_indent = indent + "                ";
    s += indent + "        (" + ShQuote(n.path) + ")\n";
    // Below a command of subcommands the next word is one of them, never a file.
    if (VisibleChildren(*n.cmd).empty()) s += indent + "            leaf=1\n";
    s += indent + "            entries=(" + commandEntries(*n.cmd, entry_indent);
    for (const FlagWord& f : FlagsOf(*n.cmd)) {
      s += "\n" + entry_indent + ShQuote(ZshEscape("--" + f.name) + ":" + f.usage);
      if (!f.shorthand.empty()) {
        s += "\n" + entry_indent + ShQuote(ZshEscape("-" + f.shorthand) + ":" + f.usage);
      }
    }
    s += "\n" + indent + "            ) ;;\n";
  }
  s += indent + "    esac\n";
  if (help) s += "    fi\n";
  s += "    local ret=1\n";
  s += "    _describe -t commands " + ShQuote(root.Name()) + " entries && ret=0\n";
  s += "    if ((leaf)); then _files && ret=0; fi\n";
  s += "    return ret\n";
  s += "}\n\n";
  s += "if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + root.Name() + "\n";
  s += "fi\n";
  return s;
}

std::string Fish(Command& root, const std::vector<Node>& nodes) {
  const std::string name = root.Name();
  const std::string id = Ident(name);
  const bool help = HasHelp(nodes);
  std::string s = "# fish completion for " + name + "\n";
  // The value-taking flags of the command given.
  s += "function __" + id + "_value_flags\n";
  s += "    switch \"$argv[1]\"\n";
  for (const Node& n : nodes) {
    const std::vector<std::string> value_flags = ValueFlags(*n.cmd);
    if (value_flags.empty()) continue;
    s += "        case " + FishQuote(n.path) + "\n";
    s += "            printf '%s\\n'";
    for (const std::string& v : value_flags) s += " " + FishQuote(v);
    s += "\n";
  }
  s += "    end\n";
  s += "end\n\n";
  // Where the command line stands: "value" when a flag's value is due, "help:<topic>" after
  // help, else "cmd:<command path>".
  s += "function __" + id + "_state\n";
  s += "    set -l words (commandline -opc)\n";
  s += "    set -l path\n";
  s += "    set -l at ''\n";
  s += "    set -l skip 0\n";
  s += "    set -l help 0\n";
  s += "    for w in $words[2..-1]\n";
  s += "        if test $skip = 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        if contains -- $w (__" + id + "_value_flags \"$at\")\n";
  s += "            set skip 1\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        if string match -q -- '-*' $w\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        set -l next (string join ' ' $path $w)\n";
  s += "        if contains -- $next";
  for (const Node& n : nodes) {
    if (!n.path.empty()) s += " " + FishQuote(n.path);
  }
  s += "\n            set path $path $w\n";
  s += "        end\n";
  if (help) {
    s += "        if test $help = 0 -a \"$path\" = help\n";
    s += "            set help 1\n";
    s += "            set path\n";
    s += "            set at help\n";
    s += "        end\n";
  }
  s += "        if test $help = 0\n";
  s += "            set at \"$path\"\n";
  s += "        end\n";
  s += "    end\n";
  s += "    if test $skip = 1\n";
  s += "        echo value\n";
  s += "    else if test $help = 1\n";
  s += "        echo \"help:$path\"\n";
  s += "    else\n";
  s += "        echo \"cmd:$path\"\n";
  s += "    end\n";
  s += "end\n\n";
  s += "function __" + id + "_at\n";
  s += "    test (__" + id + "_state) = \"$argv[1]\"\n";
  s += "end\n\n";
  if (help) {
    s += "function __" + id + "_helping\n";
    s += "    string match -q 'help:*' -- (__" + id + "_state)\n";
    s += "end\n\n";
  }
  s += "complete -c " + name + " -f\n";
  // A flag's value is due: file names.
  s += "complete -c " + name + " -n " + FishQuote("__" + id + "_at value") + " -F\n";
  for (const Node& n : nodes) {
    // The words after help are its topic: its own flags apply all along.
    std::string cond = help && n.path == "help"
                           ? "-n " + FishQuote("__" + id + "_helping")
                           : "-n " + FishQuote("__" + id + "_at " + FishQuote("cmd:" + n.path));
    for (Command* c : VisibleChildren(*n.cmd)) {
      s += "complete -c " + name + " " + cond + " -a " + FishQuote(c->Name()) + " -d " +
           FishQuote(c->short_help) + "\n";
    }
    for (const FlagWord& f : FlagsOf(*n.cmd)) {
      s += "complete -c " + name + " " + cond + " -l " + FishQuote(f.name);
      if (!f.shorthand.empty()) s += " -s " + FishQuote(f.shorthand);
      if (f.takes_value) s += " -r";
      s += " -d " + FishQuote(f.usage) + "\n";
    }
  }
  if (help) {
    for (const Node& n : nodes) {
      std::string cond = "-n " + FishQuote("__" + id + "_at " + FishQuote("help:" + n.path));
      for (Command* c : VisibleChildren(*n.cmd)) {
        s += "complete -c " + name + " " + cond + " -a " + FishQuote(c->Name()) + " -d " +
             FishQuote(c->short_help) + "\n";
      }
    }
  }
  return s;
}

}  // namespace

std::string CompletionScript(Command& root, std::string_view shell) {
  std::vector<Node> nodes;
  Collect(root, "", nodes);
  if (shell == "bash") return Bash(root, nodes);
  if (shell == "zsh") return Zsh(root, nodes);
  if (shell == "fish") return Fish(root, nodes);
  return "";
}

}  // namespace kelt::kelt_cli::cmd
