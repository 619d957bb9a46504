#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kelt {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesOnceWhenItsOwnerLetsGo) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(Fd().valid());
  EXPECT_EQ(Fd().get(), -1);
}

TEST(Fd, MovesOwnershipAndClosesOnlyWithTheLastOwner) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  Fd a(raw);
  Fd b(std::move(a));
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from holds nothing
  EXPECT_EQ(b.get(), raw);
  Fd c;
  c = std::move(b);
  EXPECT_TRUE(IsOpen(raw));
  c = std::move(c);  // a self-move keeps the descriptor open
  EXPECT_TRUE(IsOpen(raw));
  int other = OpenNull();
  ASSERT_GE(other, 0);
  Fd d(other);
  d = std::move(c);  // the descriptor it held is closed, the moved one kept
  EXPECT_FALSE(IsOpen(other));
  EXPECT_TRUE(IsOpen(raw));
  d.reset();
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(d.valid());
}

TEST(Fd, ReleaseHandsOverAndResetReplaces) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  int released = -1;
  {
    Fd fd(raw);
    released = fd.release();
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_EQ(released, raw);
  EXPECT_TRUE(IsOpen(raw));  // the caller's now
  Fd fd(raw);
  fd.reset(raw);  // the same descriptor again: not closed under its new holder
  EXPECT_TRUE(IsOpen(raw));
  int next = OpenNull();
  ASSERT_GE(next, 0);
  fd.reset(next);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(fd.get(), next);
}

}  // namespace
}  // namespace kelt
