// The core lock across descriptors, Cores and processes, and Cancel with its engines.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/filelock.h"
#include "base/path.h"
#include "base/process.h"
#include "core_fixture.h"
#include "fake_engines.h"

namespace kelt::kelt_core::commands::testing {
namespace {

using namespace std::chrono_literals;

// Whether another open file description could take the lock now.
bool LockIsFree(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Polls `cond` for up to 20 s (a safety net, not a timing assertion).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

class CoreLockTest : public CoreTest {
 protected:
  std::string LockPath() { return KeltDir() + "/core.lock"; }
  static constexpr const char* kWaiting = "another KELT action is in progress, please wait...";

  // Starts lockCore on a task, waits until it reports waiting, cancels it and checks that it
  // ended with "cancelled" while the other holder kept the lock.
  void CancelWhileWaiting() {
    auto waiter = std::async(std::launch::async, [this] { return core_->lockCore(); });
    ASSERT_TRUE(Eventually([&] { return Reports().find(kWaiting) != std::string::npos; }));
    EXPECT_FALSE(core_->Cancel());
    auto [release, err] = waiter.get();
    EXPECT_TRUE(IsCancelled(err)) << err.Message();
    EXPECT_FALSE(release);
    EXPECT_EQ(Count(Reports(), kWaiting), 1u);
    EXPECT_EQ(Count(Logged(), "lockCore: waiting for another KELT action to complete..."), 1u);
    EXPECT_FALSE(LockIsFree(LockPath()));
  }
};

// Taking the core lock collects what removals and unpacks of the archive cache set aside and
// no live process holds, read-only folders included, and nothing else.
TEST_F(CoreLockTest, TakingTheLockCollectsWhatNobodyHoldsInTheCache) {
  auto [folder, cerr] = core_->util->GetConfigVal("archiveCacheFolder");
  ASSERT_FALSE(cerr) << cerr.Message();
  const std::string cache = path::Join(core_->util->KeltDir(), folder);
  const std::string dead = cache + "/.kelt-unpack-0123456789abcdef";
  const std::string held = cache + "/.kelt-unpack-fedcba9876543210";
  kelt::testing::WriteTestFile(dead + "/0/ro/file", "x");
  ::chmod((dead + "/0/ro").c_str(), 0555);
  ::chmod((dead + "/0").c_str(), 0555);
  kelt::testing::WriteTestFile(held + "/0/file", "x");
  // A live process's: it holds the lock file beside its folder.
  int fd = ::open((held + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::vector<std::string> kept = {cache + "/.kelt-unpacked-kept-0123456789abcdef/0/file",
                                         cache + "/tool-v1.0.0/tool/file",
                                         cache + "/.kelt-unpacking-0123456789abcdef/file"};
  for (const auto& k : kept) kelt::testing::WriteTestFile(k, "x");

  auto [release, err] = core_->lockCore();
  ASSERT_FALSE(err) << err.Message();
  release();
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(held + "/0/file"));
  for (const auto& k : kept) EXPECT_TRUE(std::filesystem::exists(k)) << k;
}

// The collection is the Core's adapter's: one that collects nothing leaves the cache as it is.
TEST_F(CoreLockTest, TheCollectionGoesThroughTheCoresAdapter) {
  struct Idle : kelt_libs::util::VaskGo {
    std::vector<std::string> asked;
    std::string CollectSetAside(const std::string& cache, const std::string&) override {
      asked.push_back(cache);
      return "";
    }
  };
  auto idle = std::make_shared<Idle>();
  Remake([&](CoreParts& p) { p.vask = idle; });
  auto [cache, cerr] = kelt_libs::util::ArchiveCacheFolder(*core_->util);
  ASSERT_FALSE(cerr) << cerr.Message();
  const std::string dead = cache + "/.kelt-unpack-0123456789abcdef";
  kelt::testing::WriteTestFile(dead + "/0/file", "x");
  auto [release, err] = core_->lockCore();
  ASSERT_FALSE(err) << err.Message();
  release();
  EXPECT_EQ(idle->asked, std::vector<std::string>{cache});
  EXPECT_TRUE(std::filesystem::exists(dead + "/0/file"));
}

TEST_F(CoreLockTest, CancelEndsTheWaitForAHolderInThisProcess) {
  core_->util->KeltDir();
  auto [other, err] = LockFile(LockPath());
  ASSERT_FALSE(err) << err.Message();
  CancelWhileWaiting();
}

TEST_F(CoreLockTest, CancelEndsTheWaitForAHolderInAnotherProcess) {
  core_->util->KeltDir();
  kelt::testing::WriteTestFile(LockPath(), "");
  // No fork: the lock holder is the process the test kills, nothing is left behind.
  proc::Cmd holder("flock", {"--no-fork", LockPath(), "sleep", "30"});
  ASSERT_FALSE(holder.Start());
  ASSERT_TRUE(Eventually([&] { return !LockIsFree(LockPath()); }));
  CancelWhileWaiting();
  EXPECT_FALSE(holder.Signal(SIGKILL));
  (void)holder.Wait();  // killed just now
}

TEST_F(CoreLockTest, TwoCoresOfOneProcessExcludeEachOther) {
  auto [releaseA, errA] = core_->lockCore();
  ASSERT_FALSE(errA) << errA.Message();
  EXPECT_EQ(core_->heldCoreLock().second, LockPath());

  auto second = NewCore(Parts());
  std::atomic<bool> taken{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto r = second->lockCore();
    taken = true;
    return r;
  });
  ASSERT_TRUE(Eventually([&] { return Reports().find(kWaiting) != std::string::npos; }));
  EXPECT_FALSE(taken);
  releaseA();
  auto [releaseB, errB] = waiter.get();
  ASSERT_FALSE(errB) << errB.Message();
  EXPECT_TRUE(core_->heldCoreLock().second.empty());
  EXPECT_EQ(core_->heldCoreLock().first, -1);
  EXPECT_FALSE(LockIsFree(LockPath()));
  releaseB();
  releaseB();  // a second call does nothing
  EXPECT_TRUE(LockIsFree(LockPath()));
  EXPECT_TRUE(std::filesystem::exists(LockPath()));  // lock files stay
  EXPECT_EQ(Count(Reports(), kWaiting), 1u);
}

TEST_F(CoreLockTest, ALockFileThatCannotBeOpenedFailsAtOnce) {
  core_->util->KeltDir();
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: the case cannot be made here
  };
  std::vector<Case> cases = {
      {"lock path is a folder",
       [&] {
         std::filesystem::create_directories(LockPath());
         return true;
       }},
      {"lock path is a link loop",
       [&] {
         std::filesystem::create_symlink(LockPath(), LockPath());
         return true;
       }},
      {"read-only tool folder",
       [&] {
         if (::geteuid() == 0) return false;  // root writes anyway
         std::filesystem::permissions(KeltDir(), std::filesystem::perms(0555));
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(LockPath());
    std::filesystem::permissions(KeltDir(), std::filesystem::perms(0755));
    if (!c.prepare()) continue;
    auto [release, err] = core_->lockCore();
    EXPECT_FALSE(release);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(LockPath()), std::string::npos) << err.Message();
    EXPECT_FALSE(IsCancelled(err));
    EXPECT_EQ(Reports().find(kWaiting), std::string::npos);
  }
  std::filesystem::permissions(KeltDir(), std::filesystem::perms(0755));
}

// The lock belongs to the cancelled operation until its work has stopped and its way out
// releases it: another process must not start on the same folders while it winds down.
TEST_F(CoreLockTest, CancelWhileHeldKeepsTheLockUntilTheOperationReleasesIt) {
  auto [release, err] = core_->lockCore();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(LockIsFree(LockPath()));
  EXPECT_FALSE(core_->Cancel());
  EXPECT_FALSE(LockIsFree(LockPath()));
  release();
  EXPECT_TRUE(LockIsFree(LockPath()));
  EXPECT_FALSE(core_->lockCleanUp());  // the way out's clean-up after the release is harmless
  EXPECT_EQ(Logged().find("unlock failed"), std::string::npos);
  // A cancelled Core stays cancelled until the flag is reset.
  auto [again, aerr] = core_->lockCore();
  EXPECT_TRUE(IsCancelled(aerr));
  core_->resetCancel();
  auto [third, terr] = core_->lockCore();
  EXPECT_FALSE(terr);
  third();
}

// A cancel that came before an operation began (a signal while the run was on its way to it)
// is that operation's: it ends cancelled. One that came during an operation is not the next's.
TEST_F(CoreLockTest, ACancelBeforeTheOperationBeginsIsItsOwn) {
  EXPECT_FALSE(core_->Cancel());
  auto [text, err] = core_->Install({});
  EXPECT_TRUE(IsCancelled(err)) << err.Message();
  EXPECT_TRUE(LockIsFree(LockPath()));
  {
    Defer op = core_->beginOperation();
    EXPECT_FALSE(core_->isCancelled());
    EXPECT_FALSE(core_->Cancel());
    EXPECT_TRUE(core_->isCancelled());
  }
  {
    Defer next = core_->beginOperation();
    EXPECT_FALSE(core_->isCancelled());
    auto [release, lerr] = core_->lockCore();
    EXPECT_FALSE(lerr) << lerr.Message();
    if (release) release();
  }
  // An update refused for its arguments, before its operation began, takes the cancel that
  // waited for it: the next operation is not cancelled too.
  EXPECT_FALSE(core_->Cancel());
  auto [pairs, uerr] = core_->Update({{"ids", std::vector<std::string>{"a"}}, {"path", "/x"}});
  EXPECT_TRUE(IsCancelled(uerr)) << uerr.Message();
  Defer after = core_->beginOperation();
  EXPECT_FALSE(core_->isCancelled());
}

TEST_F(CoreLockTest, CancelAsksEveryEngineAndGathersFailures) {
  auto manager = std::make_shared<FakeEngineManager>();
  auto good = manager->Add("archive");
  auto bad = manager->Add("conan");
  bad->onCancel = [](bool) { return Error::New("boom"); };
  Remake([&](CoreParts& p) { p.engineManager = manager; });
  core_->SetUserConsole(true);
  bool seenConsole = false;
  good->onCancel = [&](bool console) {
    seenConsole = console;
    return Error();
  };

  Error err = core_->Cancel();
  EXPECT_EQ(err.Message(), "Error stopping engine conan: boom\n");
  EXPECT_EQ(good->cancels, 1);
  EXPECT_EQ(bad->cancels, 1);
  EXPECT_TRUE(seenConsole);
  EXPECT_TRUE(core_->isCancelled());
  const std::string reports = Reports();
  EXPECT_NE(reports.find("Cancel signal recieved, processing it...\nStopping engine archive\n"
                         "Stopping engine conan\nError stopping engine conan: boom\n"),
            std::string::npos)
      << reports;
  const std::string log = Logged();
  EXPECT_NE(log.find("Core Cancel recieved"), std::string::npos);
  EXPECT_NE(log.find("Core Cancel error: Error stopping engine conan: boom"), std::string::npos);

  core_->resetCancel();
  EXPECT_FALSE(core_->isCancelled());
  EXPECT_EQ(good->resets, 1);
  EXPECT_EQ(bad->resets, 1);

  manager->installedError = Error::New("no list");
  EXPECT_EQ(core_->Cancel().Message(), "no list");
  EXPECT_NE(Reports().find("Error getting engine info, just shutting down core: no list"),
            std::string::npos);
}

}  // namespace
}  // namespace kelt::kelt_core::commands::testing
