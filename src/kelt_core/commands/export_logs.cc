/*
 * Gathers log files from fixed places under the home folder and packs them into one zip archive in
 * a target folder. ExportLogs copies the sources into a temporary folder, adds a readme listing
 * them, zips that folder under a hidden name and then gives the archive the first free name. Copy
 * problems do not stop the export: they are collected as text, written to an error file in the
 * target and returned beside the archive's path. Home lookup, temporary folder, clock and stream
 * copy go through replaceable function variables. The temporary folder must outlive the zip step,
 * because libzip reads the files only when the archive is closed.
 */
#include "kelt_core/commands/internal/export_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_core::commands::logexport {

namespace {

using kelt_libs::logger::LogError;

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Not copyable: two owners would close the same descriptor number twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error DefaultCopyStream(int in, int out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return Error::New(Sprintf("read: %s", ErrnoText(errno)));
    }
    if (n == 0) return Error();
    if (int e = fs::WriteAll(out, std::string_view(buf, static_cast<size_t>(n))))
      return Error::New(Sprintf("write: %s", ErrnoText(e)));
  }
}

std::pair<std::string, Error> DefaultMakeTempDir() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X's inside this string, so tmpl holds the real folder name
  // afterwards.
  std::string tmpl = path::Join(base, "kelt-logsXXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return {"", PathError("mkdirtemp", tmpl, errno)};
  return {tmpl, Error()};
}

// The names in `dir`, sorted; "." and ".." left out.
std::pair<std::vector<std::string>, Error> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {{}, PathError("open", dir, errno)};
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return {{}, PathError("readdirent", dir, err)};
  std::sort(names.begin(), names.end());
  return {names, Error()};
}

// Gives local time. The buffer holds 64 bytes, and the longest format used in this file yields 19
// characters.
std::string Timestamp(std::chrono::system_clock::time_point now, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Copies the regular file `src` to `dst`. A source that is not a regular file once opened
// (or, without `follow`, a link) is passed over: {false, no error}.
std::pair<bool, Error> copyFile(const std::string& src, const std::string& dst, bool follow) {
  // O_NONBLOCK: opening a fifo must never wait for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  Fd in(::open(src.c_str(), flags));
  if (in.fd < 0) {
    // With O_NOFOLLOW, ELOOP means the source is a link, which is passed over. When links are
    // followed it is a real error, such as a loop of links.
    if (!follow && errno == ELOOP) return {false, Error()};
    return {false, Errorf("failed to open source file: %v", PathError("open", src, errno))};
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file tested is the very one copied.
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {false, Error()};
  // Folders are made only once the source is accepted, so a skipped file leaves no empty folder
  // behind.
  if (Error e = fs::MkdirAll(path::Dir(dst), 0755))
    return {false, Errorf("failed to create destination parent dirs: %v", e)};
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.fd < 0)
    return {false, Errorf("failed to create destination file: %v", PathError("open", dst, errno))};
  if (Error e = copyStreamFn(in.fd, out.fd)) {
    ::unlink(dst.c_str());  // a half copy would be exported as if it were the log
    return {false, Errorf("failed to copy file contents: %v", e)};
  }
  return {true, Error()};
}

// Walks the global log folder below `rel`; false when the walk itself failed.
bool walkGlobal(const std::string& root, const std::string& rel, const std::string& tmp,
                std::string& problems) {
  const std::string dir = path::Join(root, rel);
  auto [names, err] = SortedNames(dir);
  // An unreadable folder ends the whole walk, not just its branch. Files copied up to then stay
  // and are still exported.
  if (err) {
    problems += Sprintf("failed to walk global log dir %s: %v\n", root, err);
    return false;
  }
  for (const auto& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    const std::string child = path::Join(root, child_rel);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      problems +=
          Sprintf("failed to walk global log dir %s: %v\n", root, PathError("lstat", child, errno));
      return false;
    }
    // Depth counts from the log root, so "a/b.log" has depth 2. A file at the limit is still
    // copied, but a folder at the limit is not entered, since its files would lie one level
    // deeper.
    const int depth = relPathDepth(child_rel);
    if (S_ISDIR(st.st_mode)) {
      if (depth >= maxEntireLogDirectoryDepth) continue;
      if (!walkGlobal(root, child_rel, tmp, problems)) return false;
    } else if (S_ISREG(st.st_mode) && depth <= maxEntireLogDirectoryDepth) {
      auto [copied, cerr] = copyFile(child, path::Join(tmp, child_rel), false);
      // One failed file is only noted, and the walk goes on.
      if (cerr) problems += Sprintf("failed to copy %s: %v\n", child, cerr);
    }
    // Links, sockets, fifos and devices are never exported.
  }
  return true;
}

std::string copyEntireLogDirectory(const logExportSource& src, const std::string& tmp) {
  struct stat st {};
  // stat follows links, so the log folder itself may be a link, although links found inside it are
  // skipped. A missing folder is no problem and adds no text.
  if (::stat(src.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return Sprintf("failed to stat %s: %v\n", src.path, PathError("stat", src.path, errno));
  }
  if (!S_ISDIR(st.st_mode))
    return Sprintf("global log path exists but is not a directory: %s\n", src.path);
  std::string problems;
  // The result can be ignored: whenever the walk fails it has already added its reason to
  // problems.
  walkGlobal(src.path, "", tmp, problems);
  return problems;
}

std::string copyRestrictedLogFiles(kelt_libs::util::SystemAPI& sys, const logExportSource& src,
                                   const std::string& tmp) {
  if (sys.OSIsNotExist(src.path)) return "";
  // Each of these sources gets its own subfolder, so files with equal names do not overwrite each
  // other. The global logs go straight into the root of tmp.
  const std::string sub = path::Join(tmp, src.name);
  if (Error e = sys.OSMkdirAll(sub, 0755))
    return Sprintf("failed to create export subdir %s: %v\n", sub, e);
  struct stat st {};
  if (::stat(src.path.c_str(), &st) != 0)
    return Sprintf("failed to get file info for %s: %v\n", src.path,
                   PathError("stat", src.path, errno));
  std::string problems;
  if (S_ISDIR(st.st_mode)) {
    auto [names, err] = SortedNames(src.path);
    if (err) return Sprintf("failed to glob log files in %s: %v\n", src.path, err);
    for (const auto& name : names) {
      // Takes only names directly in this folder that end in ".log", in lower case. The length
      // test comes first because size() - 4 would wrap around for shorter names.
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
      const std::string file = path::Join(src.path, name);
      auto [copied, cerr] = copyFile(file, path::Join(sub, name), false);
      if (cerr) problems += Sprintf("failed to copy %s: %v\n", file, cerr);
    }
  } else {
    // A source that is a single file is opened with links followed, unlike the files found by
    // listing a folder.
    auto [copied, cerr] = copyFile(src.path, path::Join(sub, path::Base(src.path)), true);
    if (cerr) problems += Sprintf("failed to copy %s: %v\n", src.path, cerr);
  }
  return problems;
}

// Runs through the whole source list even when some fail, and joins their texts into one error.
// Each text ends in a newline, so they can be appended as they are.
Error copyLogFiles(kelt_libs::util::SystemAPI& sys, const std::vector<logExportSource>& sources,
                   const std::string& tmp) {
  std::string problems;
  for (const auto& s : sources)
    problems +=
        s.isGlobalLogDir ? copyEntireLogDirectory(s, tmp) : copyRestrictedLogFiles(sys, s, tmp);
  if (problems.empty()) return Error();
  return Error::New(problems);
}

std::string readmeText(const std::vector<std::string>& files,
                       std::chrono::system_clock::time_point now) {
  std::string text = "KELT Log Export\n";
  text += "Date: " + Timestamp(now, "%Y-%m-%d %H:%M:%S") + "\n\n";
  if (files.empty()) return text + "No log files were found.\n";
  text += "Included files:\n";
  for (const auto& f : files) text += Sprintf("- %s\n", f);
  return text;
}

// The text belongs to the archive, so it must be taken before zip_discard.
Error zipError(zip_t* za) { return Error::New(zip_strerror(za)); }

Error addFileToZip(zip_t* za, const std::string& file, const std::string& name) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.fd < 0)
    return Errorf("addFileToZip: failed to open file %s: %v", file, PathError("open", file, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0)
    return Errorf("addFileToZip: failed to get file info for %s: %v", file,
                  PathError("stat", file, errno));
  if (!S_ISREG(st.st_mode))
    return Errorf("addFileToZip: failed to create file info header for %s: %v", file,
                  Error::New("not a regular file"));
  // This only registers the path; the data is read in zip_close, so the file must stay in place
  // until then.
  zip_source_t* zs = zip_source_file(za, file.c_str(), 0, -1);
  if (zs == nullptr)
    return Errorf("addFileToZip: failed to create file info header for %s: %v", file, zipError(za));
  zip_int64_t idx = zip_file_add(za, name.c_str(), zs, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // A successful zip_file_add hands the source to the archive. Only after a failure does it
    // still belong to this function and need freeing.
    zip_source_free(zs);
    return Errorf("addFileToZip: failed to create writer for %s: %v", file, zipError(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // Level 0 means the default compression level. The Unix mode sits in the upper 16 bits of the
  // attributes: a regular file with mode 0644 is 0100644 in octal, or 0x81A4, and is stored as
  // 0x81A40000.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(za, i, st.st_mtime, 0) != 0 ||
      zip_file_set_external_attributes(
          za, i, 0, ZIP_OPSYS_UNIX,
          static_cast<zip_uint32_t>((S_IFREG | (st.st_mode & 0777)) << 16)) != 0)
    return Errorf("addFileToZip: failed to create file info header for %s: %v", file, zipError(za));
  return Error();
}

// Adds every file below `dir` (lexical order) under its path relative to `tmp`.
Error addDirToZip(zip_t* za, const std::string& tmp, const std::string& rel) {
  auto [names, err] = SortedNames(path::Join(tmp, rel));
  if (err) return err;
  for (const auto& n : names) {
    // rel must not be empty here, or entry names would start with "/". createZipFromDir therefore
    // handles the top level itself. Folders get no entry of their own, so empty ones do not appear
    // in the archive.
    const std::string child_rel = rel + "/" + n;
    const std::string child = path::Join(tmp, child_rel);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) return PathError("lstat", child, errno);
    if (S_ISDIR(st.st_mode)) {
      if (Error e = addDirToZip(za, tmp, child_rel)) return e;
    } else if (S_ISREG(st.st_mode)) {
      if (Error e = addFileToZip(za, child, child_rel)) return e;
    }
  }
  return Error();
}

std::string randomHex() {
  std::random_device rd;
  return Sprintf("%08x%08x", static_cast<uint32_t>(rd()), static_cast<uint32_t>(rd()));
}

// Claims `final` for the finished archive at `part` without ever replacing a file there.
// false with no error: the name is taken.
std::pair<bool, Error> publish(const std::string& part, const std::string& final_path) {
  // link fails if the name exists, so test and claim are one step. The part name remains as a
  // second link, which the guard in createZipFromDir removes.
  if (::link(part.c_str(), final_path.c_str()) == 0) return {true, Error()};
  if (errno == EEXIST) return {false, Error()};
  // File systems without hard links: claim the name first, then move over our own claim.
  int fd = ::open(final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {false, Error()};
    return {false, PathError("open", final_path, errno)};
  }
  ::close(fd);
  // Replaces the empty file created just above. If that fails, the empty claim is removed so that
  // it does not pass for an archive.
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    ::unlink(final_path.c_str());
    return {false, PathError("rename", part, e)};
  }
  return {true, Error()};
}

// Gives 200 names in order of preference: the plain name, the same with _01 to _99, then the name
// with a time stamp and again _01 to _99. Both getAvailableZipPath and createZipFromDir rely on
// this order.
std::vector<std::string> candidateNames(std::chrono::system_clock::time_point now) {
  std::vector<std::string> names{std::string(kZipBaseName) + ".zip"};
  for (int i = 1; i <= 99; ++i) names.push_back(Sprintf("%s_%02d.zip", kZipBaseName, i));
  const std::string stamp = Sprintf("%s_%s", kZipBaseName, Timestamp(now, "%Y%m%d_%H%M%S"));
  names.push_back(stamp + ".zip");
  for (int i = 1; i <= 99; ++i) names.push_back(Sprintf("%s_%02d.zip", stamp, i));
  return names;
}

// lstat makes a dangling link count as taken. So does any error other than ENOENT, since the name
// is then not known to be free.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Writes the archive of `tmp` and gives it the first free name in `target`.
std::pair<std::string, Error> createZipFromDir(const std::string& tmp, const std::string& target,
                                               std::chrono::system_clock::time_point now) {
  // The part file lies in the target folder itself, because hard links and renames work only
  // within one file system. Process id and random digits keep parallel exports apart.
  const std::string part =
      path::Join(target, "." + std::string(kZipBaseName) + "-" + std::to_string(::getpid()) + "-" +
                             randomHex() + ".part");
  // Runs on each return after this point. It clears a failed archive or, after a hard link, the
  // spare name; after a rename there is nothing left and the failed unlink does no harm.
  struct PartGuard {
    const std::string& p;
    ~PartGuard() { ::unlink(p.c_str()); }
  } guard{part};

  int zerr = 0;
  zip_t* za = zip_open(part.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (za == nullptr) {
    // No archive handle exists yet to ask for a message, so the text is made from the bare error
    // code.
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e = Errorf("failed to create zip file: %v", Error::New(zip_error_strerror(&ze)));
    zip_error_fini(&ze);
    return {"", e};
  }
  auto [names, err] = SortedNames(tmp);
  if (err) {
    zip_discard(za);
    return {"", Errorf("failed to read source directory: %v", err)};
  }
  for (const auto& n : names) {
    const std::string child = path::Join(tmp, n);
    struct stat st {};
    Error e;
    if (::lstat(child.c_str(), &st) != 0) {
      e = Errorf("failed to add %s to zip: %v", n, PathError("lstat", child, errno));
    } else if (S_ISDIR(st.st_mode)) {
      if (Error de = addDirToZip(za, tmp, n))
        e = Errorf("failed to add directory %s to zip: %v", n, de);
    } else if (S_ISREG(st.st_mode)) {
      if (Error fe = addFileToZip(za, child, n)) e = Errorf("failed to add %s to zip: %v", n, fe);
    }
    if (e) {
      zip_discard(za);
      return {"", e};
    }
  }
  // The archive is written only here, so read and disk errors can show up this late. A failed
  // close leaves the handle open, and it must still be discarded.
  if (zip_close(za) != 0) {
    Error e = Errorf("failed to create zip file: %v", zipError(za));
    zip_discard(za);
    return {"", e};
  }
  // This name is only a starting point, since another process may take it before publish does. The
  // loop then tries the later names, and an empty result, when all are taken, leads straight to
  // the error below.
  const std::string first = getAvailableZipPath(target, now);
  const auto all = candidateNames(now);
  auto it = std::find(all.begin(), all.end(), path::Base(first));
  for (; it != all.end(); ++it) {
    const std::string candidate = path::Join(target, *it);
    auto [done, perr] = publish(part, candidate);
    if (perr) return {"", Errorf("failed to create zip file: %v", perr)};
    if (done) return {candidate, Error()};
  }
  return {"", Errorf("failed to create zip file: %v",
                     Error::New("every archive name in " + target + " is taken"))};
}

}  // namespace

std::function<std::pair<std::string, Error>()> userHomeDirFn = [] { return fs::HomeDir(); };
std::function<std::pair<std::string, Error>()> makeTempDirFn = DefaultMakeTempDir;
std::function<std::chrono::system_clock::time_point()> nowFn = [] {
  return std::chrono::system_clock::now();
};
// copyFile copies through this variable, so a replacement sees the open source and target
// descriptors.
std::function<Error(int, int)> copyStreamFn = DefaultCopyStream;

// The first field names the subfolder in the export for sources whose flag is false. A true flag
// selects the recursive copy of the global logs. The last source is a single file rather than a
// folder.
std::vector<logExportSource> logExportSources(const std::string& home) {
  return {
      {"global_logs", path::Join(home, ".varnel", "logs"), true},
      {"pelvor", path::Join(home, ".varnel", "pv", ".metadata"), false},
      {"quindle", path::Join(home, "ZendrelTrovia", "qd_workspace", ".metadata"), false},
      {"zendrel_trovia", path::Join(home, "ZendrelTrovia", "v6_workspace", ".metadata"), false},
      {"mivra_legacy", path::Join(home, ".ostrel", "ostrel.core.log"), false},
  };
}

// Counts path parts after cleaning: "a/b.log" gives 2, "./a" gives 1 and "." gives 0.
int relPathDepth(const std::string& rel) {
  int n = 0;
  for (const auto& part : std::filesystem::path(path::Clean(rel))) {
    const std::string s = part.string();
    if (!s.empty() && s != ".") ++n;
  }
  return n;
}

std::pair<std::vector<std::string>, Error> listRelativeFilePaths(const std::string& dir) {
  std::vector<std::string> out;
  std::function<Error(const std::string&)> walk = [&](const std::string& rel) -> Error {
    const std::string abs = rel.empty() ? dir : path::Join(dir, rel);
    auto [names, err] = SortedNames(abs);
    if (err) return err;
    for (const auto& n : names) {
      const std::string child_rel = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::lstat(path::Join(dir, child_rel).c_str(), &st) != 0)
        return PathError("lstat", path::Join(dir, child_rel), errno);
      if (S_ISDIR(st.st_mode)) {
        // Only files are listed, and a readme name is left out at any depth. If the walk fails,
        // the paths found so far are returned along with the error.
        if (Error e = walk(child_rel)) return e;
      } else if (n != kReadmeName) {
        out.push_back(child_rel);
      }
    }
    return Error();
  };
  Error e = walk("");
  return {out, e};
}

// Returns an empty string when all candidate names are taken. The name is not reserved, so it may
// be gone by the time it is used.
std::string getAvailableZipPath(const std::string& dir, std::chrono::system_clock::time_point now) {
  for (const auto& n : candidateNames(now)) {
    const std::string p = path::Join(dir, n);
    if (!Exists(p)) return p;
  }
  return "";
}

std::pair<std::string, Error> ExportLogs(kelt_libs::util::SystemAPI& sys, const std::string& target,
                                         bool overwrite) {
  if (sys.OSIsNotExist(target)) {
    if (Error e = sys.OSMkdirAll(target, 0777))
      return {"", Errorf("failed to create directory %s: %v", target, e)};
  }
  auto [tmp, terr] = makeTempDirFn();
  if (terr) return {"", Errorf("failed to create temporary directory: %v", terr)};
  // Declared only after the folder was made, so it never runs on an empty path. It then removes
  // the folder on each way out, and a failure to do so is only logged.
  struct TmpGuard {
    kelt_libs::util::SystemAPI& sys;
    const std::string& dir;
    ~TmpGuard() {
      if (Error e = sys.OSRemoveAll(dir))
        LogError("failed to remove temp directory %s: %v", dir, e);
    }
  } tmp_guard{sys, tmp};

  auto [home, herr] = userHomeDirFn();
  if (herr) return {"", Errorf("failed to get user home directory: %v", herr)};

  const auto now = nowFn();
  Error problems = copyLogFiles(sys, logExportSources(home), tmp);
  std::string error_text = problems ? problems.Message() : "";

  // Listed before the readme is written, so the list holds only copied logs. On failure the readme
  // shows the part that was found.
  auto [files, lerr] = listRelativeFilePaths(tmp);
  if (lerr) error_text += Sprintf("failed to walk temp directory %s: %v\n", tmp, lerr);
  if (Error e = fs::WriteFile(path::Join(tmp, kReadmeName), readmeText(files, now), 0644))
    error_text += Sprintf("failed to create readme.txt: %v\n", e);

  // The error file goes into the target beside the archive, so it can be read even if zipping
  // fails.
  if (!error_text.empty()) {
    if (Error e = fs::WriteFile(path::Join(target, kErrorFileName), error_text, 0644))
      LogError("There were errors writing out the error log file! %v\n%s", e, error_text);
  }

  // Removes only the plain name, which makes it the first free one again; numbered and stamped
  // archives stay. Without overwrite, an existing plain archive makes the new one take _01 or the
  // next free name.
  if (overwrite) {
    const std::string old = path::Join(target, std::string(kZipBaseName) + ".zip");
    if (!sys.OSIsNotExist(old)) {
      if (Error e = sys.OSRemove(old))
        return {"", Errorf("failed to remove existing zip file %s: %v", old, e)};
    }
  }

  auto [zip_path, zerr] = createZipFromDir(tmp, target, now);
  if (zerr) return {"", Errorf("failed to create zip file: %v", zerr)};
  // A path together with an error means the archive exists but some logs could not be copied.
  // Listing and readme failures appear only in the error file.
  return {zip_path, problems};
}

}  // namespace kelt::kelt_core::commands::logexport

namespace kelt::kelt_core::commands {

std::pair<std::string, Error> Core::ExportLogs(const std::string& target, bool overwrite) {
  return logexport::ExportLogs(*system, target, overwrite);
}

}  // namespace kelt::kelt_core::commands
