#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::Dir;
using testing::File;
using testing::Link;
using testing::MakeZip;
using testing::ModeOf;
using testing::Tree;
using testing::ZipItem;

std::string ReadLinkAt(const std::string& p) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, n);
}

class VaskZip : public testing::UnpackTest {};

TEST_F(VaskZip, WritesFoldersFilesModesAndLinks) {
  std::string root = MakeTempDir("zip");
  std::string zip = root + "/pkg.zip", dest = root + "/out";
  ZipItem dos_ro = File("dos/readonly.txt", "r");
  dos_ro.opsys = 0, dos_ro.dos_attrs = 0x01;
  ZipItem dos_dir = Dir("dos/");
  dos_dir.opsys = 0, dos_dir.dos_attrs = 0x10;
  // Java tools write folders as host FAT with no attributes: a folder by its "/" alone.
  ZipItem fat_dir = Dir("fat/");
  fat_dir.opsys = 0, fat_dir.dos_attrs = 0;
  ZipItem other = File("other/file", "o", 0);
  other.opsys = 7;  // a creator whose attributes mean nothing here
  ZipItem stored = File("stored.bin", std::string(3 << 20, 'x'));  // larger than one buffer
  stored.store = true;
  MakeZip(zip, {
                   Dir("bin/", 0755),
                   File("bin/tool", "#!/bin/sh\n", 0755),
                   File("data/readme.txt", "hello"),
                   File("deep/er/no-folder-entry", "n", 0600),
                   File("bin/suid", "s", 04755),
                   dos_dir,
                   dos_ro,
                   fat_dir,
                   other,
                   Dir("locked/", 0555),
                   File("locked/inside", "i", 0444),
                   Link("bin/alias", "tool"),
                   Link("top-link", "data/readme.txt"),
                   stored,
               });
  ASSERT_TRUE(Unzip(zip, dest).ok());

  EXPECT_EQ(ReadTestFile(dest + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ReadTestFile(dest + "/data/readme.txt"), "hello");
  EXPECT_EQ(ReadTestFile(dest + "/stored.bin").size(), 3u << 20);
  struct Case {
    std::string path;
    int mode;
  } modes[] = {
      {"bin", 0755},
      {"bin/tool", 0755},
      {"data/readme.txt", 0644},
      {"deep/er/no-folder-entry", 0600},
      {"deep/er", 0755},   // parents of files: 0777 before the umask
      {"bin/suid", 0755},  // no set-id bits from an archive
      {"dos", 0755},       // DOS folder: 0777 before the umask
      {"dos/readonly.txt", 0444},
      {"fat", 0755},         // a folder by its "/" alone: 0777 before the umask
      {"other/file", 0644},  // unknown creator: 0666 before the umask
      {"locked", 0755},      // folders get at least 0700 so their files can be written
      {"locked/inside", 0444},
  };
  for (const auto& c : modes) EXPECT_EQ(ModeOf(dest + "/" + c.path), c.mode) << c.path;
  EXPECT_EQ(ReadLinkAt(dest + "/bin/alias"), "tool");
  EXPECT_EQ(ReadLinkAt(dest + "/top-link"), "data/readme.txt");
  EXPECT_EQ(ReadTestFile(dest + "/top-link"), "hello");
}

TEST_F(VaskZip, UnpackingAgainReplacesWhatIsThere) {
  std::string root = MakeTempDir("again");
  std::string zip = root + "/pkg.zip", dest = root + "/out";
  MakeZip(zip, {File("ro.txt", "one", 0444), File("f.txt", "first"), Link("l", "f.txt")});
  ASSERT_TRUE(Unzip(zip, dest).ok());
  // A later version: a read-only file rewritten, a mode changed, and a plain file where the
  // archive has a link.
  MakeZip(zip, {File("ro.txt", "two", 0444), File("f.txt", "second", 0755), Link("x", "f.txt")});
  WriteTestFile(dest + "/x", "in the way");
  Error e = Unzip(zip, dest);
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(ReadTestFile(dest + "/ro.txt"), "two");
  EXPECT_EQ(ReadTestFile(dest + "/f.txt"), "second");
  EXPECT_EQ(ModeOf(dest + "/f.txt"), 0755);
  EXPECT_EQ(ReadLinkAt(dest + "/x"), "f.txt");
}

TEST_F(VaskZip, ManyFilesInParallel) {
  std::string root = MakeTempDir("many");
  std::string zip = root + "/many.zip", dest = root + "/out";
  std::vector<ZipItem> items;
  for (int i = 0; i < 300; ++i) {
    std::string data(static_cast<size_t>((i * 7919) % 70000), static_cast<char>('a' + i % 26));
    items.push_back(File("d" + std::to_string(i % 13) + "/f" + std::to_string(i), data));
    items.back().store = i % 3 == 0;
  }
  MakeZip(zip, items);
  ASSERT_TRUE(Unzip(zip, dest).ok());
  for (const auto& it : items) ASSERT_EQ(ReadTestFile(dest + "/" + it.name), it.data) << it.name;
}

// Archives that try to write outside their destination. Nothing may appear outside `dest`
// (the folder `outside` beside it keeps only its victim file, unchanged).
TEST_F(VaskZip, EntriesNeverWriteOutsideTheDestination) {
  struct Case {
    std::string what;
    std::vector<ZipItem> items;
    std::string error;  // "" for success; "@" stands for the destination
    std::function<void(const std::string& dest, const std::string& outside)> setup;
    std::set<std::string> inside;  // what a successful case leaves in the destination
  };
  std::vector<Case> cases = {
      {"parent name",
       {File("ok.txt", "x"), File("../x", "x")},
       "unzip: @/../x: illegal file path",
       nullptr,
       {}},
      {"climbing name", {File("a/../../x", "x")}, "unzip: @/../x: illegal file path", nullptr, {}},
      {"the destination itself", {Dir("./")}, "unzip: @: illegal file path", nullptr, {}},
      {"absolute name lands inside", {File("/abs/x", "x")}, "", nullptr, {"abs/", "abs/x"}},
      {"absolute link",
       {Link("l", "/etc")},
       "extractZipEntry @/l: illegal file path: symbolic link to the absolute path \"/etc\"",
       nullptr,
       {}},
      {"climbing link",
       {Dir("sub/"), Link("sub/l", "../../x")},
       "extractZipEntry @/sub/l: illegal file path: symbolic link to \"../../x\", which leads out "
       "of the folder",
       nullptr,
       {}},
      {"link inside is kept",
       {Dir("sub/"), File("f", "x"), Link("sub/l", "../f")},
       "",
       nullptr,
       {"sub/", "f", "sub/l"}},
      {"link through a link that climbs",
       {Dir("d/e/"), Link("d/e/up", "../.."), Link("esc", "d/e/up/../x")},
       "extractZipEntry @/esc: illegal file path: symbolic link to \"d/e/up/../x\", which leads "
       "out of the folder",
       nullptr,
       {}},
      {"link through a link's folder",
       {Link("a", "."), Link("a/b", "..")},
       "extractZipEntry @/a/b: illegal file path: symbolic link to \"..\", which leads out of the "
       "folder",
       nullptr,
       {}},
      {"link redirected by a later link",
       {Link("a", "b/../x"), Link("b", ".")},
       "extractZipEntry @/a: illegal file path: symbolic link to \"b/../x\", which leads out of "
       "the folder",
       nullptr,
       {}},
      {"link out, then a file through it",
       {Link("out", "../outside"), File("out/f.txt", "x")},
       "extractZipEntry @/out: illegal file path: symbolic link to \"../outside\", which leads "
       "out of the folder",
       nullptr,
       {}},
      {"absolute link out, then a file through it",
       {Link("out", "@/../outside"), File("out/f.txt", "x")},
       "extractZipEntry @/out: illegal file path: symbolic link to the absolute path "
       "\"@/../outside\"",
       nullptr,
       {}},
      // A link already in the destination is replaced by the archive's folder, never
      // followed.
      {"existing link to outside as a parent",
       {File("pre/f.txt", "x")},
       "",
       [](const std::string& d, const std::string& o) {
         ASSERT_EQ(::symlink(o.c_str(), (d + "/pre").c_str()), 0);
       },
       {"pre/", "pre/f.txt"}},
      {"existing link to outside as a folder entry",
       {Dir("pre/sub/")},
       "",
       [](const std::string& d, const std::string& o) {
         ASSERT_EQ(::symlink(o.c_str(), (d + "/pre").c_str()), 0);
       },
       {"pre/", "pre/sub/"}},
      {"existing link at a file's place is replaced",
       {File("victim", "new")},
       "",
       [](const std::string& d, const std::string& o) {
         ASSERT_EQ(::symlink((o + "/victim").c_str(), (d + "/victim").c_str()), 0);
       },
       {"victim"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string root = MakeTempDir("slip");
    std::string work = root + "/a/b/area";
    std::string dest = work + "/dest", outside = work + "/outside";
    WriteTestFile(outside + "/victim", "original");
    ::mkdir(dest.c_str(), 0755);
    if (c.setup) c.setup(dest, outside);
    for (auto& it : c.items) {
      if (it.data.rfind("@", 0) == 0) it.data = dest + it.data.substr(1);
    }
    std::string zip = root + "/slip.zip";
    MakeZip(zip, c.items);
    Error e = Unzip(zip, dest);
    std::string want = c.error;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dest);
    // The error texts carry cleaned paths; a link's target is shown as it is.
    const size_t shown = want.find(": illegal");
    if (size_t up = want.find("/dest/../"); up != std::string::npos && up < shown)
      want.replace(up, 9, "/");
    EXPECT_EQ(e.Message(), want);
    std::set<std::string> elsewhere;
    for (const auto& p : Tree(root))
      if (p.rfind("a/b/area/dest/", 0) != 0 || p == "a/b/area/dest/") elsewhere.insert(p);
    EXPECT_EQ(elsewhere,
              (std::set<std::string>{"a/", "a/b/", "a/b/area/", "a/b/area/dest/",
                                     "a/b/area/outside/", "a/b/area/outside/victim", "slip.zip"}));
    EXPECT_EQ(ReadTestFile(outside + "/victim"), "original");
    // Name checks come before any file: a refused name leaves the destination empty.
    if (c.error.rfind("unzip: ", 0) == 0 && !c.setup) {
      EXPECT_EQ(Tree(dest), std::set<std::string>{});
    }
    if (c.error.empty()) {
      EXPECT_EQ(Tree(dest), c.inside);
    }
  }
}

// Names as unzip reads them: "\" separates folders in an archive from a DOS-family host and is
// a character of a Unix one, and a name with no UTF-8 flag that is no UTF-8 is CP437. The
// extraction, the listing and the top folder all see the same name, and the path checks judge
// it as it is read.
TEST_F(VaskZip, NamesAsUnzipReadsThem) {
  const auto from = [](uint8_t host, ZipItem item) {
    item.opsys = host;
    if (host != 3) item.dos_attrs = item.type == ZipItem::kDir ? 0x10 : 0x20;
    return item;
  };
  struct Case {
    std::string what;
    std::vector<ZipItem> items;
    std::string error;  // "#" stands for the folder that holds the destination
    std::set<std::string> tree;
    std::string top;
  } cases[] = {
      {"backslashes from host FAT",
       {from(0, File("tool\\bin\\run", "r")), from(0, Dir("tool\\doc\\"))},
       "",
       {"tool/", "tool/bin/", "tool/bin/run", "tool/doc/"},
       "tool"},
      {"backslashes from NTFS and VFAT",
       {from(10, File("kit\\a", "a")), from(14, File("kit\\b", "b")), from(6, File("kit\\c", "c"))},
       "",
       {"kit/", "kit/a", "kit/b", "kit/c"},
       "kit"},
      {"a backslash from Unix is a character",
       {from(3, File("tool\\bin\\run", "r"))},
       "",
       {"tool\\bin\\run"},
       ""},
      {"a climbing name through backslashes",
       {from(0, File("ok", "x")), from(0, File("tool\\..\\..\\evil", "x"))},
       "unzip: #/evil: illegal file path",
       {},
       ""},
      {"an absolute name through backslashes lands inside",
       {from(0, File("\\abs\\x", "x"))},
       "",
       {"abs/", "abs/x"},
       "abs"},
      {"CP437 without the UTF-8 flag",
       {from(0, File("caf\x82\\\x9a"
                     "ber.txt",
                     "c"))},
       "",
       {"caf\xc3\xa9/",
        "caf\xc3\xa9/\xc3\x9c"
        "ber.txt"},
       "caf\xc3\xa9"},
      {"UTF-8 without the flag stays",
       {from(3, File("caf\xc3\xa9/x", "c"))},
       "",
       {"caf\xc3\xa9/", "caf\xc3\xa9/x"},
       "caf\xc3\xa9"},
  };
  const std::string root = MakeTempDir("names");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = root + "/" + std::to_string(++n) + ".zip",
                      dest = root + "/out" + std::to_string(n);
    MakeZip(zip, c.items);
    Error err = Unzip(zip, dest);
    std::string want = c.error;
    if (size_t at = want.find('#'); at != std::string::npos) want.replace(at, 1, root);
    EXPECT_EQ(err.Message(), want);
    if (!c.error.empty()) {
      EXPECT_FALSE(testing::Exists(dest));
      continue;
    }
    EXPECT_EQ(Tree(dest), c.tree);
    auto [top, terr] = GetFolderFromZip(zip);
    EXPECT_EQ(top, c.top) << terr.Message();
    auto [files, lerr] = ListZipFiles(zip, dest);
    ASSERT_FALSE(lerr) << lerr.Message();
    for (const std::string& f : files) EXPECT_TRUE(testing::Exists(f)) << f;
  }
}

}  // namespace
}  // namespace kelt::vask::v_go
