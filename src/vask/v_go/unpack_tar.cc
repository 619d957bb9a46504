#include <filesystem>
#include <sstream>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_paths.h"

namespace kelt::vask::v_go {

namespace {

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

Error TarFailure(const Error& run_err, const std::string& stderr_text) {
  std::string trimmed = TrimSpace(stderr_text);
  if (trimmed.empty()) return Errorf("tar extraction failed: %w", run_err);
  return Errorf("tar extraction failed: %w; stderr: %s", run_err, trimmed);
}

// Reads one C-quoted name of a verbose listing made with --quoting-style=c, starting at the
// opening quote at `pos`; `pos` ends after the closing quote.
bool ReadQuoted(const std::string& line, size_t& pos, std::string& out) {
  if (pos >= line.size() || line[pos] != '"') return false;
  out.clear();
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\' || pos + 1 >= line.size()) {
      out += c;
      continue;
    }
    char e = line[++pos];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'b':
        out += '\b';
        break;
      case 'a':
        out += '\a';
        break;
      default:
        if (e >= '0' && e <= '7') {
          int v = 0, n = 0;
          while (n < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7') {
            v = v * 8 + (line[pos] - '0');
            ++pos, ++n;
          }
          --pos;
          out += static_cast<char>(v);
        } else {
          out += e;
        }
    }
  }
  return false;
}

// Lists the archive and refuses it before anything is written when a symbolic link would
// point outside the destination (tar itself still creates those links, and a later member
// or a later archive could write through them), or when it would replace the cache's own
// records. tar strips leading "/" from member names and skips names with "..", so names
// are taken relative to the destination.
Error CheckMembers(const std::string& archive, const std::string& dest, const std::string& letter,
                   bool is_cache) {
  proc::Cmd list("tar", {"--quoting-style=c", "-tv" + letter + "f", archive});
  std::string out, err;
  if (Error e = list.Run(&out, &err)) return TarFailure(e, err);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t pos = line.find('"');
    std::string name, target;
    if (pos == std::string::npos || !ReadQuoted(line, pos, name))
      return Errorf("doUnpackTar %s: cannot read the archive listing", archive);
    size_t start = name.find_first_not_of('/');
    std::string rel = path::Clean(start == std::string::npos ? "" : name.substr(start));
    if (is_cache && isReservedCacheName(rel))
      return Errorf("doUnpackTar %s: illegal file path", path::Join(dest, rel));
    if (line.empty() || line[0] != 'l') continue;
    size_t arrow = line.find(" -> \"", pos);
    if (arrow == std::string::npos || !ReadQuoted(line, pos = arrow + 4, target))
      return Errorf("doUnpackTar %s: cannot read the archive listing", archive);
    // Each link checked on its own keeps every chain of links inside as well.
    if (path::IsAbs(target) || !path::IsWithin(".", path::Join(path::Dir(rel), target)))
      return Errorf("doUnpackTar %s: illegal file path", path::Join(dest, rel));
  }
  return Error();
}

}  // namespace

Error doUnpackTar(const std::string& archive, const std::string& dest, const std::string& letter) {
  v_api::DoPrint(
      Sprintf("doUnpackTar tar %s to destDir %s compressionChar: %s\n", archive, dest, letter));
  // tar runs in the destination, so a relative archive path must not be read from there.
  std::error_code ec;
  std::string abs = std::filesystem::absolute(archive, ec).string();
  if (ec) abs = archive;
  if (Error e = CheckMembers(abs, dest, letter, isArchiveCache(realPathOr(dest)))) return e;
  // No -P: tar keeps its own guards (leading "/" stripped, members with ".." skipped, links
  // with such targets made only after every file).
  proc::Cmd cmd("tar", {"-x" + letter + "f", abs});
  cmd.SetDir(dest);
  std::string err_text;
  if (Error e = cmd.Run(nullptr, &err_text)) return TarFailure(e, err_text);
  return Error();
}

}  // namespace kelt::vask::v_go
