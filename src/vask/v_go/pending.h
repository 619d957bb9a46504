// Replacements whose old copies wait for the caller's own record. The caller above the
// library only holds them and hands them back to the adapter to settle: what a replacement is
// made of stays inside the library (swap_intent.h).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace kelt::vask::v_go {

class PendingReplacement;

class PendingReplacements {
 public:
  using Item = std::unique_ptr<PendingReplacement>;
  PendingReplacements();
  PendingReplacements(PendingReplacements&&) noexcept;
  PendingReplacements& operator=(PendingReplacements&&) noexcept;
  PendingReplacements(const PendingReplacements&) = delete;
  PendingReplacements& operator=(const PendingReplacements&) = delete;
  // Replacements never settled are undone: their old copies come back.
  ~PendingReplacements();

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void push_back(Item item);
  Item& front() { return items_.front(); }
  std::vector<Item>::iterator begin() { return items_.begin(); }
  std::vector<Item>::iterator end() { return items_.end(); }
  void clear();

 private:
  std::vector<Item> items_;
};

}  // namespace kelt::vask::v_go
