#include "vask/v_go/unpack_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/url.h"
#include "vask/v_api/state.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/unpack.h"
#include "vask/v_go/unpack_paths.h"
#include "vask/v_go/unpack_stream.h"
#include "vask/v_http/download.h"

namespace kelt::vask::v_go {

namespace {

// libzip 1.7.3 has a data race inside zip_open; opens are serialised, reads are not.
std::mutex g_open_mu;

unsigned Processors() {
  static const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

constexpr size_t kCopyBuffer = 1 << 20;

// Every archive handle holds the whole central directory (libzip keeps about 320 bytes per
// entry): the handles of the workers beyond the first take at most kExtraHandles together, so
// that an archive of many small entries costs little memory per entry.
constexpr uint64_t kHandleEntryCost = 512;
constexpr uint64_t kExtraHandles = uint64_t{64} << 20;

// The workers for `files` files of an archive of `entries` entries.
size_t Workers(size_t entries, size_t files) {
  const uint64_t extra = kExtraHandles / std::max<uint64_t>(1, entries * kHandleEntryCost);
  return static_cast<size_t>(std::min<uint64_t>({Processors(), files, 1 + extra}));
}
constexpr size_t kMaxLinkTarget = 1 << 16;

// The copy buffer for `files`: as large as the largest of them, within kCopyBuffer. The sizes
// are what the directory claims: the floor keeps an entry whose data runs past a claim of
// nothing from being copied a byte at a time.
constexpr size_t kMinCopyBuffer = 4 << 10;
size_t CopyBufferSize(ZipArchive& za, const std::vector<const ZipEntry*>& files) {
  uint64_t largest = kMinCopyBuffer;
  for (const ZipEntry* e : files) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.handle(), e->index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return kCopyBuffer;
    largest = std::max<uint64_t>(largest, st.size);
    if (largest >= kCopyBuffer) return kCopyBuffer;
  }
  return static_cast<size_t>(largest);
}

Error ZipTextError(const char* text) {
  std::string s = text ? text : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return Error::New("zip: " + s);
}

Error FromZipError(zip_error_t* ze, const std::string& path) {
  if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0 &&
      (zip_error_code_zip(ze) == ZIP_ER_OPEN || zip_error_code_zip(ze) == ZIP_ER_READ))
    return PathError(zip_error_code_zip(ze) == ZIP_ER_OPEN ? "open" : "read", path,
                     zip_error_code_system(ze));
  return ZipTextError(zip_error_strerror(ze));
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

ZipEntry ZipEntryMode(std::string_view name, uint8_t opsys, uint32_t attrs) {
  ZipEntry e;
  bool slash = !name.empty() && name.back() == '/';
  e.name = name;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      uint32_t m = attrs >> 16;
      e.dir = (m & S_IFMT) == S_IFDIR;
      e.link = (m & S_IFMT) == S_IFLNK;
      e.perm = m & 0777;
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_MVS:  // some writers record NTFS as 11
    case ZIP_OPSYS_VFAT:
      // Java tools mark folders by the trailing "/" alone, with no attributes.
      e.dir = (attrs & 0x10) != 0 || slash;
      e.perm = e.dir ? 0777 : 0666;
      if (attrs & 0x01) e.perm &= ~0222;  // read-only
      break;
    default:
      e.perm = slash ? 0777 : 0666;
  }
  if (slash) e.dir = true;
  if (e.dir) e.link = false;
  return e;
}

// The archive as a libzip source read with pread and a read-ahead that grows while an entry
// is read front to back: libzip's own file source reads 4 KiB at a time and seeks before
// every read, which costs more than the inflating. Over an arrival, the bytes come from it as
// they arrive.
class PreadSource {
 public:
  PreadSource(int fd, zip_uint64_t size) : fd_(fd), size_(size) { zip_error_init(&error_); }
  PreadSource(std::shared_ptr<Arrival> arrival, zip_uint64_t size)
      : arrival_(std::move(arrival)), size_(size) {
    zip_error_init(&error_);
  }
  ~PreadSource() {
    if (fd_ >= 0) ::close(fd_);
    zip_error_fini(&error_);
  }

  static zip_int64_t Callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<PreadSource*>(self)->Handle(data, len, cmd);
  }

 private:
  static constexpr size_t kMinAhead = 16 << 10, kMaxAhead = 1 << 20;

  zip_int64_t Handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(pos_, size_, data, len, &error_);
        if (to < 0) return -1;
        pos_ = to;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t Read(char* out, zip_uint64_t len) {
    len = std::min<zip_uint64_t>(len, size_ - std::min(pos_, size_));
    zip_uint64_t done = 0;
    while (done < len) {
      if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_.size()) {
        size_t n = std::min<zip_uint64_t>(len - done, buf_start_ + buf_.size() - pos_);
        std::memcpy(out + done, buf_.data() + (pos_ - buf_start_), n);
        done += n, pos_ += n;
        continue;
      }
      // Sequential reading doubles the read-ahead; a jump starts small again.
      ahead_ = pos_ == buf_start_ + buf_.size() ? std::min(ahead_ * 2, kMaxAhead) : kMinAhead;
      if (len - done >= ahead_) {  // large requests go straight to the caller
        ssize_t n = PreadFull(out + done, len - done, pos_);
        if (n <= 0) return Fail(n, done);
        done += n, pos_ += n;
        buf_start_ = pos_, buf_.clear();
        continue;
      }
      buf_.resize(ahead_);
      ssize_t n = PreadFull(buf_.data(), ahead_, pos_);
      if (n <= 0) {
        buf_.clear();
        return Fail(n, done);
      }
      buf_.resize(n);
      buf_start_ = pos_;
    }
    return static_cast<zip_int64_t>(done);
  }

  ssize_t PreadFull(char* p, size_t n, zip_uint64_t at) {
    if (arrival_) {
      ssize_t got = arrival_->ReadAt(p, n, static_cast<int64_t>(at));
      if (got < 0) errno = EIO;
      return got;
    }
    for (;;) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  zip_int64_t Fail(ssize_t n, zip_uint64_t done) {
    if (n == 0) return static_cast<zip_int64_t>(done);  // the file ended early
    zip_error_set(&error_, ZIP_ER_READ, errno);
    return -1;
  }

  int fd_ = -1;
  std::shared_ptr<Arrival> arrival_;
  zip_uint64_t size_;
  zip_uint64_t pos_ = 0;
  std::vector<char> buf_;
  zip_uint64_t buf_start_ = 0;
  size_t ahead_ = kMinAhead;
  zip_error_t error_;
};

std::pair<std::unique_ptr<ZipArchive>, Error> ZipArchive::Open(
    const std::string& path, const std::function<bool()>& wanted) {
  std::unique_lock<std::mutex> l(g_open_mu);
  // Opening reads the whole central directory; a worker whose turn comes after the last
  // entry was taken need not.
  if (wanted && !wanted()) return {nullptr, Error()};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {nullptr, PathError("open", path, errno)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, PathError("stat", path, err)};
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return {nullptr, PathError("read", path, EISDIR)};
  }
  return OpenSource(new PreadSource(fd, static_cast<zip_uint64_t>(st.st_size)), path);
}

std::pair<std::unique_ptr<ZipArchive>, Error> ZipArchive::Open(
    const std::shared_ptr<Arrival>& arrival, int64_t size, const std::function<bool()>& wanted) {
  std::unique_lock<std::mutex> l(g_open_mu);
  if (wanted && !wanted()) return {nullptr, Error()};
  return OpenSource(new PreadSource(arrival, static_cast<zip_uint64_t>(size)), "archive");
}

// The caller holds g_open_mu.
std::pair<std::unique_ptr<ZipArchive>, Error> ZipArchive::OpenSource(PreadSource* reader,
                                                                     const std::string& path) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_function_create(&PreadSource::Callback, reader, &ze);
  if (!src) delete reader;
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);  // frees the reader too
    Error e = FromZipError(&ze, path);
    zip_error_fini(&ze);
    return {nullptr, e};
  }
  zip_error_fini(&ze);
  return {std::unique_ptr<ZipArchive>(new ZipArchive(za)), Error()};
}

ZipArchive::~ZipArchive() { zip_discard(za_); }

std::pair<std::vector<ZipEntry>, Error> ZipArchive::Entries() {
  zip_int64_t n = zip_get_num_entries(za_, 0);
  std::vector<ZipEntry> out;
  out.reserve(n > 0 ? n : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za_, i, 0, &opsys, &attrs) != 0)
      return {{}, ZipTextError(zip_strerror(za_))};
    bool failed = false;
    std::string_view name = NameOf(i, opsys, &failed);
    if (failed) return {{}, ZipTextError(zip_strerror(za_))};
    ZipEntry e = ZipEntryMode(name, opsys, attrs);
    e.index = i;
    out.push_back(std::move(e));
  }
  return {std::move(out), Error()};
}

std::string_view ZipArchive::NameOf(uint64_t i, uint8_t opsys, bool* failed) {
  // libzip decodes a name from CP437 only when it has no UTF-8 flag and is no UTF-8 either,
  // as the names of old Windows tools are; the converted name lives in the handle.
  const char* name = zip_get_name(za_, i, ZIP_FL_ENC_GUESS);
  if (!name) {
    *failed = true;
    return {};
  }
  std::string_view view(name);
  // No DOS-family system allows "\" in a name: there it separates folders, as unzip reads
  // it. On Unix it is a character like any other.
  const bool dos = opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_OS_2 ||
                   opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_MVS ||
                   opsys == ZIP_OPSYS_VFAT;
  if (!dos || view.find('\\') == std::string_view::npos) return view;
  std::string& out = converted_.emplace_back(view);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

FolderCache::~FolderCache() {
  if (open_fd >= 0) ::close(open_fd);
}

std::string ZipDestination::Join(std::string_view name) const { return path::Join(prefix, name); }

namespace {

// True when the joined path lies below the destination and is not one of the cache's own
// records.
bool Legal(const ZipDestination& d, const std::string& joined) {
  if (joined.compare(0, d.prefix.size(), d.prefix) != 0 || joined.size() == d.prefix.size())
    return false;
  return !(d.is_cache && isReservedCacheName(joined.substr(d.prefix.size())));
}

std::string ShownRoot(const ZipDestination& d) {
  return d.prefix.size() > 1 ? d.prefix.substr(0, d.prefix.size() - 1) : d.prefix;
}

// What one file, folder or link costs the staging bound besides its content: the block and
// the inode it takes.
constexpr uint64_t kEntryCost = 4096;

// What the folders on the way to `rel` cost at most: each of them may have to be made.
uint64_t FoldersCost(const std::string& rel) {
  if (rel.empty() || rel == ".") return 0;
  return kEntryCost * static_cast<uint64_t>(1 + std::count(rel.begin(), rel.end(), '/'));
}

// Counts `n` staged bytes against the destination's bound (waiting while it is reached);
// false when the extraction is to stop.
bool Budget(const ZipDestination& d, uint64_t n) { return !d.budget || d.budget->Stage(n); }

Error Stopped(const std::string& joined) {
  return Errorf("extractZipEntry %s: %w", joined, ErrCancelled());
}

}  // namespace

Error extractZipEntry(ZipArchive& za, const ZipEntry& entry, const ZipDestination& dest,
                      FolderCache& folders, std::span<char> buf, std::string* created) {
  std::string joined = dest.Join(entry.name);
  if (!Legal(dest, joined)) return Errorf("extractZipEntry %s: illegal file path", joined);
  if (!Budget(dest, kEntryCost)) return Stopped(joined);
  std::string rel = joined.substr(dest.prefix.size());
  std::string rel_parent = path::Dir(rel), base = path::Base(rel);

  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.handle(), entry.index, 0));
  if (!zf)
    return Errorf("extractZipEntry: error opening zip file %s: %w", std::string(entry.name),
                  ZipTextError(zip_strerror(za.handle())));

  // The parent: made (or checked) once per worker, never through a link that leads out.
  std::string parent;
  if (auto it = folders.real.find(rel_parent); it != folders.real.end()) {
    parent = it->second;
  } else {
    if (!Budget(dest, FoldersCost(rel_parent))) return Stopped(joined);
    bool escaped = false;
    auto [real, err] = mkdirWithin(dest.real, ShownRoot(dest), rel_parent, 0777, &escaped);
    if (escaped) return Errorf("extractZipEntry %s: illegal file path", joined);
    if (err)
      return Errorf("extractZipEntry: error creating destination directory %s: %w",
                    path::Dir(joined), err);
    parent = folders.real.emplace(rel_parent, real).first->second;
  }
  std::string at = Child(parent, base);
  if (entry.link) {
    std::string target;
    for (;;) {
      char chunk[4096];
      zip_int64_t n = zip_fread(zf.get(), chunk, sizeof chunk);
      if (n < 0)
        return Errorf("extractZipEntry: error reading symlink content %s: %w",
                      std::string(entry.name), ZipTextError(zip_file_strerror(zf.get())));
      if (n == 0) break;
      target.append(chunk, n);
      if (target.size() > kMaxLinkTarget)
        return Errorf("extractZipEntry: error reading symlink content %s: %w",
                      std::string(entry.name), Error::New("link target too long"));
    }
    if (!linkTargetWithin(dest.real, parent, target))
      return Errorf("extractZipEntry %s: %s", joined, LinkRefusal(target));
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode))
        ::rmdir(at.c_str());
      else
        ::unlink(at.c_str());
    }
    if (::symlink(target.c_str(), at.c_str()) != 0)
      return Errorf("extractZipEntry: error creating symlink %s: %w", joined,
                    Error::New(Sprintf("symlink %s %s: %s", target, joined, ErrnoText(errno))));
    if (created) *created = at;
    return Error();
  }

  if (folders.open_fd < 0 || folders.open_rel != rel_parent) {
    if (folders.open_fd >= 0) ::close(folders.open_fd);
    folders.open_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    folders.open_rel = rel_parent;
    if (folders.open_fd < 0)
      return Errorf("extractZipEntry: error opening destination file %s: %w", joined,
                    PathError("open", path::Dir(joined), errno));
  }
  // A file or link already there is replaced, never written through (and a read-only file
  // from an earlier unpack does not block this one).
  int dir = folders.open_fd;
  int fd =
      ::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.perm);
  if (fd < 0 && errno == EEXIST) {
    struct stat st;
    if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      ::unlinkat(dir, base.c_str(), 0);
    fd = ::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  entry.perm);
  }
  if (fd < 0)
    return Errorf("extractZipEntry: error opening destination file %s: %w", joined,
                  PathError("open", joined, errno));
  Error copy_err;
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      copy_err = ZipTextError(zip_file_strerror(zf.get()));
      break;
    }
    if (n == 0) break;
    if (!Budget(dest, static_cast<uint64_t>(n))) {
      copy_err = ErrCancelled();
      break;
    }
    if (int err = fs::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      copy_err = PathError("write", joined, err);
      break;
    }
  }
  if (::close(fd) != 0 && copy_err.ok()) copy_err = PathError("close", joined, errno);
  if (copy_err)
    return Errorf("extractZipEntry: error copying file %s to %s: %w", joined,
                  std::string(entry.name), copy_err);
  return Error();
}

std::pair<std::unique_ptr<ZipArchive>, Error> ZipInput::Open(
    const std::function<bool()>& wanted) const {
  return arrival ? ZipArchive::Open(arrival, size, wanted) : ZipArchive::Open(archive, wanted);
}

Error unzipArchive(const ZipInput& input, const std::string& dest, const std::string& cache,
                   const std::string& root, bool* cancelled,
                   const v_api::DownloadOptions* operation) {
  *cancelled = false;
  const std::string& archive = input.archive;
  std::string clean = path::Clean(dest);
  ZipDestination d;
  d.prefix = clean == "/" ? "/" : clean + "/";
  std::unique_ptr<ZipArchive> own;
  std::vector<ZipEntry> own_entries;
  ZipArchive* za = input.listed;
  const std::vector<ZipEntry>* listed = input.entries;
  if (!za || !listed) {
    auto [opened, open_err] = input.Open();
    if (open_err) return Errorf("unzip: error opening zip file %s: %w", archive, open_err);
    own = std::move(opened);
    auto [list, list_err] = own->Entries();
    if (list_err) return Errorf("unzip: error opening zip file %s: %w", archive, list_err);
    own_entries = std::move(list);
    za = own.get();
    listed = &own_entries;
  }
  const std::vector<ZipEntry>& entries = *listed;
  d.real = root;
  d.is_cache = isArchiveCache(realPathOr(clean), cache);
  d.budget = input.arrival.get();

  // Folder pass: every name is checked before any file is written.
  for (const ZipEntry& e : entries) {
    if (v_api::Cancelled(operation)) {
      *cancelled = true;
      return Error();
    }
    std::string joined = d.Join(e.name);
    if (!Legal(d, joined)) return Errorf("unzip: %s: illegal file path", joined);
    if (!e.dir) continue;
    const std::string rel = joined.substr(d.prefix.size());
    if (!Budget(d, FoldersCost(rel))) return Stopped(joined);
    bool escaped = false;
    // At least 0700, so that the folder's own files can be written into it.
    auto [real, err] = mkdirWithin(d.real, clean, rel, e.perm | 0700, &escaped);
    if (escaped) return Errorf("unzip: %s: illegal file path", joined);
    if (err) return Errorf("unzip: error creating destination directory %s: %w", joined, err);
  }

  std::vector<const ZipEntry*> files, links;
  for (const ZipEntry& e : entries) {
    if (!e.dir) (e.link ? links : files).push_back(&e);
  }

  std::mutex errors_mu;
  std::vector<Error> errors;
  auto post = [&](Error e) {
    std::lock_guard<std::mutex> l(errors_mu);
    errors.push_back(std::move(e));
  };

  // File pass: one worker per processor (fewer for an archive of many entries, never more
  // than its files), each with its own archive handle and copy buffer, taking the next entry
  // in archive order. A buffer need hold no more than the largest file; it is not filled.
  const size_t copy_size = CopyBufferSize(*za, files);
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&](ZipArchive* handle) {
    std::unique_ptr<ZipArchive> own;
    if (!handle) {
      auto [h, err] = input.Open([&] { return next < files.size(); });
      if (err) return post(Errorf("unzip: error opening zip file %s: %w", archive, err));
      if (!h) return;
      own = std::move(h);
      handle = own.get();
    }
    FolderCache folders;
    std::unique_ptr<char[]> buf(new char[copy_size]);
    for (;;) {
      size_t i = next++;
      if (i >= files.size()) return;
      if (v_api::Cancelled(operation) || (d.budget && d.budget->Stopped())) {
        stopped = true;
        return;
      }
      if (Error e = extractZipEntry(*handle, *files[i], d, folders, {buf.get(), copy_size}))
        post(std::move(e));
    }
  };
  if (!files.empty()) {
    const size_t n = Workers(entries.size(), files.size());
    std::vector<std::jthread> workers;
    for (size_t k = 1; k < n; ++k) {
      try {
        workers.emplace_back(work, nullptr);
      } catch (const std::system_error&) {
        break;  // out of threads: the workers there are share the files
      }
    }
    work(za);
  }

  // Links last, one after another: no file is ever written through a link of this archive,
  // and each target is checked against the tree as it then stands.
  std::vector<std::pair<std::string, std::string>> made;  // joined, real path
  if (!stopped) {
    for (const ZipEntry* e : links) {
      if (v_api::Cancelled(operation)) {
        stopped = true;
        break;
      }
      FolderCache fresh;  // an earlier link may have replaced a folder
      std::string at;
      if (Error err = extractZipEntry(*za, *e, d, fresh, {}, &at))
        post(std::move(err));
      else
        made.emplace_back(d.Join(e->name), at);
    }
  }
  // A link made early can be redirected by a later one; check them all again.
  for (const auto& [joined, at] : made) {
    char target[4096];
    ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
    if (n >= 0 && linkTargetWithin(d.real, path::Dir(at), std::string(target, n))) continue;
    ::unlink(at.c_str());
    post(n < 0 ? Errorf("extractZipEntry %s: illegal file path", joined)
               : Errorf("extractZipEntry %s: %s", joined, LinkRefusal(std::string(target, n))));
  }

  *cancelled = stopped;
  return errors.empty() ? Error() : errors.front();
}

namespace {

// `top` of the entries of the archive file.
std::pair<std::string, Error> TopOfFile(
    const std::string& archive,
    std::pair<std::string, Error> (*top)(const std::vector<ZipEntry>&)) {
  auto [za, err] = ZipArchive::Open(archive);
  if (err) return {"", err};
  auto [entries, list_err] = za->Entries();
  if (list_err) return {"", list_err};
  return top(entries);
}

}  // namespace

std::pair<std::string, Error> GetFolderFromZip(const std::string& archive) {
  return TopOfFile(archive, topFolderOf);
}

std::pair<std::string, Error> InstallTopFromZip(const std::string& archive) {
  return TopOfFile(archive, installTopOf);
}

namespace {

std::string FirstOf(const std::string& name) { return name.substr(0, name.find('/')); }

// An entry's name as extraction places it: cleaned, a leading "/" dropped ("." for the
// destination itself).
std::string PlacedName(std::string_view name) {
  return path::Clean(name.substr(std::min(name.find_first_not_of('/'), name.size())));
}

// The top-level names that macOS metadata beside them names ("._tool" beside "tool"): only
// those of an AppleDouble entry are looked for, so a flat archive of many files costs no set
// of all its names.
std::unordered_set<std::string> AppleDoubleTwins(const std::vector<ZipEntry>& entries) {
  std::unordered_set<std::string> wanted, present;
  for (const ZipEntry& e : entries) {
    const std::string first = FirstOf(PlacedName(e.name));
    if (first.size() > 2 && first.starts_with("._")) wanted.insert(first.substr(2));
  }
  if (wanted.empty()) return present;
  for (const ZipEntry& e : entries) {
    const std::string first = FirstOf(PlacedName(e.name));
    if (wanted.count(first)) present.insert(first);
  }
  return present;
}

// Walks the entries in archive order, giving `take` the first element of each one that lies
// in a folder, until it answers false; macOS metadata beside the top folder is passed over.
// The top folder names the install folder: it may not climb out of the cache.
Error WalkTopFolders(const std::vector<ZipEntry>& entries,
                     const std::function<bool(const std::string&)>& take) {
  const std::unordered_set<std::string> twins = AppleDoubleTwins(entries);
  const auto present = [&twins](const std::string& n) { return twins.count(n) > 0; };
  for (const ZipEntry& e : entries) {
    // A leading "/" is dropped, as extraction writes such names below the destination.
    std::string name = PlacedName(e.name);
    if (name == ".") continue;
    size_t slash = name.find('/');
    std::string first = name.substr(0, slash);
    if (first == "..") return Errorf("GetFolderFromZip %s: illegal file path", std::string(e.name));
    if (isMacMetadata(first, present)) continue;
    if ((e.dir || slash != std::string::npos) && !take(first)) break;
  }
  return Error();
}

}  // namespace

std::pair<std::string, Error> topFolderOf(const std::vector<ZipEntry>& entries) {
  std::string top;
  Error err = WalkTopFolders(entries, [&top](const std::string& first) {
    top = first;
    return false;
  });
  if (err) return {"", err};
  return {top, Error()};
}

std::pair<std::string, Error> installTopOf(const std::vector<ZipEntry>& entries) {
  std::string top;
  bool one = true;
  Error err = WalkTopFolders(entries, [&](const std::string& first) {
    if (top.empty()) top = first;
    one = top == first;
    return one;
  });
  if (err) return {"", err};
  return {one ? top : "", Error()};
}

std::pair<std::vector<std::string>, Error> ListZipFiles(const std::string& archive,
                                                        const std::string& dest) {
  auto [za, err] = ZipArchive::Open(archive);
  if (err) return {{}, err};
  auto [entries, list_err] = za->Entries();
  if (list_err) return {{}, list_err};
  std::vector<std::string> out;
  for (const ZipEntry& e : entries) {
    if (!e.dir) out.push_back(path::Join(dest, e.name));
  }
  return {std::move(out), Error()};
}

namespace {

// The end of the file fetched first: at least what libzip searches for the end of the central
// directory (64 KiB of comment and the end records).
constexpr int64_t kTailProbe = 256 << 10;
// A central directory larger than this is not read ahead: the archive is unpacked from its
// file.
constexpr int64_t kMaxTail = 64 << 20;

}  // namespace

ZipStream::ZipStream(std::shared_ptr<Arrival> arrival, const v_api::DownloadOptions* work)
    : ArchiveStream(std::move(arrival), Staging()), work_(work) {}

ZipStream::~ZipStream() { Stop(); }

std::unique_ptr<ZipStream> ZipStream::Open(const std::string& url,
                                           const v_api::DownloadOptions* work) {
  auto [part, err] = v_http::FetchFilePart(url, work, -1, kTailProbe);
  if (err) return nullptr;
  // libzip reads the end of the file and then the directory it points to; what it reaches
  // for below the tail is fetched, a few times at most (a zip64 end record, the directory).
  // The tail moves into the arrival, and is copied back only for another round: a central
  // directory of many entries is held once.
  for (int round = 0; round < 4; ++round) {
    const bool whole = part.offset == 0;
    auto arrival = std::make_shared<Arrival>(part.total, part.offset, std::move(part.bytes));
    auto [za, oerr] = ZipArchive::Open(arrival, part.total);
    if (!oerr) {
      auto [entries, lerr] = za->Entries();
      if (lerr) return nullptr;
      std::unique_ptr<ZipStream> stream(new ZipStream(std::move(arrival), work));
      stream->top_ = installTopOf(entries);
      stream->shown_ = url::RedactText(url);
      stream->whole_ = whole;
      // The extraction goes on through this handle: the directory is not read again.
      stream->za_ = std::move(za);
      stream->entries_ = std::move(entries);
      return stream;
    }
    const int64_t missed = arrival->Missed();
    const std::string& known = arrival->Tail();
    if (missed < 0 || missed >= part.offset ||
        part.offset - missed + static_cast<int64_t>(known.size()) > kMaxTail)
      return nullptr;
    auto [more, merr] = v_http::FetchFilePart(url, work, missed, part.offset - missed);
    if (merr || more.total != part.total) return nullptr;
    part.bytes.clear();
    part.bytes.reserve(more.bytes.size() + known.size());  // exactly: appending would double it
    part.bytes.append(more.bytes).append(known);
    part.offset = missed;
  }
  return nullptr;
}

bool ZipStream::Start(const std::string& dest, const std::string& cache) {
  auto [stage, err] = Staging::Create(dest, cache);
  if (err) return false;
  stage_ = std::move(stage);
  dest_ = dest;
  cache_ = cache;
  arrival_->Follow();
  try {
    driver_ = std::thread([this, size = arrival_->Size()] {
      result_ = unzipArchive(ZipInput{shown_, arrival_, size, za_.get(), &entries_}, dest_,
                             cache_, stage_.Root(), &cancelled_, work_);
      entries_ = {};  // views into the handle's names
      za_.reset();
    });
  } catch (const std::system_error&) {
    arrival_->Stop();
    return false;
  }
  return true;
}

bool ZipStream::Unpacks(const ArchiveKind& kind) const {
  return driver_.joinable() && kind.type == ArchiveKind::kZip;
}

const std::string* ZipStream::Whole() const { return whole_ ? &arrival_->Tail() : nullptr; }

void ZipStream::Stop() {
  arrival_->Stop();
  if (driver_.joinable()) driver_.join();
}

Error ZipStream::Wait(bool* cancelled) {
  if (driver_.joinable()) driver_.join();
  *cancelled = cancelled_;
  return result_;
}

}  // namespace kelt::vask::v_go
