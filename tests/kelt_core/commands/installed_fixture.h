// Installed packages written the way an install leaves them (a folder with a file, the record
// in local.json), and a fake engine removal that deletes their folders as an engine would.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "effects_fixture.h"
#include "fake_engines.h"
#include "support/package_site.h"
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

// A Core whose HOME points at a package site on the HTTPS fixture server; packages are
// installed through the real install road and the archive engine.
class SiteCoreTest : public EffectsTest {
 protected:
  void SetUp() override {
    EffectsTest::SetUp();
    site_.Configure(kelt::testing::TestHome());
  }

  // The catalogue entry of one version of a tool: a zip holding <id>/bin/<id>, the hook
  // program and an apack.json whose `functions` (a JSON object body) run it, with a desktop
  // shortcut tag; `extra` adds JSON members (each followed by a comma).
  std::string Tool(const std::string& id, const std::string& version,
                   const std::string& functions = "", const std::string& extra = "") {
    std::vector<kelt::testing::ZipEntry> files = {
        {id + "/bin/" + id, "#!/bin/sh\necho " + id + " " + version + "\n", 0755},
        {id + "/bin/hook.sh", kHookProgram, 0755},
        {id + "/apack.json",
         R"({"id":")" + id +
             R"(","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":"hook.sh"}},)"
             R"("function":{)" +
             functions + "}}"},
    };
    std::string archive = site_.Archive(id + "-" + version + ".zip", files);
    return kelt::testing::ArchiveEntry(
        id, version, archive,
        R"("tags":["shortcut:linux=bin/)" + id + ":" + id + R"( tool"],)" + extra);
  }

  // Installs the references (JSON mode) and returns what the install reported.
  std::vector<metadata::LocalPackage> InstallRefs(const std::vector<std::string>& refs) {
    auto [text, err] = core_->Install({{"refs", ArgValue::StringList(refs.begin(), refs.end())},
                                       {"json", true},
                                       {"noLock", true}});
    EXPECT_FALSE(err) << err.Message();
    std::vector<metadata::LocalPackage> pkgs;
    EXPECT_FALSE(json::Unmarshal(text, pkgs)) << text;
    return pkgs;
  }

  std::vector<metadata::LocalPackage> Locals() {
    auto [l, err] = core_->util->ReadLocals();
    EXPECT_FALSE(err) << err.Message();
    return l;
  }

  kelt::testing::PackageSite site_;
};

}  // namespace kelt::kelt_core::commands::testing
