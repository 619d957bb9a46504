// Small file-system helpers returning Go-style error values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelt::fs {

// False only when the path is known not to exist; any other failure counts as existing.
bool PathExists(const std::string& path);
// Creates the folder and its missing parents (mode before umask). Existing: no error.
Error MkdirAll(const std::string& path, mode_t mode = 0777);
std::pair<std::string, Error> ReadFile(const std::string& path);
// Writes all of `data` to the open descriptor `fd` (retrying short writes and EINTR);
// returns 0 or the errno of the failed write. `written`, when given, receives the bytes
// that were written.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);
// Writes `data` to `path`, created with `mode` (before umask) or truncated. A link at `path`
// is refused, not written through.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Like WriteFile, but only creates: an existing file is left alone and gives an error that
// wraps ErrExist().
Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Opens `path` for writing as a new file: whatever stands at that name (a copy left by an
// earlier run, or a link planted there) is removed first, and the open is exclusive and does
// not follow links, so the write never lands in another file. A folder there is an error.
// Returns the open descriptor; the caller closes it.
std::pair<int, Error> CreateFresh(const std::string& path, mode_t mode = 0666);

// The most a file read from a project (a configuration file, a recipe, a lock file) may hold.
inline constexpr size_t kMaxProjectFileSize = size_t{16} << 20;

// Reads `path` whole when it is a regular file of at most `max_size` bytes. Anything else (a
// named pipe, a device such as /dev/zero, a folder) is refused before a byte is read, so it
// can neither block the reader nor feed it without end; with `follow_links` false, a link at
// `path` is refused as well. A missing file gives the open's error (wrapping ErrNotExist).
std::pair<std::string, Error> ReadRegularFile(const std::string& path,
                                              size_t max_size = kMaxProjectFileSize,
                                              bool follow_links = true);

// Go's os.UserHomeDir: $HOME; an error when it is unset or empty.
std::pair<std::string, Error> HomeDir();

}  // namespace kelt::fs
