// Installed-package fixtures for the tests of what an install leaves behind: package folders
// with an apack.json whose functions run a small shell program, a fake "gio" first on PATH,
// and the Desktop folder of the test's HOME.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "core_fixture.h"
#include "kelt_core/metadata/package.h"
#include "support/test_env.h"

namespace kelt::kelt_core::commands::testing {

// The program that descriptors run: "ok <marker>" writes the marker file and prints,
// "fail" prints on both streams and exits 3, "sleep" stays up.
inline constexpr const char* kHookProgram =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  ok) echo \"hook ran\"; : > \"$2\";;\n"
    "  fail) echo partial; echo 'bad thing' >&2; exit 3;;\n"
    "  sleep) exec sleep 60;;\n"
    "esac\n";

class EffectsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    bin_ = kelt::testing::MakeTempDir("bin");
    gioLog_ = bin_ + "/gio.log";
    FakeGio("exit 0");
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
    desktop_ = kelt::testing::TestHome() + "/Desktop";
    std::filesystem::create_directories(desktop_);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    CoreTest::TearDown();
  }

  void FakeGio(const std::string& body) {
    std::string script = bin_ + "/gio";
    kelt::testing::WriteTestFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" +
                                             gioLog_ + "'; done\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }

  // An installed archive package in <HOME>/pkgs/<id>/<version> holding bin/tool and, when
  // `functions` is given (a JSON object body), an apack.json declaring them over bin/hook.sh.
  metadata::LocalPackage Installed(const std::string& id, const std::string& version,
                                   const std::string& functions = "",
                                   std::vector<std::string> tags = {},
                                   const std::string& extra = "") {
    metadata::LocalPackage p;
    p.Id = id;
    p.Version = version;
    p.InstallerType = "archive";
    p.PackageType = "tools";
    p.Path = path::Join(kelt::testing::TestHome(), "pkgs", id, version);
    p.Tags = std::move(tags);
    p.DownloadFile = id + ".zip";
    kelt::testing::WriteTestFile(p.Path + "/bin/tool", "#!/bin/sh\n");
    if (!functions.empty()) {
      WriteDescriptor(p.Path, id, functions, extra);
    }
    return p;
  }

  static void WriteDescriptor(const std::string& dir, const std::string& id,
                              const std::string& functions, const std::string& extra = "") {
    kelt::testing::WriteTestFile(dir + "/bin/hook.sh", kHookProgram);
    ::chmod((dir + "/bin/hook.sh").c_str(), 0755);
    kelt::testing::WriteTestFile(dir + "/apack.json",
                                 R"({"id":")" + id +
                                     R"(","path":["bin"],"executable":{"sh:linux.x86_64":{"exe":)"
                                     R"("hook.sh"}},"function":{)" +
                                     functions + "}" + extra + "}");
  }

  // The apack registry of these packages (as the tools registry would list them).
  void Register(const std::vector<metadata::LocalPackage>& pkgs) {
    metadata::ToolsPackagesMap tools;
    for (const auto& p : pkgs) tools[p.Id].push_back({p.Id, p.Version, p.Path, "tools"});
    auto [reg, err] = core_->apack->CreateApackRegistry(tools);
    ASSERT_FALSE(err) << err.Message();
  }

  std::string oldPath_, bin_, gioLog_, desktop_;
};

}  // namespace kelt::kelt_core::commands::testing
