/*
 * Checks that LockFile gives one holder at a time, first between two threads and then between two
 * processes. Each test takes the lock, starts a rival, waits until the kernel shows the rival as
 * blocked, and only then releases, so no timed sleeps are needed. The probe and the waiter check
 * look at the lock from outside, through flock and /proc/locks.
 */
#include "base/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "support/test_env.h"

namespace kelt {
namespace {

// True while some holder keeps an exclusive lock on `path` (probed without waiting).
bool IsLockedElsewhere(const std::string& path) {
  // A flock lock belongs to the open file description, so this separate open conflicts with a
  // holder even in the same process. A file that cannot be opened counts as not locked.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// True once the kernel lists a blocked flock request on the file's inode in /proc/locks.
bool HasWaiter(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  // The colon and the space enclose the whole inode number: ":5678 " does not match inode 15678 or
  // 56789.
  std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

void WaitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(FileLock, CreatesFileAndExcludesSecondHolderInProcess) {
  std::string path = testing::MakeTempDir() + "/local.lock";
  auto [first, err] = LockFile(path);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(first.held());
  EXPECT_TRUE(IsLockedElsewhere(path));

  // A second holder in the same process waits until the first lets go.
  std::atomic<bool> released{false}, returned{false}, second_got_it{false},
      second_saw_release{false};
  std::thread t([&] {
    auto [second, e2] = LockFile(path);
    second_saw_release = released.load();
    second_got_it = e2.ok() && second.held();
    returned = true;
  });
  // The second condition keeps a lock that fails to exclude from hanging the test: the wait ends
  // and the next check fails.
  WaitUntil([&] { return HasWaiter(path) || returned; });
  EXPECT_FALSE(returned);
  // Set before the unlock, so a rival that gets the lock properly must see it. In the other order
  // the rival could run before the store.
  released = true;
  first.Unlock();
  t.join();
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(second_saw_release);

  // Unlocking releases the lock but keeps the file.
  EXPECT_FALSE(IsLockedElsewhere(path));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST(FileLock, ExcludesAcrossProcesses) {
  std::string path = testing::MakeTempDir() + "/local.lock";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through a pipe and leaves with _exit, which skips the exit handlers and
  // buffered output inherited from the test process. Codes 3 and 4 tell a failed write from a
  // failed read.
  if (pid == 0) {
    auto [lock, err] = LockFile(path);
    char c = err.ok() ? 'L' : 'E';
    if (::write(from_child[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);
    lock.Unlock();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the probe below cannot run too early.
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  EXPECT_TRUE(IsLockedElsewhere(path));

  // Our own attempt waits for the child; once it lets go we get the lock.
  std::atomic<bool> returned{false}, got{false};
  std::thread t([&] {
    auto [lock, err] = LockFile(path);
    got = err.ok() && lock.held();
    returned = true;
  });
  WaitUntil([&] { return HasWaiter(path) || returned; });
  EXPECT_FALSE(returned);
  ASSERT_EQ(::write(to_child[1], "u", 1), 1);
  t.join();
  EXPECT_TRUE(got);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

TEST(FileLock, OpenFailureIsReported) {
  std::string path = testing::MakeTempDir() + "/missing/local.lock";
  auto [lock, err] = LockFile(path);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(err.Message(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));
}

}  // namespace
}  // namespace kelt
