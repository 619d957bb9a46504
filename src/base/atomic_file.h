// Whole-file replacement of shared files: the new content goes to a copy file beside the
// original, is flushed to disk and then renamed over the original, so a reader sees either
// the old file or the new one, never a half-written one, even after a crash.
//
// Each shared file names its own copy file ("local.json.copy", "toolsCopy.json", ...), so the
// caller gives both paths. Writers of one file must hold its lock file around the whole
// sequence, since they share the copy file. The copy is always made anew (whatever stands at
// its name is removed, and it is opened exclusively without following links), so a link
// found there, say in a cloned project, never redirects the write.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelt {

// The steps one by one, for callers that report each step in their own words. Whatever step
// fails (or when the object goes away before Rename succeeded), the copy is closed and
// removed and the original is left as it was.
class AtomicFile {
 public:
  AtomicFile(std::string path, std::string copy_path, mode_t mode = 0666);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::string& path() const { return path_; }
  const std::string& copy_path() const { return copy_path_; }

  // Creates the copy file anew.
  Error Create();
  // Writes all of `data` to the copy.
  Error Write(std::string_view data);
  // Flushes the copy to disk and closes it.
  Error Close();
  // Renames the copy over the original (then flushes the folder entry, best effort).
  Error Rename();

 private:
  void Discard();

  std::string path_;
  std::string copy_path_;
  mode_t mode_;
  int fd_ = -1;
  bool created_ = false;
  bool renamed_ = false;
};

// All four steps; the error is the failing step's own ("write <copy>: ...").
Error WriteFileAtomic(const std::string& path, const std::string& copy_path, std::string_view data,
                      mode_t mode = 0666);

}  // namespace kelt
