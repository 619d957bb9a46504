// What one operation has read of a record file, kept for that operation only.
//
// A command that reads the same record several times (the tool's package database, the
// tools registry, the archive cache's record) would otherwise decode and prune it each time,
// at a cost that grows with every installed package. An operation opens a RecordScope; while
// it lives its memo is the current one of the task that opened it (and of the tasks RunAsync
// starts from there). A reader that holds the record's lock compares the file's identity with the one
// kept: an unchanged file is taken from the memo, a changed one (another process wrote it) is
// read afresh. Nothing outlives the operation, so a later command always reads the file.
#pragma once

#include <sys/types.h>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelt {

// The identity of a file: a rename over it or a write in place changes at least one part.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of `path` (one stat), or none when it cannot be had.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// The records kept for one operation; shared by the tasks that work for it.
class RecordMemo {
 public:
  // The current memo of this task, or null outside any operation.
  static std::shared_ptr<RecordMemo> Current();

  // The value kept for `path` while the file has identity `id`, or null.
  template <class T>
  std::shared_ptr<const T> Find(const std::string& path, const FileIdentity& id) {
    std::lock_guard lock(mu_);
    auto it = kept_.find(path);
    if (it == kept_.end() || !(it->second.id == id)) return nullptr;
    auto* value = std::any_cast<std::shared_ptr<const T>>(&it->second.value);
    return value ? *value : nullptr;
  }
  // Keeps `value` as what `path` holds while it has identity `id`.
  template <class T>
  void Keep(const std::string& path, const FileIdentity& id, T value) {
    Keep(path, id, std::shared_ptr<const T>(std::make_shared<T>(std::move(value))));
  }
  // The same for a value the caller shares (nothing is copied).
  template <class T>
  void Keep(const std::string& path, const FileIdentity& id, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    kept_[path] = Entry{id, std::move(value)};
  }
  void Forget(const std::string& path);

  // Paths the operation found in place, with whether each is a folder: each recorded folder
  // is looked at once, whichever record or registry names it. The look runs under the memo's
  // lock, so that tasks of one operation pruning at once do not look at a path twice.
  template <class F>
  std::optional<bool> LookOnce(const std::string& path, F look) {
    std::lock_guard lock(mu_);
    Sight& seen = seen_[path];
    if (seen.folder) return seen.folder;
    ++seen.looks;
    seen.folder = look(path);
    return seen.folder;
  }
  // A folder the operation removes, with everything below it, is looked at again.
  void ForgetPresentWithin(const std::string& root);
  // How often the operation looked at `path` itself: tests check that a folder is looked at
  // once.
  int Looks(const std::string& path) const;

  // How often `path` was decoded (NoteDecode) for this operation: tests check that a record
  // was read once.
  void NoteDecode(const std::string& path);
  int Decodes(const std::string& path) const;

  // Makes `memo` the current memo of this task until the guard goes (RunAsync carries the
  // caller's memo into its task with it).
  class Bind {
   public:
    explicit Bind(std::shared_ptr<RecordMemo> memo);
    ~Bind();
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;

   private:
    std::shared_ptr<RecordMemo> previous_;
  };

 private:
  struct Entry {
    FileIdentity id;
    std::any value;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> kept_;
  std::map<std::string, int> decodes_;
  struct Sight {
    std::optional<bool> folder;  // whether it is a folder, once found
    int looks = 0;
  };
  std::map<std::string, Sight> seen_;
};

// One operation: while it lives, its task has a memo, a fresh one unless the task has one
// already (an operation run inside another shares the outer one's).
class RecordScope {
 public:
  RecordScope();
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;
  const std::shared_ptr<RecordMemo>& memo() const { return memo_; }

 private:
  std::shared_ptr<RecordMemo> memo_;
  std::optional<RecordMemo::Bind> bind_;
};

// The current memo's value for `path` when the file is unchanged, or null (no memo, no file,
// or changed).
template <class T>
std::shared_ptr<const T> FindRecord(const std::string& path, std::optional<FileIdentity>& id) {
  auto memo = RecordMemo::Current();
  if (!memo) return nullptr;
  id = IdentityOf(path);
  return id ? memo->Find<T>(path, *id) : nullptr;
}

// Keeps `value` as the contents of `path` as it is now in the current memo, if any.
template <class T>
void KeepRecord(const std::string& path, T value) {
  auto memo = RecordMemo::Current();
  if (!memo) return;
  if (auto id = IdentityOf(path))
    memo->Keep(path, *id, std::move(value));
  else
    memo->Forget(path);
}

// Notes a decode of `path` in the current memo, if any.
void NoteRecordDecode(const std::string& path);

// Tells the current operation, if any, that `root` is being removed.
void ForgetPresentWithin(const std::string& root);

// Whether `path` is there, by one stat unless the current operation found it already. Only
// ENOENT counts as missing, or ENOTDIR too when `missingThroughFile` (a file where a folder
// of the path should be); any other failure counts as there, as the callers always held.
bool PresentForOperation(const std::string& path, bool missingThroughFile);

// Whether `path` is a folder (or else a file), by one stat unless the current operation found
// it already; none when it cannot be looked at, with `err` the errno.
std::optional<bool> FolderForOperation(const std::string& path, int& err);

}  // namespace kelt
