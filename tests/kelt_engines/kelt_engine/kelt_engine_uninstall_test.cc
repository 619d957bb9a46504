#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "kelt_engine_fixture.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/staging.h"

namespace kelt::kelt_engines::kelt_engine::testing {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
namespace stdfs = std::filesystem;

class KeltEngineUninstall : public KeltEngineFixture {
 protected:
  // Installs the packages and gives their records as the local database would hold them.
  std::vector<LocalPackage> Install(const std::vector<std::string>& ids) {
    EngineParams params;
    std::vector<Package> served;
    for (const auto& id : ids) {
      served.push_back(Served(id, "1.0"));
      params.Refs.push_back(id + "/1.0");
    }
    params.Manifest = std::move(served);
    auto [pkgs, err] = engine_->InstallPackages(params);
    EXPECT_FALSE(err) << err.Message();
    for (auto& p : pkgs) p.PackageType = "tools";
    return pkgs;
  }
  // What removals set aside in the cache.
  std::vector<std::string> SetAside() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(CacheDir(), ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.rfind(".kelt-", 0) == 0) out.push_back(n);
    }
    return out;
  }
  std::pair<std::vector<LocalPackage>, Error> Uninstall(std::vector<std::string> refs,
                                                        std::vector<LocalPackage> locals,
                                                        bool force) {
    EngineParams params;
    params.Refs = std::move(refs);
    params.LocalPkgs = std::move(locals);
    params.Force = force;
    return engine_->UninstallPackages(params);
  }
};

TEST_F(KeltEngineUninstall, ForcedRemovalByTheLibraryAndTheFallbackOtherwise) {
  auto locals = Install({"a", "b"});
  ASSERT_EQ(locals.size(), 2u);
  auto [removed, err] = Uninstall({"a/1.0/extra"}, locals, true);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].Id, "a");
  EXPECT_EQ(removed[0].PackageType, "tools");
  EXPECT_FALSE(stdfs::exists(locals[0].Path));

  // A copy the library has no record of goes by the fallback, its archive with it, and
  // nothing it set aside stays in the cache.
  ASSERT_FALSE(vask::v_go::WriteLocalInfo(CacheDir(),
                                          vask::v_go::VaskLocalInfo{}));
  ASSERT_TRUE(stdfs::exists(locals[1].DownloadFile));
  auto [fallback, ferr] = Uninstall({"b", "ghost/2.0"}, locals, true);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(fallback[0].DeepEqual(locals[1]));
  EXPECT_FALSE(stdfs::exists(locals[1].Path));
  EXPECT_FALSE(stdfs::exists(locals[1].DownloadFile));
  EXPECT_TRUE(ferr.Message().rfind("failed to uninstall ghost/2.0: ", 0) == 0) << ferr.Message();
  EXPECT_EQ(SetAside(), std::vector<std::string>{});
}

// The fallback reaches the library through the engine's own adapter: one that refuses the
// removal leaves the unrecorded copy where it is and its refusal reported.
TEST_F(KeltEngineUninstall, TheFallbackRemovesThroughTheEnginesAdapter) {
  struct Refusing : kelt_libs::util::VaskGo {
    std::vector<std::string> asked;
    Error RemoveUnrecordedCopy(const std::string&, const std::string& folder,
                               const std::string&) override {
      asked.push_back(folder);
      return Error::New("refused by the adapter");
    }
  };
  auto locals = Install({"b"});
  ASSERT_EQ(locals.size(), 1u);
  ASSERT_FALSE(vask::v_go::WriteLocalInfo(CacheDir(),
                                          vask::v_go::VaskLocalInfo{}));  // unrecorded: fallback
  auto refusing = std::make_shared<Refusing>();
  KeltEngine engine(util_, system_, refusing);
  EngineParams params;
  params.Refs = {"b"};
  params.LocalPkgs = locals;
  params.Force = true;
  auto [removed, err] = engine.UninstallPackages(params);
  EXPECT_TRUE(removed.empty());
  EXPECT_NE(err.Message().find("refused by the adapter"), std::string::npos) << err.Message();
  EXPECT_EQ(refusing->asked, std::vector<std::string>{path::Clean(locals[0].Path)});
  EXPECT_TRUE(stdfs::exists(locals[0].Path));
}

// When the library fails on a copy it holds, the removal fails and the package stays whole,
// installed and recorded: no fallback deletes it behind the library's back.
TEST_F(KeltEngineUninstall, ALibraryFailureOnARecordedCopyKeepsItWhole) {
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // a reason to skip, or ""
    bool force = true;
    bool recordReadable = true;
  };
  const std::string record = CacheDir() + "/local.json";
  const Case cases[] = {
      {"the record cannot be written",
       [&] {
         if (::geteuid() != 0) return std::string("chattr +i needs root");
         proc::Cmd c("chattr", {"+i", record});
         std::string out, err;
         return c.Run(&out, &err).ok() ? std::string() : "chattr +i is refused here: " + err;
       }},
      {"not forced", [] { return std::string(); }, false},
      {"the record cannot be read",
       [&] {
         WriteTestFile(record, "{");
         return std::string();
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto locals = Install({"a"});
    ASSERT_EQ(locals.size(), 1u);
    const std::string folder = locals[0].Path, archive = locals[0].DownloadFile;
    ASSERT_TRUE(stdfs::exists(archive));
    if (std::string skip = c.arrange(); !skip.empty()) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << skip << "\n";
      continue;
    }
    auto [removed, err] = Uninstall({"a/1.0"}, locals, c.force);
    proc::Cmd undo("chattr", {"-i", record});
    std::string out, uerr;
    (void)undo.Run(&out, &uerr);
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(err.Message().rfind("failed to uninstall a/1.0: ", 0), 0u) << err.Message();
    EXPECT_EQ(ReadTestFile(folder + "/readme.txt"), "a 1.0");
    EXPECT_TRUE(stdfs::exists(archive));
    if (c.recordReadable) {
      EXPECT_EQ(Recorded().size(), 1u);
    }
    EXPECT_EQ(SetAside(), std::vector<std::string>{});
    ASSERT_FALSE(vask::v_go::WriteLocalInfo(CacheDir(),
                                            vask::v_go::VaskLocalInfo{}));
    stdfs::remove_all(folder);
    stdfs::remove(archive);
  }
}

// A package folder that is a mount point, holds one, or lies on another file system cannot be
// moved aside: it is never deleted where it is, by the library or the fallback. The cases run
// in a child with a mount namespace of its own (see MountPointCases).
TEST_F(KeltEngineUninstall, AMountPointIsNeverDeletedInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  proc::Cmd child("unshare",
                  {"-m", "--propagation", "private", stdfs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=KeltEngineUninstall.MountPointCases"});
  child.SetEnv(proc::EnvironWith({"KELT_ENGINE_MOUNT_CHILD=1"}));
  std::string out, err;
  Error ran = child.Run(&out, &err);
  if (size_t at = out.find("skip: "); at != std::string::npos)
    GTEST_SKIP() << out.substr(at, out.find('\n', at) - at);
  if (ran && out.find("[ RUN      ]") == std::string::npos)
    GTEST_SKIP() << "no mount namespace of its own: " << err;
  EXPECT_FALSE(ran) << out << err;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out << err;
}

TEST_F(KeltEngineUninstall, MountPointCases) {
  if (!std::getenv("KELT_ENGINE_MOUNT_CHILD"))
    GTEST_SKIP() << "run by AMountPointIsNeverDeletedInPlace";
  const struct {
    const char* name;
    const char* at;  // the tmpfs: ".." the version folder, "" the install folder, or below it
    bool recorded;   // the library holds the copy
    std::string says;
  } cases[] = {
      {"the folder is a mount point", "..", true, "it is a mount point, so"},
      {"the folder holds a mount point", "/data", true, "it holds the mount point "},
      {"an unrecorded folder is a mount point", "", false, "it is a mount point, so"},
      {"an unrecorded folder on another file system", "..", false, "another file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto locals = Install({"m"});
    ASSERT_EQ(locals.size(), 1u);
    const std::string folder = locals[0].Path;
    const std::string at = c.at;
    const std::string mount = at == ".." ? stdfs::path(folder).parent_path().string() : folder + at;
    const std::string top = stdfs::path(folder).parent_path().string();
    if (!c.recorded) {
      ASSERT_FALSE(vask::v_go::WriteLocalInfo(CacheDir(),
                                              vask::v_go::VaskLocalInfo{}));
    }
    // The package's files, copied onto the tmpfs where it covers them.
    std::map<std::string, std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(top))
      if (e.is_regular_file()) files[e.path().string()] = ReadTestFile(e.path().string());
    stdfs::create_directories(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m") != 0) {
      std::cout << "skip: a tmpfs cannot be mounted: " << std::strerror(errno) << "\n";
      return;
    }
    for (const auto& [f, data] : files) WriteTestFile(f, data);
    WriteTestFile(mount + "/mounted", "data");
    files[mount + "/mounted"] = "data";

    auto [removed, err] = Uninstall({"m/1.0"}, locals, true);
    EXPECT_TRUE(removed.empty());
    EXPECT_NE(err.Message().find(c.says), std::string::npos) << err.Message();
    for (const auto& [f, data] : files) EXPECT_EQ(ReadTestFile(f), data) << f;
    if (c.recorded) {
      EXPECT_EQ(Recorded().size(), 1u);
    }
    EXPECT_EQ(SetAside(), std::vector<std::string>{});
    ASSERT_EQ(::umount(mount.c_str()), 0) << std::strerror(errno);
    ASSERT_FALSE(vask::v_go::WriteLocalInfo(CacheDir(),
                                            vask::v_go::VaskLocalInfo{}));
    stdfs::remove_all(top);
  }
}

// The fallback takes the library's road: a kill -9 while it deletes leaves the folder whole
// where it was or gone from there, never a part of it; what it had set aside is collected.
TEST_F(KeltEngineUninstall, AKilledFallbackLeavesNoHalfCopy) {
  auto locals = Install({"big"});
  ASSERT_EQ(locals.size(), 1u);
  const std::string folder = locals[0].Path;
  constexpr int kDirs = 100, kFiles = 300;
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFiles; ++f)
      WriteTestFile(folder + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  ASSERT_FALSE(util_->SaveLocals(locals));
  ASSERT_FALSE(vask::v_go::WriteLocalInfo(CacheDir(),
                                          vask::v_go::VaskLocalInfo{}));  // unrecorded: fallback

  proc::Cmd child(stdfs::read_symlink("/proc/self/exe").string(),
                  {"--gtest_filter=KeltEngineUninstallChild.*"});
  child.SetEnv(proc::EnvironWith(
      {"KELT_ENGINE_CHILD_HOME=" + kelt::testing::TestHome(), "KELT_ENGINE_CHILD_REF=big/1.0"}));
  ASSERT_FALSE(child.Start());
  auto entries = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  bool killed = false;
  for (int i = 0; i < 20000 && !killed; ++i) {
    if (!SetAside().empty() || entries() < kDirs + 1) {
      EXPECT_FALSE(child.Signal(SIGKILL));
      killed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  (void)child.Wait();
  ASSERT_TRUE(killed) << "the child ended before it could be killed";
  const size_t left = entries();
  EXPECT_TRUE(left == 0 || left == kDirs + 1) << left << " entries are left in " << folder;
  if (left == 0) {
    auto [db, err] = util_->ReadLocals();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(db.empty());  // gone from where it was: unrecorded
  }
  // As the next operation under the core lock. A FUSE home lets go of the killed child's lock
  // only once its daemon has heard of the close, a moment after the child is reaped.
  for (int i = 0; i < 1500; ++i) {
    (void)vask::v_go::RemoveStale(CacheDir());
    if (SetAside().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(SetAside(), std::vector<std::string>{});
}

// The child of AKilledFallbackLeavesNoHalfCopy: removes KELT_ENGINE_CHILD_REF in the tool
// folder of KELT_ENGINE_CHILD_HOME.
TEST(KeltEngineUninstallChild, Uninstall) {
  const char* home = std::getenv("KELT_ENGINE_CHILD_HOME");
  const char* ref = std::getenv("KELT_ENGINE_CHILD_REF");
  if (!home || !ref) GTEST_SKIP() << "run by AKilledFallbackLeavesNoHalfCopy";
  ::setenv("HOME", home, 1);
  auto util = std::make_shared<kelt_libs::util::Util>();
  KeltEngine engine(util, std::make_shared<kelt_libs::util::System>(),
                    std::make_shared<kelt_libs::util::VaskGo>());
  EngineParams params;
  params.Refs = {ref};
  params.Force = true;
  auto [removed, err] = engine.UninstallPackages(params);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(KeltEngineUninstall, FallbackNeverRemovesFoldersOutsideTheCacheTheCacheOrSharedFolders) {
  auto locals = Install({"kept"});
  const std::string precious = MakeTempDir("precious");
  WriteTestFile(precious + "/data", "x");
  LocalPackage outside = locals[0];
  outside.Id = "outside";
  outside.Path = precious;
  LocalPackage cache = locals[0];
  cache.Id = "cache";
  cache.Path = CacheDir() + "/";
  LocalPackage parent = locals[0];
  parent.Id = "parent";
  parent.Path = stdfs::path(locals[0].Path).parent_path().string();
  std::vector<LocalPackage> db = {locals[0], outside, cache, parent};
  auto [removed, err] = Uninstall({"outside", "cache", "parent"}, db, false);
  EXPECT_TRUE(removed.empty());
  EXPECT_TRUE(stdfs::exists(precious + "/data"));
  EXPECT_TRUE(stdfs::exists(locals[0].Path));
  EXPECT_TRUE(stdfs::exists(CacheDir() + "/local.json"));
  const std::string msg = err.Message();
  EXPECT_NE(msg.find("error removing folder " + precious + ": "), std::string::npos) << msg;
  EXPECT_NE(msg.find("error removing folder " + cache.Path + ": "), std::string::npos) << msg;
  EXPECT_NE(msg.find("error removing folder " + parent.Path + ": "), std::string::npos) << msg;
}

// A package of another engine with the same id and version is neither taken for the archive
// package nor removed by its fallback.
TEST_F(KeltEngineUninstall, RecordsOfOtherEnginesWithTheSameIdAreLeftAlone) {
  struct Case {
    const char* name;
    bool inside;  // the other engine's folder lies inside the archive package's folder
  } cases[] = {{"beside", false}, {"inside", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto locals = Install({"a"});
    ASSERT_EQ(locals.size(), 1u);
    LocalPackage other = locals[0];
    other.InstallerType = "conan";
    other.PackageType = "library";
    other.DownloadFile = "";
    other.Path = c.inside ? locals[0].Path + "/conan-data" : CacheDir() + "/conan-a";
    WriteTestFile(other.Path + "/data", "x");
    // The library holds no record of it: the fallback's to remove.
    ASSERT_FALSE(vask::v_go::WriteLocalInfo(CacheDir(),
                                            vask::v_go::VaskLocalInfo{}));
    auto [removed, err] = Uninstall({"a"}, {other, locals[0]}, true);
    EXPECT_TRUE(stdfs::exists(other.Path + "/data"));
    if (c.inside) {
      EXPECT_TRUE(removed.empty());
      EXPECT_NE(err.Message().find("error removing folder " + locals[0].Path + ": "),
                std::string::npos)
          << err.Message();
      stdfs::remove_all(locals[0].Path);
    } else {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_TRUE(removed[0].DeepEqual(locals[0]));
      EXPECT_FALSE(stdfs::exists(locals[0].Path));
      stdfs::remove_all(other.Path);
    }
  }
}

TEST_F(KeltEngineUninstall, InvalidReferenceAndCancelStillReportWhatWasRemoved) {
  auto locals = Install({"a", "b"});
  auto [removed, err] = Uninstall({"a/1.0", "/b"}, locals, true);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(err.Message(), "invalid ref: /b");

  ASSERT_FALSE(engine_->Cancel(true));
  auto [none, cerr] = Uninstall({"b/1.0"}, locals, true);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(IsCancelled(cerr));
  EXPECT_TRUE(stdfs::exists(locals[1].Path));
}

TEST_F(KeltEngineUninstall, ACustomCacheFolderServesAFreshProcess) {
  Settings({{"archiveCacheFolder", "elsewhere"}});
  auto locals = Install({"a"});
  ASSERT_TRUE(path::IsWithin(path::Join(KeltDir(), "elsewhere"), locals[0].Path));
  // A fresh engine: only the configuration names the cache folder.
  KeltEngine fresh(util_, system_, vask_);
  auto [removed, err] = fresh.UninstallPackages([&] {
    EngineParams p;
    p.Refs = {"a/1.0"};
    p.Force = true;
    p.LocalPkgs = std::vector<LocalPackage>{};
    return p;
  }());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].PackageType, "");
  EXPECT_FALSE(stdfs::exists(locals[0].Path));
}

}  // namespace
}  // namespace kelt::kelt_engines::kelt_engine::testing
