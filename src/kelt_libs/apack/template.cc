/*
 * Expands command templates against a parameter map, and builds such a map from typed words.
 * parseFunction drives the expansion: processBrackets settles the groups on the raw string,
 * processRule9Templates spreads lists, splitPieces cuts words, and parseFunction then resolves the
 * references left as whole words. The order matters, because the group scan needs plain
 * characters, while the later steps work on pieces and look for references in template text alone.
 * argsToMap stands apart: it reads a template for the names it expects and sorts typed words under
 * them. Calls share no mutable state.
 */
#include "kelt_libs/apack/template.h"

#include <set>

#include "base/format.h"
#include "kelt_core/metadata/strutil.h"

namespace kelt::kelt_libs::apack {

namespace {

using kelt_core::metadata::strutil::HasPrefix;
using kelt_core::metadata::strutil::TrimSpace;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The words are views into `s`, so `s` must outlive them. Tabs and newlines separate words here,
// whereas splitPieces ends a word at ' ' alone.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Ends(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "${...}" as a whole word: at least 3 characters.
bool IsWholeRef(std::string_view w) { return w.size() >= 3 && HasPrefix(w, "${") && Ends(w, "}"); }
// Needs a word that passed IsWholeRef or an equal test, or the length wraps around. "${tool}" has
// 7 characters, so 4 are taken from offset 2: "tool".
std::string_view RefName(std::string_view w) { return w.substr(2, w.size() - 3); }

// Strips every leading dash, so "-target" and "--target" both lead to the parameter "target".
std::string_view TrimFlag(std::string_view flag) {
  while (!flag.empty() && flag.front() == '-') flag.remove_prefix(1);
  return flag;
}

// The pointer refers into the map. A JSON null stored under the name is still found and counts as
// present.
const json::Value* Lookup(const ApackArgsMap& m, std::string_view name) {
  auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &it->second;
}

// Null stands for both an absent parameter and one that is not text; use Lookup where the two must
// differ.
const std::string* TextValue(const ApackArgsMap& m, std::string_view name) {
  const json::Value* v = Lookup(m, name);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

// A list of texts; a list holding anything else is not one.
bool IsTextList(const json::Value& v) {
  if (!v.is_array()) return false;
  for (const auto& x : v) {
    if (!x.is_string()) return false;
  }
  // An empty list gets here too and counts as a list of texts.
  return true;
}

// Merges with a text piece at the end, so neighbouring template text stays one piece.
// processBrackets adds text character by character, and processRule9Templates looks for "${" and
// "}" within a single piece; unmerged, no reference would be recognised.
void AddText(TemplatePieces& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().kind == TemplatePiece::kText) {
    out.back().text.append(text);
  } else {
    out.push_back({TemplatePiece::kText, std::string(text)});
  }
}

// Text goes through AddText so that the merging also holds at the seam between the two lists.
void Append(TemplatePieces& out, const TemplatePieces& more) {
  for (const auto& p : more) {
    if (p.kind == TemplatePiece::kText) {
      AddText(out, p.text);
    } else {
      out.push_back(p);
    }
  }
}

// A value made of blanks counts as content, because it will be part of an argument; blank template
// text does not.
bool HoldsNonBlank(const TemplatePieces& pieces) {
  for (const auto& p : pieces) {
    if (p.kind == TemplatePiece::kValue && !p.text.empty()) return true;
    if (p.kind == TemplatePiece::kText && !TrimSpace(p.text).empty()) return true;
  }
  return false;
}

// The parameter name of a condition: the text before "?", cut before "==" or "!=".
std::string_view ConditionName(std::string_view inner) {
  // Must cut the name the same way processConditionalExpression does, "==" before "!=".
  // "mode==fast?-a:-b" gives "mode".
  std::string_view cond = TrimSpace(inner.substr(0, inner.find('?')));
  size_t op = cond.find("==");
  if (op == std::string_view::npos) op = cond.find("!=");
  if (op != std::string_view::npos) cond = TrimSpace(cond.substr(0, op));
  return cond;
}

}  // namespace

// "${verbose?--verbose:}" splits into the condition "verbose", the first choice "--verbose" and an
// empty second one. The first ":" after the "?" separates the choices, so only the second can
// contain a colon; without a colon it is empty.
std::pair<std::string, bool> processConditionalExpression(std::string_view token,
                                                          const ApackArgsMap& argsMap) {
  if (!(token.size() > 2 && HasPrefix(token, "${") && Ends(token, "}"))) {
    return {std::string(token), false};
  }
  std::string_view inner = RefName(token);
  size_t q = inner.find('?');
  if (q == std::string_view::npos) return {std::string(token), false};
  std::string_view cond = TrimSpace(inner.substr(0, q));
  std::string_view rest = inner.substr(q + 1);
  std::string_view first, second;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    first = TrimSpace(rest.substr(0, colon));
    second = TrimSpace(rest.substr(colon + 1));
  } else {
    first = TrimSpace(rest);
  }
  bool take_first;
  if (size_t op = cond.find("=="); op != std::string_view::npos) {
    const std::string* v = TextValue(argsMap, TrimSpace(cond.substr(0, op)));
    take_first = v != nullptr && *v == TrimSpace(cond.substr(op + 2));
  } else if (size_t op = cond.find("!="); op != std::string_view::npos) {
    // An absent or non-text parameter fails "!=" just as it fails "==", so both forms then take
    // the second choice.
    const std::string* v = TextValue(argsMap, TrimSpace(cond.substr(0, op)));
    take_first = v != nullptr && *v != TrimSpace(cond.substr(op + 2));
  } else {
    // Presence alone decides: a parameter holding the text "false" still takes the first choice.
    take_first = Lookup(argsMap, cond) != nullptr;
  }
  return {std::string(take_first ? first : second), true};
}

// A group is usable when each whole-word reference in it can be filled. Content without such
// references passes, which makes "--stdin" in "(--src ${src}|--stdin)" a fallback that fits
// whenever it is reached.
bool shouldIncludeBracketContent(std::string_view content, const ApackArgsMap& argsMap,
                                 bool isRequired) {
  std::string_view flag;
  for (std::string_view word : Fields(content)) {
    if (HasPrefix(word, "-")) {
      flag = word;
      continue;
    }
    if (!IsWholeRef(word)) continue;
    auto [chosen, conditional] = processConditionalExpression(word, argsMap);
    if (conditional) {
      // In a required group the tested parameter itself must be present, even if the second choice
      // would supply text.
      if (isRequired && Lookup(argsMap, ConditionName(RefName(word))) == nullptr) return false;
      if (chosen.empty()) return false;
      continue;
    }
    if (Lookup(argsMap, RefName(word)) != nullptr) continue;
    // In an optional group the latest flag can name the value: "[--target ${t}]" passes with
    // "target" set and "t" absent. substituteBracketTemplates applies the same fallback, so the
    // two must change together.
    bool stand_in = !isRequired && !flag.empty() && Lookup(argsMap, TrimFlag(flag)) != nullptr;
    if (!stand_in) return false;
  }
  return true;
}

// Rebuilds the group with single blanks between its words. It does not know whether the group is
// required, so processBrackets asks shouldIncludeBracketContent first.
TemplatePieces substituteBracketTemplates(std::string_view content, const ApackArgsMap& argsMap) {
  TemplatePieces out;
  std::string_view flag;
  bool first = true;
  // The blank goes in front of each word but the first, so a word that is skipped leaves no blank
  // behind.
  auto emit = [&](const TemplatePieces& word) {
    if (!first) AddText(out, " ");
    first = false;
    Append(out, word);
  };
  for (std::string_view word : Fields(content)) {
    if (HasPrefix(word, "-")) {
      flag = word;
      emit({{TemplatePiece::kText, std::string(word)}});
      continue;
    }
    if (IsWholeRef(word)) {
      auto [chosen, conditional] = processConditionalExpression(word, argsMap);
      if (conditional) {
        if (!chosen.empty()) emit({{TemplatePiece::kText, chosen}});
        continue;
      }
      std::string_view name = RefName(word);
      if (Lookup(argsMap, name) == nullptr && !flag.empty() &&
          Lookup(argsMap, TrimFlag(flag)) != nullptr) {
        name = TrimFlag(flag);
      }
      if (const json::Value* v = Lookup(argsMap, name)) {
        // A present value that is not text adds no word: "[--all ${all}]" with a JSON true leaves
        // just "--all".
        if (v->is_string()) emit({{TemplatePiece::kValue, v->get<std::string>()}});
        continue;
      }
      emit({{TemplatePiece::kText, std::string(word)}});
      continue;
    }
    // References inside a word, filled from the left; values are never scanned again.
    TemplatePieces filled;
    // "out=${dir}/${file}" with only "dir" set: the first round finds 4 and 9, adds "out=" and the
    // value, and moves to 10. The second finds no text for "file" and stops, so "/${file}" stays
    // as text.
    size_t pos = 0;
    for (;;) {
      size_t s = word.find("${", pos);
      if (s == std::string_view::npos) break;
      size_t e = word.find('}', s);
      if (e == std::string_view::npos) break;
      const std::string* v = TextValue(argsMap, word.substr(s + 2, e - s - 2));
      if (v == nullptr) break;
      AddText(filled, word.substr(pos, s - pos));
      filled.push_back({TemplatePiece::kValue, *v});
      pos = e + 1;
    }
    AddText(filled, word.substr(pos));
    emit(filled);
  }
  return out;
}

// Groups do not nest: each ends at the first matching closing mark after its opening one.
std::pair<TemplatePieces, Error> processBrackets(std::string_view cmd,
                                                 const ApackArgsMap& argsMap) {
  TemplatePieces out;
  size_t i = 0;
  while (i < cmd.size()) {
    char c = cmd[i];
    bool optional = c == '[';
    // "$(" opens no group, so an executable word such as "$(tool)" reaches parseFunction whole.
    bool required = c == '(' && (i == 0 || cmd[i - 1] != '$');
    if (!optional && !required) {
      AddText(out, cmd.substr(i, 1));
      ++i;
      continue;
    }
    size_t close = cmd.find(optional ? ']' : ')', i + 1);
    // An opening mark that is never closed is ordinary text.
    if (close == std::string_view::npos) {
      AddText(out, cmd.substr(i, 1));
      ++i;
      continue;
    }
    std::string_view content = cmd.substr(i + 1, close - i - 1);
    std::vector<std::string_view> alternatives;
    if (content.find('|') != std::string_view::npos) {
      size_t from = 0;
      for (;;) {
        size_t bar = content.find('|', from);
        // On the last round `bar` is npos and the count is oversized; substr stops at the end.
        // "a|" yields "a" and an empty alternative, which is always accepted.
        alternatives.push_back(TrimSpace(content.substr(from, bar - from)));
        if (bar == std::string_view::npos) break;
        from = bar + 1;
      }
    } else {
      alternatives.push_back(content);
    }
    bool included = false;
    for (std::string_view alt : alternatives) {
      // The first usable alternative wins, so their order in the template is their priority.
      if (!shouldIncludeBracketContent(alt, argsMap, required)) continue;
      TemplatePieces filled = substituteBracketTemplates(alt, argsMap);
      // A group starts a new word after earlier content, but nothing separates it from what
      // follows: "a[b]c" becomes "a bc".
      if (HoldsNonBlank(out)) AddText(out, " ");
      Append(out, filled);
      included = true;
      break;
    }
    if (!included && required) {
      return {{}, Errorf("required parameter is missing in command: %s", cmd)};
    }
    i = close + 1;
  }
  return {std::move(out), Error()};
}

// Spreads a list over separate words, repeating the prefix. "${-f array:files}" with the items a
// and b gives the four words "-f", "a", "-f", "b". This runs before splitting, so the reference
// may contain blanks. References without a marker are copied for parseFunction.
TemplatePieces processRule9Templates(const TemplatePieces& cmd, const ApackArgsMap& argsMap) {
  TemplatePieces out;
  for (const auto& piece : cmd) {
    if (piece.kind != TemplatePiece::kText) {
      out.push_back(piece);
      continue;
    }
    std::string_view text = piece.text;
    size_t i = 0;
    while (i < text.size()) {
      if (!(HasPrefix(text.substr(i), "${") && text.size() - i >= 3)) {
        AddText(out, text.substr(i, 1));
        ++i;
        continue;
      }
      size_t e = text.find('}', i);
      if (e == std::string_view::npos) {
        // Only the "$" is copied here; the following rounds copy the rest.
        AddText(out, "$");
        ++i;
        continue;
      }
      std::string_view content = text.substr(i + 2, e - i - 2);
      size_t marker = content.find("array:");
      size_t marker_len = 6;
      if (marker == std::string_view::npos) {
        marker = content.find("...");
        marker_len = 3;
      }
      if (marker == std::string_view::npos) {
        AddText(out, text.substr(i, e - i + 1));
        i = e + 1;
        continue;
      }
      std::string_view prefix = TrimSpace(content.substr(0, marker));
      std::string_view name = TrimSpace(content.substr(marker + marker_len));
      TemplatePieces expansion;
      // The break comes before each piece and none follows the last, so text directly behind the
      // reference joins the last item.
      auto add = [&](TemplatePiece p) {
        expansion.push_back({TemplatePiece::kBreak, ""});
        expansion.push_back(std::move(p));
      };
      // With an absent name or an unsuited kind the expansion stays empty and the reference
      // disappears.
      if (const json::Value* v = Lookup(argsMap, name)) {
        if (IsTextList(*v)) {
          for (const auto& item : *v) {
            if (!prefix.empty()) add({TemplatePiece::kText, std::string(prefix)});
            add({TemplatePiece::kValue, item.get<std::string>()});
          }
        } else if (v->is_string() && !prefix.empty()) {
          add({TemplatePiece::kText, std::string(prefix)});
          add({TemplatePiece::kValue, v->get<std::string>()});
        }
      }
      Append(out, expansion);
      i = e + 1;
    }
  }
  return out;
}

std::vector<TemplateWord> splitPieces(const TemplatePieces& pieces) {
  std::vector<TemplateWord> words;
  TemplateWord cur;
  // Kept across pieces, so a quote opened before a value still binds blanks after it. The quotes
  // themselves are dropped: a"b c"d becomes the single word ab cd.
  bool quoted = false;
  auto end_word = [&] {
    if (!cur.text.empty()) words.push_back(std::move(cur));
    // Also sets `plain` back to true; otherwise one value would mark all later words.
    cur = TemplateWord{};
  };
  for (const auto& p : pieces) {
    switch (p.kind) {
      case TemplatePiece::kBreak:
        // Ends the word even inside an open quote, so list items stay apart.
        end_word();
        break;
      case TemplatePiece::kValue:
        cur.text.append(p.text);
        cur.plain = false;
        break;
      case TemplatePiece::kText:
        for (char c : p.text) {
          if (c == '"') {
            quoted = !quoted;
          } else if (c == ' ' && !quoted) {
            end_word();
          } else {
            cur.text.push_back(c);
          }
        }
        break;
    }
  }
  end_word();
  return words;
}

// Follows the quoting rules of the expansion because it uses the same splitter.
std::vector<std::string> splitCommandByWhitespacePreservingQuotedTokens(std::string_view cmd) {
  std::vector<std::string> out;
  for (auto& w : splitPieces({{TemplatePiece::kText, std::string(cmd)}})) {
    out.push_back(std::move(w.text));
  }
  return out;
}

// An empty command, or one that expands to no words, gives an empty result without an error. Words
// without an executable among them are an error.
std::pair<outputStruct, Error> parseFunction(std::string_view cmd, const ApackArgsMap* argsMap) {
  if (cmd.empty()) return {{}, Error()};
  static const ApackArgsMap kEmpty;
  const ApackArgsMap& args = argsMap != nullptr ? *argsMap : kEmpty;
  auto [grouped, err] = processBrackets(cmd, args);
  if (err) return {{}, err};
  std::vector<TemplateWord> words = splitPieces(processRule9Templates(grouped, args));
  if (words.empty()) return {{}, Error()};

  outputStruct out;
  auto add = [&out](std::string arg, bool fromTemplate) {
    out.args.push_back(std::move(arg));
    out.fromTemplate.push_back(fromTemplate);
  };
  for (auto& word : words) {
    std::string_view w = word.text;
    // Must come before the tests below: a value that reads "$(sh)" or "${x}" is passed on
    // literally.
    if (!word.plain) {
      add(std::move(word.text), false);
      continue;
    }
    // The first such word names the executable, wherever it stands. Later ones become arguments
    // marked as template text: "$(tool) $(kelt)" runs "tool" with the argument "$(kelt)".
    if (out.executable.empty() && w.size() >= 4 && HasPrefix(w, "$(") && Ends(w, ")")) {
      out.executable = std::string(w.substr(2, w.size() - 3));
      continue;
    }
    bool dots = w.size() > 5 && HasPrefix(w, "${...") && Ends(w, "}");
    bool array = w.size() >= 9 && HasPrefix(w, "${array:") && Ends(w, "}");
    if (dots || array) {
      size_t from = dots ? 5 : 8;
      const json::Value* v = Lookup(args, w.substr(from, w.size() - from - 1));
      if (v != nullptr && IsTextList(*v)) {
        for (const auto& item : *v) add(item.get<std::string>(), false);
      }
      continue;
    }
    // Outside a group, a reference without a text value adds no argument and raises no error; a
    // mandatory one belongs in "(...)".
    if (IsWholeRef(w)) {
      auto [chosen, conditional] = processConditionalExpression(w, args);
      if (conditional) {
        if (!chosen.empty()) add(std::move(chosen), true);
      } else if (const std::string* v = TextValue(args, RefName(w))) {
        add(*v, false);
      }
      continue;
    }
    add(std::move(word.text), true);
  }
  if (out.executable.empty()) return {{}, Errorf("executable not found in command: %s", cmd)};
  return {std::move(out), Error()};
}

// For "$(tool) deploy [--target ${target}] ${...files}" and the words deploy, --target, prod,
// a.txt, the map gets target = "prod" and files = ["a.txt"]; "deploy" is dropped as a word of the
// template.
std::pair<ApackArgsMap, Error> argsToMap(std::string_view cmd, const std::vector<std::string>& args,
                                         const std::string& vnConf, const std::string& kelt) {
  // Group and alternative marks become blanks; a "$(name)" word stays whole.
  std::string flat;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (cmd[i] == '$' && i + 1 < cmd.size() && cmd[i + 1] == '(') {
      size_t close = cmd.find(')', i);
      if (close != std::string_view::npos) {
        flat.append(cmd.substr(i, close - i + 1));
        i = close;
        continue;
      }
    }
    char c = cmd[i];
    flat.push_back(c == '[' || c == ']' || c == '(' || c == ')' || c == '|' ? ' ' : c);
  }
  std::vector<std::string_view> words = Fields(flat);

  std::map<std::string, std::string> valued_flags;
  std::set<std::string> switches, literals;
  bool uses_vnconf = false, uses_kelt = false;
  std::string list_name;
  bool trailing = false;
  auto is_template_word = [](std::string_view w) {
    // Four characters require a name between the braces, whereas IsWholeRef also accepts "${}".
    return w.size() >= 4 && HasPrefix(w, "${") && Ends(w, "}");
  };
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() >= 4 && HasPrefix(w, "$(")) continue;
    std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view();
    bool next_ref = next.size() >= 4 && HasPrefix(next, "${");
    if (w.size() > 1 && HasPrefix(w, "-") && next_ref && Ends(next, "}")) {
      valued_flags[std::string(w)] = std::string(RefName(next));
    }
    if (is_template_word(w)) {
      std::string_view content = RefName(w);
      if (content.find('?') != std::string_view::npos) {
        size_t q = content.find('?');
        bool two = content.find('?', q + 1) == std::string_view::npos;
        std::string_view head = content.substr(0, q);
        // Accepts exactly one "?" with a non-empty head that has no leading dash.
        // "${verbose?--verbose:}" registers the typed word "verbose".
        if (two && !head.empty() && head.front() != '-') switches.insert(std::string(head));
      }
      if (w == "${vnconf}") uses_vnconf = true;
      if (w == "${kelt}") uses_kelt = true;
      // One list is collected; if the template has several list references, the last one decides
      // its name and mode.
      if (HasPrefix(content, "...")) {
        list_name = std::string(content.substr(3));
        trailing = false;
      } else if (HasPrefix(content, "array:")) {
        list_name = std::string(content.substr(6));
        trailing = true;
      }
      continue;
    }
    if (HasPrefix(w, "-") && next_ref) continue;
    literals.insert(std::string(w));
  }

  ApackArgsMap out;
  std::vector<bool> used(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    auto flag = valued_flags.find(args[i]);
    // The word after the flag is its value, whatever it looks like. A flag typed last has no value
    // and stays unused; if a flag repeats, the last value wins.
    if (flag != valued_flags.end() && i + 1 < args.size()) {
      out[flag->second] = args[i + 1];
      used[i] = used[i + 1] = true;
      ++i;
    } else if (switches.count(args[i]) != 0) {
      out[args[i]] = "true";
      used[i] = true;
    }
  }
  // The caller's value replaces one typed for the same name.
  if (uses_vnconf && !vnConf.empty()) out["vnconf"] = vnConf;
  if (uses_kelt && !kelt.empty()) out["kelt"] = kelt;
  if (!list_name.empty()) {
    json::Value collected = json::Value::array();
    // "array:" takes everything after the last used word, while "..." takes unused words from
    // anywhere except those of the template. For a, --target, prod, b the first gives [b], the
    // second [a, b].
    if (trailing) {
      size_t from = 0;
      for (size_t i = 0; i < args.size(); ++i) {
        if (used[i]) from = i + 1;
      }
      for (size_t i = from; i < args.size(); ++i) collected.push_back(args[i]);
    } else {
      for (size_t i = 0; i < args.size(); ++i) {
        if (!used[i] && literals.count(args[i]) == 0) collected.push_back(args[i]);
      }
    }
    // An empty list is left out, so that conditions and groups, which test for presence, see the
    // parameter as missing.
    if (!collected.empty()) out[list_name] = std::move(collected);
  }
  return {std::move(out), Error()};
}

}  // namespace kelt::kelt_libs::apack
