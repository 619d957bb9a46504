#include "base/record_memo.h"

#include <sys/stat.h>

namespace kelt {

namespace {
thread_local std::shared_ptr<RecordMemo> current;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

std::shared_ptr<RecordMemo> RecordMemo::Current() { return current; }

void RecordMemo::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  kept_.erase(path);
}

void RecordMemo::NotePresent(const std::string& path) {
  std::lock_guard lock(mu_);
  present_.insert(path);
}

bool RecordMemo::KnownPresent(const std::string& path) const {
  std::lock_guard lock(mu_);
  return present_.count(path) > 0;
}

void RecordMemo::ForgetPresentWithin(const std::string& root) {
  std::lock_guard lock(mu_);
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (auto it = present_.lower_bound(base); it != present_.end();) {
    const bool within = it->compare(0, base.size(), base) == 0 &&
                        (it->size() == base.size() || (*it)[base.size()] == '/');
    if (!within && it->compare(0, base.size(), base) != 0) break;
    it = within ? present_.erase(it) : std::next(it);
  }
}

void ForgetPresentWithin(const std::string& root) {
  if (auto memo = RecordMemo::Current()) memo->ForgetPresentWithin(root);
}

void RecordMemo::NoteDecode(const std::string& path) {
  std::lock_guard lock(mu_);
  ++decodes_[path];
}

int RecordMemo::Decodes(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = decodes_.find(path);
  return it == decodes_.end() ? 0 : it->second;
}

RecordMemo::Bind::Bind(std::shared_ptr<RecordMemo> memo) : previous_(std::move(current)) {
  current = std::move(memo);
}

RecordMemo::Bind::~Bind() { current = std::move(previous_); }

RecordScope::RecordScope() : memo_(current) {
  if (memo_) return;
  memo_ = std::make_shared<RecordMemo>();
  bind_.emplace(memo_);
}

void NoteRecordDecode(const std::string& path) {
  if (auto memo = RecordMemo::Current()) memo->NoteDecode(path);
}

}  // namespace kelt
