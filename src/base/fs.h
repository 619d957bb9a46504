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
// Writes `data` to `path`, created with `mode` (before umask) or truncated.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Like WriteFile, but only creates: an existing file is left alone and gives an error that
// wraps ErrExist().
Error WriteNewFile(const std::string& path, std::string_view data, mode_t mode = 0666);
// Go's os.UserHomeDir: $HOME; an error when it is unset or empty.
std::pair<std::string, Error> HomeDir();

}  // namespace kelt::fs
