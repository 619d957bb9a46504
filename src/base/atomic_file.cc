/*
 * Replaces a file through a copy, with fd_, created_ and renamed_ recording how far the sequence
 * has come. Create comes first, then Write as often as needed, Close and Rename. A failing step
 * discards the copy, so a later step returns EBADF and leaves the original alone.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/path.h"

namespace kelt {

AtomicFile::AtomicFile(std::string path, std::string copy_path, mode_t mode)
    : path_(std::move(path)), copy_path_(std::move(copy_path)), mode_(mode) {}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // After a successful rename the copy's name is no longer this object's, and a file found there
  // may be another writer's.
  if (created_ && !renamed_) {
    ::unlink(copy_path_.c_str());
    created_ = false;
  }
}

Error AtomicFile::Create() {
  Discard();
  renamed_ = false;
  // Never opened as found: a copy left behind, or a link planted at its name, is replaced.
  auto [fd, err] = fs::CreateFresh(copy_path_, mode_);
  if (err) return err;
  fd_ = fd;
  created_ = true;
  return Error();
}

Error AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return PathError("write", copy_path_, EBADF);
  if (int err = fs::WriteAll(fd_, data)) {
    Discard();
    return PathError("write", copy_path_, err);
  }
  return Error();
}

Error AtomicFile::Close() {
  if (fd_ < 0) return PathError("close", copy_path_, EBADF);
  if (::fsync(fd_) != 0) {
    // Saved first, because the close and unlink in Discard can overwrite errno.
    int err = errno;
    Discard();
    return PathError("sync", copy_path_, err);
  }
  int rc = ::close(fd_);
  // Cleared before rc is checked: Linux releases the descriptor even when close fails, and a
  // second close in Discard could hit a reused number.
  fd_ = -1;
  if (rc != 0) {
    int err = errno;
    Discard();
    return PathError("close", copy_path_, err);
  }
  return Error();
}

Error AtomicFile::Rename() {
  // A descriptor still open means Close has not flushed the copy yet.
  if (!created_ || fd_ >= 0) return PathError("rename", copy_path_, EBADF);
  if (::rename(copy_path_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    Discard();
    // Go's *LinkError form: "rename <old> <new>: <reason>".
    return PathError("rename", copy_path_ + " " + path_, err);
  }
  renamed_ = true;
  // Make the new directory entry durable too; a failure here does not undo the rename.
  int dfd = ::open(path::Dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

Error WriteFileAtomic(const std::string& path, const std::string& copy_path, std::string_view data,
                      mode_t mode) {
  AtomicFile f(path, copy_path, mode);
  if (Error e = f.Create()) return e;
  if (Error e = f.Write(data)) return e;
  if (Error e = f.Close()) return e;
  return f.Rename();
}

}  // namespace kelt
