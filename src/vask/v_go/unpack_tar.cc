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
// Without an archive it reads its standard input.
Decompressor DecompressorFor(const std::string& letter, const std::string& archive) {
  static const bool pigz = OnPath("pigz"), lbzip2 = OnPath("lbzip2");
  Decompressor d;
  if (letter == "z") d = {pigz ? "pigz" : "gzip", {"-dc"}};
  if (letter == "j") d = {lbzip2 ? "lbzip2" : "bzip2", {"-dc"}};
  if (letter == "J") d = {"xz", {"-dc", "-T0"}};
  if (d.program && !archive.empty()) d.args.insert(d.args.end(), {"--", archive});
  return d;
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

// The decompressor writes straight into tar. tar keeps its own guards (no -P: a leading "/"
// is stripped, members with ".." are skipped, links that point up or out are made only at
// the end), and it runs in an empty staging folder that is checked afterwards.
struct TarRun::Programs {
  explicit Programs(const Decompressor& d)
      : unpack(d.program, d.args),
        tar("tar", {"--no-same-owner", "--no-same-permissions", "--no-overwrite-dir", "-xf", "-"}) {
  }
  StderrFile unpack_err, tar_err;
  proc::Cmd unpack, tar;

  // A program that has ended can no longer be signalled; its Wait tells how it ended.
  void Kill() {
    (void)tar.Signal(SIGKILL);
    (void)unpack.Signal(SIGKILL);
  }
};

TarRun::TarRun() = default;

TarRun::~TarRun() {
  if (input_ >= 0) ::close(input_);
  if (!programs_) return;
  if (!waited_) {
    // Abandoned: killed and reaped, their ends say nothing the caller asked for.
    programs_->Kill();
    (void)programs_->tar.Wait();
    (void)programs_->unpack.Wait();
  }
  StopWatching();
}

Error TarRun::Start(const std::string& archive, const std::string& root, const std::string& letter,
                    const v_api::DownloadOptions* work) {
  Decompressor d = DecompressorFor(letter, archive);
  if (!d.program) return Errorf("doUnpackTar %s: unknown compression %q", archive, letter);
  auto p = std::make_unique<Programs>(d);
  int in[2] = {-1, -1};
  if (archive.empty()) {
    if (::pipe2(in, O_CLOEXEC) != 0) return TarFailure(PathError("pipe", "", errno), "");
    ::fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    p->unpack.SetStdinFile(in[0]);
  }
  auto closeInput = [&] {
    for (int fd : in)
      if (fd >= 0) ::close(fd);
  };
  p->unpack.SetStderrFile(p->unpack_err.fd);
  auto [out, perr] = p->unpack.StdoutPipe();
  if (perr) {
    closeInput();
    return TarFailure(perr, "");
  }
  p->tar.SetDir(root);
  p->tar.SetStdinFile(out->fd());
  p->tar.SetStderrFile(p->tar_err.fd);
  if (Error e = p->unpack.Start()) {
    closeInput();
    return TarFailure(e, "");
  }
  if (in[0] >= 0) ::close(in[0]);
  // Large pipe: fewer wake-ups between the decompressor's threads and tar.
  ::fcntl(out->fd(), F_SETPIPE_SZ, 1 << 20);
  if (Error e = p->tar.Start()) {
    out->Close();
    if (in[1] >= 0) ::close(in[1]);
    // Reaped only: tar's failure to start is the one to report.
    (void)p->unpack.Signal(SIGKILL);
    (void)p->unpack.Wait();
    return TarFailure(e, "");
  }
  out->Close();
  input_ = in[1];
  programs_ = std::move(p);

  // A cancel stops both programs; without a watcher thread the run simply completes.
  try {
    watcher_ = std::thread([this, work] {
      std::unique_lock<std::mutex> l(mu_);
      while (!done_) {
        if (v_api::Cancelled(work)) {
          stopped_ = true;
          programs_->Kill();
          return;
        }
        cv_.wait_for(l, std::chrono::milliseconds(50));
      }
    });
  } catch (const std::system_error&) {
  }
  return Error();
}

bool TarRun::Feed(std::string_view data) {
  while (input_ >= 0 && !data.empty()) {
    ssize_t n = ::write(input_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The decompressor has gone: its own failure tells why.
      CloseInput();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return input_ >= 0;
}

void TarRun::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void TarRun::Stop() {
  CloseInput();
  if (programs_ && !waited_) programs_->Kill();
}

void TarRun::StopWatching() {
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

Error TarRun::Wait(bool* cancelled) {
  *cancelled = false;
  CloseInput();
  Programs& p = *programs_;
  Error tar_wait = p.tar.Wait();
  Error unpack_wait = p.unpack.Wait();
  waited_ = true;
  StopWatching();
  if (stopped_) {
    *cancelled = true;
    return Error();
  }
  std::string errors(TrimSpace(p.unpack_err.Text() + "\n" + p.tar_err.Text()));
  if (tar_wait) return TarFailure(tar_wait, errors);
  if (unpack_wait) return TarFailure(unpack_wait, errors);
  return Error();
}

Error extractTar(const std::string& archive, const std::string& root, const std::string& letter,
                 bool* cancelled, const v_api::DownloadOptions* work) {
  *cancelled = false;
  TarRun run;
  if (Error e = run.Start(archive, root, letter, work)) return e;
  return run.Wait(cancelled);
}

}  // namespace kelt::vask::v_go
