#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_internal.h"

namespace kelt::vask::v_go {

namespace {

Error TarFailure(const Error& run_err, const std::string& stderr_text) {
  std::string trimmed(TrimSpace(stderr_text));
  if (trimmed.empty()) return Errorf("tar extraction failed: %w", run_err);
  return Errorf("tar extraction failed: %w; stderr: %s", run_err, trimmed);
}

// True when `name` is an executable on the search path; empty and relative entries are
// skipped, as a folder an archive controls must never supply the program.
bool OnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string file = dir + "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

struct Decompressor {
  const char* program = nullptr;
  std::vector<std::string> args;
};

// The decompressor's own threads where it has them: xz decompresses multi-block archives in
// parallel with -T0, lbzip2 and pigz stand in for bzip2 and gzip when they are installed.
Decompressor DecompressorFor(const std::string& letter, const std::string& archive) {
  static const bool pigz = OnPath("pigz"), lbzip2 = OnPath("lbzip2");
  if (letter == "z") return {pigz ? "pigz" : "gzip", {"-dc", "--", archive}};
  if (letter == "j") return {lbzip2 ? "lbzip2" : "bzip2", {"-dc", "--", archive}};
  if (letter == "J") return {"xz", {"-dc", "-T0", "--", archive}};
  return {};
}

// A child's standard error kept in memory without a pipe that could fill up and stall it.
struct StderrFile {
  int fd = ::memfd_create("kelt-tar-stderr", MFD_CLOEXEC);
  ~StderrFile() {
    if (fd >= 0) ::close(fd);
  }
  std::string Text() const {
    std::string out;
    if (fd < 0) return out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, n);
      off += n;
    }
    return out;
  }
};

}  // namespace

Error extractTar(const std::string& archive, const std::string& root, const std::string& letter,
                 bool* cancelled, const v_api::DownloadOptions* work) {
  *cancelled = false;
  Decompressor d = DecompressorFor(letter, archive);
  if (!d.program) return Errorf("doUnpackTar %s: unknown compression %q", archive, letter);

  // The decompressor writes straight into tar. tar keeps its own guards (no -P: a leading
  // "/" is stripped, members with ".." are skipped, links that point up or out are made
  // only at the end), and it runs in an empty staging folder that is checked afterwards.
  StderrFile unpack_err, tar_err;
  proc::Cmd unpack(d.program, d.args);
  unpack.SetStderrFile(unpack_err.fd);
  auto [out, perr] = unpack.StdoutPipe();
  if (perr) return TarFailure(perr, "");
  proc::Cmd tar("tar",
                {"--no-same-owner", "--no-same-permissions", "--no-overwrite-dir", "-xf", "-"});
  tar.SetDir(root);
  tar.SetStdinFile(out->fd());
  tar.SetStderrFile(tar_err.fd);
  if (Error e = unpack.Start()) return TarFailure(e, "");
  // Large pipe: fewer wake-ups between the decompressor's threads and tar.
  ::fcntl(out->fd(), F_SETPIPE_SZ, 1 << 20);
  if (Error e = tar.Start()) {
    out->Close();
    unpack.Signal(SIGKILL);
    unpack.Wait();
    return TarFailure(e, "");
  }
  out->Close();

  // A cancel stops both programs; without a watcher thread the run simply completes.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> stopped{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      std::unique_lock<std::mutex> l(mu);
      while (!done) {
        if (v_api::Cancelled(work)) {
          stopped = true;
          tar.Signal(SIGKILL);
          unpack.Signal(SIGKILL);
          return;
        }
        cv.wait_for(l, std::chrono::milliseconds(50));
      }
    });
  } catch (const std::system_error&) {
  }
  Error tar_wait = tar.Wait();
  Error unpack_wait = unpack.Wait();
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  if (watcher.joinable()) watcher.join();
  if (stopped) {
    *cancelled = true;
    return Error();
  }
  std::string errors(TrimSpace(unpack_err.Text() + "\n" + tar_err.Text()));
  if (tar_wait) return TarFailure(tar_wait, errors);
  if (unpack_wait) return TarFailure(unpack_wait, errors);
  return Error();
}

}  // namespace kelt::vask::v_go
