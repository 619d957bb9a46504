/*
 * Turns a package's shortcut entries into .desktop launcher files in the user's Desktop folder.
 * For each entry, createLinuxShortcut splits path from name, checks both, builds the text,
 * replaces an old file of that name and has the gio tool mark the new one trusted. Written files
 * are recorded in the package's Shortcuts. The first failure ends the loop, so shortcuts made for
 * earlier entries stay on disk and in that list.
 */
#include "kelt_core/commands/internal/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands {

namespace logger = kelt_libs::logger;

// createLinuxShortcut and isDesktopFilePath both find the home folder through this variable, so
// replacing it moves both together.
std::function<std::pair<std::string, Error>()> getUserHomeDirPosixFn = getUserHomeDirPosix;

std::pair<std::string, Error> getUserHomeDirPosix() {
  auto [home, err] = fs::HomeDir();
  if (err) return {"", Errorf("failed to get user home directory: %v", err)};
  return {home, Error()};
}

namespace {

bool hasControl(std::string_view s) {
  // Read as unsigned: with a signed char, the bytes of UTF-8 letters would be negative and count
  // as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// stat follows links, so a link whose target is gone counts as missing.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The first candidate of getUnixAppPath, before the existence test.
std::string joinedAppPath(const std::string& pkgDir, const std::string& pathText) {
  // A package path may already name the program: "/opt/p/run.sh" with the text "run.sh" stays as
  // it is instead of becoming "/opt/p/run.sh/run.sh".
  if (std::string_view(pkgDir).ends_with(pathText)) return path::Clean(pkgDir);
  return path::Join(pkgDir, pathText);
}

// A string value of a desktop entry: backslashes escaped.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The program path as the one argument of an Exec value: quoted when it holds a reserved
// character, "%" doubled (it starts field codes), then escaped as any string value.
std::string execValue(std::string_view p) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = p.find_first_of(kReserved) != std::string_view::npos;
  std::string arg;
  if (quote) arg += '"';
  for (char c : p) {
    // Doubling is all a "%" needs, so it skips the backslash step below.
    if (c == '%') {
      arg += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    arg += c;
  }
  if (quote) arg += '"';
  // The two escapes add up: a$b is first quoted as "a\$b" and then stored as "a\\$b", and one
  // backslash in the path ends as four.
  return escapeValue(arg);
}

// The name becomes both a file name and the Name line. A slash would lead out of the Desktop
// folder, and a newline would start another line in the entry.
Error validateShortcutName(const std::string& name) {
  if (name.find('/') != std::string::npos || name == "." || name == ".." || hasControl(name))
    return Errorf("Cannot create shortcut - invalid shortcut name %q", name);
  return Error();
}

}  // namespace

// For "/opt/p" and "bin/run" the result is "/opt/p/bin/run" if that exists, else "/opt/p/run". The
// second path is returned untested, so the caller must check it.
std::string getUnixAppPath(const std::string& pkgDir, const std::string& pathText) {
  std::string p = joinedAppPath(pkgDir, pathText);
  if (exists(p)) return p;
  return path::Join(pkgDir, path::Base(p));
}

// Splits only at a single colon: "bin/run:My App" gives path "bin/run" and name "My App", while
// "a:b:c" stays whole as both. A package label overrides the name in either case.
std::pair<std::string, std::string> parseShortcutPathAndName(const std::string& entry,
                                                             const metadata::LocalPackage& pkg) {
  std::string pathText = entry, name = entry;
  size_t colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    pathText = entry.substr(0, colon);
    name = entry.substr(colon + 1);
  }
  if (!pkg.Label.empty()) name = pkg.Label;
  return {pathText, name};
}

std::string createDesktopFileContent(const std::string& name, const std::string& appPath) {
  return Sprintf(
      "[Desktop Entry]\nName=%s\nExec=%s\nPath=%s\nTerminal=false\nType=Application\n"
      "Version=1.0",
      escapeValue(name), execValue(appPath), escapeValue(path::Dir(appPath)));
}

// lstat and unlink act on the entry itself, so a link is removed and its target left alone. A
// missing file counts as success.
Error deleteExistingLinuxShortcut(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Errorf("Failed to identify .desktop file '%v'. Reason: %v\n", p,
                  PathError("lstat", p, errno));
  }
  if (::unlink(p.c_str()) != 0)
    return Errorf("Failed to remove old .desktop file '%v'. Reason: %v", p,
                  PathError("remove", p, errno));
  return Error();
}

Error createDesktopFile(const std::string& p, const std::string& content) {
  // O_NOFOLLOW: a link placed at the file's name must not redirect the write.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0775);
  Error err;
  if (fd < 0) {
    err = PathError("open", p, errno);
  } else {
    if (int e = fs::WriteAll(fd, content)) err = PathError("write", p, e);
    // A close error is reported only if the write succeeded, so the first cause is kept.
    if (::close(fd) != 0 && !err) err = PathError("close", p, errno);
  }
  if (err) return Errorf("Failed to create shortcut .desktop file: %s. Reason: %v", p, err);
  return Error();
}

Error setDesktopFileTrustStatus(const std::string& p) {
  proc::Cmd cmd("gio", {"set", p, "metadata::trusted", "true"});
  if (cmd.Path().find('/') == std::string::npos) {
    // The search-path lookup failed; Start reports why.
    return Errorf("Failed to find app 'gio' on PATH. Reason: %v", cmd.Start());
  }
  std::string out, errText;
  if (Error e = cmd.Run(&out, &errText))
    return Errorf("Failure setting trust attribute on file '%s'. Reason: %v", p, e);
  // A zero exit status is not enough: "error" or "fail" in either stream, in any letter case,
  // counts as failure too.
  std::string combined = out + errText;
  std::string lower = combined;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos)
    return Errorf("Failure setting trust attribute on file '%s'. Output: %v", p, combined);
  return Error();
}

// Compares cleaned path text and touches no file. With home "/home/u", "/home/u/Desktop/a.desktop"
// passes and "/home/u/Desktop/x/a.desktop" does not. A failed home lookup gives false.
bool isDesktopFilePath(const std::string& p) {
  auto [home, err] = getUserHomeDirPosixFn();
  if (err || home.empty() || !path::IsAbs(p)) return false;
  std::string clean = path::Clean(p);
  std::string base = path::Base(clean);
  return path::Dir(clean) == path::Join(home, "Desktop") && base != "." && base != "..";
}

Error createLinuxShortcut(metadata::LocalPackage& pkg, const std::vector<std::string>& entries) {
  if (entries.empty()) {
    Error e = Error::New("Shortcut list is empty");
    logger::LogError("Failed to create shortcut. Reason: %v", e);
    return e;
  }
  for (const std::string& entry : entries) {
    auto [pathText, name] = parseShortcutPathAndName(entry, pkg);
    if (Error e = validateShortcutName(name)) return e;
    // Tested before getUnixAppPath can fall back to the bare file name, which would hide that an
    // entry such as "../x/run" pointed outside the folder.
    std::string first = joinedAppPath(pkg.Path, pathText);
    if (!path::IsWithin(path::Clean(pkg.Path), first))
      return Errorf("Cannot create shortcut - path %s is outside the package folder %s", first,
                    pkg.Path);
    std::string appPath = getUnixAppPath(pkg.Path, pathText);
    if (!exists(appPath))
      return Errorf("Cannot create shortcut - path does not exist: %s", appPath);
    // A newline in the path would end the Exec line and let the rest be read as further keys.
    if (hasControl(appPath))
      return Errorf("Cannot create shortcut - invalid program path %q", appPath);
    std::string content = createDesktopFileContent(name, appPath);

    auto [home, herr] = getUserHomeDirPosixFn();
    if (herr) return Errorf("failed to get path to user home directory. Reason: %v", herr);
    std::string desktopFile = path::Join(home, "Desktop", name + ".desktop");

    // The old entry must go first: createDesktopFile refuses to open a link, so one left at this
    // name would make it fail.
    Error err = deleteExistingLinuxShortcut(desktopFile);
    if (!err) err = createDesktopFile(desktopFile, content);
    if (!err) {
      // Recorded before the trust step, so a failed trust step leaves no unrecorded file.
      pkg.Shortcuts.push_back(desktopFile);
      err = setDesktopFileTrustStatus(desktopFile);
    }
    if (err) {
      logger::LogError("Failed to create shortcut. Reason: %v", err);
      return err;
    }
    logger::Log("Success. Created shortcut at %s", desktopFile);
  }
  return Error();
}

}  // namespace kelt::kelt_core::commands
