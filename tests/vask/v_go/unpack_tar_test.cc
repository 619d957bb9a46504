/*
 * Runs doUnpack and doUnpackTar over archives that the real tar program made. A test writes a
 * source tree in a temporary folder, Pack archives it, the unpack goes to another folder, and
 * contents, modes, links and error texts are compared. doUnpack takes the compression from the
 * archive's name, puts "extraction failed: " before an error and deletes an archive that failed;
 * doUnpackTar is told the compression letter and returns the bare error. The tests need GNU tar
 * with gzip, bzip2 and xz, and some compare parts of those programs' English messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/process.h"
#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::Exists;
using testing::ModeOf;
using testing::Tree;

// Packs `names` of the folder `src` with the real tar program; `options` come first.
void Pack(const std::string& archive, const std::string& letter, const std::string& src,
          const std::vector<std::string>& names, std::vector<std::string> options = {}) {
  // The letter joins the other flags, as in "-czf", with the archive's path right after them as
  // the argument of f.
  std::vector<std::string> args = {"-c" + letter + "f", archive};
  args.insert(args.end(), options.begin(), options.end());
  // -C affects only the names that follow it, so they are looked up in `src` and stored relative
  // to it.
  args.insert(args.end(), {"-C", src});
  args.insert(args.end(), names.begin(), names.end());
  proc::Cmd cmd("tar", args);
  std::string err;
  Error e = cmd.Run(nullptr, &err);
  // A fatal assertion leaves only this helper: the calling test is marked as failed but runs on.
  ASSERT_TRUE(e.ok()) << e.Message() << ": " << err;
}

class VaskTar : public testing::UnpackTest {};

TEST_F(VaskTar, EveryCompressionKindThroughTheRealTar) {
  std::string root = MakeTempDir("tar");
  std::string src = root + "/src";
  WriteTestFile(src + "/bin/tool", "#!/bin/sh\n");
  ::chmod((src + "/bin/tool").c_str(), 0755);
  WriteTestFile(src + "/data/readme.txt", "hello");
  // The target is relative to the link's own folder, so the unpacked link finds the unpacked
  // readme.txt and not the source's.
  ASSERT_EQ(::symlink("data/readme.txt", (src + "/readme").c_str()), 0);
  struct Case {
    std::string name, letter;
  } cases[] = {{"pkg.tar.gz", "z"}, {"pkg.tgz", "z"},    {"pkg.tar.bz", "j"},
               {"pkg.tbz", "j"},    {"pkg.tar.xz", "J"}, {"pkg.txz", "J"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = root + "/" + c.name, dest = root + "/out-" + c.name;
    Pack(archive, c.letter, src, {"bin", "data", "readme"});
    std::vector<std::string> printed;
    // The consumer holds a reference to `printed`, so it is replaced before the assertions, one of
    // which can leave the test and destroy the vector.
    v_api::SetLineConsumer([&](const std::string& s) { printed.push_back(s); });
    auto [files, err] = doUnpack(archive, dest, false);
    v_api::SetLineConsumer([](const std::string&) {});
    ASSERT_TRUE(err.ok()) << err.Message();
    // The third argument of doUnpack asks for the list of files, and it is false here.
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(printed,
              (std::vector<std::string>{"Unpacking " + archive + " to " + dest + "\n",
                                        "doUnpackTar tar " + archive + " to destDir " + dest +
                                            " compressionChar: " + c.letter + "\n"}));
    EXPECT_EQ(ReadTestFile(dest + "/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(ModeOf(dest + "/bin/tool"), 0755);
    EXPECT_EQ(ReadTestFile(dest + "/readme"), "hello");
    EXPECT_TRUE(std::filesystem::is_symlink(dest + "/readme"));
    EXPECT_TRUE(Exists(archive));
  }
}

// A toolchain's tarball as GNU tar makes it from a tree whose tools are hard links of one
// another: the links stay links, on any home. A FUSE or NFS client may still give one of the
// names the link count it had before the link was made.
TEST_F(VaskTar, HardLinkedToolsStayLinked) {
  std::string root = MakeTempDir("tar");
  std::string src = root + "/src";
  WriteTestFile(src + "/hl/bin/a", "#!/bin/sh\necho tool\n");
  ASSERT_EQ(::link((src + "/hl/bin/a").c_str(), (src + "/hl/bin/b").c_str()), 0);
  std::filesystem::create_directories(src + "/hl/lib");
  ASSERT_EQ(::link((src + "/hl/bin/a").c_str(), (src + "/hl/lib/c").c_str()), 0);
  const std::string archive = root + "/hl.tar.gz", dest = root + "/out";
  // tar stores the contents once, under the first of the three names it meets, and the other two
  // as link members that point to it. One of the links crosses from bin to lib, so linking within
  // a single folder would not be enough.
  Pack(archive, "z", src, {"hl"});
  auto [files, err] = doUnpack(archive, dest, false);
  ASSERT_TRUE(err.ok()) << err.Message();
  struct stat a, b, c;
  ASSERT_EQ(::stat((dest + "/hl/bin/a").c_str(), &a), 0);
  ASSERT_EQ(::stat((dest + "/hl/bin/b").c_str(), &b), 0);
  ASSERT_EQ(::stat((dest + "/hl/lib/c").c_str(), &c), 0);
  // Equal inode numbers show one shared file. The link counts are left out because of the clients
  // named above.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(ReadTestFile(dest + "/hl/lib/c"), "#!/bin/sh\necho tool\n");
}

TEST_F(VaskTar, ARelativeArchivePathIsNotReadFromTheDestination) {
  std::string root = MakeTempDir("rel");
  WriteTestFile(root + "/src/f", "x");
  Pack(root + "/pkg.tgz", "z", root + "/src", {"f"});
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The archive's name only resolves from root. If tar looked it up from the destination, it would
  // search for dest/pkg.tgz, which does not exist.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  ::mkdir((root + "/dest").c_str(), 0755);
  Error e = doUnpackTar("pkg.tgz", root + "/dest", "z");
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(ReadTestFile(root + "/dest/f"), "x");
}

TEST_F(VaskTar, DamagedArchivesReportTarsErrorAndAreDeleted) {
  std::string root = MakeTempDir("bad");
  std::string src = root + "/src";
  // The cut has to fall inside the compressed stream, so the archive is halved after packing and
  // not the input.
  WriteTestFile(src + "/big", std::string(200000, 'x') + "tail");
  Pack(root + "/good.tar.gz", "z", src, {"big"});
  std::string gz = ReadTestFile(root + "/good.tar.gz");
  struct Case {
    std::string what, name, data, stderr_has;
  } cases[] = {
      {"truncated", "t.tar.gz", gz.substr(0, gz.size() / 2), "Unexpected EOF in archive"},
      {"other compression", "t.tar.xz", gz, "xz"},
      {"garbage", "t.tbz", "not an archive at all", "bzip2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = root + "/" + c.name;
    // Written afresh in each round, since the failed unpack deletes the archive.
    WriteTestFile(archive, c.data);
    auto [files, err] = doUnpack(archive, root + "/out", false);
    // Exit status 2 is how GNU tar reports a fatal error, also when the program that decompresses
    // for it is the one that failed.
    std::string want = "extraction failed: tar extraction failed: exit status 2; stderr: ";
    EXPECT_EQ(err.Message().substr(0, want.size()), want) << err.Message();
    EXPECT_NE(err.Message().find(c.stderr_has), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().back() != '\n', true);  // trimmed
    EXPECT_FALSE(Exists(archive));
  }
}

// GNU tar strips leading "/" and skips members with ".." (which fails the unpack, so nothing
// of it lands); links that point outside are refused before the tree is moved into place.
TEST_F(VaskTar, EntriesNeverWriteOutsideTheDestination) {
  std::string root = MakeTempDir("slip");
  std::string src = root + "/src", work = root + "/area", dest = work + "/dest";
  WriteTestFile(src + "/esc.txt", "escape");
  WriteTestFile(src + "/abs.txt", "absolute");
  WriteTestFile(work + "/outside/victim", "original");
  // -P keeps tar from stripping the leading "/" and ".." while packing. The transforms then rename
  // the two members to "../esc.txt" and to the absolute path of the victim file.
  Pack(root + "/names.tar.gz", "z", src, {"esc.txt", "abs.txt"},
       {"-P", "--transform", "s,^esc.txt$,../esc.txt,", "--transform",
        "s,^abs.txt$," + work + "/outside/victim,"});
  auto [files, err] = doUnpack(root + "/names.tar.gz", dest, false);
  EXPECT_NE(err.Message().find("Member name contains '..'"), std::string::npos) << err.Message();
  EXPECT_EQ(ReadTestFile(work + "/outside/victim"), "original");
  EXPECT_FALSE(Exists(root + "/esc.txt"));
  EXPECT_FALSE(Exists(dest));

  // A target is judged from the folder its link is in: from d, "../data" ends at data inside the
  // tree, while "../../x" has one step up too many. The odd names hold the " -> " that a tar
  // listing prints between a link and its target, and one also has quotes and a newline, so
  // splitting such text would find the wrong name and target.
  struct Case {
    std::string what, link, target;
    bool refused;
  } cases[] = {
      {"parent", "l", "..", true},
      {"absolute", "root", "/", true},
      {"climbs from a folder", "d/up", "../../x", true},
      {"climbs back in", "d/in", "../data", false},
      {"odd name", "a -> b \"q\"\n", "x", false},
      {"odd name out", "a -> b", "../../x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s = MakeTempDir("links"), out = MakeTempDir("out");
    std::filesystem::create_directories(std::filesystem::path(s + "/" + c.link).parent_path());
    ASSERT_EQ(::symlink(c.target.c_str(), (s + "/" + c.link).c_str()), 0);
    WriteTestFile(s + "/data/f", "x");
    // For "d/up" this is "d". A name without a slash gives npos, and substr then keeps the whole
    // name.
    std::string top = c.link.substr(0, c.link.find('/'));
    Pack(root + "/links.tar.gz", "z", s, {"data", top});
    Error e = doUnpackTar(root + "/links.tar.gz", out, "z");
    if (c.refused) {
      // The refusal names the link's target and why it is refused.
      const std::string why =
          c.target.starts_with("/")
              ? "symbolic link to the absolute path \"" + c.target + "\""
              : "symbolic link to \"" + c.target + "\", which leads out of the folder";
      // The message gives the place below `out` where the link would have been, even though it is
      // not created.
      EXPECT_EQ(e.Message(), "doUnpackTar " + out + "/" + c.link + ": illegal file path: " + why);
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::is_symlink(out + "/" + c.link, ec));
    } else {
      EXPECT_TRUE(e.ok()) << e.Message();
      EXPECT_TRUE(std::filesystem::is_symlink(out + "/" + c.link));
    }
  }
}

// Member headers are followed across large members, long names and pax records, in every
// header format, so a bad link after them is still found.
TEST_F(VaskTar, HeadersAreFollowedThroughLargeMembersAndLongNames) {
  std::string root = MakeTempDir("formats");
  std::string src = root + "/src";
  // These 213 characters do not fit the 100-byte name field of a tar header, so tar has to write
  // extra members that carry the long name. The target of the link below is too long for its field
  // as well.
  std::string long_dir = "d/" + std::string(120, 'n') + "/" + std::string(90, 'm');
  // The size is 7 bytes past a multiple of 512, so the member ends with 505 bytes of padding that
  // have to be skipped to reach the next header.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteTestFile(src + "/" + long_dir + "/big.bin", big);
  ASSERT_EQ(
      ::symlink(("../" + std::string(200, 'x')).c_str(), (src + "/" + long_dir + "/ok").c_str()),
      0);
  std::filesystem::create_directories(src + "/z");
  // From z the first ".." reaches the top of the tree and the second leaves it.
  ASSERT_EQ(::symlink("../../outside", (src + "/z/bad").c_str()), 0);
  for (std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    std::string good = root + "/good-" + format + ".tar.xz",
                bad = root + "/bad-" + format + ".tar.xz";
    Pack(good, "J", src, {"d"}, {"--format=" + format});
    // "z" comes last, which puts the bad link behind the large member and the long names.
    // Otherwise the two archives hold the same.
    Pack(bad, "J", src, {"d", "z"}, {"--format=" + format});
    std::string out = MakeTempDir("good");
    Error e = doUnpackTar(good, out, "J");
    ASSERT_TRUE(e.ok()) << e.Message();
    EXPECT_EQ(ReadTestFile(out + "/" + long_dir + "/big.bin"), big);
    EXPECT_TRUE(std::filesystem::is_symlink(out + "/" + long_dir + "/ok"));
    std::string out2 = MakeTempDir("bad");
    EXPECT_EQ(doUnpackTar(bad, out2, "J").Message(),
              "doUnpackTar " + out2 +
                  "/z/bad: illegal file path: symbolic link to \"../../outside\", which leads out "
                  "of the folder");
  }
}

TEST_F(VaskTar, ModesKeepOnlyPermissionBits) {
  std::string root = MakeTempDir("modes");
  std::string src = root + "/src";
  WriteTestFile(src + "/suid", "x");
  WriteTestFile(src + "/plain", "y");
  std::filesystem::create_directories(src + "/sticky");
  // chmod sets these bits exactly, whereas the mode given when a file is created is cut by the
  // umask.
  ASSERT_EQ(::chmod((src + "/suid").c_str(), 06755), 0);
  ASSERT_EQ(::chmod((src + "/plain").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((src + "/sticky").c_str(), 01777), 0);
  Pack(root + "/m.tgz", "z", src, {"suid", "plain", "sticky"});
  std::string out = MakeTempDir("out");
  ::umask(022);
  Error e = doUnpackTar(root + "/m.tgz", out, "z");
  ASSERT_TRUE(e.ok()) << e.Message();
  // The umask of 022 takes nothing away from 0755 or 0640, so a difference in these two modes
  // comes from the unpack.
  EXPECT_EQ(ModeOf(out + "/suid"), 0755);
  EXPECT_EQ(ModeOf(out + "/plain"), 0640);
  // Only the setuid, setgid and sticky bits are checked for the folder; its ordinary permissions
  // are left open.
  EXPECT_EQ(ModeOf(out + "/sticky") & 07000, 0);
  EXPECT_EQ(ReadTestFile(out + "/suid"), "x");
}

TEST_F(VaskTar, TheCachesOwnRecordsCannotBeReplaced) {
  std::string root = MakeTempDir("cache");
  std::string cache = root + "/cache";
  WriteTestFile(cache + "/local.json", "[]");
  // Names the cache folder to the unpack, which then refuses to replace the record files at its
  // top.
  UnpackOptions inCache;
  inCache.cache = cache;
  const auto unpack = [&](const std::string& archive, const std::string& dest) {
    return doUnpack(archive, dest, false, inCache).second;
  };
  std::string src = root + "/src";
  WriteTestFile(src + "/local.json", "evil");
  WriteTestFile(src + "/pkg/local.json", "fine");

  Pack(root + "/a.tar.gz", "z", src, {"local.json", "pkg"});
  EXPECT_EQ(unpack(root + "/a.tar.gz", cache).Message(),
            "extraction failed: doUnpackTar " + cache + "/local.json: illegal file path");
  Pack(root + "/b.tar.gz", "z", src, {"./local.json"});
  // Both sides are spelled differently here, with "./" in the archive and a trailing slash on the
  // destination. The comparison has to work on cleaned paths, and the message shows the cleaned
  // one.
  EXPECT_EQ(unpack(root + "/b.tar.gz", cache + "/").Message(),
            "extraction failed: doUnpackTar " + cache + "/local.json: illegal file path");
  EXPECT_EQ(ReadTestFile(cache + "/local.json"), "[]");
  EXPECT_FALSE(Exists(cache + "/pkg"));  // refused before anything was written

  // The same file name one folder down is no record of the cache, so this unpack adds it beside
  // what the cache holds.
  Pack(root + "/c.tar.gz", "z", src, {"pkg"});
  EXPECT_TRUE(unpack(root + "/c.tar.gz", cache).ok());
  EXPECT_EQ(ReadTestFile(cache + "/pkg/local.json"), "fine");
}

}  // namespace
}  // namespace kelt::vask::v_go
