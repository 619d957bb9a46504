/*
 * Merges the TOML fragments of the installed packages' installer types into one tree, writes it
 * with its end-of-line comments under the recipe's `autogen` folder and links it from
 * `user.vnconf`. prepareVnConf drives this: fragments are read, merged in install order,
 * normalized, sorted and handed to saveVnConf, which ends in updateUserConf. Comments travel
 * beside the tree in a map keyed by string value, because the parser drops them; Writer puts them
 * back by looking up the path it finds on an output line. Values and comment keys must therefore
 * be normalized the same way. Functions report failure through a returned Error, and the two final
 * files are replaced by rename.
 */
#include "kelt_core/commands/internal/vnconf.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "kelt_core/commands/internal/toml_text.h"
#include "kelt_core/metadata/strutil.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace logger = kelt_libs::logger;
namespace strutil = metadata::strutil;
using kelt_libs::util::SystemAPI;
using metadata::LocalPackage;

namespace {

// Patterns are matched byte-wise, so any input bytes are safe to scan.
const RE2& compiled(const char* pattern) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  // Not freed on purpose of lifetime: the accessors below bind the result to a function-local
  // static, so a pattern is compiled once, on first use, and stays valid until the process ends.
  return *new RE2(pattern, o);
}

// Matches `key = "value", # comment` on one line and captures value and comment. The key may hold
// no spaces and the value may not be empty; a line without a comment does not match.
const RE2& kvRegEx() {
  static const RE2& re = compiled(R"re(^\s*[^=\s]+\s*=\s*"([^"]+)"\s*,?\s*#\s*(.+)$)re");
  return re;
}
// The same for a bare array item: `"/opt/a", # first` yields `/opt/a` and `first`.
const RE2& arrRegEx() {
  static const RE2& re = compiled(R"re(^\s*"([^"]+)"\s*,?\s*#\s*(.+)$)re");
  return re;
}
// Splits an item line into quoted text, space, optional comma, space and the rest, so that
// updateUserConf can put a comma in without losing a trailing comment. When there is no comma, the
// second group takes all the space and the fourth is empty.
const RE2& tomlCommRegEx() {
  static const RE2& re = compiled(R"re(^(\s*"[^"]*")(\s*)(,?)(\s*)(#?.*)$)re");
  return re;
}
// Finds the first thing on a line that looks like an absolute path, with a drive letter or a
// leading slash. The capture leaves out the surrounding quotes and ends before a quote, `]`, comma
// or whitespace.
const RE2& pathRegEx() {
  static const RE2& re = compiled(
      R"re(['"]?(\\\?\\[A-Za-z]:\\[^'"\],\s]+|[A-Za-z]:\\[^'"\],\s]+|\/[^'"\],\s]+)['"]?)re");
  return re;
}

// Lines as a line scanner gives them: split at "\n", a "\r" before it dropped; `complete`
// turns false at a line longer than the scanner's 64 KiB buffer, where the split stops.
constexpr size_t kMaxLine = 64 * 1024 - 1;
// Empty text gives no lines, and a final "\n" does not add an empty one: "a\r\nb" gives "a" and
// "b". A last line without "\n" keeps its "\r". Lines found before an overlong one are still
// returned, so a caller that needs the whole text must check `complete`.
std::vector<std::string> scanLines(std::string_view text, bool* complete) {
  std::vector<std::string> lines;
  *complete = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos > kMaxLine) {
      *complete = false;
      break;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// `from` must not be empty, or the loop would not end. The search resumes after the inserted text,
// so a replacement is not scanned again: four backslashes, replaced pair by pair, become two.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Go's %v of a decoded TOML value, for the include errors.
std::string goValue(const toml::node& n) {
  // Containers recurse with items parted by one space and strings unquoted, so an array of 1 and
  // "a" prints as `[1 a]` and a table as `map[k:v]`.
  if (const auto* t = n.as_table()) {
    std::string out = "map[";
    bool first = true;
    for (auto&& [k, v] : *t) {
      if (!first) out += ' ';
      first = false;
      out += std::string(k.str()) + ":" + goValue(v);
    }
    return out + "]";
  }
  if (const auto* a = n.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ' ';
      out += goValue(*a->get(i));
    }
    return out + "]";
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return std::to_string(i->get());
  if (const auto* f = n.as_floating_point()) return FormatFloatV(f->get());
  if (const auto* b = n.as_boolean()) return b->get() ? "true" : "false";
  // A node has a single type, so at most one of these three writes anything.
  std::ostringstream os;
  if (const auto* d = n.as_date()) os << d->get();
  if (const auto* t = n.as_time()) os << t->get();
  if (const auto* dt = n.as_date_time()) os << dt->get();
  return os.str();
}

// Applies `f` to every string value of the tree.
template <class F>
void traverseTomlAndDo(toml::node& n, const F& f) {
  if (auto* t = n.as_table()) {
    for (auto&& [k, v] : *t) traverseTomlAndDo(v, f);
  } else if (auto* a = n.as_array()) {
    for (auto& v : *a) traverseTomlAndDo(v, f);
  } else if (auto* s = n.as_string()) {
    s->get() = f(s->get());
  }
}
// Read-only twin: `f` is called for its effect and its result is dropped. The constness of the
// argument picks the overload, hence the casts in the callers.
template <class F>
void traverseTomlAndDo(const toml::node& n, const F& f) {
  if (const auto* t = n.as_table()) {
    for (auto&& [k, v] : *t) traverseTomlAndDo(v, f);
  } else if (const auto* a = n.as_array()) {
    for (const auto& v : *a) traverseTomlAndDo(v, f);
  } else if (const auto* s = n.as_string()) {
    f(s->get());
  }
}

// Go's log.Printf prefix: "2006/01/02 15:04:05 ".
std::string logTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// ---- the writer ---------------------------------------------------------------------------

// One rendered piece: `esc` is what is written; `raw` is the same with string contents left
// unescaped, which is what the comment matching looks at.
struct Piece {
  std::string raw, esc;
};

// Picks the strings whose `raw` form stays escaped: those with a single quote, a control byte or
// DEL. A backslash does not count, so a Windows path keeps single backslashes in `raw`, the
// spelling collectComments uses for its keys.
bool needsEscapes(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\'' || c < 0x20 || c == 0x7f) return true;
  return false;
}

Piece stringPiece(std::string_view s) {
  std::string esc = "\"" + TomlEscape(s) + "\"";
  return {needsEscapes(s) ? esc : "\"" + std::string(s) + "\"", esc};
}

// A key that cannot stand bare is quoted and escaped like a string value, in headers as well as in
// assignments.
Piece keyPiece(std::string_view k) {
  if (TomlBareKey(k)) return {std::string(k), std::string(k)};
  return stringPiece(k);
}

// Gives the TOML spelling of a float. A whole number such as 3 gets ".0", because a bare `3` would
// be read back as an integer; text with an exponent is a float already and is left alone. NaN is
// the one value unequal to itself.
std::string floatText(double f) {
  if (f != f) return "nan";
  if (f == std::numeric_limits<double>::infinity()) return "inf";
  if (f == -std::numeric_limits<double>::infinity()) return "-inf";
  std::string s = FormatFloatJSON(f);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Decides which values need a header of their own. An empty array, or one that mixes tables with
// other values, is not table-like and is written after its key instead.
bool isTableLike(const toml::node& n) {
  if (n.is_table()) return true;
  const auto* a = n.as_array();
  return a && !a->empty() && a->is_array_of_tables();
}

// Renders a tree as TOML text into `out_`. All output goes through Emit line by line, which is
// where comments are attached. The comment map is borrowed and must outlive the writer; an empty
// map is treated as none.
class Writer {
 public:
  explicit Writer(const vnConfComments* comments)
      : comments_(comments && !comments->empty() ? comments : nullptr) {}

  // Moves the text out, so call it once, after the last Table.
  std::string Take() { return std::move(out_); }

  // Writes plain keys first and subtables second, since in TOML a key that follows a header
  // belongs to that header. `prefix` is the dotted path of `t`, empty for the root. A blank line
  // goes before a header unless it would be the first thing this table writes: a table `a` holding
  // only `b` with x = 1 gives `[a]`, `[a.b]`, `x = 1` with no gaps.
  void Table(const toml::table& t, const Piece& prefix) {
    bool wroteKeys = false;
    for (auto&& [k, v] : t) {
      if (isTableLike(v)) continue;
      KeyValue(keyPiece(k.str()), v);
      wroteKeys = true;
    }
    bool firstHeader = true;
    for (auto&& [k, v] : t) {
      if (!isTableLike(v)) continue;
      Piece key = keyPiece(k.str());
      Piece full =
          prefix.esc.empty() ? key : Piece{prefix.raw + "." + key.raw, prefix.esc + "." + key.esc};
      if (const auto* sub = v.as_table()) {
        if (wroteKeys || !firstHeader) Emit({"", ""});
        firstHeader = false;
        Emit({"[" + full.raw + "]", "[" + full.esc + "]"});
        Table(*sub, full);
      } else {
        // Each element repeats the same `[[...]]` header, which is how TOML appends to an array of
        // tables.
        for (const auto& item : *v.as_array()) {
          if (wroteKeys || !firstHeader) Emit({"", ""});
          firstHeader = false;
          Emit({"[[" + full.raw + "]]", "[[" + full.esc + "]]"});
          Table(*item.as_table(), full);
        }
      }
    }
  }

 private:
  // The path is searched in `raw` but the line is written from `esc`, because the comment keys
  // hold unescaped values. Just the first path on the line is looked up, and a comment already
  // present in the text is not added twice.
  void Emit(const Piece& line) {
    std::string text = line.esc;
    if (comments_) {
      std::string found;
      if (RE2::PartialMatch(line.raw, pathRegEx(), &found)) {
        auto it = comments_->find(found);
        if (it != comments_->end() && text.find("# " + it->second) == std::string::npos)
          text += "    # " + it->second;
      }
    }
    out_ += text;
    out_ += '\n';
  }

  // A non-empty array is spread over lines, one item on each, so that every item can carry its own
  // comment. An empty array goes through Inline and comes out as `[]`.
  void KeyValue(const Piece& key, const toml::node& v) {
    const auto* a = v.as_array();
    if (a && !a->empty()) {
      Emit({key.raw + " = [", key.esc + " = ["});
      Items(*a, 1);
      Emit({"]", "]"});
      return;
    }
    Piece val = Inline(v);
    Emit({key.raw + " = " + val.raw, key.esc + " = " + val.esc});
  }

  // Indents by two spaces per level and leaves the last item without a comma. Nested non-empty
  // arrays recurse one level deeper, with the comma after their closing bracket.
  void Items(const toml::array& a, int level) {
    std::string indent(2 * level, ' ');
    for (size_t i = 0; i < a.size(); ++i) {
      const toml::node& item = *a.get(i);
      std::string comma = i + 1 < a.size() ? "," : "";
      const auto* sub = item.as_array();
      if (sub && !sub->empty()) {
        Emit({indent + "[", indent + "["});
        Items(*sub, level + 1);
        Emit({indent + "]" + comma, indent + "]" + comma});
        continue;
      }
      Piece p = Inline(item);
      Emit({indent + p.raw + comma, indent + p.esc + comma});
    }
  }

  // A value on one line: scalars, and the rare tables or arrays that stand inside arrays.
  static Piece Inline(const toml::node& v) {
    if (const auto* s = v.as_string()) return stringPiece(s->get());
    if (const auto* i = v.as_integer()) {
      std::string t = std::to_string(i->get());
      return {t, t};
    }
    if (const auto* f = v.as_floating_point()) {
      std::string t = floatText(f->get());
      return {t, t};
    }
    if (const auto* b = v.as_boolean()) {
      std::string t = b->get() ? "true" : "false";
      return {t, t};
    }
    if (const auto* a = v.as_array()) {
      Piece p{"[", "["};
      for (size_t i = 0; i < a->size(); ++i) {
        Piece item = Inline(*a->get(i));
        if (i) p.raw += ", ", p.esc += ", ";
        p.raw += item.raw, p.esc += item.esc;
      }
      p.raw += "]", p.esc += "]";
      return p;
    }
    // TOML forbids a header inside an array, so a table found there is written as `{k = v, ...}`
    // on the item's line.
    if (const auto* t = v.as_table()) {
      Piece p{"{", "{"};
      bool first = true;
      for (auto&& [k, x] : *t) {
        Piece key = keyPiece(k.str()), item = Inline(x);
        if (!first) p.raw += ", ", p.esc += ", ";
        first = false;
        p.raw += key.raw + " = " + item.raw, p.esc += key.esc + " = " + item.esc;
      }
      p.raw += "}", p.esc += "}";
      return p;
    }
    std::ostringstream os;
    if (const auto* d = v.as_date()) os << d->get();
    if (const auto* t = v.as_time()) os << t->get();
    if (const auto* dt = v.as_date_time()) os << dt->get();
    return {os.str(), os.str()};
  }

  const vnConfComments* comments_;
  std::string out_;
};

// The wording of a direct write's two failures.
struct WriteTexts {
  const char* create;  // "%s: %v" style texts taking the path and the cause
  const char* write;
};

// `flags` adds to a write-only open that never follows a link at `file`.
Error createAndWrite(const std::string& file, std::string_view data, mode_t mode, int flags,
                     const WriteTexts& texts) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode);
  if (fd < 0) return Errorf(texts.create, file, PathError("open", file, errno));
  Error err;
  if (int e = fs::WriteAll(fd, data)) err = PathError("write", file, e);
  // A close can report a delayed write failure, so it counts as one, but it must not hide an
  // earlier write error.
  if (::close(fd) != 0 && !err) err = PathError("close", file, errno);
  if (err) return Errorf(texts.write, file, err);
  return Error();
}

// Has three outcomes: no value and no error when there is no file to use, no value with an error
// when reading or parsing failed, and otherwise the data with its comments. An installer type such
// as `a/b` points into a subfolder and is treated as having no file.
std::pair<std::optional<std::tuple<vnConfData, vnConfComments>>, Error> readVnConfForEngine(
    const std::string& vnconfDir, const std::string& installerType, bool strip, SystemAPI& sys) {
  std::string file = path::Join(vnconfDir, installerType + ".vnconf");
  // The installer type comes from the catalogue: only a file directly in the folder counts.
  if (path::Dir(file) != path::Clean(vnconfDir) || sys.OSIsNotExist(file)) return {};
  auto [data, comments, err] = readVnConf(file, strip, sys);
  if (err) return {std::nullopt, err};
  return {std::make_tuple(std::move(data), std::move(comments)), Error()};
}

}  // namespace

std::string encodeVnConf(const vnConfData& data, const vnConfComments* comments) {
  Writer w(comments);
  w.Table(data, Piece{});
  return w.Take();
}

// The prefix is looked for after trimming, but a string without it is returned untouched, outer
// spaces included. The 4 has to match the length of kUncPrefix.
std::string removeUncPrefix(const std::string& s) {
  std::string_view t = strutil::TrimSpace(s);
  if (t.starts_with(kelt_libs::util::kUncPrefix)) return std::string(t.substr(4));
  return s;
}

// Scans the source text rather than the parsed tree. The line `"C:\\a", # x` is stored as `C:\a`
// with comment `x`, the unescaped spelling that Writer looks up. Comments belong to a value, not a
// position, so equal values share one; on a duplicate the later comment wins after a message on
// stderr.
vnConfComments collectComments(std::string_view text, bool stripUnc) {
  vnConfComments out;
  bool complete;
  for (const std::string& line : scanLines(text, &complete)) {
    std::string value, comment;
    if (!RE2::FullMatch(line, kvRegEx(), &value, &comment) &&
        !RE2::FullMatch(line, arrRegEx(), &value, &comment))
      continue;
    value = replaceAll(value, "\\\\", "\\");
    if (stripUnc) value = removeUncPrefix(value);
    auto it = out.find(value);
    if (it != out.end()) {
      std::fprintf(stderr, "%s\n",
                   (logTimePrefix() + Sprintf("Duplicate comment key detected: %q (existing: %q, "
                                              "new: %q)",
                                              value, it->second, comment))
                       .c_str());
    }
    out[value] = comment;
  }
  return out;
}

std::tuple<vnConfData, vnConfComments, Error> readVnConf(const std::string& file, bool stripUnc,
                                                         SystemAPI& sys) {
  if (sys.OSIsNotExist(file)) return {{}, {}, Errorf(".vnconf file %s does not exist", file)};
  // A project's file, or one it includes: only a regular file of bounded size is read, so
  // that neither /dev/zero nor a named pipe can hold the reader.
  auto [text, rerr] = fs::ReadRegularFile(file);
  if (rerr) return {{}, {}, Errorf("failed to read .vnconf file %s: %w", file, rerr)};
  vnConfData data;
  Error perr;
  try {
    data = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    // parse_error is itself a std::exception, so it has to be caught first for the line and column
    // to reach the message.
    perr = Errorf("toml: line %d (column %d): %s", static_cast<int>(e.source().begin.line),
                  static_cast<int>(e.source().begin.column), std::string(e.description()));
  } catch (const std::exception& e) {
    perr = Error::New(std::string("toml: ") + e.what());
  }
  if (perr) return {{}, {}, Errorf("failed to load .vnconf file at %s: %w", file, perr)};
  return {std::move(data), collectComments(text, stripUnc), Error()};
}

// Returns a new tree with `second` laid over `first`; a null `first` gives a copy of `second`.
// Tables merge recursively, arrays are appended without removing duplicates, and scalars from
// `second` win: {a=[1], b=1} with {a=[1,2], b=2} gives {a=[1,1,2], b=2}. A table or array from
// `second` that meets a value of another kind is dropped, while a scalar replaces whatever is
// there.
vnConfData mergeMaps(const vnConfData* first, const vnConfData& second) {
  if (!first) return second;
  vnConfData out = *first;
  for (auto&& [k, v] : second) {
    toml::node* have = out.get(k);
    if (const auto* t = v.as_table()) {
      if (have && have->is_table())
        out.insert_or_assign(k, mergeMaps(have->as_table(), *t));
      else if (!have)
        out.insert(k, *t);
    } else if (const auto* a = v.as_array()) {
      if (have && have->is_array()) {
        toml::array* dst = have->as_array();
        // visit hands over the item with its concrete type, which push_back needs in order to
        // store a copy.
        for (const auto& item : *a) item.visit([&](const auto& x) { dst->push_back(x); });
      } else if (!have) {
        out.insert(k, *a);
      }
    } else {
      v.visit([&](const auto& x) { out.insert_or_assign(k, x); });
    }
  }
  return out;
}

// `where` may be a `.vnconf` file or its folder; relative entries are resolved against that
// folder. Files are merged in list order over `data`, so for scalars the last one wins. Inclusion
// goes one level deep: the loop walks the list in `data`, and an `include` brought in by a file
// ends up in `out`, where it is erased unread.
std::pair<vnConfData, Error> resolveInclusions(const vnConfData& data, const std::string& where,
                                               SystemAPI& sys) {
  vnConfData out = data;
  std::string base = std::string_view(where).ends_with(".vnconf") ? path::Dir(where) : where;
  const toml::node* inc = data.get("include");
  if (!inc) return {std::move(out), Error()};
  const toml::array* list = inc->as_array();
  if (!list)
    return {vnConfData{},
            Errorf(".vnconf at %s has include entry that isn't even an array (got %v of type %s)",
                   base, goValue(*inc), TomlGoType(*inc))};
  // The whole list is checked before the first file is read, so a wrong entry fails without any
  // file access.
  for (const auto& item : *list) {
    if (!item.is_string())
      return {vnConfData{}, Errorf(".vnconf at %s has include entry that isn't an actual string "
                                   "array (got %v of type %s)",
                                   base, goValue(*inc), TomlGoType(*inc))};
  }
  for (const auto& item : *list) {
    const std::string& entry = item.as_string()->get();
    std::string file = path::IsAbs(entry) ? entry : path::Join(base, entry);
    auto [included, comments, err] = readVnConf(file, false, sys);
    if (err) return {vnConfData{}, Errorf("error loading include file %s: %w", entry, err)};
    out = mergeMaps(&out, included);
  }
  out.erase("include");
  return {std::move(out), Error()};
}

// Collects every string value in cleaned form, whether or not it is a path; keys are not included,
// and the set removes duplicates.
std::set<std::string> allProbablePaths(const vnConfData& data) {
  std::set<std::string> out;
  traverseTomlAndDo(static_cast<const toml::node&>(data),
                    [&](const std::string& s) { out.insert(path::Clean(s)); });
  return out;
}

void normalizePaths(vnConfData& data) {
  traverseTomlAndDo(static_cast<toml::node&>(data),
                    [](const std::string& s) { return removeUncPrefix(s); });
}

// Sorts arrays made up entirely of strings, in byte order, and descends into subtables but not
// into tables held in arrays. mergeMaps appends in install order, so without this the same
// packages in another order would give different string lists.
void sortVnConfDataByValue(vnConfData& data) {
  for (auto&& [k, v] : data) {
    if (auto* t = v.as_table()) {
      sortVnConfDataByValue(*t);
    } else if (auto* a = v.as_array()) {
      if (a->empty() || !a->is_homogeneous(toml::node_type::string)) continue;
      std::vector<std::string> items;
      for (auto& item : *a) items.push_back(item.as_string()->get());
      std::sort(items.begin(), items.end());
      a->clear();
      for (auto& s : items) a->push_back(std::move(s));
    }
  }
}

// With prefix `vnconf` and key `toolchain`, the tag `vnconf:a=b;toolchain=x` gives `x`. The first
// match in tag order wins. An empty result means either no match or an empty value, and the caller
// treats both as missing.
std::string findParamInTagSlice(const std::vector<std::string>& tags, std::string_view prefix,
                                std::string_view key) {
  std::string want = std::string(prefix) + ":";
  for (const std::string& tag : tags) {
    if (!std::string_view(tag).starts_with(want)) continue;
    for (std::string_view item : strutil::Split(std::string_view(tag).substr(want.size()), ';')) {
      auto cut = strutil::Cut(item, '=');
      if (cut.found && cut.before == key) return std::string(cut.after);
    }
  }
  return "";
}

// Writes the `archive.vnconf` that readVnConfForEngine then loads like any other fragment. Tool
// and sdk paths keep their install order without repeats; for toolchains a later package of the
// same name replaces the earlier one. Sections with no entries are left out, and with no usable
// package the file is still rewritten, so entries from an earlier run disappear.
Error generateVnConfForArchivePkgs(const std::vector<LocalPackage>& installed,
                                   const std::string& vnconfDir) {
  std::vector<std::string> tools, sdks;
  std::map<std::string, std::string> toolchains;
  auto addOnce = [](std::vector<std::string>& list, const std::string& p) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  };
  for (const LocalPackage& pkg : installed) {
    if (pkg.InstallerType != "archive" || pkg.DownloadFile.empty()) continue;
    if (pkg.PackageType == "apack" || pkg.PackageType == "tools") {
      addOnce(tools, pkg.Path);
    } else if (pkg.PackageType == "sdk") {
      addOnce(sdks, pkg.Path);
    } else if (pkg.PackageType == "toolchain") {
      std::string name = findParamInTagSlice(pkg.Tags, "vnconf", "toolchain");
      if (name.empty())
        logger::Log("toolchain info not found for %s", pkg.IdVersion());
      else
        toolchains[name] = pkg.Path;
    }
  }
  vnConfData data;
  auto arrayOf = [](const std::vector<std::string>& list) {
    toml::array a;
    for (const auto& s : list) a.push_back(s);
    return a;
  };
  if (!tools.empty()) data.insert("core", toml::table{{"tool-path", arrayOf(tools)}});
  if (!sdks.empty()) data.insert("mivra", toml::table{{"sdk-package-path", arrayOf(sdks)}});
  if (!toolchains.empty()) {
    toml::table t;
    for (const auto& [name, p] : toolchains) t.insert(name, p);
    data.insert("toolchain", std::move(t));
  }
  std::string file = path::Join(vnconfDir, "archive.vnconf");
  return createAndWrite(file, encodeVnConf(data), 0644, O_TRUNC, {"open %s: %v", "write %s: %v"});
}

// Fails before touching `user.vnconf` if the generated file cannot be put in place; the include
// entry is added last, once the file it names exists.
Error saveVnConf(const vnConfData& data, const vnConfComments& comments,
                 const std::string& recipeDir, const std::string& recipeName) {
  std::string text = encodeVnConf(data, &comments);
  std::string autogen = path::Join(recipeDir, "autogen");
  // A project may ship autogen as a link; the generated file must not land where it points.
  if (struct stat st; ::lstat(autogen.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Errorf("failed to create autogen folder %s: %v", autogen,
                  Errorf("%s is a symbolic link, not a folder", autogen));
  if (Error e = fs::MkdirAll(autogen, 0777))
    return Errorf("failed to create autogen folder %s: %v", autogen, e);
  // Only the last extension is cut: `a.b.c` becomes `a.b.vnconf`, and a name without a dot is used
  // whole.
  std::string stem = recipeName;
  if (size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  std::string file = path::Join(autogen, stem + ".vnconf");

  // Written whole beside the file and renamed over it, so a crash never leaves half a file.
  AtomicFile out(file, file + ".with_comments");
  if (Error e = out.Create()) return Errorf("failed to create VNConf file %s: %v", file, e);
  Error werr = out.Write(std::string(kGeneratedVnConfHeader) + "\n" + text);
  if (!werr) werr = out.Close();
  if (werr) return Errorf("failed to write to VNConf file %s: %v", file, werr);
  if (Error e = out.Rename())
    return Errorf("failed to rename file %s to %s: %v", out.copy_path(), file, e);
  return updateUserConf(recipeDir, file);
}

// Makes sure the `include` array of `user.vnconf` names the generated file, creating `user.vnconf`
// if needed. An existing file is edited as lines of text rather than parsed and written again, so
// the user's comments and layout survive. Running it again with the same file finds the entry and
// writes nothing.
Error updateUserConf(const std::string& recipeDir, const std::string& generatedFile) {
  std::string dir = path::Clean(recipeDir), gen = path::Clean(generatedFile);
  if (gen == dir || !path::IsWithin(dir, gen))
    return Errorf("failed to get relative path %s and %s: %v", recipeDir, generatedFile,
                  Errorf("Rel: can't make %s relative to %s", generatedFile, recipeDir));
  // Drops the folder and its slash: with `/p` and `/p/autogen/a.vnconf`, 3 characters go and
  // `autogen/a.vnconf` remains. The root is its own slash, so only 1 goes.
  std::string rel = gen.substr(dir == "/" ? 1 : dir.size() + 1);
  std::string entry = TomlEscape(rel);
  std::string userConf = path::Join(recipeDir, "user.vnconf");

  // Whatever stands at the name counts as there (a dangling link too), so a new file is only
  // ever made where nothing is, and a link is refused by the read below, never followed.
  if (struct stat st; ::lstat(userConf.c_str(), &st) != 0 && errno == ENOENT) {
    return createAndWrite(
        userConf, Sprintf("# Generated by .vnconf exporter.\ninclude = [\n  \"%s\"\n]", entry),
        0666, O_EXCL,
        {"failed to create user configuration file %s: %v",
         "failed to write to user configuration file %s: %v"});
  }
  auto [text, rerr] = fs::ReadRegularFile(userConf, fs::kMaxProjectFileSize, false);
  if (rerr) return Errorf("failed to open file: %w", rerr);
  bool complete;
  std::vector<std::string> lines = scanLines(text, &complete);
  // The file is written back from `lines`, so going on with a partial split would cut off the rest
  // of the user's text.
  if (!complete)
    return Errorf("reading file lines: %w", Error::New("bufio.Scanner: token too long"));

  // An item names the generated file when it is the same path, relative or absolute.
  auto sameFile = [&](const std::string& item) {
    std::string p = path::IsAbs(item) ? path::Clean(item) : path::Join(dir, item);
    // Items are taken from the line as written, with any escapes still in them, so they are
    // compared with the escaped `entry` and not with `rel`.
    return p == path::Join(dir, entry);
  };
  // `inside` turns true at the line that opens the include array, and `closing` is the index of
  // the line that ends it. After the loop, `inside` with `closing` still -1 means the array was
  // not closed.
  bool inside = false;
  int closing = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = strutil::TrimSpace(lines[i]);
    std::string_view beforeComment = std::string_view(lines[i]).substr(0, lines[i].find('#'));
    if (!inside) {
      if (t.starts_with("include") && t.find('[') != std::string_view::npos) {
        // New items are inserted as whole lines before the closing one, so an array opened and
        // closed on a single line is refused. Text after `#` is ignored in this test.
        if (beforeComment.find(']') != std::string_view::npos)
          return Errorf("%s error:  include array items shall be placed on the separate lines",
                        userConf);
        inside = true;
      }
      continue;
    }
    if (t.find(']') != std::string_view::npos) {
      closing = static_cast<int>(i);
      break;
    }
    std::string_view item = strutil::TrimSpace(beforeComment);
    while (!item.empty() && (item.front() == '"' || item.front() == ',')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == '"' || item.back() == ',')) item.remove_suffix(1);
    if (!item.empty() && sameFile(std::string(item))) {
      logger::Log("item %s already exists in %s", entry, userConf);
      return Error();
    }
  }
  if (inside && closing < 0)
    return Errorf("%s is corrupted, include array is not properly defined", userConf);

  if (!inside) {
    // The array must stand above the first table, or it would belong to that table.
    auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return strutil::TrimSpace(l).starts_with("[");
    });
    if (header == lines.end()) {
      lines.push_back(Sprintf("\ninclude = [\n  \"%s\"\n]", entry));
    } else {
      lines.insert(header, {"include = [", Sprintf("  \"%s\"", entry), "]", ""});
    }
  } else {
    // The opening line comes before `closing`, so the index is at least 0. For an empty array this
    // is the opening line itself, which the pattern does not match, so it stays as it is.
    // Otherwise an item without a comma gets one: `"a" # x` becomes `"a", # x`. `last` refers into
    // `lines`, so this edit has to come before the insert, which may move the elements.
    std::string& last = lines[closing - 1];
    std::string g1, g2, comma, g4, g5;
    if (RE2::FullMatch(last, tomlCommRegEx(), &g1, &g2, &comma, &g4, &g5) && comma.empty())
      last = g1 + "," + (g2.empty() ? " " : g2) + g5;
    // The trailing comma is legal in a TOML array and lets the next insertion leave this line
    // alone.
    lines.insert(lines.begin() + closing, Sprintf("  \"%s\",", entry));
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  AtomicFile f(userConf, userConf + ".copy");
  Error err = f.Create();
  // Each step runs only if the ones before it succeeded, so the user's file is replaced only after
  // the copy is fully written and closed.
  if (!err) err = f.Write(out);
  if (!err) err = f.Close();
  if (!err) err = f.Rename();
  if (err) return Errorf("failed to open file for writing: %w", err);
  return Error();
}

// Only a failure to write the archive fragment or the final files, or a missing `recipeDir`, ends
// the run with an error. A fragment that cannot be read is noted in `errs`, and the others are
// still merged.
Error prepareVnConf(kelt_libs::util::UtilAPI& util, SystemAPI& sys, const std::string& vnconfDir,
                    const std::string& recipeDir, const std::string& recipeName, std::string& errs,
                    const std::vector<LocalPackage>& installed) {
  auto [useUnc, uerr] = util.GetConfigVal("useUnc");
  // A setting that cannot be read counts as off.
  bool strip = !uerr && useUnc == "true";
  if (sys.OSIsNotExist(recipeDir))
    return Errorf("non-existent target directory for updated VNConf file at %s", recipeDir);

  std::set<std::string> seen;
  std::optional<vnConfData> merged;
  vnConfComments comments;
  for (const LocalPackage& pkg : installed) {
    // An installer type has one fragment however many packages use it. Merging it again would
    // repeat its array items.
    if (!seen.insert(pkg.InstallerType).second) continue;
    if (pkg.InstallerType == "archive") {
      // Gets the full package list, since this branch runs just once, and must come before the
      // read below, which loads the file it writes.
      if (Error e = generateVnConfForArchivePkgs(installed, vnconfDir)) return e;
    }
    auto [frag, err] = readVnConfForEngine(vnconfDir, pkg.InstallerType, strip, sys);
    if (err) {
      errs += Sprintf("failed to read VNConf file for %s: %v\n", pkg.InstallerType, err);
      continue;
    }
    if (!frag) continue;
    auto& [data, fragComments] = *frag;
    for (const auto& [value, comment] : fragComments) {
      auto it = comments.find(value);
      if (it != comments.end())
        logger::Log(
            "Duplicate comment key detected during merge: %q (existing: %q, new(from file2): %q)",
            value, it->second, comment);
      // The later fragment's comment wins, as the later scalar does in mergeMaps.
      comments[value] = comment;
    }
    // The first non-empty fragment is moved in as the base; empty ones leave `merged` as it was.
    if (!merged || merged->empty()) {
      if (!data.empty()) merged = std::move(data);
    } else {
      merged = mergeMaps(&*merged, data);
    }
  }
  vnConfData tree = merged ? std::move(*merged) : vnConfData{};
  // With `strip` on, the comment keys lost their prefix when they were read, so the values must
  // lose it too or Writer would not find their comments. Sorting follows, so that the order
  // reflects the final strings.
  if (strip) normalizePaths(tree);
  sortVnConfDataByValue(tree);
  return saveVnConf(tree, comments, recipeDir, recipeName);
}

// Unpacks the two interfaces from `c` for the overload above; both pointers must be set.
Error prepareVnConf(Core& c, const std::string& vnconfDir, const std::string& recipeDir,
                    const std::string& recipeFileName, std::string& installErrors,
                    const std::vector<LocalPackage>& installed) {
  return prepareVnConf(*c.util, *c.system, vnconfDir, recipeDir, recipeFileName, installErrors,
                       installed);
}

}  // namespace kelt::kelt_core::commands
