#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_paths.h"

namespace kelt::vask::v_go {

namespace {

constexpr size_t kBlock = 512;
// GNU long names and pax headers larger than this are not names anyone packs.
constexpr uint64_t kMaxMetaSize = 1 << 20;

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

Error TarFailure(const Error& run_err, const std::string& stderr_text) {
  std::string trimmed = TrimSpace(stderr_text);
  if (trimmed.empty()) return Errorf("tar extraction failed: %w", run_err);
  return Errorf("tar extraction failed: %w; stderr: %s", run_err, trimmed);
}

const char* Decompressor(const std::string& letter) {
  if (letter == "z") return "gzip";
  if (letter == "j") return "bzip2";
  if (letter == "J") return "xz";
  return nullptr;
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

std::string Field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(p, len);
}

bool ParseSize(const unsigned char* p, uint64_t& out) {
  if (p[0] & 0x80) {  // base-256, for sizes beyond the octal field
    uint64_t v = p[0] & 0x7f;
    for (int i = 1; i < 12; ++i) {
      if (v >> 56) return false;
      v = (v << 8) | p[i];
    }
    out = v;
    return true;
  }
  uint64_t v = 0;
  int i = 0;
  while (i < 12 && p[i] == ' ') ++i;
  for (; i < 12 && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return false;
    v = v * 8 + (p[i] - '0');
  }
  out = v;
  return true;
}

// Reads the "path" and "linkpath" records of a pax extended header.
void ParsePax(const std::string& data, std::string& name, std::string& link) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) return;
    uint64_t len = 0;
    for (size_t i = pos; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return;
      len = len * 10 + (data[i] - '0');
      if (len > data.size()) return;
    }
    if (len == 0 || pos + len > data.size()) return;
    std::string rec = data.substr(sp + 1, pos + len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.pop_back();
    size_t eq = rec.find('=');
    if (eq != std::string::npos) {
      std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path") name = value;
      if (key == "linkpath") link = value;
    }
    pos += len;
  }
}

// Follows the archive's headers as its bytes pass through, and refuses a member before tar
// receives it when it is a link that points outside the destination or, in the archive
// cache, one of the cache's own records. tar itself strips a leading "/" and skips names
// with "..", so names are taken relative to the destination.
class MemberCheck {
 public:
  MemberCheck(std::string dest, bool is_cache) : dest_(std::move(dest)), is_cache_(is_cache) {}

  // Takes the next decompressed bytes; returns how many of all bytes seen so far may go to
  // tar, or an error for a refused member.
  Error Feed(const char* data, size_t n) {
    pending_.append(data, n);
    while (!ended_) {
      if (skip_ > 0) {
        uint64_t take = std::min<uint64_t>(skip_, pending_.size() - pos_);
        pos_ += take;
        skip_ -= take;
        if (skip_ > 0) break;
        continue;
      }
      if (meta_left_ > 0) {
        uint64_t take = std::min<uint64_t>(meta_left_, pending_.size() - pos_);
        meta_.append(pending_, pos_, take);
        pos_ += take;
        meta_left_ -= take;
        if (meta_left_ > 0) break;
        pos_ += meta_pad_;  // padding to the block end is in the stream
        if (pos_ > pending_.size()) {
          skip_ = pos_ - pending_.size();
          pos_ = pending_.size();
        }
        ApplyMeta();
        continue;
      }
      if (pending_.size() - pos_ < kBlock) break;
      if (Error e = Header(reinterpret_cast<unsigned char*>(pending_.data() + pos_))) return e;
      pos_ += kBlock;
    }
    if (ended_) pos_ = pending_.size();
    return Error();
  }

  // Bytes that have been checked and may be passed on; they are dropped from the buffer.
  std::string TakeChecked() {
    std::string out = pending_.substr(0, pos_);
    pending_.erase(0, pos_);
    pos_ = 0;
    return out;
  }

 private:
  Error Header(unsigned char* h) {
    bool zero = true;
    for (size_t i = 0; i < kBlock && zero; ++i) zero = h[i] == 0;
    if (zero) {
      if (++zero_blocks_ >= 2) ended_ = true;
      return Error();
    }
    zero_blocks_ = 0;
    const char* c = reinterpret_cast<const char*>(h);
    uint64_t size = 0;
    if (!ParseSize(h + 124, size)) return Errorf("doUnpackTar %s: invalid tar header", dest_);
    char type = c[156];
    std::string name = Field(c, 100), link = Field(c + 157, 100);
    if (std::memcmp(c + 257, "ustar\0", 6) == 0) {
      std::string prefix = Field(c + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (type == 'L' || type == 'K' || type == 'x') {
      if (size > kMaxMetaSize) return Errorf("doUnpackTar %s: invalid tar header", dest_);
      meta_type_ = type;
      meta_.clear();
      meta_left_ = size;
      meta_pad_ = (kBlock - size % kBlock) % kBlock;
      if (size == 0) ApplyMeta();
      return Error();
    }
    if (!long_name_.empty()) name = long_name_;
    if (!long_link_.empty()) link = long_link_;
    long_name_.clear();
    long_link_.clear();
    if (Error e = Check(type, name, link)) return e;
    MaskMode(h);
    bool has_data = !(type >= '1' && type <= '6');
    if (has_data) skip_ = (size + kBlock - 1) / kBlock * kBlock;
    return Error();
  }

  // As for zip entries: permission bits only, no set-id or sticky bits (tar run by root
  // would otherwise restore them). The header checksum is recomputed.
  static void MaskMode(unsigned char* h) {
    uint64_t mode = 0;
    int i = 100;
    while (i < 108 && h[i] == ' ') ++i;
    for (; i < 108 && h[i] >= '0' && h[i] <= '7'; ++i) mode = mode * 8 + (h[i] - '0');
    if ((mode & ~uint64_t{0777}) == 0) return;
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", static_cast<unsigned>(mode & 0777));
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    h[155] = ' ';
  }

  void ApplyMeta() {
    if (meta_type_ == 'L') long_name_ = Field(meta_.data(), meta_.size());
    if (meta_type_ == 'K') long_link_ = Field(meta_.data(), meta_.size());
    if (meta_type_ == 'x') ParsePax(meta_, long_name_, long_link_);
    meta_type_ = 0;
  }

  Error Check(char type, const std::string& name, const std::string& link) const {
    size_t start = name.find_first_not_of('/');
    std::string rel = path::Clean(start == std::string::npos ? "" : name.substr(start));
    if (is_cache_ && isReservedCacheName(rel))
      return Errorf("doUnpackTar %s: illegal file path", path::Join(dest_, rel));
    if (type == '2') {
      // Each link checked on its own keeps every chain of links inside as well.
      if (path::IsAbs(link) || !path::IsWithin(".", path::Join(path::Dir(rel), link)))
        return Errorf("doUnpackTar %s: illegal file path", path::Join(dest_, rel));
    } else if (type == '1') {
      size_t ls = link.find_first_not_of('/');
      std::string target = path::Clean(ls == std::string::npos ? "" : link.substr(ls));
      if (!path::IsWithin(".", target))
        return Errorf("doUnpackTar %s: illegal file path", path::Join(dest_, rel));
    }
    return Error();
  }

  std::string dest_;
  bool is_cache_;
  std::string pending_;
  size_t pos_ = 0;     // bytes of pending_ already checked
  uint64_t skip_ = 0;  // member data still to pass
  uint64_t meta_left_ = 0, meta_pad_ = 0;
  char meta_type_ = 0;
  std::string meta_, long_name_, long_link_;
  int zero_blocks_ = 0;
  bool ended_ = false;
};

// Blocks SIGPIPE on this thread while writing to tar, so a tar that ends early gives EPIPE
// instead of ending the tool; a SIGPIPE left pending is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

Error doUnpackTar(const std::string& archive, const std::string& dest, const std::string& letter) {
  v_api::DoPrint(
      Sprintf("doUnpackTar tar %s to destDir %s compressionChar: %s\n", archive, dest, letter));
  const char* program = Decompressor(letter);
  if (!program) return Errorf("doUnpackTar %s: unknown compression %q", archive, letter);
  // tar runs in the destination, so a relative archive path must not be read from there.
  std::error_code ec;
  std::string abs = std::filesystem::absolute(archive, ec).string();
  if (ec) abs = archive;

  // One decompression, as `tar -x<letter>` would do it, with every member header checked
  // on its way to tar. No -P: tar keeps its own guards (leading "/" stripped, members with
  // ".." skipped).
  StderrFile unpack_err, tar_err;
  proc::Cmd unpack(program, {"-dc", abs});
  unpack.SetStderrFile(unpack_err.fd);
  auto [out, perr] = unpack.StdoutPipe();
  if (perr) return TarFailure(perr, "");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return TarFailure(PathError("pipe", "", errno), "");
  proc::Cmd tar("tar", {"--no-same-owner", "-xf", "-"});
  tar.SetDir(dest);
  tar.SetStdinFile(fds[0]);
  tar.SetStderrFile(tar_err.fd);
  if (Error e = tar.Start()) {
    ::close(fds[0]);
    ::close(fds[1]);
    return TarFailure(e, "");
  }
  ::close(fds[0]);
  if (Error e = unpack.Start()) {
    ::close(fds[1]);
    tar.Signal(SIGKILL);
    tar.Wait();
    return TarFailure(e, "");
  }

  // Large pipes: fewer wake-ups between the decompressor, us and tar.
  ::fcntl(out->fd(), F_SETPIPE_SZ, 1 << 20);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  MemberCheck check(dest, isArchiveCache(realPathOr(dest)));
  Error refused;
  {
    SigpipeGuard guard;
    std::string buf(1 << 20, '\0');
    bool tar_open = true;
    for (;;) {
      auto [n, rerr] = out->Read(buf.data(), buf.size());
      if (rerr || n == 0) break;
      if (refused || !tar_open) continue;  // drain, so the decompressor ends normally
      if (Error e = check.Feed(buf.data(), n)) {
        refused = e;
        continue;
      }
      tar_open = fs::WriteAll(fds[1], check.TakeChecked()) == 0;
    }
    if (!refused && tar_open) fs::WriteAll(fds[1], check.TakeChecked());
  }
  if (refused) tar.Signal(SIGKILL);
  ::close(fds[1]);
  Error tar_wait = tar.Wait();
  Error unpack_wait = unpack.Wait();
  if (refused) return refused;
  std::string errors = TrimSpace(unpack_err.Text() + "\n" + tar_err.Text());
  if (tar_wait) return TarFailure(tar_wait, errors);
  if (unpack_wait) return TarFailure(unpack_wait, errors);
  return Error();
}

}  // namespace kelt::vask::v_go
