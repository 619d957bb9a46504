// Log export: the tool's logs and the maker's other desktop tools' logs gathered into one zip
// archive in a folder the user names, for support.
//
// Only regular files are ever copied (links, devices and fifos inside the sources are passed
// over, and a source file is checked again after it is opened), and an existing archive is
// never replaced: the archive is written beside its final name and linked into place, which
// fails instead of overwriting when another export took the name first.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_libs/util/system.h"

namespace kelt::kelt_core::commands::logexport {

// Files of the global log folder at most this many levels below it are copied.
inline constexpr int maxEntireLogDirectoryDepth = 5;

inline constexpr const char* kZipBaseName = "kelt_logs";
inline constexpr const char* kErrorFileName = "kelt_logs_error.txt";
inline constexpr const char* kReadmeName = "readme.txt";

struct logExportSource {
  std::string name;  // also its folder in the archive (not for the global folder)
  std::string path;
  bool isGlobalLogDir = false;
};

// The five sources below `home`, in export order.
std::vector<logExportSource> logExportSources(const std::string& home);

// Replaceable for tests.
extern std::function<std::pair<std::string, Error>()> userHomeDirFn;
extern std::function<std::pair<std::string, Error>()> makeTempDirFn;
extern std::function<std::chrono::system_clock::time_point()> nowFn;
// Copies the open `in` to the open `out`; gives the failure as an error.
extern std::function<Error(int in, int out)> copyStreamFn;

// Number of path elements of a cleaned relative path ("" and "." have none).
int relPathDepth(const std::string& rel);

// Every file below `dir` (links and special files included), as paths relative to it with
// "/" between elements, lexical within each folder; files named readme.txt left out.
std::pair<std::vector<std::string>, Error> listRelativeFilePaths(const std::string& dir);

// The first archive path in `dir` that does not exist: kelt_logs.zip, kelt_logs_01.zip ..
// kelt_logs_99.zip, then kelt_logs_<YYYYMMDD_HHMMSS>.zip and its _01 .. _99 forms; "" when all
// are taken.
std::string getAvailableZipPath(const std::string& dir, std::chrono::system_clock::time_point now);

// The whole export. The path of the archive and the sources' problems, or "" and the
// failure that prevented the archive.
std::pair<std::string, Error> ExportLogs(kelt_libs::util::SystemAPI& sys, const std::string& target,
                                         bool overwrite);

}  // namespace kelt::kelt_core::commands::logexport
