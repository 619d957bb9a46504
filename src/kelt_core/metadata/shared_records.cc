#include "kelt_core/metadata/shared_records.h"

namespace kelt::kelt_core::metadata {

// Builds an indented text listing each package followed by its processes, with "Process" standing
// in for an empty name.
std::string FormatRunningPackagesForDisplay(const std::vector<RunningPackage>& pkgs) {
  std::string out;
  for (const RunningPackage& p : pkgs) {
    out += Sprintf("  %s\n", p.IdVersion());
    for (const ProcessInfo& proc : p.Processes) {
      out += Sprintf("    %s (PID %d)\n", proc.Name.empty() ? "Process" : proc.Name, proc.Pid);
    }
  }
  // No packages leave the text empty, and back() needs at least one character.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kelt::kelt_core::metadata
