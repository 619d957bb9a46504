// The INI dialect of the tool's configuration files, read and written by us.
//
//   ; comment            # comment
//   top = in the default section
//   [settings]
//   key = value          key: value        quoted = "  kept as is  "
//   url = %(base)s/path  ; %(name)s is the value of `name` in the same section, else in the
//                        ; default section (keys before the first header, or under [DEFAULT])
//
// A value's inline comment starts at a ";" or "#" that follows white space. One pair of
// surrounding double quotes or backquotes is stripped. Keys and section names are case-
// sensitive; a repeated key replaces the earlier value, a repeated section continues it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelt::kelt_libs::util::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";
// How deep %(name)s references are followed, how many are followed in all for one value,
// and how long an expanded value may grow, so that a value referring to itself, or keys that
// each refer twice to the next (work doubling with every key), cannot run away. References
// beyond these bounds are kept as written.
inline constexpr int kMaxExpansionDepth = 99;
inline constexpr size_t kMaxExpansionSteps = 10000;
inline constexpr size_t kMaxExpandedSize = 1 << 20;

class Section {
 public:
  // `line`: where a parsed file first names it; 0 for one made otherwise.
  explicit Section(std::string name, int line = 0) : name_(std::move(name)), line_(line) {}
  const std::string& Name() const { return name_; }
  int Line() const { return line_; }
  // The stored (unexpanded) value, or none.
  const std::string* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Replaces the value in place, or appends the key; `line` is where a parsed file sets it.
  void Set(std::string_view key, std::string value, int line = 0);
  bool Delete(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& Keys() const { return keys_; }
  // The line that last set the key in a parsed file; 0 when none did.
  int LineOf(std::string_view key) const;

 private:
  std::string name_;
  int line_;
  std::vector<std::pair<std::string, std::string>> keys_;
  std::vector<int> lines_;  // of keys_, in its order
};

class File {
 public:
  File();  // only the (empty) default section

  // Errors name the line: "line 3: key-value delimiter not found: oops".
  static std::pair<File, Error> Parse(std::string_view text);
  // Reads a regular file of at most 16 MiB (fs::ReadRegularFile) and parses it.
  static std::pair<File, Error> Load(const std::string& path);

  // In document order, the default section first.
  const std::vector<Section>& Sections() const { return sections_; }
  Section* Find(std::string_view name);
  const Section* Find(std::string_view name) const;
  // The section, created at the end when missing.
  Section& Ensure(std::string_view name);

  // The value of `key` in `section` with its %(name)s references expanded; "" when absent.
  std::string Value(std::string_view section, std::string_view key) const;

  // The document as text: "[name]" headers and "key = value" lines, quoting values that
  // would not read back unchanged; an empty default section is left out.
  std::string Render() const;

 private:
  void ExpandInto(const Section& s, std::string_view raw, int depth, size_t& steps,
                  std::string& out) const;
  std::vector<Section> sections_;
};

}  // namespace kelt::kelt_libs::util::ini
