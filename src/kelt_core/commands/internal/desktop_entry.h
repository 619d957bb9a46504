// Desktop entry files: the shortcuts that an installed archive package asks for, written as
// trusted .desktop files directly inside <home>/Desktop.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::commands {

// The user's home folder; replaceable so tests can point it elsewhere.
extern std::function<std::pair<std::string, Error>()> getUserHomeDirPosixFn;
std::pair<std::string, Error> getUserHomeDirPosix();

// The program that a shortcut entry names inside the package folder: the folder itself when
// it already ends with the entry's path, else the folder joined with it (cleaned); when that
// does not exist, the folder joined with its last element.
std::string getUnixAppPath(const std::string& pkgDir, const std::string& pathText);

// Program path text and shortcut name of an entry ("path:name" or a bare path); a package
// label replaces the name.
std::pair<std::string, std::string> parseShortcutPathAndName(const std::string& entry,
                                                             const metadata::LocalPackage& pkg);

// The file's text. Values are written by the desktop-entry escaping rules: a program path
// with a reserved character is quoted on the Exec line; plain paths stay as they are.
std::string createDesktopFileContent(const std::string& name, const std::string& appPath);

// Removes the file when it exists; a missing file is no error.
Error deleteExistingLinuxShortcut(const std::string& path);
Error createDesktopFile(const std::string& path, const std::string& content);
// Marks the file trusted with "gio set <file> metadata::trusted true".
Error setDesktopFileTrustStatus(const std::string& path);

// Writes one desktop file per entry and records each written path in pkg.Shortcuts as soon
// as the file is on disk. Stops at the first failure.
Error createLinuxShortcut(metadata::LocalPackage& pkg, const std::vector<std::string>& entries);

// Whether `path` names a file directly inside <home>/Desktop (the only files that the
// shortcut removal deletes).
bool isDesktopFilePath(const std::string& path);

}  // namespace kelt::kelt_core::commands
