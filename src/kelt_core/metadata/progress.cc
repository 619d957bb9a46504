/*
 * Tracks how much of an install is done and passes each change to a consumer or, without one, to
 * standard output. SetInstallPkgs fills the pending list and fixes the total, then UpdateProgress
 * takes one entry off per finished package and reports. The percentage comes from the gap between
 * total and pending. One mutex guards the list, the total and the consumer, and it is released
 * before a consumer runs.
 */
#include "kelt_core/metadata/progress.h"

#include <cmath>

#include "kelt_core/metadata/color.h"
#include "kelt_core/metadata/strutil.h"

namespace kelt::kelt_core::metadata {

bool ProgressInfo::newProgressRef(std::string_view text, progressRef& out) {
  // Qualifiers and revisions ("|force", "#rev") are not part of the version that engines
  // report back when they finish a package.
  text = text.substr(0, text.find_first_of("|#"));
  if (text.empty()) return false;
  auto parts = strutil::Split(text, '/');
  out.id = std::string(parts[0]);
  out.version = parts.size() == 2 ? std::string(parts[1]) : "";
  return true;
}

void ProgressInfo::SetInstallPkgs(const EnginesDepsMap& deps) {
  std::lock_guard<std::mutex> lock(mu_);
  installPkgs_.clear();
  for (const auto& [engine, list] : deps) {
    for (const auto& d : list) {
      progressRef ref;
      if (newProgressRef(d.MakeRef(), ref)) installPkgs_.push_back(std::move(ref));
    }
  }
  // The total stays fixed while the list shrinks. A reference listed twice counts twice and needs
  // two updates.
  total_ = static_cast<int>(installPkgs_.size());
}

void ProgressInfo::UpdateProgress(std::string_view id, std::string_view version) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = installPkgs_.begin();
    for (; it != installPkgs_.end(); ++it)
      if (it->id == id && (version.empty() || it->version == version)) break;
    // An unknown package changes nothing and sends no report.
    if (it == installPkgs_.end()) return;
    installPkgs_.erase(it);
  }
  // ReportProgess takes mu_ itself, and the mutex is not recursive, so the block above must end
  // first.
  ReportProgess("");
}

int ProgressInfo::getProgressPercentages() const {
  if (total_ <= 0) return 0;
  double done = static_cast<double>(total_ - static_cast<int>(installPkgs_.size()));
  // With 3 in total and 2 pending, 1 / 3 gives 33; with 1 pending, 66.7 rounds to 67.
  return static_cast<int>(std::lround(done / total_ * 100.0));
}

void ProgressInfo::ReportProgess(std::string_view label) {
  ProgressConsumerFn consumer;
  ProgressReport report;
  {
    std::lock_guard<std::mutex> lock(mu_);
    consumer = consumer_;
    report.Progress = getProgressPercentages();
  }
  report.Label = std::string(label);
  // Called outside the lock: a consumer may well report again.
  if (consumer) {
    consumer(report);
    return;
  }
  if (!label.empty() && label.back() == '\n') {
    color::WriteStdout(label);
  } else {
    color::WriteStdout(std::string(label) + "\n");
  }
}

void ProgressInfo::SetProgressConsumer(ProgressConsumerFn consumer) {
  std::lock_guard<std::mutex> lock(mu_);
  consumer_ = std::move(consumer);
}

bool ProgressInfo::HasConsumer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(consumer_);
}

int ProgressInfo::TotalPkgs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

size_t ProgressInfo::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return installPkgs_.size();
}

}  // namespace kelt::kelt_core::metadata
