#include "kelt_cli/cmd/self_update.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/semver.h"
#include "base/url.h"
#include "kelt_cli/cmd/package_cmds.h"
#include "kelt_cli/cmd/report.h"
#include "kelt_cli/cmd/root.h"
#include "kelt_cli/cmd/valve.h"
#include "kelt_engines/kelt_engine/engine_installer.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/apack/descriptor.h"
#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_cli::cmd {

using kelt_core::metadata::Archive;
using kelt_core::metadata::LocalPackage;
using kelt_core::metadata::Package;
using kelt_libs::logger::Log;
using kelt_libs::logger::LogError;

Error hardLink(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) != 0) return PathError("link", from + " " + to, errno);
  return Error();
}

namespace {

// A folder removed with its content when the owner goes, unless released.
class OwnedFolder {
 public:
  explicit OwnedFolder(kelt_libs::util::SystemAPI& sys, std::string path = "")
      : sys_(sys), path_(std::move(path)) {}
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder() { Remove(); }
  void Reset(std::string path) {
    Remove();
    path_ = std::move(path);
  }
  void Remove() {
    if (!path_.empty()) (void)sys_.OSRemoveAll(path_);
    path_.clear();
  }
  std::string Release() { return std::exchange(path_, ""); }
  const std::string& Path() const { return path_; }

 private:
  kelt_libs::util::SystemAPI& sys_;
  std::string path_;
};

// An exclusive lock on a folder's side names, held until the owner goes: a lock file of the
// folder's (`lockName`), open for writing, since an NFS client locks nothing else.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  Error Lock(const std::string& dir, const std::string& lockName) {
    const std::string file = path::Join(dir, lockName);
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return PathError("open", file, errno);
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return LockError(file, errno);
    }
    return Error();
  }

 private:
  int fd_ = -1;
};

// Swaps two paths in one step; false where the file system cannot.
bool ExchangePaths(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? env : "/tmp";
}

std::pair<std::string, Error> MakeTempFolder(const std::string& prefix) {
  std::string templ = prefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return {"", PathError("mkdtemp", templ, errno)};
  return {templ, Error()};
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

Error RequireSignature(const Package& pkg, const Archive& archive) {
  // What is unpacked here is run by the tool: an archive that cannot be checked is not taken.
  if (!archive.Signature.empty()) return Error();
  return Errorf("package %s: archive %s has no signature; the update is refused",
                kelt_core::metadata::IdVersionOf(pkg.Id, pkg.Version),
                url::RedactText(archive.URL));
}

// The ELF identity a program must share with this one to run here.
struct ElfIdentity {
  unsigned char cls = 0, data = 0;
  uint16_t machine = 0, type = 0;
};

std::pair<ElfIdentity, Error> ReadElfIdentity(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, PathError("open", file, errno)};
  Elf64_Ehdr h{};
  ssize_t n = pread(fd, &h, sizeof h, 0);
  close(fd);
  if (n < 0) return {{}, PathError("read", file, errno)};
  if (n < static_cast<ssize_t>(EI_NIDENT) + 4 || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
    return {{}, Error::New("it is not an ELF executable")};
  }
  // e_type and e_machine sit at the same offsets in 32- and 64-bit headers.
  return {{h.e_ident[EI_CLASS], h.e_ident[EI_DATA], h.e_machine, h.e_type}, Error()};
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > 200) line = line.substr(0, 200) + "…";
  return line;
}

// The end of a text, for an error message.
std::string TextEnd(std::string text, size_t max = 2048) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > max) text = "…" + text.substr(text.size() - max);
  return text;
}

bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (w == word) return true;
  }
  return false;
}

// Runs `program --version` away from the user's files and the network; gives its standard
// output, or why it did not answer.
std::pair<std::string, Error> RunVersion(const std::string& program,
                                         std::chrono::milliseconds timeout) {
  auto [home, herr] = MakeTempFolder(path::Join(TempRoot(), "kelt-check-"));
  if (herr) return {"", herr};
  struct RemoveHome {
    std::string path;
    ~RemoveHome() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeHome{home};

  proc::Cmd cmd(program, {"--version"});
  cmd.SetDir(home);
  // Every proxy points at a closed port: whatever the program would fetch fails at once.
  const std::string closed = "http://127.0.0.1:9";
  std::vector<std::string> env = {"HOME=" + home,
                                  "TMPDIR=" + home,
                                  "LC_ALL=C",
                                  "http_proxy=" + closed,
                                  "https_proxy=" + closed,
                                  "HTTP_PROXY=" + closed,
                                  "HTTPS_PROXY=" + closed,
                                  "ALL_PROXY=" + closed,
                                  "all_proxy=" + closed,
                                  "no_proxy=",
                                  "NO_PROXY="};
  if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  cmd.SetEnv(std::move(env));
  cmd.SetEndsWithTool();
  const std::string errFile = path::Join(home, "stderr");
  int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFd < 0) return {"", PathError("open", errFile, errno)};
  cmd.SetStderrFile(errFd);
  auto [out, perr] = cmd.StdoutPipe();
  if (perr) {
    close(errFd);
    return {"", perr};
  }
  Error serr = cmd.Start();
  close(errFd);
  if (serr) return {"", serr};

  std::mutex mu;
  std::condition_variable_any cv;
  bool timedOut = false;
  std::jthread watch([&](std::stop_token st) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, timeout, [] { return false; }) && !st.stop_requested()) {
      timedOut = true;
      (void)cmd.Signal(SIGKILL);
      out->StopWaitingAt(std::chrono::steady_clock::now());
    }
  });
  // A version is a line: what comes after the first 64 KiB is read and dropped.
  std::string text;
  char buf[8192];
  for (;;) {
    auto [n, rerr] = out->Read(buf, sizeof buf);
    if (rerr || n == 0) break;
    if (text.size() < 64 * 1024) text.append(buf, n);
  }
  Error werr = cmd.Wait();
  watch.request_stop();
  watch.join();
  if (timedOut) {
    const int64_t ms = timeout.count();
    return {"", ms % 1000 == 0 ? Errorf("it did not answer --version within %d s", ms / 1000)
                               : Errorf("it did not answer --version within %d ms", ms)};
  }
  if (werr) {
    auto [errText, _] = fs::ReadFile(errFile);
    std::string end = TextEnd(errText);
    return {"", end.empty() ? Errorf("--version ended with %v", werr)
                            : Errorf("--version ended with %v: %s", werr, end)};
  }
  return {text, Error()};
}

}  // namespace

Error checkNewProgram(const std::string& program, const std::string& version,
                      std::chrono::milliseconds timeout) {
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) return PathError("stat", program, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("it is not a regular file");
  if (st.st_size == 0) return Error::New("it is empty");
  auto [got, gerr] = ReadElfIdentity(program);
  if (gerr) return gerr;
  auto [own, oerr] = ReadElfIdentity("/proc/self/exe");
  if (oerr) return Errorf("cannot read this program's own header: %v", oerr);
  if (got.cls != own.cls || got.data != own.data || got.machine != own.machine) {
    return Errorf("it is an ELF file for another machine (class %d, machine %d)",
                  static_cast<int>(got.cls), static_cast<int>(got.machine));
  }
  if (got.type != ET_EXEC && got.type != ET_DYN) {
    return Error::New("it is an ELF file but not an executable");
  }
  if ((st.st_mode & S_IXUSR) == 0) return Error::New("it is not executable");
  auto [out, rerr] = RunVersion(program, timeout);
  if (rerr) return rerr;
  if (!HasWord(out, version)) {
    return Errorf("it printed %s for --version instead of version %s", Quote(FirstLine(out)),
                  version);
  }
  return Error();
}

Error applyUpdateTo(kelt_libs::util::SystemAPI& sys, const std::string& target,
                    kelt_libs::util::Reader& content, const HardLinkFn& makeLink,
                    const StagedCheckFn& check) {
  auto [data, rerr] = sys.IOReadAll(content);
  if (rerr) return rerr;
  const std::string dir = path::Dir(target);
  const std::string name = path::Base(target);
  const std::string newPath = path::Join(dir, "." + name + ".new");
  const std::string oldPath = path::Join(dir, "." + name + ".old");

  // Two updates at once share the side names: one at a time per folder, or one could rename
  // the other's half-written file into place.
  FolderLock lock;
  if (Error e = lock.Lock(dir, "." + name + ".lock")) return e;

  // Made anew: no link or second name of another file at the new file's name may take the
  // write.
  auto [fd, oerr] = fs::CreateFresh(newPath, 0755);
  if (oerr) return oerr;
  int werr = fs::WriteAll(fd, data);
  if (werr == 0 && fsync(fd) != 0) werr = errno;
  if (close(fd) != 0 && werr == 0) werr = errno;
  if (werr != 0) {
    (void)unlink(newPath.c_str());
    return PathError("write", newPath, werr);
  }
  // The file that would take the program's name is the one tried.
  if (check) {
    if (Error e = check(newPath)) {
      (void)unlink(newPath.c_str());
      return e;
    }
  }

  if (!sys.OSIsNotExist(oldPath)) {
    if (Error e = sys.OSRemove(oldPath)) {
      (void)unlink(newPath.c_str());
      return e;
    }
  }
  // The old program gets its side name as a second link first, so that the program's own
  // name holds a complete program at every moment, even when the machine stops half-way. A
  // file system without links gets the plain rename and its roll-back.
  const bool linked = !makeLink(target, oldPath);
  if (!linked) {
    if (Error e = sys.OSRename(target, oldPath)) {
      (void)unlink(newPath.c_str());
      return e;
    }
  }
  if (Error moveErr = sys.OSRename(newPath, target)) {
    if (linked) {
      (void)sys.OSRemove(oldPath);
    } else if (Error back = sys.OSRename(oldPath, target)) {
      return Errorf("update failed: %w; rollback failed: %w", moveErr, back);
    }
    (void)unlink(newPath.c_str());
    return moveErr;
  }
  (void)sys.OSRemove(oldPath);
  return Error();
}

Error applyUpdate(kelt_libs::util::SystemAPI& sys, kelt_libs::util::Reader& content,
                  const StagedCheckFn& check) {
  auto [exe, err] = kelt_libs::util::executablePathFn();
  if (err) return err;
  char resolved[PATH_MAX];
  if (realpath(exe.c_str(), resolved) == nullptr) return PathError("realpath", exe, errno);
  return applyUpdateTo(sys, resolved, content, hardLink, check);
}

std::pair<std::optional<Package>, Error> findUpdatePkg(const Context& ctx, const std::string& id,
                                                       const std::string& current,
                                                       const std::string& forced) {
  auto [distroUri, derr] = ctx.util().GetConfigVal("distroUri");
  std::vector<Package> pkgs;
  Error serr;
  if (derr || distroUri.empty()) {
    std::tie(pkgs, serr) = ctx.core().SearchManifestPackages(id, current);
  } else {
    std::tie(pkgs, serr) =
        ctx.core().SearchPackagesOnRemotes(id, current, kelt_engines::engines_api::kArchiveEngine);
  }
  if (serr) return {std::nullopt, serr};

  if (!forced.empty()) {
    for (const auto& p : pkgs) {
      if (p.Version == forced) return {p, Error()};
    }
    return {std::nullopt, Error()};
  }
  auto [best, cerr] = semver::Parse(current);
  if (cerr) return {std::nullopt, cerr};
  std::optional<Package> found;
  for (const auto& p : pkgs) {
    auto [v, verr] = semver::Parse(p.Version);
    if (verr) return {std::nullopt, verr};
    if (semver::Compare(v, best) > 0) {
      best = v;
      found = p;
    }
  }
  return {found, Error()};
}

std::pair<Archive, Error> getArchive(const Context& ctx, const Package& pkg) {
  for (const auto& a : pkg.Archives) {
    if (a.OS != "linux" || a.Arch != "amd64") continue;
    Archive out = a;
    if (out.URL.rfind("http", 0) != 0) {
      auto [full, err] =
          kelt_engines::kelt_engine::makeUrlFromBase(out.URL, ctx.util(), {pkg.SourceUrl});
      if (err) {
        return {{},
                Errorf("package %s: cannot make URL for %s: %w", pkg.Id, url::RedactText(out.URL),
                       err)};
      }
      out.URL = full;
    }
    return {out, Error()};
  }
  return {{}, Errorf("package %s: no archive URL for %s; %s", pkg.Id, "linux", "amd64")};
}

std::pair<std::string, Error> archiveFileName(const std::string& archiveUrl) {
  auto [u, err] = url::Parse(archiveUrl);
  std::string last = err ? std::string() : u.LastPathElement();
  if (last.empty() || last == "." || last == ".." || last.find('/') != std::string::npos ||
      last.find('\0') != std::string::npos) {
    return {"", Errorf("archive URL %s names no file", url::RedactText(archiveUrl))};
  }
  return {last, Error()};
}

std::pair<std::string, Error> installKelt(const Context& ctx, const Package& pkg) {
  if (pkg.InstallerType != kelt_engines::engines_api::kArchiveEngine) {
    return {"", Errorf("package %s: %s is wrong type for KELT engine, must be: %s", pkg.Id,
                       pkg.InstallerType, kelt_engines::engines_api::kArchiveEngine)};
  }
  if (pkg.Archives.empty()) return {"", Errorf("package %s: no Archive info", pkg.Id)};
  auto [archive, aerr] = getArchive(ctx, pkg);
  if (aerr) return {"", aerr};
  if (Error e = RequireSignature(pkg, archive)) return {"", e};
  auto [fileName, ferr] = archiveFileName(archive.URL);
  if (ferr) return {"", ferr};

  auto [tmpPath, terr] = MakeTempFolder(path::Join(TempRoot(), pkg.Id));
  if (terr) return {"", Errorf("cannot create temp dir for KELT self-update: %v", terr)};
  OwnedFolder tmp(ctx.system(), tmpPath);
  const std::string file = path::Join(tmp.Path(), fileName);
  // The check runs on the download, before anything of it is unpacked.
  if (Error e = ctx.components.vask->DownloadFileFromURL(archive.URL, file, archive.Signature)) {
    return {"", Errorf("KELT self-update, error downloading pkg: %s : %v",
                       url::RedactText(archive.URL), e)};
  }
  if (Error e = ctx.components.vask->Unzip(file, tmp.Path())) {
    return {"", Errorf("KELT self-update, error unpacking pkg: %s, %s : %v", file, tmp.Path(), e)};
  }
  if (Error e = ctx.system().OSRemove(file)) {
    return {"", Errorf("KELT self-update, OS remove error: %s : %v", file, e)};
  }
  return {tmp.Release(), Error()};
}

std::pair<std::string, Error> keltSelfUpdate(const Context& ctx, const std::string& forced) {
  kelt_libs::util::SystemAPI& sys = ctx.system();
  auto [pkg, ferr] =
      findUpdatePkg(ctx, kKeltCliPackageId, forced.empty() ? keltVersion : forced, forced);
  if (ferr) return {"", ferr};
  if (!pkg) {
    if (!forced.empty()) {
      return {Sprintf("KELT Core current version %s: no updates to version %s available\n",
                      keltVersion, forced),
              Error()};
    }
    return {Sprintf("KELT Core current version %s: no updates available\n", keltVersion), Error()};
  }
  auto [tmpPath, ierr] = installKelt(ctx, *pkg);
  if (ierr) return {"", ierr};
  OwnedFolder tmp(sys, tmpPath);

  const std::string exe = path::Join(tmp.Path(), "kelt");
  if (sys.OSIsNotExist(exe)) return {"", Errorf("cannot find update file: %s", exe)};
  auto [file, oerr] = sys.OSOpen(exe);
  if (oerr) return {"", oerr};
  // Once replaced, the running program's own link names the removed old file.
  auto [self, xerr] = kelt_libs::util::executablePathFn();
  const std::string name = kelt_core::metadata::IdVersionOf(pkg->Id, pkg->Version);
  Error aerr = applyUpdate(sys, *file, [&](const std::string& staged) -> Error {
    if (Error e = checkNewProgram(staged, pkg->Version, ctx.newProgramTimeout)) {
      return Errorf("the new program %s does not run: %v", name, e);
    }
    return Error();
  });
  (void)file->Close();
  if (aerr) return {"", aerr};

  (void)sys.OSRemove(path::Join(ctx.util().KeltDir(), "kelt_template.ini"));

  if (xerr) {
    LogError("ERROR: failed to update tools.json os.Executable failed: %s", xerr);
  } else {
    LocalPackage rec;
    rec.Id = kKeltCliPackageId;
    rec.InstallerType = kelt_engines::engines_api::kArchiveEngine;
    rec.Label = "KELT CLI";
    rec.PackageType = "tools";
    rec.Overwrite = true;
    rec.Version = pkg->Version;
    rec.Path = self;
    // The registry's own entry for the program follows the Core's version and path: the
    // Core took the path when it was made, and it names the new executable now. The start-up
    // refresh must be over first.
    waitUpdateToolsDone(ctx);
    ctx.core().SetKeltVersion(pkg->Version);
    auto [registry, serr] = ctx.core().SyncTools({rec}, {});
    (void)registry;
    if (serr) LogError("ERROR: tools.json update error: %s", serr);
  }

  if (ctx.flags.json) {
    return {"{\"KELTCoreVersion\": " +
                nlohmann::json(pkg->Version)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                "}",
            Error()};
  }
  return {Sprintf("KELT core: updated to the version: %s", pkg->Version), Error()};
}

namespace {

// One engine brought to `pkg`; on any failure the previous engine folder and record stay.
Error updateOneEngine(const Context& ctx, const kelt_engines::engines_api::EngineInfo& engine,
                      const Package& pkg, const std::string& oldVersion) {
  kelt_libs::util::SystemAPI& sys = ctx.system();
  kelt_libs::util::VaskGoAPI& vask = *ctx.components.vask;
  const std::string& name = engine.Name;
  // The name becomes a folder that is emptied and refilled: only the known engines qualify.
  if (kelt_libs::apack::installerEnginesMap.count(name) == 0) {
    return Errorf("cannot update engine %q: not a known engine", name);
  }
  auto [archive, aerr] = getArchive(ctx, pkg);
  if (aerr) return aerr;
  if (Error e = RequireSignature(pkg, archive)) return e;
  auto [fileName, ferr] = archiveFileName(archive.URL);
  if (ferr) return ferr;

  const std::string engineDir = kelt_engines::kelt_engine::EngineFolder(vask, name);
  const std::string stagingDir = engineDir + ".copy";
  // Updates of engines at once would share the staging folder: one at a time.
  FolderLock lock;
  if (Error e = lock.Lock(path::Dir(engineDir), ".update.lock")) return e;
  if (Error e = sys.OSRemoveAll(stagingDir)) return e;
  if (mkdir(stagingDir.c_str(), 0777) != 0) return PathError("mkdir", stagingDir, errno);
  OwnedFolder staging(sys, stagingDir);

  const std::string file = path::Join(stagingDir, fileName);
  if (Error e = vask.DownloadFileFromURL(archive.URL, file, archive.Signature)) return e;
  if (Error e = vask.Unzip(file, stagingDir)) return e;

  // The old folder is kept until the new engine has initialised. Where the file system can,
  // the two folders swap in one step, so that the engine's folder always holds a complete
  // engine; otherwise the old one is set aside first.
  OwnedFolder kept(sys);
  const bool hadEngine = !sys.OSIsNotExist(engineDir);
  if (hadEngine) {
    if (ExchangePaths(stagingDir, engineDir)) {
      kept.Reset(staging.Release());
    } else {
      auto [keptPath, kerr] =
          MakeTempFolder(path::Join(path::Dir(engineDir), "." + name + ".old-"));
      if (kerr) return kerr;
      kept.Reset(keptPath);
      if (Error e = sys.OSRename(engineDir, kept.Path())) return e;
    }
  }
  auto restore = [&]() -> Error {
    kelt_libs::apack::ForgetEngineApack(name);
    if (!hadEngine) return sys.OSRemoveAll(engineDir);
    // Swapped back, the new engine lies where the old one was kept and goes with it.
    if (ExchangePaths(kept.Path(), engineDir)) return Error();
    Error e = sys.OSRemoveAll(engineDir);
    if (!e) e = sys.OSRename(kept.Path(), engineDir);
    // Put back or not, the old folder is never removed from here on.
    const std::string keptPath = kept.Release();
    if (e) {
      LogError("engineUpdate: cannot restore engine %s (its folder is kept at %s): %v", name,
               keptPath, e);
    }
    return e;
  };
  if (!staging.Path().empty()) {
    if (Error e = sys.OSRename(stagingDir, engineDir)) {
      if (hadEngine) (void)restore();
      return e;
    }
    staging.Release();
  }
  kelt_libs::apack::ForgetEngineApack(name);

  // The new engine must answer with the version it was published as before it is recorded;
  // an engine without a version function is taken on its initialisation alone.
  auto [said, verr] = engine.API->Version();
  if (!(verr && verr.Message().find("function not found for:") != std::string::npos)) {
    std::string why;
    if (verr) {
      why = verr.Message();
    } else if (!HasWord(said, pkg.Version)) {
      why = Sprintf("it printed %s for its version instead of %s", Quote(FirstLine(said)),
                    pkg.Version);
    }
    if (!why.empty()) {
      (void)restore();
      return Errorf("the new engine %s does not run: %s",
                    kelt_core::metadata::IdVersionOf(name, pkg.Version), why);
    }
  }

  // Only this engine's record changes, under the database's lock.
  auto setVersion = [&](const std::string& version) {
    return ctx.util().UpdateLocals([&](std::vector<LocalPackage>& list) -> Error {
      for (auto& p : list) {
        if (p.Id == name) {
          p.Version = version;
          return Error();
        }
      }
      return Errorf("engine %s is not installed", name);
    });
  };
  if (Error e = setVersion(pkg.Version)) {
    (void)restore();
    return e;
  }
  auto [out, ierr] = engine.API->Initialize();
  Log("engineUpdate Engine initialize. Output: '%s' Error: %v", out, ierr);
  if (ierr) {
    if (!restore()) (void)setVersion(oldVersion);
    return Errorf("Failed to initialize engine. Reason: %v", ierr);
  }
  return Error();
}

}  // namespace

std::pair<std::string, Error> engineUpdate(const Context& ctx, const std::string& name,
                                           const std::string& forceUpdate) {
  if (name == kelt_engines::engines_api::kArchiveEngine) {
    return {"Archive engine is built-in to kelt_cli, use 'kelt update' command to update it",
            Error()};
  }
  auto [engines, gerr] = ctx.components.engines->GetInstalledEngines();
  if (gerr) return {"", gerr};
  std::vector<kelt_engines::engines_api::EngineInfo> selected;
  if (!name.empty()) {
    for (const auto& e : engines) {
      if (e.Name == name) selected.push_back(e);
    }
    if (selected.empty()) return {"", Errorf("engine %s is not installed", name)};
  } else {
    selected = engines;
  }
  const std::string forced = name.empty() ? "" : forceUpdate;
  auto [locals, lerr] = ctx.util().ReadLocals();
  if (lerr) return {"", lerr};

  std::vector<std::string> lines;
  for (const auto& engine : selected) {
    if (engine.Name == kelt_engines::engines_api::kArchiveEngine || !engine.API) continue;
    const LocalPackage* rec = nullptr;
    for (const auto& p : locals) {
      if (p.Id == engine.Name) {
        rec = &p;
        break;
      }
    }
    if (rec == nullptr)
      return {JoinLines(lines), Errorf("engine %s is not installed", engine.Name)};
    auto [pkg, ferr] = findUpdatePkg(ctx, engine.Name, rec->Version, forced);
    if (ferr) return {JoinLines(lines), ferr};
    if (!pkg) {
      lines.push_back(
          Sprintf("%s engine, current version %s: no updates found", engine.Name, rec->Version));
      continue;
    }
    if (Error e = updateOneEngine(ctx, engine, *pkg, rec->Version)) return {JoinLines(lines), e};
    lines.push_back(Sprintf("%s updated to the version: %s", engine.Name, pkg->Version));
  }
  return {JoinLines(lines), Error()};
}

void registerSelfUpdate(Context& ctx) {
  ctx.plugins.updateSelf = [](Context& ctx, const std::string& forced) -> Error {
    const bool json = ctx.flags.json;
    auto valve = ValveIfJson(json);
    if (forced.empty()) {
      auto [text, err] = engineUpdate(ctx, "", forced);
      if (Error e = PrintResult(text, err)) return e;
      valve = ValveIfJson(json);
    }
    auto [text, err] = keltSelfUpdate(ctx, forced);
    return PrintResult(text, err);
  };
  ctx.plugins.updateEngine = [](Context& ctx, const std::string& engine,
                                const std::string& forced) -> Error {
    auto valve = ValveIfJson(ctx.flags.json);
    auto [text, err] = engineUpdate(ctx, engine, forced);
    return PrintResult(text, err);
  };
}

}  // namespace kelt::kelt_cli::cmd
