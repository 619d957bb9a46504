#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kelt {

TEST(Error, EmptyIsSuccessAndWrappingKeepsIdentity) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");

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
  EXPECT_TRUE(Error::Join(Error(), Error()).ok());
  EXPECT_EQ(Error::Join(Error(), nf).Message(), nf.Message());
}

}  // namespace kelt
