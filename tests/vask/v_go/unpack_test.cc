/*
 * Checks how an archive's kind is read from its name, which top folder a zip has, and what Unzip
 * and doUnpack write, print and return. The tests of names need no files and use plain TEST; the
 * others build zips with MakeZip and run in the fixture that sets the umask and silences the
 * output. doUnpack works on top of Unzip: it puts "extraction failed: " before the error, deletes
 * an archive that failed, and turns a cancel into a plain success. Error texts are compared
 * closely, so tables hold "@" or "#" where a temporary path has to be filled in.
 */
#include "vask/v_go/unpack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack_zip.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::Dir;
using testing::Exists;
using testing::File;
using testing::Link;
using testing::MakeZip;
using testing::Tree;
using testing::ZipItem;

class VaskUnpack : public testing::UnpackTest {};

// The kind comes from the end of the URL's decoded path, with case counting: "pkg%2Ezip" is read
// as "pkg.zip", while "pkg.TGZ" has no kind. An ending outside the list, such as ".tar.bz2", gives
// an empty string and not the nearest kind.
TEST(VaskUnpackKinds, GetExtension) {
  struct Case {
    std::string url, kind;
  } cases[] = {
      {"*", "*"},
      {"https://h/p/pkg-1.0.zip", "zip"},
      {"https://h/p/pkg.tar.gz?sig=abc#frag", "tar.gz"},
      {"https://h/p/pkg.tar.gz.sig?name=x.zip", ""},  // the query does not count
      {"https://h/p/pkg.tgz", "tgz"},
      {"https://h/p/pkg.TGZ", ""},
      {"https://h/p/pkg.tar.bz", "tar.bz"},
      {"https://h/p/pkg.tbz", "tbz"},
      {"https://h/p/pkg.tar.bz2", ""},
      {"https://h/p/pkg.tar.xz", "tar.xz"},
      {"https://h/p/pkg.txz", "txz"},
      {"https://h/p/pkg.emz", "emz"},
      {"https://h/p/pkg%2Ezip", "zip"},
      {"relative/file.zip", "zip"},
      {"%zz/file.zip", "zip"},  // not a URL: the whole text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getExtension(c.url), c.kind) << c.url;
}

// Every name getExtension gives reads back as its kind, and a file named so is of it.
TEST(VaskUnpackKinds, OneKindPerName) {
  struct Case {
    std::string ext;
    ArchiveKind::Type type;
    std::string letter;
  } cases[] = {
      {"zip", ArchiveKind::kZip, ""},  {"tar.bz", ArchiveKind::kTar, "j"},
      {"tbz", ArchiveKind::kTar, "j"}, {"tar.xz", ArchiveKind::kTar, "J"},
      {"txz", ArchiveKind::kTar, "J"}, {"tar.gz", ArchiveKind::kTar, "z"},
      {"tgz", ArchiveKind::kTar, "z"}, {"emz", ArchiveKind::kEmz, ""},
      {"*", ArchiveKind::kNone, ""},
  };
  for (const auto& c : cases) {
    const ArchiveKind* kind = ArchiveKindOf(c.ext);
    ASSERT_NE(kind, nullptr) << c.ext;
    EXPECT_EQ(kind->ext, c.ext);
    EXPECT_EQ(kind->type, c.type) << c.ext;
    // The letter is a null pointer for kinds that tar does not handle, and a null must not reach
    // the string comparison.
    EXPECT_EQ(kind->tar_letter ? kind->tar_letter : "", c.letter) << c.ext;
    // An emz file has a kind but is not unpacked, so knowing a name is not the same as being able
    // to open it.
    EXPECT_EQ(kind->Unpacked(), c.type == ArchiveKind::kZip || c.type == ArchiveKind::kTar);
    // "*" is a name by itself and not an ending, so the lookups by URL and by file do not apply.
    if (c.ext == "*") continue;
    EXPECT_EQ(getExtension("https://h/p/pkg." + c.ext), c.ext);
    // Pointers are compared here: both lookups have to return the same entry, not just an equal
    // one.
    EXPECT_EQ(ArchiveKindOfFile("/cache/pkg-v1.0." + c.ext), kind) << c.ext;
  }
  EXPECT_EQ(ArchiveKindOf(""), nullptr);
  EXPECT_EQ(ArchiveKindOf("tar.bz2"), nullptr);
  // The dot inside a version number does not start an ending.
  EXPECT_EQ(ArchiveKindOfFile("/cache/pkg-v1.0"), nullptr);
}

TEST_F(VaskUnpack, GetFolderFromZip) {
  struct Case {
    std::string what;
    std::vector<ZipItem> items;
    std::string folder;
    bool error = false;
    // Unset means that an install takes `folder` too, while a set but empty string means that it
    // takes no folder. The last case needs the difference: GetFolderFromZip gives "._odd" and
    // InstallTopFromZip gives "".
    std::optional<std::string> install;  // the folder an install takes, when not `folder`
  } cases[] = {
      {"folder entry first", {Dir("a/b/"), File("a/b/c.txt", "x")}, "a", false},
      {"file below the top", {File("top.txt", "x"), File("pkg/x/y", "y")}, "pkg", false},
      {"only top-level files", {File("a.txt", "x"), File("b.txt", "y")}, "", false},
      {"leading slash", {File("/abs/x", "x")}, "abs", false},
      {"leading dot", {File("./pkg/x", "x")}, "pkg", false},
      {"climbing name", {File("../x/y", "x")}, "", true},
      // What macOS adds beside the folder it archives does not count.
      {"macOS metadata first",
       {Dir("__MACOSX/"), File("__MACOSX/._tool", "m"), File("._tool", "m"), File(".DS_Store", "d"),
        Dir("tool/"), File("tool/run", "r")},
       "tool",
       false},
      {"macOS metadata folder after the top folder",
       {File("tool/run", "r"), File("__MACOSX/tool/._run", "m")},
       "tool",
       false},
      {"an AppleDouble folder beside its twin", {Dir("._tool/"), Dir("tool/")}, "tool", false},
      {"a dot-underscore folder with no twin counts",
       {Dir("._odd/"), Dir("tool/")},
       "._odd",
       false,
       ""},
  };
  std::string root = MakeTempDir("top");
  for (const auto& c : cases) {
    std::string zip = root + "/t.zip";
    // The path is reused in each round, which works because MakeZip truncates the old archive.
    MakeZip(zip, c.items);
    auto [folder, err] = GetFolderFromZip(zip);
    EXPECT_EQ(folder, c.folder) << c.what;
    EXPECT_EQ(!err.ok(), c.error) << c.what << ": " << err.Message();
    // An install takes the same folder here: every folder lies below it.
    if (!c.error) EXPECT_EQ(InstallTopFromZip(zip).first, c.install.value_or(c.folder)) << c.what;
  }
  // An archive without entries (only the end record).
  WriteTestFile(root + "/empty.zip", std::string("PK\5\6") + std::string(18, '\0'));
  // The four signature bytes and 18 zeros are a complete end record that counts no entries, so
  // this is a valid archive: no folder and no error. A missing file, checked next, is an error.
  auto [none, err] = GetFolderFromZip(root + "/empty.zip");
  EXPECT_TRUE(none.empty() && err.ok()) << err.Message();
  EXPECT_TRUE(IsNotExist(GetFolderFromZip(root + "/missing.zip").second));
}

TEST_F(VaskUnpack, DoUnpackListsTheFilesOfAZip) {
  std::string root = MakeTempDir("list");
  std::string zip = root + "/pkg.zip", dest = root + "/new/dest";
  // The destination's parent does not exist yet either. "/abs" has a leading slash and still has
  // to land below the destination.
  MakeZip(zip, {Dir("a/"), File("a/x", "1"), File("/abs", "2"), Link("a/l", "x"), File("b", "3")});
  std::vector<std::string> printed;
  v_api::SetLineConsumer([&](const std::string& s) { printed.push_back(s); });
  auto [files, err] = doUnpack(zip, dest, true);
  v_api::SetLineConsumer(nullptr);
  ASSERT_TRUE(err.ok()) << err.Message();
  // Files and links are listed in the archive's order with the destination in front; the entry for
  // the folder "a/" is left out.
  EXPECT_EQ(files,
            (std::vector<std::string>{dest + "/a/x", dest + "/abs", dest + "/a/l", dest + "/b"}));
  EXPECT_EQ(printed, (std::vector<std::string>{"Unpacking " + zip + " to " + dest + "\n"}));
  // The link's target is relative to its own folder, so reading a/l gives the contents of a/x.
  EXPECT_EQ(ReadTestFile(dest + "/a/l"), "1");
  EXPECT_TRUE(Exists(zip));

  // Without the flag the list is empty; an empty archive path does nothing at all.
  auto [none, err2] = doUnpack(zip, dest, false);
  // This second unpack goes into a destination that already holds the same files, and that is no
  // error.
  EXPECT_TRUE(err2.ok());
  EXPECT_TRUE(none.empty());
  auto [nothing, err3] = doUnpack("", root + "/never", true);
  EXPECT_TRUE(err3.ok() && nothing.empty());
  EXPECT_FALSE(Exists(root + "/never"));
}

TEST_F(VaskUnpack, DoUnpackRefusesOtherNamesAndKeepsTheArchive) {
  std::string root = MakeTempDir("kinds");
  // ".emz" is a known kind that is not unpacked, and ".ZIP" fails because case counts.
  for (std::string name : {"pkg.tar.bz2", "pkg.emz", "pkg.rar", "pkg.ZIP", "pkg.tar.zst"}) {
    std::string archive = root + "/" + name;
    // The contents are no archive of any sort, yet the error is about the name: the refusal comes
    // before the file is read. That is also why the archive stays, unlike one whose extraction
    // failed.
    WriteTestFile(archive, "data");
    auto [files, err] = doUnpack(archive, root + "/out", false);
    EXPECT_EQ(err.Message(), "unsupported archive " + archive +
                                 ": kelt takes .zip, .tar.gz/.tgz, .tar.xz/.txz, .tar.bz/.tbz");
    EXPECT_TRUE(Exists(archive)) << name;
  }
}

// Damaged archives fail with the reader's error, and doUnpack deletes the archive.
TEST_F(VaskUnpack, DamagedZipArchives) {
  std::string root = MakeTempDir("damaged");
  std::string good = root + "/good.zip";
  ZipItem stored = File("f.txt", std::string(4000, 'a'));
  // Stored data appears in the file byte for byte, so one byte can be changed without upsetting a
  // decompressor, and only the checksum shows the damage.
  stored.store = true;
  MakeZip(good, {stored, File("g.txt", std::string(4000, 'b'))});
  std::string bytes = ReadTestFile(good);

  std::string corrupt = bytes;
  // Zip headers keep their numbers with the low byte first.
  auto u16 = [&](size_t at) {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
  };
  // f.txt is the first entry, so its local header starts at 0. That header has 30 fixed bytes,
  // with the length of the name at 26 and of the extra field at 28. With a name of 5 and no extra
  // field the changed byte is at 2035, well inside the 4000 bytes of data.
  corrupt[30 + u16(26) + u16(28) + 2000] ^= 0x55;  // inside the stored data of f.txt
  std::string method = bytes;                      // an unknown compression method for f.txt
  method[8] = 6;                                   // implode, which the reader does not know
  // The method is written twice, in the local header and in the central directory, and both are
  // changed so that they agree. The first central record belongs to f.txt.
  method[method.find("PK\1\2") + 10] = 6;

  struct Case {
    std::string what, data, error;
  } cases[] = {
      {"truncated", bytes.substr(0, bytes.size() / 2), "unzip: error opening zip file @: zip: "},
      {"not a zip", "just text, no archive", "unzip: error opening zip file @: zip: "},
      {"corrupt data", corrupt, "extractZipEntry: error copying file #/f.txt to f.txt: zip: "},
      {"unknown method", method, "extractZipEntry: error opening zip file f.txt: zip: "},
  };
  for (const auto& c : cases) {
    std::string archive = root + "/bad.zip", dest = root + "/out";
    WriteTestFile(archive, c.data);
    std::string want = c.error;
    // "@" stands for the archive and "#" for the destination; a text without the sign is left as
    // it is.
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, archive);
    if (size_t at = want.find('#'); at != std::string::npos) want.replace(at, 1, dest);
    // Unzip leaves a damaged archive where it is, so doUnpack can run on the same file below and
    // its error can be compared with this one.
    Error e = Unzip(archive, dest);
    EXPECT_EQ(e.Message().substr(0, want.size()), want) << c.what << ": " << e.Message();
    // Something has to follow the expected start, namely the reader's own reason, whose wording is
    // left open.
    EXPECT_GT(e.Message().size(), want.size()) << c.what;

    auto [files, err] = doUnpack(archive, dest, false);
    EXPECT_EQ(err.Message(), "extraction failed: " + e.Message()) << c.what;
    EXPECT_FALSE(Exists(archive)) << c.what;
  }
  // Not even the intact entry of a damaged archive is moved into place.
  EXPECT_FALSE(Exists(root + "/out"));

  Error missing = Unzip(root + "/missing.zip", root + "/out");
  EXPECT_EQ(missing.Message(), "unzip: error opening zip file " + root + "/missing.zip: open " +
                                   root + "/missing.zip: no such file or directory");
  // The "unzip: " text around the error does not hide its kind from IsNotExist.
  EXPECT_TRUE(IsNotExist(missing));
}

TEST_F(VaskUnpack, TheCachesOwnRecordsCannotBeReplaced) {
  std::string cache = MakeTempDir("cache");
  WriteTestFile(cache + "/local.json", "[]");
  WriteTestFile(cache + "/apack-link.json", "link");
  UnpackOptions inCache;
  inCache.cache = cache;
  std::string zip = MakeTempDir("zips") + "/pkg.zip";
  // A record's name is refused in each of these spellings: plain, after "./", after "/", and as a
  // folder. Below pkg it is an ordinary file.
  struct Case {
    ZipItem item;
    std::string error;
  } cases[] = {
      {File("local.json", "evil"), "unzip: @/local.json: illegal file path"},
      {File("./local.json", "evil"), "unzip: @/local.json: illegal file path"},
      {File("/apack-link.json", "evil"), "unzip: @/apack-link.json: illegal file path"},
      {Dir("local.json/"), "unzip: @/local.json: illegal file path"},
      {File("pkg/local.json", "fine"), ""},
  };
  for (const auto& c : cases) {
    // The harmless entry comes first, so a refusal has to deal with an archive whose beginning is
    // fine.
    MakeZip(zip, {File("pkg/a", "a"), c.item});
    std::string want = c.error.empty() ? "" : "extraction failed: " + c.error;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, cache);
    EXPECT_EQ(doUnpack(zip, cache, false, inCache).second.Message(), want) << c.item.name;
    EXPECT_EQ(ReadTestFile(cache + "/local.json"), "[]");
    EXPECT_EQ(ReadTestFile(cache + "/apack-link.json"), "link");
  }
  // Only the last case can have written this, since the refused archives do not hold the file.
  EXPECT_EQ(ReadTestFile(cache + "/pkg/local.json"), "fine");
  // Anywhere else these are ordinary names.
  MakeZip(zip, {File("local.json", "mine")});
  std::string other = MakeTempDir("other");
  // The options still name the cache, but the destination is another folder: the refusal depends
  // on where the archive goes.
  EXPECT_TRUE(doUnpack(zip, other, false, inCache).second.ok());
  EXPECT_EQ(ReadTestFile(other + "/local.json"), "mine");
}

TEST_F(VaskUnpack, CancelStopsTheUnpackAndWritesNothing) {
  std::string root = MakeTempDir("cancel");
  std::string zip = root + "/pkg.zip";
  MakeZip(zip, {Dir("a/"), File("a/x", "1"), Link("l", "a/x")});
  v_api::DownloadOptions work;
  // The flag is set before any work starts, so the unpack meets it at its first check.
  work.cancel = std::make_shared<std::atomic<bool>>(true);

  // The public entry reports the cancel; nothing of the archive is written.
  std::string dest = root + "/direct";
  EXPECT_TRUE(IsCancelled(Unzip(zip, dest, &work)));
  // Another operation's unpack of the same archive is not stopped by it.
  EXPECT_TRUE(Unzip(zip, root + "/other").ok());
  // Tree gives an empty set for a missing folder and for an empty one, so either is accepted here.
  EXPECT_EQ(Tree(dest), std::set<std::string>{});

  // doUnpack gives no error and leaves the destination as it was.
  std::string own = root + "/own";
  WriteTestFile(own + "/old", "from before");
  UnpackOptions options;
  options.work = &work;
  auto [files, err] = doUnpack(zip, own, true, options);
  // With no error and no files written, a caller has to look at its own cancel flag to tell this
  // from a finished unpack.
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Tree(own), std::set<std::string>{"old"});
  // A cancelled archive is kept, unlike a damaged one.
  EXPECT_TRUE(Exists(zip));

  // The archive cache, or a folder holding it, is never removed.
  std::string cache = root + "/home/cache";
  WriteTestFile(cache + "/local.json", "[]");
  WriteTestFile(cache + "/other-pkg/f", "kept");
  // The trailing slash spells the cache differently from the destination used below, and the two
  // still have to count as one folder.
  options.cache = cache + "/";
  // The first destination is the cache itself and the second is the folder above it, so removing
  // either would take the records and the other package along.
  for (const std::string& d : {cache, root + "/home"}) {
    auto [f, e] = doUnpack(zip, d, false, options);
    EXPECT_TRUE(e.ok()) << d;
    EXPECT_EQ(ReadTestFile(cache + "/local.json"), "[]") << d;
    EXPECT_EQ(ReadTestFile(cache + "/other-pkg/f"), "kept") << d;
  }
}

}  // namespace
}  // namespace kelt::vask::v_go
