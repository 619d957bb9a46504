/*
 * Keeps one append-only log file within a size limit by renaming it to a timestamped backup and
 * starting afresh. A write opens the file on demand, rotates when the new data would not fit, then
 * appends and adds the bytes written to a running size. Rotation closes, renames, reopens and
 * finally prunes old backups, whose age is parsed back from their names. The descriptor (-1 while
 * closed) and the size are shared by these steps without a lock, so callers must serialise their
 * calls.
 */
#include "kelt_libs/logger/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/fs.h"
#include "base/path.h"

namespace kelt::kelt_libs::logger {

namespace {

constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

// The length check comes first because sscanf accepts shorter fields and ignores trailing text;
// only 23-character strings reach it. timegm reads the fields as UTC, matching gmtime_r on the
// writing side.
bool ParseBackupTime(std::string_view s, std::chrono::system_clock::time_point& out) {
  if (s.size() != kTimeLayout.size()) return false;
  int y, mo, d, h, mi, se, ms;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &y, &mo, &d, &h, &mi, &se, &ms) != 7)
    return false;
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = se;
  std::time_t secs = ::timegm(&tm);
  out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t, bool utc) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&secs, &tm);
  } else {
    ::localtime_r(&secs, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf,
                utc ? "%04d-%02d-%02dT%02d-%02d-%02d.%03d" : "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

RotatingFile::RotatingFile(std::string path, Clock now, RotationPolicy policy)
    : path_(std::move(path)), now_(std::move(now)), policy_(policy) {
  dir_ = path::Dir(path_);
  std::string base = path::Base(path_);
  ext_ = path::Ext(base);
  stem_ = base.substr(0, base.size() - ext_.size());
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  return path::Join(dir_, stem_ + "-" + FormatTimestamp(t, true) + ext_);
}

Error RotatingFile::Open() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path_, errno);
  struct stat st;
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  return Error();
}

Error RotatingFile::Rotate() {
  Close();
  auto t = now_();
  std::string backup = BackupName(t);
  // Two rotations within one millisecond must not overwrite each other's backup.
  for (int i = 0; i < 1000 && ::access(backup.c_str(), F_OK) == 0; ++i) {
    t += std::chrono::milliseconds(1);
    backup = BackupName(t);
  }
  Error err;
  // ENOENT means the live file is already gone, so there is no backup to make and Open creates a
  // new one. After another failure Open resumes the old file in append mode, and err still reaches
  // the caller.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT)
    err = PathError("rename", path_, errno);
  if (Error e = Open()) return e;
  Prune();
  return err;
}

void RotatingFile::Prune() {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::string prefix = stem_ + "-";
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> backups;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The length test also keeps the substr length below from wrapping. With "kelt-" and ".log", a
    // 32-character name leaves 32 - 5 - 4 = 23 characters of time.
    if (name.size() <= prefix.size() + ext_.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext_))
      continue;
    std::chrono::system_clock::time_point t;
    if (ParseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - ext_.size()), t))
      backups.emplace_back(t, std::string(name));
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
    return a.first > b.first;  // newest first
  });
  auto cutoff = now_() - policy_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    // With max_backups at 10, indexes 0 to 9 survive unless they are older than the cutoff.
    if (static_cast<int>(i) >= policy_.max_backups || backups[i].first < cutoff)
      ::unlink(path::Join(dir_, backups[i].second).c_str());
  }
}

Error RotatingFile::Write(std::string_view data) {
  if (fd_ < 0) {
    if (Error e = Open()) return e;
  }
  Error rotate_err;
  // An empty file takes a write of whatever size whole, since rotating it would gain no room. With
  // a limit of 100 and a size of 90, 10 bytes still fit and 11 rotate.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > policy_.max_size) {
    rotate_err = Rotate();
    // A failed rename that left the file open does not lose the data: it is written below and the
    // rotation error returned afterwards.
    if (fd_ < 0) return rotate_err;
  }
  size_t written = 0;
  int err = fs::WriteAll(fd_, data, &written);
  // A failed write may still have stored some bytes, so they are counted before the error is
  // returned.
  size_ += static_cast<int64_t>(written);
  if (err) return PathError("write", path_, err);
  return rotate_err;
}

int64_t RotatingFile::Size() {
  if (fd_ < 0 && Open()) return 0;
  return size_;
}

Error RotatingFile::Sync() {
  if (fd_ >= 0 && ::fsync(fd_) != 0) return PathError("sync", path_, errno);
  return Error();
}

void RotatingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kelt::kelt_libs::logger
