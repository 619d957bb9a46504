// DeleteTree over a tree deeper than the descriptors a process may open. Each case runs in a
// child of its own (the test binary itself), with a lowered descriptor limit.
#include "vask/v_go/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/test_env.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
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

// Depth costs no descriptors: a tree far deeper than the descriptor limit goes whole.
TEST(VaskRemoveTree, ADeepTreeGoesWithFewDescriptors) { RunChild("DeepTree", {}); }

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
