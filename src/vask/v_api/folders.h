// The library's folders in the user's home: the maker's folder and the default archive cache.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelt::vask::v_api {

// Thrown when the maker's folder cannot be had at all (no home folder, or the folder cannot
// be created). It is the one exception the library lets escape: nothing can work without
// that folder, so the process's top level reports it as a crash (panic log line, status 2).
class UnrecoverableError : public FatalError {
 public:
  using FatalError::FatalError;
};

// The exact content of `apack-link.json` (42 bytes, no newline).
inline constexpr std::string_view kApackLinkJson = R"({"version":"2","link":[{"type":"search"}]})";
inline constexpr const char* kApackLinkFile = "apack-link.json";

// "<home>/.varnel", created when missing. Throws UnrecoverableError.
std::string VarnelDirectory();
// "<home>/.varnel/kelt/installs/archive", created when missing, holding apack-link.json.
// Failures to create either are silent: the later use of the folder reports them.
// Throws UnrecoverableError (from VarnelDirectory).
std::string DownloadCacheDirectory();

// Writes apack-link.json into `folder` unless a file of that name is already there; an
// existing file is never rewritten.
Error WriteApackLinkIfMissing(const std::string& folder);

// Creates the folder and its missing parents (mode 0777 before umask) when it does not
// exist; otherwise the status query's error, none when the path exists (folder or not).
Error EnsureDirectory(const std::string& path);
// False only when the path is known not to exist.
bool PathExists(const std::string& path);

}  // namespace kelt::vask::v_api
