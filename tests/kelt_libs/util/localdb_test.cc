#include "kelt_libs/util/localdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/record_memo.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "support/test_env.h"

namespace kelt::kelt_libs::util {
namespace {

namespace fsys = std::filesystem;
using kelt_core::metadata::Dependency;
using kelt_core::metadata::LocalPackage;

class LocalDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    logger::SetGlobalLogger(logger::NewAsyncLogger("kelt.log"));
    const std::string exe_dir = testing::MakeTempDir("bin");
    executablePathFn = [exe_dir] { return std::pair<std::string, Error>(exe_dir + "/kelt", {}); };
    dir_ = util_.KeltDir();
    fileMutexRetrySleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
  }
  void TearDown() override {
    internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    executablePathFn = saved_exe_fn_;
    fileMutexLockFunc = saved_lock_fn_;
    fileMutexRetrySleep = saved_sleep_;
  }

  std::string Db() const { return dir_ + "/local.json"; }
  std::string Lock() const { return dir_ + "/local.lock"; }
  std::string LogText() {
    JoinTemplateTask();
    logger::FlushLog();
    return testing::ReadTestFile(testing::TestHome() + "/.varnel/logs/kelt/kelt.log");
  }

  Util util_;
  std::string dir_;
  std::vector<long> sleeps_;
  ExecutablePathFunc saved_exe_fn_ = executablePathFn;
  FileMutexLockFunc saved_lock_fn_ = fileMutexLockFunc;
  std::function<void(std::chrono::milliseconds)> saved_sleep_ = fileMutexRetrySleep;
};

LocalPackage Pkg(std::string id, std::string path, std::string content = "") {
  LocalPackage p;
  p.Id = std::move(id);
  p.InstallerType = "archive";
  p.Version = "1.0";
  p.Path = std::move(path);
  p.Content = std::move(content);
  return p;
}

std::vector<std::string> Ids(const std::vector<LocalPackage>& pkgs) {
  std::vector<std::string> ids;
  for (const auto& p : pkgs) ids.push_back(p.Id);
  return ids;
}

TEST_F(LocalDbTest, WithoutTheFileReadsEmptyAndTakesNoLock) {
  auto [pkgs, err] = util_.ReadLocals();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(pkgs.empty());
  EXPECT_FALSE(fsys::exists(Lock()));
}

TEST_F(LocalDbTest, ReadPrunesVanishedEntriesSortsAndRewritesExactly) {
  const std::string home = testing::TestHome();
  const std::string b = testing::MakeTempDir("b"), a = testing::MakeTempDir("a");
  const std::string e = testing::MakeTempDir("e"), f = testing::MakeTempDir("f");
  testing::WriteTestFile(f + "/bin/tool", "x");
  LocalPackage pa = Pkg("a", a);
  pa.Label = "A <&> B";
  pa.KeltPropertyMap = {{"z", "1"}, {"icon", "i.png"}};
  const std::vector<LocalPackage> stored = {
      Pkg("b", b),
      Pkg("empty-path", ""),
      Pkg("gone", home + "/nowhere"),
      pa,
      Pkg("no-content", e, "bin/tool"),
      Pkg("f", f, "bin/tool"),
  };
  testing::WriteTestFile(Db(), json::MarshalIndent(stored, "", " "));

  auto [pkgs, err] = util_.ReadLocals();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Ids(pkgs), (std::vector<std::string>{"a", "b", "f"}));
  EXPECT_EQ(pkgs[0], pa);

  const std::string want =
      "[\n {\n  \"id\": \"a\",\n  \"installerType\": \"archive\",\n"
      "  \"label\": \"A \\u003c\\u0026\\u003e B\",\n  \"version\": \"1.0\",\n"
      "  \"keltPropertyMap\": {\n   \"icon\": \"i.png\",\n   \"z\": \"1\"\n"
      "  },\n  \"path\": \"" +
      a +
      "\"\n },\n {\n  \"id\": \"b\",\n  \"installerType\": \"archive\",\n"
      "  \"version\": \"1.0\",\n  \"path\": \"" +
      b +
      "\"\n },\n {\n  \"id\": \"f\",\n  \"installerType\": \"archive\",\n"
      "  \"version\": \"1.0\",\n  \"path\": \"" +
      f + "\",\n  \"content\": \"bin/tool\"\n }\n]";
  EXPECT_EQ(testing::ReadTestFile(Db()), want);
  EXPECT_FALSE(fsys::exists(Db() + ".copy"));
  EXPECT_TRUE(fsys::exists(Lock()));
}

// Without anything to prune the file is left exactly as it was, even when unsorted.
TEST_F(LocalDbTest, ReadWithoutPruningDoesNotRewrite) {
  const std::string x = testing::MakeTempDir("x");
  const struct {
    std::string content;
    std::vector<std::string> ids;
  } cases[] = {
      {"null", {}},
      {"[]", {}},
      {"[{\"id\":\"z\",\"path\":\"" + x + "\"},{\"id\":\"y\",\"path\":\"" + x + "\"}]", {"y", "z"}},
      // Records of one id keep their order in the file.
      {"[{\"id\":\"z\",\"version\":\"2\",\"path\":\"" + x + "\"},{\"id\":\"y\",\"path\":\"" + x +
           "\"},{\"id\":\"z\",\"version\":\"1\",\"path\":\"" + x +
           "\"},{\"id\":\"z\",\"version\":\"3\",\"path\":\"" + x + "\"},{\"id\":\"a\",\"path\":\"" +
           x + "\"}]",
       {"a", "y", "z/2", "z/1", "z/3"}},
  };
  auto refs = [](const std::vector<LocalPackage>& pkgs) {
    std::vector<std::string> out;
    for (const auto& p : pkgs) out.push_back(p.Version.empty() ? p.Id : p.Id + "/" + p.Version);
    return out;
  };
  for (const auto& c : cases) {
    testing::WriteTestFile(Db(), c.content);
    auto [pkgs, err] = util_.ReadLocals();
    EXPECT_TRUE(err.ok()) << c.content << ": " << err.Message();
    EXPECT_EQ(refs(pkgs), c.ids) << c.content;
    EXPECT_EQ(testing::ReadTestFile(Db()), c.content);
  }
}

TEST_F(LocalDbTest, CorruptFileGivesParsingErrorAndStaysUnchanged) {
  for (const std::string content : {"[{\"id\": \"a\",", "{\"id\":\"a\"}", "[{\"id\": 5}]", ""}) {
    testing::WriteTestFile(Db(), content);
    auto [pkgs, err] = util_.ReadLocals();
    EXPECT_TRUE(pkgs.empty()) << content;
    EXPECT_EQ(err.Message().rfind("JSON file " + Db() + " parsing error: ", 0), 0u)
        << content << ": " << err.Message();
    EXPECT_EQ(testing::ReadTestFile(Db()), content);
  }
}

TEST_F(LocalDbTest, SaveWritesWholeFileAndReadsBack) {
  const std::string a = testing::MakeTempDir("a");
  LocalPackage p = Pkg("a", a);
  p.Reference = "a/1.0@user/chan";
  p.Subpackages = {{"sub", "2", a + "/sub"}};
  p.Shortcuts = {"s1"};
  ASSERT_TRUE(util_.SaveLocals({p}).ok());
  auto [pkgs, err] = util_.ReadLocals();
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0], p);

  ASSERT_TRUE(util_.SaveLocals({}).ok());
  EXPECT_EQ(testing::ReadTestFile(Db()), "[]");
  EXPECT_FALSE(fsys::exists(Db() + ".copy"));
}

// A write that fails at any step leaves the database as it was and no copy behind.
TEST_F(LocalDbTest, FailedSaveKeepsTheDatabase) {
  const std::string original = "[{\"id\":\"keep\"}]";
  {
    testing::WriteTestFile(Db(), original);
    fsys::create_directories(Db() + ".copy");  // the copy cannot be created
    Error err = util_.SaveLocals({Pkg("new", "/x")});
    EXPECT_EQ(err.Message().rfind("SaveLocals: failed to create temp file " + Db() + ".copy: ", 0),
              0u)
        << err.Message();
    EXPECT_EQ(testing::ReadTestFile(Db()), original);
    fsys::remove(Db() + ".copy");
  }
  {
    fsys::remove(Db());
    testing::WriteTestFile(Db() + "/occupied", "x");  // nothing can be renamed over it
    Error err = util_.SaveLocals({Pkg("new", "/x")});
    EXPECT_EQ(err.Message().rfind("SaveLocals: failed to rename " + Db() + ".copy to " + Db(), 0),
              0u)
        << err.Message();
    EXPECT_TRUE(fsys::is_directory(Db()));
    EXPECT_FALSE(fsys::exists(Db() + ".copy"));
  }
}

TEST_F(LocalDbTest, LockFailuresOfReadAndSave) {
  testing::WriteTestFile(Db(), "[]");
  std::vector<std::string> asked;
  fileMutexLockFunc = [&](const std::string& p) {
    asked.push_back(p);
    return std::pair<UnlockFunc, Error>(nullptr, Error::New("no lock"));
  };
  // A read takes no lock: the file is written whole by rename.
  auto [pkgs, rerr] = util_.ReadLocals();
  EXPECT_TRUE(rerr.ok()) << rerr.Message();
  EXPECT_EQ(util_.SaveLocals({}).Message(),
            "SaveLocals: lock file " + Lock() + " creation error: no lock");
  EXPECT_EQ(asked, (std::vector<std::string>{Lock()}));
  EXPECT_EQ(testing::ReadTestFile(Db()), "[]");
}

// A read that pruned a record whose folder went writes the file back under the lock; while a
// stopped process holds that lock, the reader answers from what it pruned all the same and
// leaves the file for the next reader.
TEST_F(LocalDbTest, APrunedReadNeverWaitsForAStoppedHolder) {
  const std::string a = testing::MakeTempDir("a");
  testing::WriteTestFile(
      Db(), json::MarshalIndent(std::vector<LocalPackage>{Pkg("a", a), Pkg("gone", "")}, "", " "));
  const std::string before = testing::ReadTestFile(Db());
  setenv("KELT_REPLACEMENT_WAIT", "0.2", 1);
  {
    // Held through a description of its own, as another process holds it.
    const int holder = ::open(Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto [pkgs, err] = util_.ReadLocals();
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(Ids(pkgs), (std::vector<std::string>{"a"}));
    EXPECT_EQ(testing::ReadTestFile(Db()), before);
    ::close(holder);
  }
  unsetenv("KELT_REPLACEMENT_WAIT");
  auto [pkgs, err] = util_.ReadLocals();
  EXPECT_EQ(Ids(pkgs), (std::vector<std::string>{"a"}));
  EXPECT_NE(testing::ReadTestFile(Db()), before);
}

TEST_F(LocalDbTest, UpdateReadsChangesAndWritesUnderOneLock) {
  const std::string a = testing::MakeTempDir("a");
  // Without a file the change starts from an empty list.
  ASSERT_TRUE(util_
                  .UpdateLocals([&](std::vector<LocalPackage>& l) {
                    EXPECT_TRUE(l.empty());
                    l.push_back(Pkg("b", a));
                    return Error();
                  })
                  .ok());
  // The change sees the pruned, sorted database; its error leaves the file alone.
  testing::WriteTestFile(
      Db(), json::MarshalIndent(
                std::vector<LocalPackage>{Pkg("b", a), Pkg("gone", ""), Pkg("a", a)}, "", " "));
  const std::string before = testing::ReadTestFile(Db());
  Error failed = util_.UpdateLocals([&](std::vector<LocalPackage>& l) {
    EXPECT_EQ(Ids(l), (std::vector<std::string>{"a", "b"}));
    l.clear();
    return Error::New("changed my mind");
  });
  EXPECT_EQ(failed.Message(), "changed my mind");
  EXPECT_EQ(testing::ReadTestFile(Db()), before);

  ASSERT_TRUE(util_
                  .UpdateLocals([&](std::vector<LocalPackage>& l) {
                    l.push_back(Pkg("c", a));
                    return Error();
                  })
                  .ok());
  auto [pkgs, err] = util_.ReadLocals();
  EXPECT_EQ(Ids(pkgs), (std::vector<std::string>{"a", "b", "c"}));

  // A corrupt file is not overwritten; a lock failure is named.
  testing::WriteTestFile(Db(), "[{");
  bool called = false;
  auto mark = [&](std::vector<LocalPackage>&) {
    called = true;
    return Error();
  };
  EXPECT_EQ(util_.UpdateLocals(mark).Message().rfind("JSON file " + Db() + " parsing error: ", 0),
            0u);
  EXPECT_EQ(testing::ReadTestFile(Db()), "[{");
  fileMutexLockFunc = [](const std::string&) {
    return std::pair<UnlockFunc, Error>(nullptr, Error::New("no lock"));
  };
  EXPECT_EQ(util_.UpdateLocals(mark).Message(),
            "UpdateLocals: lock file " + Lock() + " creation error: no lock");
  EXPECT_FALSE(called);
}

// Two processes adding packages at once lose none of them.
TEST_F(LocalDbTest, ConcurrentUpdatesFromTwoProcessesKeepEveryEntry) {
  std::vector<std::unique_ptr<proc::Cmd>> writers;
  for (const char* prefix : {"p", "q"}) {
    writers.push_back(
        std::make_unique<proc::Cmd>(LOCALDB_WRITER, std::vector<std::string>{prefix, "100"}));
    ASSERT_TRUE(writers.back()->Start().ok());
  }
  for (auto& w : writers) EXPECT_TRUE(w->Wait().ok());
  auto [pkgs, err] = util_.ReadLocals();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(pkgs.size(), 200u);
}

// One operation decodes and prunes the database once; what it writes itself is not read
// back, a change by another process is, and a record whose folder went before the first
// read is still dropped. A later operation reads the file afresh.
TEST_F(LocalDbTest, AnOperationReadsTheDatabaseOnceAndSeesOtherProcessesWrites) {
  const std::string a = testing::MakeTempDir("a"), b = testing::MakeTempDir("b");
  testing::WriteTestFile(
      Db(), json::MarshalIndent(
                std::vector<LocalPackage>{Pkg("b", b), Pkg("a", a), Pkg("gone", dir_ + "/nowhere")},
                "", " "));
  {
    RecordScope op;
    for (int i = 0; i < 3; ++i) {
      auto [pkgs, err] = util_.ReadLocals();
      ASSERT_TRUE(err.ok()) << err.Message();
      EXPECT_EQ(Ids(pkgs), (std::vector<std::string>{"a", "b"}));
    }
    EXPECT_EQ(op.memo()->Decodes(Db()), 1);

    // Its own change is kept as written; a record it adds whose folder is missing makes the
    // next read prune from the file.
    ASSERT_TRUE(util_
                    .UpdateLocals([&](std::vector<LocalPackage>& l) {
                      l.push_back(Pkg("c", a));
                      return Error();
                    })
                    .ok());
    EXPECT_EQ(Ids(util_.ReadLocals().first), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(op.memo()->Decodes(Db()), 1);
    ASSERT_TRUE(util_
                    .UpdateLocals([&](std::vector<LocalPackage>& l) {
                      l.push_back(Pkg("d", dir_ + "/nowhere"));
                      return Error();
                    })
                    .ok());
    EXPECT_EQ(Ids(util_.ReadLocals().first), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(op.memo()->Decodes(Db()), 2);

    // Another process writes under the lock: the next read sees its records.
    proc::Cmd writer(LOCALDB_WRITER, {"p", "2"});
    ASSERT_TRUE(writer.Start().ok());
    ASSERT_TRUE(writer.Wait().ok());
    EXPECT_EQ(Ids(util_.ReadLocals().first),
              (std::vector<std::string>{"a", "b", "c", "p-0", "p-1"}));
    EXPECT_EQ(op.memo()->Decodes(Db()), 3);
    // SaveLocals writes the caller's list as it is: the next read prunes it.
    ASSERT_TRUE(util_.SaveLocals({Pkg("a", a), Pkg("gone", dir_ + "/nowhere")}).ok());
    EXPECT_EQ(Ids(util_.ReadLocals().first), (std::vector<std::string>{"a"}));
  }
  RecordScope next;
  EXPECT_EQ(Ids(util_.ReadLocals().first), (std::vector<std::string>{"a"}));
  EXPECT_EQ(next.memo()->Decodes(Db()), 1);
}

// Whether another open file of `path` could take the lock right now.
bool LockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

TEST_F(LocalDbTest, LockExcludesASecondHolderInTheProcess) {
  auto [unlock, err] = util_.FileMutexLock(Lock());
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(LockIsFree(Lock()));

  std::atomic<bool> released{false}, second_saw_release{false};
  std::thread second([&] {
    auto [unlock2, err2] = util_.FileMutexLock(Lock());
    second_saw_release = released.load();
    util_.FileMutexUnlock(unlock2, Lock());
  });
  released = true;
  util_.FileMutexUnlock(unlock, Lock());
  second.join();
  EXPECT_TRUE(second_saw_release);
  EXPECT_TRUE(LockIsFree(Lock()));
  EXPECT_TRUE(fsys::exists(Lock()));  // the lock file stays
  EXPECT_TRUE(sleeps_.empty());       // waiting for a holder is no failed attempt
}

TEST_F(LocalDbTest, LockExcludesAnotherProcess) {
  auto [unlock, err] = util_.FileMutexLock(Lock());
  ASSERT_TRUE(err.ok()) << err.Message();
  proc::Cmd probe("flock", {"-n", Lock(), "true"});
  EXPECT_FALSE(probe.Run(nullptr, nullptr).ok());  // busy: flock -n exits 1
  util_.FileMutexUnlock(unlock, Lock());
  proc::Cmd again("flock", {"-n", Lock(), "true"});
  EXPECT_TRUE(again.Run(nullptr, nullptr).ok());

  // And a holder in another process is waited for.
  const std::string release = testing::TestHome() + "/release";
  proc::Cmd holder("flock", {Lock(), "sh", "-c",
                             "echo held; while [ ! -e \"$0\" ]; do sleep 0.01; done", release});
  auto [out, perr] = holder.StdoutPipe();
  ASSERT_TRUE(perr.ok());
  ASSERT_TRUE(holder.Start().ok());
  char buf[5];
  ASSERT_EQ(out->Read(buf, sizeof buf).first, 5u);  // "held\n": the child has the lock

  std::atomic<bool> released{false}, saw_release{false};
  std::thread waiter([&] {
    auto [u, e] = util_.FileMutexLock(Lock());
    saw_release = released.load();
    util_.FileMutexUnlock(u, Lock());
  });
  released = true;
  testing::WriteTestFile(release, "");
  waiter.join();
  out->ReadAll();
  EXPECT_TRUE(holder.Wait().ok());
  EXPECT_TRUE(saw_release);
}

TEST_F(LocalDbTest, LockCreatesMissingFolderAndRetriesOpenFailures) {
  ::umask(022);
  const std::string nested = testing::TestHome() + "/a/b/my.lock";
  auto [unlock, err] = util_.FileMutexLock(nested);
  ASSERT_TRUE(err.ok()) << err.Message();
  util_.FileMutexUnlock(unlock, nested);
  struct stat st;
  ASSERT_EQ(::stat((testing::TestHome() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const std::string dir_as_lock = testing::MakeTempDir("lockdir");  // cannot be opened for writing
  auto [none, lerr] = util_.FileMutexLock(dir_as_lock);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(lerr.Message(), "open " + dir_as_lock + ": is a directory");
  EXPECT_EQ(sleeps_, (std::vector<long>{100, 200, 300, 400, 500}));

  const std::string log = LogText();
  EXPECT_NE(
      log.find("  INFO  FileMutexLock: directory " + testing::TestHome() + "/a/b does not exist\n"),
      std::string::npos);
  EXPECT_NE(log.find("  ERROR  FileMutexLock: error locking file " + dir_as_lock + ": open " +
                     dir_as_lock + ": is a directory\n"),
            std::string::npos);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_NE(
        log.find("  ERROR  FileMutexLock: retrying... (attempt " + std::to_string(n) + " of 5)\n"),
        std::string::npos);
  }

  // A folder that cannot be created is reported as it came, without attempts: here a
  // dangling link stands where its parent should be made.
  fsys::create_symlink(testing::TestHome() + "/missing", testing::TestHome() + "/dangling");
  sleeps_.clear();
  auto [none2, merr] = util_.FileMutexLock(testing::TestHome() + "/dangling/sub/x.lock");
  EXPECT_EQ(none2, nullptr);
  EXPECT_NE(merr.Message().find("file exists"), std::string::npos) << merr.Message();
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(LocalDbTest, UpdateDependenciesLinksInstalledPackages) {
  LocalPackage by_id = Pkg("lib", "/opt/lib");
  by_id.PackageType = "library";
  LocalPackage by_id_later = Pkg("lib", "/opt/lib-second");
  LocalPackage with_ref = Pkg("conan-pkg", "/opt/conan");
  with_ref.Reference = "conan-pkg/1.0@u/c";
  LocalPackage ref_only = Pkg("tool", "/opt/tool");
  ref_only.Reference = "tool/1.0@x/y";
  const std::vector<LocalPackage> locals = {by_id, by_id_later, with_ref, ref_only};

  auto dep = [](std::string id, std::string installer, std::string ref = "",
                std::string path = "") {
    Dependency d;
    d.Id = std::move(id);
    d.Version = "1.0";
    d.InstallerType = std::move(installer);
    d.Reference = std::move(ref);
    d.Path = std::move(path);
    return d;
  };
  std::vector<Dependency> deps = {
      dep("lib", "archive"),                                 // 0: first of the two wins
      dep("lib", "conan"),                                   // 1: other engine, no path
      dep("conan-pkg", "conan", "conan-pkg/1.0@u/c", "/p"),  // 2: by reference, path kept
      dep("tool", "archive"),                                // 3: has a reference, not found
  };
  deps[1].CrossBoundary = {dep("lib", "archive")};
  deps[1].CrossBoundary[0].PackageType = "mine";

  util_.UpdateDependenciesWithLocalPkgs(deps, locals);

  ASSERT_NE(deps[0].LocalPackage, nullptr);
  EXPECT_EQ(deps[0].LocalPackage->Path, "/opt/lib");
  EXPECT_EQ(deps[0].Path, "/opt/lib");
  EXPECT_EQ(deps[0].PackageType, "library");
  EXPECT_EQ(deps[1].LocalPackage, nullptr);
  EXPECT_TRUE(deps[1].Path.empty());
  ASSERT_NE(deps[1].CrossBoundary[0].LocalPackage, nullptr);
  EXPECT_EQ(deps[1].CrossBoundary[0].Path, "/opt/lib");
  EXPECT_EQ(deps[1].CrossBoundary[0].PackageType, "mine");
  ASSERT_NE(deps[2].LocalPackage, nullptr);
  EXPECT_EQ(deps[2].LocalPackage->Path, "/opt/conan");
  EXPECT_EQ(deps[2].Path, "/p");
  EXPECT_EQ(deps[3].LocalPackage, nullptr);
  EXPECT_TRUE(deps[3].Reference.empty());

  // The links are copies: changing them leaves the caller's list alone.
  deps[0].LocalPackage->Path = "/changed";
  EXPECT_EQ(locals[0].Path, "/opt/lib");
}

TEST(LocalDbUnc, ConvertToFromUnc) {
  Util u;
  const struct {
    bool use;
    std::string in, want;
  } cases[] = {
      {true, "C:\\x", "\\\\?\\C:\\x"},
      {true, "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {false, "\\\\?\\C:\\x", "C:\\x"},
      {false, "/home/x", "/home/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(u.ConvertToFromUnc(c.use, c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelt::kelt_libs::util
