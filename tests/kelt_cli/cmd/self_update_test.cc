// The replacement of the executable file and the archive file name rule, on real files.
#include "kelt_cli/cmd/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fake_kelt/fake_kelt.h"
#include "kelt_cli/cmd/root.h"
#include "support/test_env.h"

namespace kelt::kelt_cli::cmd {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;

class TextReader : public kelt_libs::util::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  std::pair<size_t, Error> Read(char* buf, size_t n) override {
    n = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// The real file system, except that renames matching `failFrom` (a suffix of the source)
// fail, as a full or read-only folder would make them.
class FailingRenames : public kelt_libs::util::System {
 public:
  std::vector<std::string> failFrom;
  Error OSRename(const std::string& from, const std::string& to) override {
    for (const auto& f : failFrom) {
      if (from.size() >= f.size() && from.compare(from.size() - f.size(), f.size(), f) == 0) {
        return Error::New("rename refused: " + from);
      }
    }
    return System::OSRename(from, to);
  }
};

class ApplyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempDir("bin");
    target = dir + "/kelt";
    WriteTestFile(target, "old program");
  }
  // The folder's entries but the lock file that an update takes (open for writing, as an NFS
  // client locks nothing else), which stays as lock files do.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename() != ".kelt.lock") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir, target;
  std::shared_ptr<FailingRenames> fs = std::make_shared<FailingRenames>();
};

TEST_F(ApplyUpdate, ReplacesTheFileAndLeavesNoSideFiles) {
  WriteTestFile(dir + "/.kelt.old", "left by an earlier run");
  TextReader r("new program");
  ASSERT_FALSE(applyUpdateTo(*fs, target, r));
  EXPECT_EQ(ReadTestFile(target), "new program");
  EXPECT_EQ(Entries(), std::vector<std::string>{"kelt"});
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(ApplyUpdate, ACheckThatFailsLeavesTheOldProgramAndNoNewFile) {
  TextReader r("new program");
  std::string tried;
  Error err = applyUpdateTo(*fs, target, r, hardLink, [&](const std::string& staged) {
    tried = staged;
    // What is tried is the complete file that would take the program's name.
    EXPECT_EQ(ReadTestFile(staged), "new program");
    return Error::New("refused");
  });
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(tried, dir + "/.kelt.new");
  EXPECT_EQ(ReadTestFile(target), "old program");
  EXPECT_EQ(Entries(), std::vector<std::string>{"kelt"});
}

// A program that never answers is given up on, and nothing of it is left running.
TEST(CheckNewProgram, AProgramThatDoesNotAnswerIsStopped) {
  const std::string program = MakeTempDir("prog") + "/kelt";
  WriteTestFile(program, kelt::testing::FakeKeltBytes("hang"));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Error err = checkNewProgram(program, "9.9.9", std::chrono::milliseconds(300));
  EXPECT_EQ(err.Message(), "it did not answer --version within 300 ms");
}

TEST_F(ApplyUpdate, FailedRenamesLeaveTheOldProgramInPlace) {
  struct Case {
    bool links;  // whether the file system makes second links
    std::vector<std::string> failFrom;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      // The last rename fails: the old file is still (or again) under its own name.
      {true, {"/.kelt.new"}, "rename refused: " + dir + "/.kelt.new"},
      {false, {"/.kelt.new"}, "rename refused: " + dir + "/.kelt.new"},
      // Without links, the first rename fails: nothing was moved.
      {false, {"/kelt"}, "rename refused: " + dir + "/kelt"},
      // Without links, the last rename and the roll-back fail: both are reported.
      {false,
       {"/.kelt.new", "/.kelt.old"},
       "rollback failed: rename refused: " + dir + "/.kelt.old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + (c.links ? " with links" : " without links"));
    WriteTestFile(target, "old program");
    fs->failFrom = c.failFrom;
    HardLinkFn link = hardLink;
    if (!c.links) {
      link = [](const std::string&, const std::string&) { return Error::New("no links here"); };
    }
    TextReader r("new program");
    Error err = applyUpdateTo(*fs, target, r, link);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    if (c.failFrom.size() == 1) {
      EXPECT_EQ(ReadTestFile(target), "old program");
      EXPECT_EQ(Entries(), std::vector<std::string>{"kelt"});
    } else {
      // Nothing is lost: the old program is kept under its side name.
      EXPECT_EQ(ReadTestFile(dir + "/.kelt.old"), "old program");
    }
    std::filesystem::remove(dir + "/.kelt.old");
  }
}

// The new file is made anew: a symbolic link or a second name of another file found at its
// name is replaced, and what it named keeps its content.
TEST_F(ApplyUpdate, ALinkAtTheNewFileNameIsNotFollowed) {
  using Make = void (*)(const std::filesystem::path&, const std::filesystem::path&);
  const std::pair<const char*, Make> cases[] = {
      {"symbolic link", std::filesystem::create_symlink},
      {"hard link", std::filesystem::create_hard_link},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const std::string outside = MakeTempDir("outside") + "/victim";
    WriteTestFile(outside, "keep");
    WriteTestFile(target, "old program");
    make(outside, dir + "/.kelt.new");
    TextReader r("new program");
    Error err = applyUpdateTo(*fs, target, r);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadTestFile(outside), "keep");
    EXPECT_EQ(ReadTestFile(target), "new program");
  }
}

TEST_F(ApplyUpdate, UpdatesAtOnceNeverMixTheirContent) {
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int round = 0; round < 10; ++round) {
    Error ea, eb;
    std::thread ta([&] {
      TextReader r(a);
      ea = applyUpdateTo(*fs, target, r);
    });
    std::thread tb([&] {
      TextReader r(b);
      eb = applyUpdateTo(*fs, target, r);
    });
    ta.join();
    tb.join();
    ASSERT_FALSE(ea) << ea.Message();
    ASSERT_FALSE(eb) << eb.Message();
    const std::string now = ReadTestFile(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round;
    EXPECT_EQ(Entries(), std::vector<std::string>{"kelt"});
  }
}

TEST(ArchiveFileName, LastPathElementOrError) {
  struct Case {
    std::string url, name;  // name "" for an error
  };
  const std::vector<Case> cases = {
      {"https://h/a/kelt-9.zip", "kelt-9.zip"},
      {"https://h/a/kelt.zip?sig=abc#x", "kelt.zip"},
      {"https://h/a/kelt%20x.zip", "kelt x.zip"},
      {"https://h/", ""},
      {"https://h", ""},
      {"https://h/a/..", ""},
      {"https://h/a/.", ""},
      {"https://h/a/%2e%2e", ""},
      {"https://h/a/x%2F..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto [name, err] = archiveFileName(c.url);
    if (c.name.empty()) {
      EXPECT_TRUE(err) << name;
      if (err) {
        EXPECT_NE(err.Message().find("names no file"), std::string::npos);
      }
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace
}  // namespace kelt::kelt_cli::cmd
