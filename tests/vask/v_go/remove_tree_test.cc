// DeleteTree over what a folder may hold that is not its own to delete (a bind mount of another
// folder of the same file system) and over a tree deeper than the descriptors a process may
// open. Each case runs in a child of its own (the test binary itself), in a private mount
// namespace or with a lowered descriptor limit.
#include "vask/v_go/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/test_env.h"
#include "vask/v_go/staging.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
namespace fs = std::filesystem;

constexpr char kChildEnv[] = "KELT_REMOVE_TREE_CHILD";

// Runs the case `name` of VaskRemoveTreeChild in a child, through `wrap` (a program and its
// arguments, may be empty). Skips with the child's reason when it skipped.
void RunChild(const std::string& name, std::vector<std::string> wrap) {
  wrap.push_back(fs::read_symlink("/proc/self/exe").string());
  wrap.push_back("--gtest_filter=VaskRemoveTreeChild." + name);
  proc::Cmd child(wrap[0], std::vector<std::string>(wrap.begin() + 1, wrap.end()));
  child.SetEnv(proc::EnvironWith({std::string(kChildEnv) + "=1"}));
  std::string out, err;
  Error ran = child.Run(&out, &err);
  if (size_t at = out.find("skip: "); at != std::string::npos)
    GTEST_SKIP() << out.substr(at, out.find('\n', at) - at);
  if (ran && out.find("[ RUN      ]") == std::string::npos)
    GTEST_SKIP() << "the child cannot run: " << err;
  EXPECT_FALSE(ran) << out << err;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out << err;
}

// A bind mount inside the tree is left with what it shows; its source keeps its files.
TEST(VaskRemoveTree, ABindMountInsideIsNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  RunChild("BindMount", {"unshare", "-m", "--propagation", "private"});
}

// Depth costs no descriptors: a tree far deeper than the descriptor limit goes whole.
TEST(VaskRemoveTree, ADeepTreeGoesWithFewDescriptors) { RunChild("DeepTree", {}); }

TEST(VaskRemoveTreeChild, BindMount) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "run by VaskRemoveTree.ABindMountInsideIsNotEntered";
  const std::string top = MakeTempDir("bind");
  const std::string source = top + "/source", tree = top + "/tree", mount = tree + "/a/m";
  WriteTestFile(source + "/keep", "data");
  WriteTestFile(tree + "/a/file", "x");
  fs::create_directories(mount);
  if (::mount(source.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::cout << "skip: a bind mount cannot be made: " << std::strerror(errno) << "\n";
    return;
  }
  Leftover left = DeleteTree(tree);
  EXPECT_EQ(ReadTestFile(source + "/keep"), "data");
  EXPECT_EQ(left.count, 1u);  // the mount point; the two folders that hold it only stay
  EXPECT_EQ(left.first, mount);
  EXPECT_NE(left.reason.Message().find("a mount point, not entered"), std::string::npos)
      << left.reason.Message();
  EXPECT_FALSE(fs::exists(tree + "/a/file"));
  ASSERT_EQ(::umount(mount.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(DeleteTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(ReadTestFile(source + "/keep"), "data");

  // A folder an unpack replaces whole is deleted the same way.
  const std::string dest = top + "/dest";
  WriteTestFile(source + "/keep", "data");
  WriteTestFile(dest + "/old", "x");
  fs::create_directories(dest + "/m");
  ASSERT_EQ(::mount(source.c_str(), (dest + "/m").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  auto [staging, serr] = Staging::Create(dest);
  ASSERT_FALSE(serr) << serr.Message();
  WriteTestFile(staging.Root() + "/new", "y");
  ASSERT_FALSE(staging.Commit(dest, StageMode::kReplace, ""));
  EXPECT_EQ(ReadTestFile(dest + "/new"), "y");
  EXPECT_FALSE(fs::exists(dest + "/old"));
  EXPECT_EQ(ReadTestFile(source + "/keep"), "data");
}

TEST(VaskRemoveTreeChild, DeepTree) {
  if (!std::getenv(kChildEnv))
    GTEST_SKIP() << "run by VaskRemoveTree.ADeepTreeGoesWithFewDescriptors";
  constexpr int kDepth = 1100;
  const std::string root = MakeTempDir("deep") + "/tree";
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    if (i % 100 == 0) ::fchmod(fd, 0555);  // a read-only folder now and then
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  ::close(fd);
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  Leftover left = DeleteTree(root);
  EXPECT_FALSE(left) << left.count << " left, first " << left.first << ": "
                     << left.reason.Message();
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace kelt::vask::v_go
