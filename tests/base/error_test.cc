/*
 * Pins down how errors combine and how they read. An Error carries a text and an identity;
 * wrapping with %w and Join build longer texts while the identity checks still find each cause
 * inside. PathError and LockError turn an errno into fixed wording that includes the path.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace kelt {

TEST(Error, EmptyIsSuccessAndWrappingKeepsIdentity) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");

  // Two levels of wrapping show that the search for a cause goes deeper than the outermost error.
  Error wrapped = Errorf("download: %w", Errorf("step: %w", ErrCancelled()));
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.Message(), "download: step: cancelled");
  EXPECT_TRUE(IsCancelled(wrapped));
  EXPECT_FALSE(IsNotExist(wrapped));
  // Same text, different identity.
  EXPECT_FALSE(Error::New("cancelled").Is(ErrCancelled()));
}

TEST(Error, JoinAndPathError) {
  Error nf = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(nf.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(nf));
  Error joined = Error::Join(ErrCancelled(), nf);
  EXPECT_EQ(joined.Message(), "cancelled\nopen /x/y: no such file or directory");
  EXPECT_TRUE(IsCancelled(joined));
  EXPECT_TRUE(IsNotExist(joined));
  // Successes add nothing to a join: two of them stay a success, and one beside a failure adds no
  // blank line.
  EXPECT_TRUE(Error::Join(Error(), Error()).ok());
  EXPECT_EQ(Error::Join(Error(), nf).Message(), nf.Message());
}

// A lock the file system refuses says so; any other lock failure is the plain system error.
TEST(Error, LockErrorNamesAFileSystemWithoutLocks) {
  for (int e : {ENOLCK, EOPNOTSUPP, EBADF}) {
    EXPECT_EQ(
        LockError("/h/core.lock", e).Message(),
        "the file system of /h/core.lock refused to lock it (flock /h/core.lock: " + ErrnoText(e) +
            "); nothing is done without that lock: mount it with locks, or keep "
            "~/.varnel on a local disk (see \"Where the home folder may be\" in kelt's "
            "README)");
  }
  EXPECT_EQ(LockError("/h/core.lock", EINTR).Message(),
            "flock /h/core.lock: interrupted system call");
}

}  // namespace kelt
