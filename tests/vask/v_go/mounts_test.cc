// The two mount questions the removal asks, apart from a removal.
#include "vask/v_go/mounts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_env.h"

namespace kelt::vask::v_go {
namespace {

// The table is read: the root is or holds a mount point, a fresh folder holds none.
TEST(VaskMounts, MountWithinReadsTheTable) {
  EXPECT_FALSE(MountWithin("/").empty());
  const std::string fresh = std::filesystem::canonical(kelt::testing::MakeTempDir("m")).string();
  EXPECT_EQ(MountWithin(fresh), "");
}

// Only two known ids that differ tell another mount.
TEST(VaskMounts, OnOtherMountWantsBothIds) {
  EXPECT_TRUE(OnOtherMount({2, true}, {1, true}));
  EXPECT_FALSE(OnOtherMount({1, true}, {1, true}));
  EXPECT_FALSE(OnOtherMount({2, false}, {1, true}));
  EXPECT_FALSE(OnOtherMount({2, true}, {1, false}));
}

}  // namespace
}  // namespace kelt::vask::v_go
