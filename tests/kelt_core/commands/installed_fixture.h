// Installed packages written the way an install leaves them (a folder with a file, the record
// in local.json), and a fake engine removal that deletes their folders as an engine would.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "fake_engines.h"
#include "support/test_env.h"

namespace kelt::kelt_core::commands::testing {

// An installed package record whose folder exists (with one file in it).
inline metadata::LocalPackage Installed(const std::string& root, const std::string& id,
                                        const std::string& version, const std::string& engine,
                                        const std::string& type = "tools") {
  metadata::LocalPackage p;
  p.Id = id;
  p.Version = version;
  p.InstallerType = engine;
  p.PackageType = type;
  p.Path = path::Join(root, id, version);
  kelt::testing::WriteTestFile(p.Path + "/bin/tool", "#!/bin/sh\n");
  return p;
}

// "id/version ..." of the packages.
inline std::string Ids(const std::vector<metadata::LocalPackage>& pkgs) {
  std::string out;
  for (const auto& p : pkgs) out += (out.empty() ? "" : " ") + p.Id + "/" + p.Version;
  return out;
}

// Makes `e` remove the folders of the references it is given (except `refuse`) and report
// them, with `err` beside them.
inline void RemovesFolders(FakeEngine& e, std::set<std::string> refuse = {}, Error err = {}) {
  e.onUninstall = [refuse = std::move(refuse), err](const EngineParams& p) {
    std::vector<metadata::LocalPackage> removed;
    for (const auto& ref : p.Refs) {
      if (refuse.count(ref) || !p.LocalPkgs) continue;
      for (const auto& l : *p.LocalPkgs) {
        if (l.Id + "/" + l.Version != ref) continue;
        std::error_code ec;
        std::filesystem::remove_all(l.Path, ec);
        removed.push_back(l);
        break;
      }
    }
    return std::pair<std::vector<metadata::LocalPackage>, Error>{removed, err};
  };
}

// The references of each removal call.
inline std::vector<std::vector<std::string>> Removals(const FakeEngine& e) {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : e.uninstallParams) out.push_back(p.Refs);
  return out;
}

}  // namespace kelt::kelt_core::commands::testing
