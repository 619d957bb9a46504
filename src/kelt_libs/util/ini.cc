/*
 * Parses INI text into an ordered list of sections, looks values up with their references
 * expanded, and writes the list back as text. Parse works line by line, storing values stripped of
 * quotes and inline comments but with references unexpanded. Value expands them on each lookup, so
 * a later change to a referenced key shows at once, and Render writes them out as references. The
 * default section is created by the constructor and stays at index 0, which parsing, expansion and
 * rendering rely on.
 */
#include "kelt_libs/util/ini.h"

#include "base/format.h"
#include "base/fs.h"

namespace kelt::kelt_libs::util::ini {

namespace {

// '\r' counts as space, so the trimming in Parse also takes off the end of a CRLF line.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Where an inline comment starts: ";" or "#" at the start or after white space.
size_t CommentStart(std::string_view s) {
  // For "a#b ;c" this returns 4: the "#" at 1 follows a letter and belongs to the value.
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] == ';' || s[i] == '#') && (i == 0 || IsSpace(s[i - 1]))) return i;
  }
  return std::string_view::npos;
}

std::string ParseValue(std::string_view rest) {
  std::string_view v = Trim(rest);
  if (!v.empty() && (v.front() == '"' || v.front() == '`')) {
    size_t close = v.find(v.front(), 1);
    // Quotes are stripped only when nothing but a comment follows the closing one, so `"a" b`
    // keeps its quotes. Inside the pair, ";" and "#" are plain text.
    if (close != std::string_view::npos) {
      std::string_view after = Trim(v.substr(close + 1));
      if (after.empty() || after.front() == ';' || after.front() == '#')
        return std::string(v.substr(1, close - 1));
    }
  }
  size_t c = CommentStart(rest);
  if (c != std::string_view::npos) rest = rest.substr(0, c);
  return std::string(Trim(rest));
}

std::string RenderValue(const std::string& v) {
  // Mirrors what ParseValue would strip: unquoted, "a #b" would read back as "a".
  bool plain = v.empty() || (!IsSpace(v.front()) && !IsSpace(v.back()) && v.front() != '"' &&
                             v.front() != '`' && CommentStart(v) == std::string::npos);
  if (plain) return v;
  if (v.find('"') == std::string::npos) return "\"" + v + "\"";
  if (v.find('`') == std::string::npos) return "`" + v + "`";
  return v;
}

}  // namespace

const std::string* Section::Find(std::string_view key) const {
  for (const auto& [k, v] : keys_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A replaced key keeps its place, so the order of Render does not change. With `line` 0, the line
// recorded by an earlier parse stays.
void Section::Set(std::string_view key, std::string value, int line) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].first == key) {
      keys_[i].second = std::move(value);
      if (line != 0) lines_[i] = line;
      return;
    }
  }
  keys_.emplace_back(std::string(key), std::move(value));
  lines_.push_back(line);
}

bool Section::Delete(std::string_view key) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].first == key) {
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
      // Both vectors must lose the same index, or LineOf would answer with another key's line.
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

int Section::LineOf(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].first == key) return lines_[i];
  }
  return 0;
}

File::File() { sections_.emplace_back(std::string(kDefaultSection)); }

Section* File::Find(std::string_view name) {
  for (auto& s : sections_) {
    if (s.Name() == name) return &s;
  }
  return nullptr;
}

const Section* File::Find(std::string_view name) const {
  return const_cast<File*>(this)->Find(name);
}

// Appending may reallocate the vector, so pointers and references from earlier Find or Ensure
// calls must not be used after a section is added.
Section& File::Ensure(std::string_view name) {
  if (Section* s = Find(name)) return *s;
  return sections_.emplace_back(std::string(name));
}

std::pair<File, Error> File::Parse(std::string_view text) {
  File f;
  // A UTF-8 byte order mark would otherwise stick to the first line and hide a "[" there.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // An index, because adding a section can move the others. Keys before any header go to index 0,
  // the default section.
  size_t current = 0;  // index into sections_
  int lineno = 0;
  while (!text.empty()) {
    ++lineno;
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos)
        return {File(), Errorf("line %d: unclosed section header: %s", lineno, line)};
      std::string_view name = Trim(line.substr(1, close - 1));
      if (name.empty()) return {File(), Errorf("line %d: empty section name", lineno)};
      std::string_view after = Trim(line.substr(close + 1));
      if (!after.empty() && after.front() != ';' && after.front() != '#')
        return {File(), Errorf("line %d: unexpected text after section header: %s", lineno, line)};
      // A repeated header adds nothing; the loop below finds the existing section, and [DEFAULT]
      // leads back to index 0.
      if (!f.Find(name)) f.sections_.emplace_back(std::string(name), lineno);
      for (size_t i = 0; i < f.sections_.size(); ++i) {
        if (f.sections_[i].Name() == name) current = i;
      }
      continue;
    }
    // The earlier of the two delimiters splits the line: "url: a=b" gives the key "url" and the
    // value "a=b".
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos)
      return {File(), Errorf("line %d: key-value delimiter not found: %s", lineno, line)};
    std::string_view key = Trim(line.substr(0, delim));
    if (key.empty()) return {File(), Errorf("line %d: empty key name", lineno)};
    f.sections_[current].Set(key, ParseValue(line.substr(delim + 1)), lineno);
  }
  return {std::move(f), Error()};
}

std::pair<File, Error> File::Load(const std::string& path) {
  // A named pipe or a device such as /dev/zero must neither hold nor flood the reader.
  auto [text, err] = fs::ReadRegularFile(path);
  if (err) return {File(), err};
  return Parse(text);
}

// Appends `raw` to `out`, recursing into each referenced value. `s` stays the section first asked
// for, so a reference inside a default-section value is also looked up there first.
void File::ExpandInto(const Section& s, std::string_view raw, int depth, size_t& steps,
                      std::string& out) const {
  for (;;) {
    size_t open = raw.find("%(");
    size_t close = open == std::string_view::npos ? open : raw.find(")s", open + 2);
    if (close == std::string_view::npos || out.size() >= kMaxExpandedSize) break;
    out.append(raw.substr(0, open));
    std::string_view name = raw.substr(open + 2, close - open - 2);
    const std::string* v = s.Find(name);
    if (!v && s.Name() != kDefaultSection) v = sections_.front().Find(name);
    // `depth` bounds one chain and `steps`, shared by the whole recursion, bounds the total. With
    // "a = %(a)s" the value is followed 99 times, then the text "%(a)s" is appended as it stands.
    if (v && depth < kMaxExpansionDepth && steps < kMaxExpansionSteps) {
      ++steps;
      ExpandInto(s, *v, depth + 1, steps, out);
    } else {
      out.append(raw.substr(open, close + 2 - open));  // unknown or too deep: kept as written
    }
    raw.remove_prefix(close + 2);
  }
  out.append(raw);
}

std::string File::Value(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return "";
  // A key missing here is not sought in the default section; only references fall back to it.
  const std::string* v = s->Find(key);
  std::string out;
  size_t steps = 0;
  if (v) ExpandInto(*s, *v, 0, steps, out);
  return out;
}

std::string File::Render() const {
  std::string out;
  for (const Section& s : sections_) {
    bool is_default = s.Name() == kDefaultSection;
    // The default section has no header, which works because it comes first. Other sections keep
    // their header even without keys.
    if (is_default && s.Keys().empty()) continue;
    if (!out.empty()) out.push_back('\n');
    if (!is_default) out.append("[").append(s.Name()).append("]\n");
    for (const auto& [k, v] : s.Keys()) {
      out.append(k).append(" =");
      if (!v.empty()) out.append(" ").append(RenderValue(v));
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace kelt::kelt_libs::util::ini
