#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_internal.h"
#include "vask/v_go/unpack_stream.h"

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

// The memory xz's threads may take together: each holds a whole block (64 MiB and more), so
// one per core would grow with the core count past what a small machine has. The smaller of
// 512 MiB and a quarter of the memory available; beyond it xz runs fewer threads, never fails.
std::string XzThreadMemory() {
  uint64_t limit = uint64_t{512} << 20;
  if (FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
        limit = std::min<uint64_t>(limit, kib * 1024 / 4);
        break;
      }
    std::fclose(f);
  }
  return "--memlimit-mt-decompress=" + std::to_string(std::max<uint64_t>(limit, 1));
}

// The decompressor's own threads where it has them: xz decompresses multi-block archives in
// parallel with -T0 (within XzThreadMemory), lbzip2 and pigz stand in for bzip2 and gzip when
// they are installed. Without an archive it reads its standard input.
Decompressor DecompressorFor(const std::string& letter, const std::string& archive) {
  static const bool pigz = OnPath("pigz"), lbzip2 = OnPath("lbzip2");
  Decompressor d;
  if (letter == "z") d = {pigz ? "pigz" : "gzip", {"-dc"}};
  if (letter == "j") d = {lbzip2 ? "lbzip2" : "bzip2", {"-dc"}};
  if (letter == "J") d = {"xz", {"-dc", "-T0", XzThreadMemory()}};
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

namespace {

constexpr size_t kPumpChunk = 1 << 20;

// A pump writes into a pipe whose reader may have gone: it gets EPIPE, not the signal.
void BlockPipeSignal() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Feeds the archive into the decompressor as it arrives, and on to its end once settled.
void FeedArrival(Arrival& arrival, int to) {
  BlockPipeSignal();
  std::unique_ptr<char[]> buf(new char[kPumpChunk]);
  for (int64_t at = 0;;) {
    const ssize_t n = arrival.ReadAt(buf.get(), kPumpChunk, at);
    if (n <= 0 || fs::WriteAll(to, std::string_view(buf.get(), static_cast<size_t>(n))) != 0) break;
    at += n;
  }
  ::close(to);
}

// Moves what the decompressor gives out on to tar, each piece counted against the staging
// bound first.
void Meter(Arrival& arrival, int from, int to) {
  BlockPipeSignal();
  std::unique_ptr<char[]> buf;  // only where splice cannot move between the pipes
  for (;;) {
    if (!arrival.Stage(kPumpChunk)) break;
    ssize_t n = -1;
    if (!buf) {
      do {
        n = ::splice(from, nullptr, to, nullptr, kPumpChunk, SPLICE_F_MOVE);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EINVAL) buf.reset(new char[kPumpChunk]);
    }
    if (buf) {
      do {
        n = ::read(from, buf.get(), kPumpChunk);
      } while (n < 0 && errno == EINTR);
      if (n > 0 && fs::WriteAll(to, std::string_view(buf.get(), static_cast<size_t>(n))) != 0)
        n = -1;
    }
    arrival.Unstage(kPumpChunk - static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
  }
  ::close(to);
}

// Both ends of a pipe, closed unless handed on.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  Error Open() {
    if (::pipe2(fd, O_CLOEXEC) != 0) return PathError("pipe", "", errno);
    ::fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);
    return Error();
  }
  int Take(int i) { return std::exchange(fd[i], -1); }
  void Close(int i) {
    if (fd[i] >= 0) ::close(Take(i));
  }
};

}  // namespace

TarRun::TarRun() = default;

TarRun::~TarRun() {
  if (arrival_) arrival_->Stop();
  if (programs_ && !waited_) {
    // Abandoned: killed and reaped, their ends say nothing the caller asked for.
    programs_->Kill();
    (void)programs_->tar.Wait();
    (void)programs_->unpack.Wait();
  }
  if (feeder_.joinable()) feeder_.join();
  if (meter_.joinable()) meter_.join();
  StopWatching();
}

Error TarRun::Start(const std::string& archive, const std::string& root, const std::string& letter,
                    const v_api::DownloadOptions* work, std::shared_ptr<Arrival> arrival) {
  Decompressor d = DecompressorFor(letter, arrival ? "" : archive);
  if (!d.program) return Errorf("doUnpackTar %s: unknown compression %q", archive, letter);
  auto p = std::make_unique<Programs>(d);
  Pipe in, mid;  // into the decompressor, from the meter into tar
  if (arrival) {
    if (Error e = in.Open()) return TarFailure(e, "");
    if (Error e = mid.Open()) return TarFailure(e, "");
    p->unpack.SetStdinFile(in.fd[0]);
    p->tar.SetStdinFile(mid.fd[0]);
  }
  p->unpack.SetStderrFile(p->unpack_err.fd);
  auto [out, perr] = p->unpack.StdoutPipe();
  if (perr) return TarFailure(perr, "");
  p->tar.SetDir(root);
  if (!arrival) p->tar.SetStdinFile(out->fd());
  p->tar.SetStderrFile(p->tar_err.fd);
  if (Error e = p->unpack.Start()) return TarFailure(e, "");
  in.Close(0);
  // Large pipe: fewer wake-ups between the decompressor's threads and tar.
  ::fcntl(out->fd(), F_SETPIPE_SZ, 1 << 20);
  auto reap = [&p] {
    // Reaped only: the failure that made it go is the one to report.
    (void)p->unpack.Signal(SIGKILL);
    (void)p->unpack.Wait();
  };
  if (Error e = p->tar.Start()) {
    out->Close();
    reap();
    return TarFailure(e, "");
  }
  mid.Close(0);
  if (arrival) {
    try {
      feeder_ = std::thread(FeedArrival, std::ref(*arrival), in.Take(1));
      meter_ = std::thread([a = arrival, out, to = mid.Take(1)] {
        Meter(*a, out->fd(), to);
        // What the decompressor still gives out goes nowhere: it ends as it would writing
        // straight into a tar that has gone, instead of waiting on a full pipe.
        out->Close();
      });
    } catch (const std::system_error& e) {
      arrival->Stop();
      p->Kill();
      if (feeder_.joinable()) feeder_.join();
      (void)p->tar.Wait();
      reap();
      return TarFailure(Error::New(e.what()), "");
    }
  } else {
    out->Close();  // tar has its own copy
  }
  arrival_ = std::move(arrival);
  programs_ = std::move(p);

  // A cancel stops both programs; without a watcher thread the run simply completes.
  try {
    watcher_ = std::thread([this, work] {
      std::unique_lock<std::mutex> l(mu_);
      while (!done_) {
        if (v_api::Cancelled(work)) {
          stopped_ = true;
          programs_->Kill();
          if (arrival_) arrival_->Stop();
          return;
        }
        cv_.wait_for(l, std::chrono::milliseconds(50));
      }
    });
  } catch (const std::system_error&) {
  }
  return Error();
}

void TarRun::Stop() {
  if (arrival_) arrival_->Stop();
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
  Programs& p = *programs_;
  Error tar_wait = p.tar.Wait();
  Error unpack_wait = p.unpack.Wait();
  waited_ = true;
  if (arrival_) arrival_->Stop();  // nothing reads it any longer
  if (feeder_.joinable()) feeder_.join();
  if (meter_.joinable()) meter_.join();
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
