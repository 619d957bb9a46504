// The floor of an uninstall: what one must do at the least with the records of a HOME. Reads
// and decodes the three records (the tool's local.json and tools.json, the archive cache's own
// local.json) into the program's own record types, stats every recorded folder once, lists the
// cache folder once and writes the three records back as the program writes them (a copy
// flushed and renamed over each).
//
//   kelt_bench_records_floor        (HOME from the environment)
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/json.h"
#include "kelt_core/metadata/package.h"
#include "kelt_core/metadata/shared_records.h"
#include "vask/v_go/local.h"

namespace {

using kelt::kelt_core::metadata::LocalPackage;
using kelt::kelt_core::metadata::ToolsPackagesMap;
using kelt::vask::v_go::VaskLocalInfo;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "floor: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
void readRecord(const std::string& file, T& out) {
  auto [data, err] = kelt::fs::ReadFile(file);
  if (err) fail(err.Message());
  if (kelt::Error e = kelt::json::Unmarshal(data, out)) fail(file + ": " + e.Message());
}

template <class T>
void writeRecord(const std::string& file, const std::string& copy, const T& v, const char* indent) {
  std::string text;
  kelt::json::AppendMarshal(text, v, "", indent);
  if (kelt::Error e = kelt::WriteFileAtomic(file, copy, text)) fail(e.Message());
}

}  // namespace

int main() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) fail("HOME is not set");
  const std::string varnel = std::string(home) + "/.varnel";
  const std::string kelt_dir = varnel + "/kelt";
  const std::string cache = kelt_dir + "/installs/archive";

  std::vector<LocalPackage> locals;
  ToolsPackagesMap tools;
  VaskLocalInfo info;
  readRecord(kelt_dir + "/local.json", locals);
  readRecord(varnel + "/tools.json", tools);
  readRecord(cache + "/local.json", info);

  std::unordered_set<std::string> folders;
  for (const auto& p : locals)
    if (!p.Path.empty()) folders.insert(p.Path);
  for (const auto& p : info.Packages)
    if (!p.InstallPath.empty()) folders.insert(p.InstallPath);
  size_t present = 0;
  for (const auto& f : folders) {
    struct stat st;
    if (::stat(f.c_str(), &st) == 0) ++present;
  }

  DIR* d = ::opendir(cache.c_str());
  if (d == nullptr) fail("cannot list " + cache);
  size_t names = 0;
  while (::readdir(d) != nullptr) ++names;
  ::closedir(d);

  writeRecord(kelt_dir + "/local.json", kelt_dir + "/local.json.copy", locals, " ");
  writeRecord(varnel + "/tools.json", varnel + "/toolsCopy.json", tools, " ");
  writeRecord(cache + "/local.json", cache + "/local.json.copy", info, "  ");
  return present + names == 0 ? 1 : 0;
}
