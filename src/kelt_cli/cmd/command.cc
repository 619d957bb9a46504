/*
 * Parses an argument list against a tree of commands, runs the command it names and writes the
 * help and usage texts. Execute starts at the root wherever it is called: Parser::Run goes down
 * the tree word by word, sets flags through the pointers they were defined with, makes its checks
 * and then calls the run function of the command it reached. Flags and subcommands can be given as
 * pending rows or as a callback and are built at the first lookup, so lookups go through All() and
 * Children(). Help is printed from the same flag objects that parsing uses.
 */
#include "kelt_cli/cmd/command.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/format.h"
#include "kelt_cli/cmd/output.h"

namespace kelt::kelt_cli::cmd {

namespace {

// The pair is value and success. The spellings are a closed list, so "yes", "on" or "tRUE" fail.
std::pair<bool, bool> ParseBool(std::string_view v) {
  static const std::set<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(v)) return {true, true};
  if (no.count(v)) return {false, true};
  return {false, false};
}

// Comma-separated values as a CSV record: double quotes group a value holding commas.
std::pair<std::vector<std::string>, bool> SplitCsv(std::string_view v) {
  std::vector<std::string> out;
  if (v.empty()) return {out, true};
  std::string cur;
  // field_quoted stays true after the closing quote until the next comma, which is how text such
  // as "a"b is refused. A quote in the middle of a bare field, as in a"b, is plain text.
  bool quoted = false, field_quoted = false;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside quotes stands for one quote. For "a,b",c the comma in the quoted
        // part is kept and the result is two items, a,b and c.
        if (i + 1 < v.size() && v[i + 1] == '"') {
          cur.push_back('"');
          i++;
        } else {
          quoted = false;
        }
      } else {
        cur.push_back(c);
      }
    } else if (c == '"' && cur.empty() && !field_quoted) {
      quoted = field_quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(cur));
      cur.clear();
      field_quoted = false;
    } else if (field_quoted) {
      return {{}, false};  // text after a closing quote
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) return {{}, false};
  out.push_back(std::move(cur));
  return {out, true};
}

std::string FlagVarName(const Flag& f) {
  switch (f.type) {
    case FlagType::kBool:
      return "";
    case FlagType::kString:
      return "string";
    case FlagType::kStringList:
      return "strings";
    case FlagType::kInt:
      return "int";
  }
  return "";
}

void SortByName(std::vector<Flag*>& flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// The first pass finds the widest head, the second pads to it plus three blanks. With "  -o,
// --output string" (21 characters) and "      --json" (12), the second head gets 12 blanks and
// both usage texts start at column 24, counted from 0. A line break inside a usage text is
// followed by the same 24 blanks, so its later lines align.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (Flag* f : flags) {
    std::string head =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string var = FlagVarName(*f);
    if (!var.empty()) head += " " + var;
    std::string usage = f->usage;
    if (!f->DefaultIsZero()) {
      usage += f->type == FlagType::kString ? " (default " + Quote(f->def_text) + ")"
                                            : " (default " + f->def_text + ")";
    }
    maxlen = std::max(maxlen, head.size());
    lines.emplace_back(std::move(head), std::move(usage));
  }
  std::string out;
  for (auto& [head, usage] : lines) {
    std::string indented;
    for (char c : usage) {
      indented.push_back(c);
      if (c == '\n') indented.append(maxlen + 3, ' ');
    }
    out += head + std::string(maxlen - head.size() + 3, ' ') + indented + "\n";
  }
  return out;
}

// Decides what Report prints after the message: the usage text for kParse, a hint to run --help
// for kUnknownCommand, nothing more for kRun.
enum class ErrKind { kNone, kParse, kUnknownCommand, kRun };

struct Failure {
  ErrKind kind = ErrKind::kNone;
  Error err;
};

}  // namespace

// --- Flag --------------------------------------------------------------------------------

Error Flag::Set(std::string_view value) {
  // The target and changed are written only after the value has parsed, so a refused value leaves
  // both as they were.
  switch (type) {
    case FlagType::kBool: {
      auto [v, ok] = ParseBool(value);
      if (!ok) {
        return Error::New(Sprintf("invalid argument %q for %q flag: parsing %q: invalid syntax",
                                  value, "--" + name, value));
      }
      *b = v;
      break;
    }
    case FlagType::kString:
      *s = std::string(value);
      break;
    case FlagType::kStringList: {
      auto [items, ok] = SplitCsv(value);
      if (!ok) {
        return Error::New(
            Sprintf("invalid argument %q for %q flag: bad quoting", value, "--" + name));
      }
      // The first use replaces the default list and later uses add to it: with default [x], a,b
      // followed by c gives a, b and c.
      if (!changed) list->clear();
      list->insert(list->end(), items.begin(), items.end());
      break;
    }
    case FlagType::kInt: {
      int v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character that does not fit a number, so end must be the end
      // of the text: "12x" is refused though 12 was read. It takes no leading plus sign or blank,
      // and 99999999999 is out of range for a 32-bit int.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        const std::string flag = shorthand.empty() ? "--" + name : "-" + shorthand + ", --" + name;
        return Error::New(Sprintf(
            "invalid argument %q for %q flag: strconv.ParseInt: parsing %q: %s", value, flag, value,
            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
      }
      *i = v;
      break;
    }
  }
  changed = true;
  return Error();
}

// Compares the default's text, not the current value, so help reads the same after parsing. The
// texts must match what the callers of NewFlag produce: "[]" comes from ListDefText for an empty
// list.
bool Flag::DefaultIsZero() const {
  switch (type) {
    case FlagType::kBool:
      return def_text == "false";
    case FlagType::kString:
      return def_text.empty();
    case FlagType::kStringList:
      return def_text == "[]";
    case FlagType::kInt:
      return def_text == "0";
  }
  return true;
}

// --- FlagSet -----------------------------------------------------------------------------

namespace {

// The target pointer is not set here; the caller must set the one that fits type, since Set writes
// through it without a check.
std::shared_ptr<Flag> NewFlag(FlagType type, std::string name, std::string shorthand,
                              std::string usage, std::string def_text) {
  auto f = std::make_shared<Flag>();
  f->name = std::move(name), f->shorthand = std::move(shorthand), f->usage = std::move(usage);
  f->type = type, f->def_text = std::move(def_text);
  return f;
}

// A list default as a table row writes it: comma-separated items.
std::vector<std::string> ListItems(std::string_view def) {
  std::vector<std::string> items;
  for (std::string_view rest = def; !rest.empty();) {
    size_t comma = rest.find(',');
    items.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  return items;
}

// A list default as help shows it.
std::string ListDefText(const std::vector<std::string>& def) {
  std::string text = "[";
  for (size_t i = 0; i < def.size(); i++) text += (i ? "," : "") + def[i];
  return text + "]";
}

}  // namespace

// Rows still pending are built first, so the flags keep the order in which they were defined. The
// returned reference stays valid as more are added, because the vector holds pointers and the
// flags themselves do not move.
Flag& FlagSet::Add(std::shared_ptr<Flag> f) const {
  MakeDefined();
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  Flag& f = Add(NewFlag(FlagType::kBool, std::move(name), std::move(shorthand), std::move(usage),
                        def ? "true" : "false"));
  f.b = p;
  *p = def;
  return f;
}

Flag& FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string def,
                      std::string usage) {
  Flag& f =
      Add(NewFlag(FlagType::kString, std::move(name), std::move(shorthand), std::move(usage), def));
  f.s = p;
  *p = std::move(def);
  return f;
}

Flag& FlagSet::StringList(std::vector<std::string>* p, std::string name, std::string shorthand,
                          std::vector<std::string> def, std::string usage) {
  Flag& f = Add(NewFlag(FlagType::kStringList, std::move(name), std::move(shorthand),
                        std::move(usage), ListDefText(def)));
  f.list = p;
  *p = std::move(def);
  return f;
}

// Sets the target to its default now and puts off building the Flag: a command whose flags nobody
// looks up costs no Flag objects, yet its variables hold their defaults. An int row needs a number
// as its default, since std::stoi throws on other text.
void FlagSet::Define(const FlagDef& d) {
  if (auto* b = std::get_if<bool*>(&d.value)) {
    **b = std::string_view(d.def) == "true";
  } else if (auto* s = std::get_if<std::string*>(&d.value)) {
    **s = d.def;
  } else if (auto* n = std::get_if<int*>(&d.value)) {
    **n = std::stoi(d.def);
  } else {
    *std::get<std::vector<std::string>*>(d.value) = ListItems(d.def);
  }
  defined_.push_back(d);
}

// Empties defined_ before the loop, so a second call returns at once and no row is built twice.
// The targets are left alone, as Define has set them already. It is const because lookups are, and
// a lookup may be the first to need the flags.
void FlagSet::MakeDefined() const {
  if (defined_.empty()) return;
  std::vector<FlagDef> rows;
  rows.swap(defined_);
  for (const FlagDef& d : rows) {
    std::shared_ptr<Flag> f;
    if (auto* b = std::get_if<bool*>(&d.value)) {
      f = NewFlag(FlagType::kBool, d.name, d.shorthand, d.usage,
                  std::string_view(d.def) == "true" ? "true" : "false");
      f->b = *b;
    } else if (auto* s = std::get_if<std::string*>(&d.value)) {
      f = NewFlag(FlagType::kString, d.name, d.shorthand, d.usage, d.def);
      f->s = *s;
    } else if (auto* n = std::get_if<int*>(&d.value)) {
      // Through int and back, so the text has one form: "007" shows as 7, and "00" counts as zero
      // in DefaultIsZero.
      f = NewFlag(FlagType::kInt, d.name, d.shorthand, d.usage, std::to_string(std::stoi(d.def)));
      f->i = *n;
    } else {
      f = NewFlag(FlagType::kStringList, d.name, d.shorthand, d.usage,
                  ListDefText(ListItems(d.def)));
      f->list = std::get<std::vector<std::string>*>(d.value);
    }
    f->hidden = d.attrs & FlagDef::kHidden;
    f->required = d.attrs & FlagDef::kRequired;
    flags_.push_back(std::move(f));
  }
}

const std::vector<std::shared_ptr<Flag>>& FlagSet::All() const {
  MakeDefined();
  return flags_;
}

Flag& FlagSet::Int(int* p, std::string name, std::string shorthand, int def, std::string usage) {
  Flag& f = Add(NewFlag(FlagType::kInt, std::move(name), std::move(shorthand), std::move(usage),
                        std::to_string(def)));
  f.i = p;
  *p = def;
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : All()) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) const {
  for (const auto& f : All()) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  }
  return nullptr;
}

// --- Command -----------------------------------------------------------------------------

Command::Command(std::string u, std::string s, std::string l)
    : use(std::move(u)), short_help(std::move(s)), long_help(std::move(l)) {}

void Command::AddFlags(std::initializer_list<FlagDef> table) {
  for (const FlagDef& d : table)
    ((d.attrs & FlagDef::kPersistent) ? persistent_ : local_).Define(d);
}

Command& Command::Add(std::unique_ptr<Command> child) {
  MakeChildren();
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::AddChildrenLater(std::function<void(Command&)> add) {
  // A callback set earlier is run first; storing the new one over it would lose its children.
  MakeChildren();
  add_children_ = std::move(add);
}

void Command::MakeChildren() const {
  if (!add_children_) return;
  // Taken out and cleared before the call, because a callback that uses Add comes back here: with
  // add_children_ still set it would run again without end.
  auto add = std::move(add_children_);
  add_children_ = nullptr;
  add(const_cast<Command&>(*this));
}

const std::vector<std::unique_ptr<Command>>& Command::Children() const {
  MakeChildren();
  return children_;
}

// Hands the child to the caller with no parent, so it becomes the root of its own tree; null when
// no child has the name.
std::unique_ptr<Command> Command::Remove(std::string_view name) {
  MakeChildren();
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->Name() == name) {
      std::unique_ptr<Command> c = std::move(*it);
      children_.erase(it);
      c->parent_ = nullptr;
      return c;
    }
  }
  return nullptr;
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_.push_back(std::move(names));
}

std::string Command::Name() const {
  size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

Command* Command::Root() { return parent_ ? parent_->Root() : this; }

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : Children()) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// The nearest definition wins: own local flags, own persistent ones, then the persistent ones of
// the parents up to the root. A parent's local flags are not seen from here.
Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = local_.Lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  return f && f->changed;
}

std::vector<Flag*> Command::LocalFlags() {
  std::vector<Flag*> out;
  std::set<std::string> seen;
  for (FlagSet* fs : {&local_, &persistent_}) {
    for (const auto& f : fs->All()) {
      // Noted as seen before hidden is looked at, so a hidden local flag also keeps a persistent
      // one of the same name out of the list.
      if (!seen.insert(f->name).second) continue;
      if (!f->hidden) out.push_back(f.get());
    }
  }
  SortByName(out);
  return out;
}

std::vector<Flag*> Command::InheritedFlags() {
  std::set<std::string> seen;
  for (FlagSet* fs : {&local_, &persistent_}) {
    for (const auto& f : fs->All()) seen.insert(f->name);
  }
  std::vector<Flag*> out;
  for (Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->persistent_.All()) {
      if (!seen.insert(f->name).second) continue;
      if (!f->hidden) out.push_back(f.get());
    }
  }
  SortByName(out);
  return out;
}

// A help flag that is already visible, also from a parent, is left alone. Otherwise one is added
// with the shorthand h, unless a local flag has taken that letter. help_flag_ lets later calls
// return at once.
void Command::EnsureHelpFlag() {
  if (help_flag_) return;
  help_flag_ = true;
  if (LookupFlag("help")) return;
  static bool sink = false;  // the help flag is read through Flag::changed
  Flags().Bool(&sink, "help", Flags().LookupShort('h') ? "" : "h", false, "help for " + Name());
}

bool Command::IsAvailable() const { return !hidden || Name() == "help"; }

std::string Command::UseLine() {
  EnsureHelpFlag();
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (!LocalFlags().empty() || !InheritedFlags().empty()) {
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
  }
  return line;
}

std::string Command::UsageText() {
  EnsureHelpFlag();
  std::vector<Command*> subs;
  for (const auto& c : Children()) {
    if (c->IsAvailable()) subs.push_back(c.get());
  }
  std::sort(subs.begin(), subs.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  std::string out = "Usage:";
  if (run) out += "\n  " + UseLine();
  if (!subs.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!subs.empty()) {
    // The name column is at least 11 wide: if login is the longest name, it gets 6 blanks and one
    // more before the help text.
    size_t pad = 11;
    for (Command* c : subs) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (Command* c : subs) {
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->short_help;
    }
  }
  if (auto local = LocalFlags(); !local.empty()) {
    out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  }
  if (auto inherited = InheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  }
  if (!subs.empty()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpText() {
  std::string out;
  std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  if (!text.empty()) out += text + "\n\n";
  if (run || !Children().empty()) out += UsageText();
  return out;
}

void Command::PrintHelp(const Args& args) {
  // The nearest help_fn from here up takes over, and it gets this command, not the one that holds
  // the function.
  for (Command* c = this; c; c = c->parent_) {
    if (c->help_fn) return c->help_fn(*this, args);
  }
  output::Out(HelpText());
}

// The FindChild tests leave a help or completion command of the program's own in place, and
// builtins_added_ keeps a later Execute from putting back one that was removed.
void Command::AddBuiltins() {
  if (builtins_added_) return;
  builtins_added_ = true;
  if (!FindChild("help")) {
    auto help = std::make_unique<Command>(
        "help [command]", "Help about any command",
        "Help provides help for any command in the application.\nSimply type " + Name() +
            " help [path to command] for full details.");
    help->runs_without_session = true;
    help->run = [](Command& self, const Args& args) -> Error {
      Command* target = self.Root();
      for (const std::string& word : args) {
        // The words "auth login" lead from the root to auth and then to login. One unknown word
        // prints the whole topic and the root's usage, and the command still succeeds.
        Command* next = target->FindChild(word);
        if (!next) {
          std::string topic;
          for (const std::string& w : args) topic += (topic.empty() ? "" : " ") + w;
          output::Out(Sprintf("Unknown help topic %q\n", topic));
          output::Out(self.Root()->UsageText());
          return Error();
        }
        target = next;
      }
      target->PrintHelp(args);
      return Error();
    };
    Add(std::move(help));
  }
  if (!FindChild("completion")) {
    auto completion = std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell",
        "Generate the autocompletion script for " + Name() +
            " for the specified shell.\nSee each sub-command's help for details on how to use "
            "the generated script.");
    completion->runs_without_session = true;
    completion->AddChildrenLater([root = Name()](Command& parent) {
      // How each shell loads the script, in this session and in every new one (a sentence
      // of its own, which ends with a command to copy when it shows one).
      struct Loading {
        const char* shell;
        std::string now, always;
      };
      const Loading loadings[] = {
          {"bash", "source <(" + root + " completion bash)", "add that line to ~/.bashrc."},
          {"zsh", "source <(" + root + " completion zsh)",
           "add that line to ~/.zshrc, after the line that runs compinit (\"autoload -U "
           "compinit; compinit\": without it zsh completes nothing)."},
          {"fish", root + " completion fish | source",
           "write it once where fish looks for completions:\n\n\t" + root +
               " completion fish > ~/.config/fish/completions/" + root + ".fish"},
      };
      for (const Loading& l : loadings) {
        const std::string name = l.shell;
        auto sub =
            std::make_unique<Command>(name, "Generate the autocompletion script for " + name,
                                      "Generate the autocompletion script for the " + name +
                                          " shell.\n\nTo load it in the current shell:\n\n\t" +
                                          l.now + "\n\nTo load it in every new shell, " + l.always);
        // Zero is not the same as unset: with it, an extra word fails the count check in
        // Parser::Run.
        sub->exact_args = 0;
        sub->run = [name](Command& self, const Args&) -> Error {
          output::Out(CompletionScript(*self.Root(), name));
          return Error();
        };
        parent.Add(std::move(sub));
      }
    });
    Add(std::move(completion));
  }
}

// For a run that has told the user of its failure itself: Report then prints nothing, while the
// result still carries the error. The object is not destroyed, so it can be compared at any time
// up to the exit.
const Error& ErrReported() {
  static const Error& e = *new Error(Error::New("reported"));
  return e;
}

// --- Parsing -----------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(Command& root) : root_(root) {}

  ExecuteResult Run(const Args& args);

 private:
  // Parses the flag word args[i] (and possibly its value) for `cmd`; advances i.
  Error ParseFlagWord(Command& cmd, const Args& args, size_t& i, bool& help);
  void Report(Command& cmd, const Failure& f);

 public:
  static void EnsureHelpFlag(Command& cmd);

 private:
  Command& root_;
};

void Parser::EnsureHelpFlag(Command& cmd) { cmd.EnsureHelpFlag(); }

// Expects a word of at least two characters that starts with a dash and is not "--"; Run sees to
// that. When it succeeds, i is past the word and past its value, if it took one from the next
// word.
Error Parser::ParseFlagWord(Command& cmd, const Args& args, size_t& i, bool& help) {
  const std::string& word = args[i];
  i++;
  if (word.rfind("--", 0) == 0) {
    std::string_view body = std::string_view(word).substr(2);
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    Flag* f = cmd.LookupFlag(name);
    if (!f) {
      if (name == "help") {
        help = true;
        return Error();
      }
      if (cmd.ignore_unknown_flags) {
        // The word after an unknown flag is its value unless it is a flag itself.
        if (eq == std::string::npos && i < args.size() && args[i].rfind('-', 0) != 0) i++;
        return Error();
      }
      return Error::New(Sprintf("unknown flag: --%s", name));
    }
    if (eq != std::string::npos) {
      Error e = f->Set(body.substr(eq + 1));
      // A value of false, as in --help=false, asks for no help, so the parsed value is read back.
      if (f->name == "help" && *f->b) help = true;
      return e;
    }
    // A long bool flag takes a value only with an equals sign: in "--force false", false stays a
    // separate word.
    if (f->type == FlagType::kBool) {
      Error e = f->Set("true");
      if (f->name == "help") help = true;
      return e;
    }
    if (i >= args.size()) return Error::New(Sprintf("flag needs an argument: %s", word));
    return f->Set(args[i++]);
  }
  // Shorthands, possibly combined: -abc, -fvalue, -f value, -f=value.
  std::string_view rest = std::string_view(word).substr(1);
  // Bool letters are set in turn; the first letter that needs a value takes the rest of the word,
  // or the next word if nothing is left. With a bool y and a string o, "-yofile" sets y and gives
  // o the value "file".
  while (!rest.empty()) {
    char c = rest[0];
    rest.remove_prefix(1);
    Flag* f = nullptr;
    for (Command* at = &cmd; at && !f; at = at->Parent()) {
      if (at == &cmd) f = cmd.Flags().LookupShort(c);
      if (!f) f = at->PersistentFlags().LookupShort(c);
    }
    if (!f) {
      if (c == 'h') {
        help = true;
        continue;
      }
      // An unknown letter ends the word: what follows may be its value, so "-xfile" is dropped
      // whole, and for a bare "-x" the next word goes too unless it starts with a dash.
      if (cmd.ignore_unknown_flags) {
        if (rest.empty() && i < args.size() && args[i].rfind('-', 0) != 0) i++;
        return Error();
      }
      return Error::New(
          Sprintf("unknown shorthand flag: %s in %s", "'" + std::string(1, c) + "'", word));
    }
    if (f->type == FlagType::kBool) {
      if (!rest.empty() && rest[0] == '=') {
        Error e = f->Set(rest.substr(1));
        if (f->name == "help" && *f->b) help = true;
        return e;
      }
      if (Error e = f->Set("true")) return e;
      if (f->name == "help") help = true;
      continue;
    }
    if (!rest.empty()) {
      if (rest[0] == '=') rest.remove_prefix(1);
      return f->Set(rest);
    }
    if (i >= args.size()) {
      return Error::New(
          Sprintf("flag needs an argument: %s in %s", "'" + std::string(1, c) + "'", word));
    }
    return f->Set(args[i++]);
  }
  return Error();
}

void Parser::Report(Command& cmd, const Failure& f) {
  if (f.err.Is(ErrReported())) return;
  output::Err("Error: " + f.err.Message() + "\n");
  if (f.kind == ErrKind::kUnknownCommand) {
    output::Err(Sprintf("Run '%v --help' for usage.\n", cmd.CommandPath()));
  } else if (f.kind == ErrKind::kParse) {
    output::Err(cmd.UsageText() + "\n");
  }
}

ExecuteResult Parser::Run(const Args& args) {
  Command* cmd = &root_;
  Args positional;
  bool help = false;
  bool dashdash = false;
  // cmd is captured by reference, so a failure is reported for the command reached by then, not
  // for the root.
  auto fail = [&](ErrKind kind, Error err) {
    Report(*cmd, Failure{kind, err});
    return ExecuteResult{err, cmd};
  };
  // A pre-run's or run's error on its way out of the run.
  auto leaving = [this](Error err) { return root_.run_error ? root_.run_error(err) : err; };

  size_t i = 0;
  EnsureHelpFlag(*cmd);
  while (i < args.size()) {
    // Tested again for each word, since cmd changes on the way down: once a command with this mark
    // is reached, the remaining words go to it untouched, --help and -- included.
    if (cmd->disable_flag_parsing) {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    const std::string& word = args[i];
    if (dashdash) {
      positional.push_back(word);
      i++;
      continue;
    }
    if (word == "--") {
      dashdash = true;
      i++;
      continue;
    }
    if (word.size() > 1 && word[0] == '-') {
      // Flags are looked up at the command reached so far: a subcommand's local flag must stand
      // after its name, while a parent's persistent flag may stand on either side.
      if (Error e = ParseFlagWord(*cmd, args, i, help)) return fail(ErrKind::kParse, e);
      continue;
    }
    // The first word that names no subcommand ends the descent; later words are arguments even if
    // a subcommand has that name.
    if (positional.empty()) {
      if (Command* child = cmd->FindChild(word)) {
        cmd = child;
        EnsureHelpFlag(*cmd);
        i++;
        continue;
      }
    }
    positional.push_back(word);
    i++;
  }

  // Comes before the argument count, the pre-run and the required flags, so help can be had
  // without meeting them.
  if (help) {
    cmd->PrintHelp(positional);
    return {Error(), cmd};
  }
  // A word where a group expects a subcommand is a mistyped one, in every group as at the
  // root: a script must not take it for success.
  if (!cmd->Children().empty() && !positional.empty() && !cmd->exact_args) {
    return fail(ErrKind::kUnknownCommand, Error::New(Sprintf("unknown command %q for %q",
                                                             positional[0], cmd->CommandPath())));
  }
  if (!cmd->run) {
    cmd->PrintHelp(positional);
    return {Error(), cmd};
  }
  if (cmd->exact_args && static_cast<int>(positional.size()) != *cmd->exact_args) {
    return fail(ErrKind::kParse, Error::New(Sprintf("accepts %d arg(s), received %d",
                                                    *cmd->exact_args, positional.size())));
  }
  // Only the nearest pre-run is called, with the command to be run as its argument: one set on a
  // subcommand replaces the root's rather than adding to it. It runs before the checks of required
  // and exclusive flags, so it cannot count on them.
  for (Command* at = cmd; at; at = at->Parent()) {
    if (at->persistent_pre_run) {
      if (Error e = at->persistent_pre_run(*cmd, positional)) {
        return fail(ErrKind::kParse, leaving(e));
      }
      break;
    }
  }
  if (!cmd->disable_flag_parsing) {
    std::vector<std::string> missing;
    std::set<std::string> seen;
    for (Command* at = cmd; at; at = at->Parent()) {
      for (FlagSet* fs : {&at->Flags(), &at->PersistentFlags()}) {
        if (at != cmd && fs == &at->Flags()) continue;
        for (const auto& f : fs->All()) {
          if (!seen.insert(f->name).second) continue;
          if (f->required && !f->changed) missing.push_back(Quote(f->name));
        }
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (size_t k = 0; k < missing.size(); k++) list += (k ? ", " : "") + missing[k];
      return fail(ErrKind::kParse, Error::New(Sprintf("required flag(s) %s not set", list)));
    }
    for (const auto& group : cmd->exclusive_) {
      std::vector<std::string> set;
      for (const std::string& name : group) {
        // Counts flags that were given, whatever their value, so a bool set to false counts too.
        // The message lists the group in its declared order and the set ones sorted.
        if (cmd->Changed(name)) set.push_back(name);
      }
      if (set.size() > 1) {
        std::sort(set.begin(), set.end());
        std::string joined;
        for (size_t k = 0; k < group.size(); k++) joined += (k ? " " : "") + group[k];
        return fail(ErrKind::kParse,
                    Error::New(Sprintf("if any flags in the group [%v] are set none of the "
                                       "others can be; %v were all set",
                                       joined, set)));
      }
    }
  }
  if (Error e = cmd->run(*cmd, positional)) return fail(ErrKind::kRun, leaving(e));
  return {Error(), cmd};
}

ExecuteResult Command::Execute(const Args& args) {
  // May be called on any command of the tree, as built-ins and parsing belong to the root. Flags
  // keep their values and changed marks afterwards, so a second run on the same tree starts from
  // them.
  Command* root = Root();
  root->AddBuiltins();
  return Parser(*root).Run(args);
}

}  // namespace kelt::kelt_cli::cmd
