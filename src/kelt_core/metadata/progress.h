// The progress of one operation: the references still to install, how many there were, and
// the consumer of every report. Safe to share between tasks.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelt_core/metadata/package.h"

namespace kelt::kelt_core::metadata {

struct ProgressReport {
  int Progress = 0;  // whole percent, 0 to 100
  std::string Label;
};

using ProgressConsumerFn = std::function<void(const ProgressReport&)>;

class ProgressInfo {
 public:
  ProgressInfo() = default;
  explicit ProgressInfo(ProgressConsumerFn consumer) : consumer_(std::move(consumer)) {}

  // Replaces the pending list with the references of the engines' direct dependencies.
  void SetInstallPkgs(const EnginesDepsMap& deps);
  // Marks the first matching pending entry done and reports; an empty version matches any.
  void UpdateProgress(std::string_view id, std::string_view version);
  // Sends one report with the current percentage; without a consumer the label is printed.
  void ReportProgess(std::string_view label);

  void SetProgressConsumer(ProgressConsumerFn consumer);
  bool HasConsumer() const;
  int TotalPkgs() const;
  // Number of entries still pending.
  size_t Pending() const;

 private:
  struct progressRef {
    std::string id;
    std::string version;
  };
  static bool newProgressRef(std::string_view text, progressRef& out);
  int getProgressPercentages() const;  // callers hold mu_

  mutable std::mutex mu_;
  std::vector<progressRef> installPkgs_;
  int total_ = 0;
  ProgressConsumerFn consumer_;
};

}  // namespace kelt::kelt_core::metadata
