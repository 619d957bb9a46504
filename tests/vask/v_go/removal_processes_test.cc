// Removals run as another process: as an ordinary account (through setpriv, when the tests run
// as root) over read-only folders, and as root over a file it cannot delete. The test binary
// runs itself as the removing child (see VaskRemovalChild.Remove).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/filelock.h"
#include "base/process.h"
#include "support/test_env.h"
#include "vask/v_go/local.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/uninstall.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::WriteTestFile;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct Outcome {
  std::string out, err;
  bool ok = false;
};

bool RunTool(const std::string& program, const std::vector<std::string>& args,
             Outcome* o = nullptr) {
  proc::Cmd cmd(program, args);
  Outcome local;
  Outcome& r = o ? *o : local;
  r.ok = cmd.Run(&r.out, &r.err).ok();
  return r.ok;
}

class VaskRemovalProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the test's HOME, which other accounts cannot enter.
    std::string tmpl = (fs::temp_directory_path() / "kelt-removal-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    top_ = tmpl;
    ::chmod(top_.c_str(), 0755);
    cache_ = top_ + "/cache";
  }
  void TearDown() override {
    RunTool("chattr", {"-R", "-i", top_});
    RunTool("chmod", {"-R", "u+rwx", top_});
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  // A recorded package "<id>" 1.0.0 whose folder holds read-only folders.
  std::string Package(const std::string& id) {
    const std::string folder = cache_ + "/" + id + "-v1.0.0";
    for (const char* f : {"/bin/tool", "/share/doc/a", "/share/doc/b", "/lib/x/y/z"})
      WriteTestFile(folder + "/" + id + f, id);
    for (const char* d : {"/share/doc", "/share", "/bin", "/lib/x/y", "/lib"})
      ::chmod((folder + "/" + id + d).c_str(), 0555);
    VaskLocalInfo info;
    VaskLocalPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.InstallPath = folder + "/" + id;
    info.Packages.push_back(p);
    EXPECT_FALSE(WriteLocalInfo(cache_, info));
    return folder;
  }

  // Runs the removal of `id` in a child, as `uid` when given.
  Outcome Remove(const std::string& id, std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> argv;
    if (uid) {
      const std::string n = std::to_string(*uid);
      argv = {"setpriv", "--reuid=" + n, "--regid=" + n, "--clear-groups", "--"};
    }
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=VaskRemovalChild.*");
    proc::Cmd cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.SetEnv(
        proc::EnvironWith({"KELT_REMOVAL_CHILD_CACHE=" + cache_, "KELT_REMOVAL_CHILD_ID=" + id}));
    cmd.SetDir("/");
    Outcome o;
    o.ok = cmd.Run(&o.out, &o.err).ok();
    return o;
  }

  std::vector<std::string> Left() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cache_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The lines of the child's standard error that are not the test framework's.
  static std::vector<std::string> Warnings(const std::string& err) {
    std::vector<std::string> out;
    for (size_t at = 0; at < err.size();) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      std::string line = err.substr(at, end - at);
      if (line.rfind("Warning: ", 0) == 0) out.push_back(line);
      at = end + 1;
    }
    return out;
  }

  std::string top_, cache_;
};

// An ordinary account removes its package whole, read-only folders and all: nothing stays
// in a hidden folder of the cache.
TEST_F(VaskRemovalProcesses, ReadOnlyFoldersGoForTheirOwner) {
  const std::string folder = Package("ro");
  std::optional<uid_t> as;
  if (::geteuid() == 0) {
    if (!RunTool("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "true"}))
      GTEST_SKIP() << "setpriv cannot run here";
    ASSERT_TRUE(RunTool("chown", {"-R", "65534:65534", top_}));
    as = kNobody;
  }
  Outcome o = Remove("ro", as);
  ASSERT_TRUE(o.ok) << o.out << o.err;
  EXPECT_NE(o.out.find("removed: ok"), std::string::npos) << o.out;
  EXPECT_EQ(Warnings(o.err), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(Left(), (std::vector<std::string>{"local.json", "local.lock"}));
}

// A package whose top folder a hook made read-only moves aside all the same (a folder moves to
// another parent only when it is writable itself); when it must be put back, it gets its mode
// back.
TEST_F(VaskRemovalProcesses, AReadOnlyTopFolderMovesAndKeepsItsMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "the account that owns the folder is not root";
  if (!RunTool("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "true"}))
    GTEST_SKIP() << "setpriv cannot run here";
  for (const bool recordWritable : {true, false}) {
    SCOPED_TRACE(recordWritable ? "the record is written" : "the record cannot be written");
    const std::string folder = Package("top");
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    ASSERT_TRUE(RunTool("chown", {"-R", "65534:65534", top_}));
    if (!recordWritable) {
      ASSERT_EQ(::chown((cache_ + "/local.lock").c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod((cache_ + "/local.lock").c_str(), 0600), 0);
    }
    Outcome o = Remove("top", kNobody);
    std::vector<std::string> left = {"local.json", "local.lock"};
    if (!recordWritable) left.push_back("top-v1.0.0");
    EXPECT_EQ(Left(), left) << o.err;  // no staging folder stays
    if (recordWritable) {
      EXPECT_TRUE(o.ok) << o.out << o.err;
      EXPECT_NE(o.out.find("removed: ok"), std::string::npos) << o.out;
      EXPECT_FALSE(fs::exists(folder));
      continue;
    }
    EXPECT_NE(o.out.find("local.lock: permission denied"), std::string::npos) << o.out;
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << "the package was not put back";
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    EXPECT_TRUE(fs::exists(folder + "/top/share/doc/a"));
    RunTool("chmod", {"-R", "u+rwx", folder});
    fs::remove_all(folder);
  }
}

// What cannot be deleted (an immutable file, as root) is named in one warning line; the
// package is uninstalled, and the next collection takes the rest once it can.
TEST_F(VaskRemovalProcesses, WhatCannotBeDeletedIsNamedAndCollectedLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
  const std::string folder = Package("imm");
  Outcome c;
  if (!RunTool("chattr", {"+i", folder + "/imm/share/doc/a"}, &c))
    GTEST_SKIP() << "chattr +i is refused here: " << c.err;
  Outcome o = Remove("imm");
  ASSERT_TRUE(o.ok) << o.out << o.err;
  EXPECT_NE(o.out.find("removed: ok"), std::string::npos) << o.out;
  auto warnings = Warnings(o.err);
  ASSERT_EQ(warnings.size(), 1u) << o.err;
  EXPECT_NE(warnings[0].find("could not be deleted from imm 1.0.0"), std::string::npos)
      << warnings[0];
  // The one immutable file, not the folders that hold it.
  EXPECT_EQ(warnings[0].rfind("Warning: 1 entries could not be deleted", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("/share/doc/a: operation not permitted"), std::string::npos)
      << warnings[0];
  EXPECT_FALSE(fs::exists(folder));
  auto [info, err] = ReadLocalInfo(cache_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(info.Packages.empty());
  ASSERT_EQ(Left().size(), 3u);  // the staging folder, local.json, local.lock

  EXPECT_TRUE(RemoveStale(cache_));  // still held by the attribute
  ASSERT_TRUE(RunTool("chattr", {"-R", "-i", cache_}));
  EXPECT_FALSE(RemoveStale(cache_));
  EXPECT_EQ(Left(), (std::vector<std::string>{"local.json", "local.lock"}));
}

// A removal whose record cannot be written and whose package cannot be put back, nor its
// staging folder renamed to a kept name (the cache became immutable meanwhile, as root), keeps
// what it set aside: nothing of the package is deleted, then or by a later collection.
TEST_F(VaskRemovalProcesses, WhatCannotBePutBackIsNeverDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
  Package("kept");
  // The child stops at the record's lock, its package set aside by then.
  auto [lock, lerr] = LockFile(cache_ + "/local.lock");
  ASSERT_FALSE(lerr) << lerr.Message();
  Outcome o;
  std::thread child([&] { o = Remove("kept"); });
  std::string aside;
  for (int i = 0; i < 20000 && aside.empty(); ++i) {
    for (const std::string& n : Left()) {
      std::error_code ec;
      if (n.rfind(kStagingPrefix, 0) == 0 && fs::exists(cache_ + "/" + n + "/swapped", ec))
        aside = n;
    }
    if (aside.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Outcome c;
  const bool immutable = !aside.empty() && RunTool("chattr", {"+i", cache_}, &c);
  lock.Unlock();
  child.join();
  if (immutable) ASSERT_TRUE(RunTool("chattr", {"-i", cache_}));
  ASSERT_FALSE(aside.empty()) << "the package was never set aside: " << o.out << o.err;
  if (!immutable) GTEST_SKIP() << "chattr +i is refused here: " << c.err;

  EXPECT_NE(o.out.find("could not be put back from " + cache_ + "/" + aside), std::string::npos)
      << o.out << o.err;
  const std::string kept = cache_ + "/" + aside + "/swapped/kept";
  for (const char* f : {"/bin/tool", "/share/doc/a", "/lib/x/y/z"})
    EXPECT_TRUE(fs::exists(kept + f)) << kept << f;
  EXPECT_FALSE(RemoveStale(cache_));  // as the next operation under the core lock
  EXPECT_TRUE(fs::exists(kept + "/bin/tool"));
}

// The child: removes KELT_REMOVAL_CHILD_ID from KELT_REMOVAL_CHILD_CACHE.
TEST(VaskRemovalChild, Remove) {
  const char* cache = std::getenv("KELT_REMOVAL_CHILD_CACHE");
  const char* id = std::getenv("KELT_REMOVAL_CHILD_ID");
  if (!cache || !id) GTEST_SKIP() << "run by the removal process tests";
  auto [rec, err] = UninstallPackage(cache, id, "", false, true);
  EXPECT_FALSE(err) << err.Message();
  std::printf("removed: %s\n", err ? err.Message().c_str() : "ok");
}

}  // namespace
}  // namespace kelt::vask::v_go
