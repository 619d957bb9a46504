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

// Refuses an archive that would replace the cache's own records. tar strips leading "/"
// from member names, so those count as top-level too.
Error CheckCacheMembers(const std::string& archive, const std::string& dest,
                        const std::string& letter) {
  proc::Cmd list("tar", {"-t" + letter + "f", archive});
  std::string out, err;
  if (Error e = list.Run(&out, &err)) return TarFailure(e, err);
  std::istringstream lines(out);
  for (std::string name; std::getline(lines, name);) {
    size_t start = name.find_first_not_of('/');
    std::string rel = path::Clean(start == std::string::npos ? "" : name.substr(start));
    if (isReservedCacheName(rel))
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
  if (isArchiveCache(realPathOr(dest))) {
    if (Error e = CheckCacheMembers(abs, dest, letter)) return e;
  }
  // No -P: tar keeps its own guards (leading "/" stripped, members with ".." skipped, links
  // with such targets made only after every file).
  proc::Cmd cmd("tar", {"-x" + letter + "f", abs});
  cmd.SetDir(dest);
  std::string err_text;
  if (Error e = cmd.Run(nullptr, &err_text)) return TarFailure(e, err_text);
  return Error();
}

}  // namespace kelt::vask::v_go
