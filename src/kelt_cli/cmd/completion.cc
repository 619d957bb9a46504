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

// The words of every flag that takes a value ("--name", "-n"): such a flag consumes the word
// after it.
std::vector<std::string> ValueFlags(const std::vector<Node>& nodes) {
  std::vector<std::string> value_flags;
  for (const Node& n : nodes) {
    for (const FlagWord& f : FlagsOf(*n.cmd)) {
      if (!f.takes_value) continue;
      value_flags.push_back("--" + f.name);
      if (!f.shorthand.empty()) value_flags.push_back("-" + f.shorthand);
    }
  }
  return value_flags;
}

std::string Bash(Command& root, const std::vector<Node>& nodes) {
  const std::string fn = "__" + Ident(root.Name()) + "_complete";
  std::string s = "# bash completion for " + root.Name() + "\n";
  s += fn + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w i skip=0\n";
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        w=\"${COMP_WORDS[i]}\"\n";
  s += "        if ((skip)); then skip=0; continue; fi\n";
  s += "        case \"$w\" in\n";
  // Value-taking flags consume the next word.
  const std::vector<std::string> value_flags = ValueFlags(nodes);
  if (!value_flags.empty()) {
    s += "            ";
    for (size_t k = 0; k < value_flags.size(); k++) s += (k ? "|" : "") + ShQuote(value_flags[k]);
    s += ") skip=1; continue ;;\n";
  }
  s += "            -*) continue ;;\n";
  s += "        esac\n";
  s += "        case \"${path:+$path }$w\" in\n";
  for (const Node& n : nodes) {
    if (n.path.empty()) continue;
    s += "            " + ShQuote(n.path) + ") path=\"${path:+$path }$w\" ;;\n";
  }
  s += "        esac\n";
  s += "    done\n";
  s += "    local words=\"\"\n";
  s += "    case \"$path\" in\n";
  for (const Node& n : nodes) {
    std::string words;
    for (Command* c : VisibleChildren(*n.cmd)) words += c->Name() + " ";
    for (const FlagWord& f : FlagsOf(*n.cmd)) {
      words += "--" + f.name + " ";
      if (!f.shorthand.empty()) words += "-" + f.shorthand + " ";
    }
    if (!words.empty()) words.pop_back();
    s += "        " + ShQuote(n.path) + ") words=" + ShQuote(words) + " ;;\n";
  }
  s += "    esac\n";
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
  std::string s = "#compdef " + root.Name() + "\n";
  s += "# zsh completion for " + root.Name() + "\n\n";
  s += fn + "() {\n";
  s += "    local cmdpath=\"\" w i skip=0\n";
  s += "    local -a entries\n";
  s += "    for ((i = 2; i < CURRENT; i++)); do\n";
  s += "        w=\"${words[i]}\"\n";
  s += "        if ((skip)); then skip=0; continue; fi\n";
  s += "        case \"$w\" in\n";
  const std::vector<std::string> value_flags = ValueFlags(nodes);
  if (!value_flags.empty()) {
    s += "            (";
    for (size_t k = 0; k < value_flags.size(); k++) s += (k ? "|" : "") + ShQuote(value_flags[k]);
    s += ") skip=1; continue ;;\n";
  }
  s += "            (-*) continue ;;\n";
  s += "        esac\n";
  s += "        case \"${cmdpath:+$cmdpath }$w\" in\n";
  for (const Node& n : nodes) {
    if (n.path.empty()) continue;
    s += "            (" + ShQuote(n.path) + ") cmdpath=\"${cmdpath:+$cmdpath }$w\" ;;\n";
  }
  s += "        esac\n";
  s += "    done\n";
  s += "    case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    s += "        (" + ShQuote(n.path) + ")\n";
    s += "            entries=(";
    for (Command* c : VisibleChildren(*n.cmd)) {
      s += "\n                " + ShQuote(ZshEscape(c->Name()) + ":" + c->short_help);
    }
    for (const FlagWord& f : FlagsOf(*n.cmd)) {
      s += "\n                " + ShQuote(ZshEscape("--" + f.name) + ":" + f.usage);
      if (!f.shorthand.empty()) {
        s += "\n                " + ShQuote(ZshEscape("-" + f.shorthand) + ":" + f.usage);
      }
    }
    s += "\n            ) ;;\n";
  }
  s += "    esac\n";
  s += "    _describe -t commands " + ShQuote(root.Name()) + " entries\n";
  s += "    _files\n";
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
  const std::string fn = "__" + Ident(name) + "_path";
  std::string s = "# fish completion for " + name + "\n";
  s += "function " + fn + "\n";
  s += "    set -l words (commandline -opc)\n";
  s += "    set -l path\n";
  s += "    set -l skip 0\n";
  s += "    for w in $words[2..-1]\n";
  s += "        if test $skip = 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  const std::vector<std::string> value_flags = ValueFlags(nodes);
  if (!value_flags.empty()) {
    s += "        if contains -- $w";
    for (const std::string& v : value_flags) s += " " + FishQuote(v);
    s += "\n            set skip 1\n            continue\n        end\n";
  }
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
  s += "    end\n";
  s += "    string join ' ' $path\n";
  s += "end\n\n";
  s += "function __" + Ident(name) + "_at\n";
  s += "    set -l p (" + fn + ")\n";
  s += "    test \"$p\" = \"$argv[1]\"\n";
  s += "end\n\n";
  s += "complete -c " + name + " -f\n";
  for (const Node& n : nodes) {
    std::string cond = "-n " + FishQuote("__" + Ident(name) + "_at " + FishQuote(n.path));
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
