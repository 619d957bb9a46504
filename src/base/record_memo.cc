/*
 * Answers questions about files through a memo held in a per-thread slot, and falls back to a
 * plain stat when the slot is empty. A RecordScope binds a new memo only if the thread has none,
 * and Bind puts the earlier one back when it ends. Presence checks go through LookOnce, which
 * remembers a successful look but repeats a failed one.
 */
#include "base/record_memo.h"

#include <sys/stat.h>

#include <cerrno>

namespace kelt {

namespace {
// A new thread starts with null here, so work moved to it sees no memo until a Bind is made on
// that thread.
thread_local std::shared_ptr<RecordMemo> current;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  // Seconds and nanoseconds become one number, 2 s and 5 ns giving 2000000005, so that two writes
  // within the same second can still differ.
  id.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

std::shared_ptr<RecordMemo> RecordMemo::Current() { return current; }

void RecordMemo::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  kept_.erase(path);
}

void RecordMemo::ForgetPresentWithin(const std::string& root) {
  std::lock_guard lock(mu_);
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // "/a-b" sorts between "/a" and "/a/x" because '-' comes before '/'. The walk therefore steps
  // over names that merely share the prefix and stops at the first that does not.
  for (auto it = seen_.lower_bound(base); it != seen_.end(); ++it) {
    const std::string& p = it->first;
    const bool within =
        p.compare(0, base.size(), base) == 0 && (p.size() == base.size() || p[base.size()] == '/');
    if (!within && p.compare(0, base.size(), base) != 0) break;
    if (within) it->second.folder.reset();  // its looks still count
  }
}

void ForgetPresentWithin(const std::string& root) {
  if (auto memo = RecordMemo::Current()) memo->ForgetPresentWithin(root);
}

void RecordMemo::NoteDecode(const std::string& path) {
  std::lock_guard lock(mu_);
  ++decodes_[path];
}

int RecordMemo::Looks(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? 0 : it->second.looks;
}

int RecordMemo::Decodes(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = decodes_.find(path);
  return it == decodes_.end() ? 0 : it->second;
}

// Guards must end on the thread that made them, in reverse order, since each one restores what it
// found.
RecordMemo::Bind::Bind(std::shared_ptr<RecordMemo> memo) : previous_(std::move(current)) {
  current = std::move(memo);
}

RecordMemo::Bind::~Bind() { current = std::move(previous_); }

RecordScope::RecordScope() : memo_(current) {
  if (memo_) return;
  memo_ = std::make_shared<RecordMemo>();
  bind_.emplace(memo_);
}

namespace {

// One stat of `path`: whether it is a folder, or none with `err` set.
std::optional<bool> StatFolder(const std::string& path, int& err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return S_ISDIR(st.st_mode);
}

}  // namespace

bool PresentForOperation(const std::string& path, bool missingThroughFile) {
  int err = 0;
  auto look = [&err](const std::string& p) { return StatFolder(p, err); };
  auto memo = RecordMemo::Current();
  if ((memo ? memo->LookOnce(path, look) : look(path)).has_value()) return true;
  return err != ENOENT && !(missingThroughFile && err == ENOTDIR);
}

std::optional<bool> FolderForOperation(const std::string& path, int& err) {
  // `look` does not run when the memo knows the path, so `err` has to be cleared here.
  err = 0;
  auto look = [&err](const std::string& p) { return StatFolder(p, err); };
  auto memo = RecordMemo::Current();
  return memo ? memo->LookOnce(path, look) : look(path);
}

void NoteRecordDecode(const std::string& path) {
  if (auto memo = RecordMemo::Current()) memo->NoteDecode(path);
}

}  // namespace kelt
