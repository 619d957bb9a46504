/*
 * Exercises the local package record, a JSON file called local.json inside a cache folder, through
 * writing, reading, lookup and repair. The tests on disk put raw text or a built record into a
 * temporary cache, call the read, write or update function, and then check both the returned value
 * and what is left in the folder, because a read may itself rewrite the record or move folders.
 * The lookup, version and label tests work on values in memory. The last two build by hand the
 * state that a killed process leaves, and expect the next read or update to settle it while
 * sparing whatever a running writer still holds locked.
 */
#include "vask/v_go/local.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/test_env.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/rename.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/swap_intent.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::TestHome;
using kelt::testing::WriteTestFile;

// Googletest builds a new fixture object for each test, so cache_ is set afresh by SetUp. File()
// is derived from cache_ and gives a usable path only after SetUp has run.
class VaskLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = MakeTempDir("cache");
  }
  std::string File() const { return cache_ + "/local.json"; }
  std::string cache_;
};

// Compares the file byte for byte, so key order, two-space indentation and the missing final
// newline are all part of the format. An unset distro is still written as null, while an unset
// package field such as Tags leaves no key behind.
TEST_F(VaskLocal, WritesTheExactDocumentAndReadsItBack) {
  // This has to be a real folder, because a read drops records whose install path does not exist
  // and the read-back below would then find nothing.
  const std::string inst = MakeTempDir("inst");
  VaskLocalInfo info;
  info.FeatureLevel = 3;
  info.MetaFile = "/elsewhere/local.json";  // never chooses where the file goes
  VaskLocalPackage p;
  p.Id = "pkg";
  p.Name = "A <b> & c";
  p.InstallPath = inst;
  p.Version = "1.0.0";
  p.ContentArray = {inst + "/x"};
  p.ForceClean = true;
  info.Packages.push_back(p);
  ASSERT_FALSE(WriteLocalInfo(cache_, info));

  EXPECT_EQ(ReadTestFile(File()),
            "{\n"
            "  \"distro\": null,\n"
            "  \"featureLevel\": 3,\n"
            "  \"metaFile\": \"/elsewhere/local.json\",\n"
            "  \"packages\": [\n"
            "    {\n"
            "      \"id\": \"pkg\",\n"
            "      \"name\": \"A \\u003cb\\u003e \\u0026 c\",\n"
            "      \"installPath\": \"" +
                inst +
                "\",\n"
                "      \"contentArray\": [\n"
                "        \"" +
                inst +
                "/x\"\n"
                "      ],\n"
                "      \"version\": \"1.0.0\",\n"
                "      \"forceClean\": true\n"
                "    }\n"
                "  ]\n"
                "}");
  // The target path comes from the folder argument alone, so a MetaFile pointing elsewhere is
  // stored as data and creates nothing there.
  EXPECT_FALSE(std::filesystem::exists("/elsewhere/local.json"));
  EXPECT_FALSE(std::filesystem::exists(File() + ".tmp"));

  // A metaFile present in the document is kept as it stands, even though it is not the path that
  // was read.
  auto [back, err] = ReadLocalInfo(cache_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(back.MetaFile, "/elsewhere/local.json");
  ASSERT_EQ(back.Count(), 1u);
  EXPECT_EQ(back.Packages[0].Name, "A <b> & c");
  EXPECT_TRUE(back.Packages[0].ForceClean);

  // An empty list is written as [], a distro list read from the file is carried over.
  WriteTestFile(File(), R"({"distro":["a"],"featureLevel":2,"packages":null})");
  // The lower level 2 is raised to 3 in memory, the absent metaFile is filled with the real path,
  // and null packages become an empty list. The write that follows shows these values reaching the
  // file.
  std::tie(back, err) = ReadLocalInfo(cache_);
  ASSERT_FALSE(err);
  EXPECT_EQ(back.FeatureLevel, 3);
  EXPECT_EQ(back.MetaFile, File());
  ASSERT_FALSE(WriteLocalInfo(cache_, back));
  EXPECT_EQ(ReadTestFile(File()),
            "{\n  \"distro\": [\n    \"a\"\n  ],\n  \"featureLevel\": 3,\n"
            "  \"metaFile\": \"" +
                File() + "\",\n  \"packages\": []\n}");
}

// A missing file is not an error: the caller gets the same defaults as for a new record, and the
// read must not create the file as a side effect.
TEST_F(VaskLocal, MissingFileIsAnEmptyRecordAndNothingIsWritten) {
  auto [info, err] = ReadLocalInfo(cache_);
  ASSERT_FALSE(err);
  EXPECT_EQ(info.FeatureLevel, 3);
  EXPECT_EQ(info.MetaFile, File());
  EXPECT_EQ(info.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(VaskLocal, ReadingDropsStaleAndRepeatedRecordsAndRewritesTheFile) {
  const std::string a = MakeTempDir("a"), b = MakeTempDir("b");
  // Of six records three survive. "gone" names a folder that does not exist, "noPath" has no
  // install path, and the second x/1 repeats the first. Versions 1 and 2 of x share folder a and
  // both stay, so a shared install path alone does not make a repeat.
  const std::string doc = R"({"featureLevel":3,"packages":[
    {"id":"x","version":"1","installPath":")" +
                          a + R"("},
    {"id":"gone","version":"1","installPath":")" +
                          cache_ + R"(/gone"},
    {"id":"x","version":"1","installPath":")" +
                          a + R"(","name":"repeat"},
    {"id":"noPath","version":"1"},
    {"id":"x","version":"2","installPath":")" +
                          a + R"("},
    {"id":"y","version":"1","installPath":")" +
                          b + R"("}]})";
  WriteTestFile(File(), doc);
  auto [info, err] = ReadLocalInfo(cache_);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> kept;
  // The name is appended so that the wrong survivor would show: if the later duplicate won, the
  // first entry would read "x/1repeat" instead of "x/1".
  for (const auto& p : info.Packages) kept.push_back(p.Id + "/" + p.Version + p.Name);
  EXPECT_EQ(kept, (std::vector<std::string>{"x/1", "x/2", "y/1"}));
  EXPECT_EQ(ReadTestFile(File()), MarshalLocalInfo(info));

  // Nothing to drop: the file is left as it is.
  WriteTestFile(File(), R"({"packages":[{"id":"y","installPath":")" + b + R"("}]})");
  // This document lacks featureLevel and metaFile, yet its bytes stay the same: defaults filled in
  // memory are no reason to rewrite, only dropped records are.
  ASSERT_FALSE(ReadLocalInfo(cache_).second);
  EXPECT_EQ(ReadTestFile(File()), R"({"packages":[{"id":"y","installPath":")" + b + R"("}]})");
}

// A file that cannot be used must give an error and keep its content, so that a newer client's
// record or a damaged one is not overwritten by a mere read. An empty file counts as damaged,
// unlike a missing one.
TEST_F(VaskLocal, BadFilesGiveClearErrorsAndStayUntouched) {
  struct Case {
    std::string content, error;
  } cases[] = {
      {R"({"featureLevel":4,"packages":[]})",
       "%s has feature level 4 but your client feature level is 3. Please upgrade your client!"},
      {R"({"packages":[{"id":"x",)", "failed to parse local.json: "},
      {R"({"packages":{"id":"x"}})", "failed to parse local.json: json: cannot unmarshal"},
      {"", "failed to parse local.json: "},
  };
  for (const auto& c : cases) {
    WriteTestFile(File(), c.content);
    auto [info, err] = ReadLocalInfo(cache_);
    ASSERT_TRUE(err) << c.content;
    std::string want = c.error;
    // The path is known only at run time, so the placeholder is filled in here. Only the start of
    // the message is then compared, which leaves the parser's own detail after the prefix free to
    // vary.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, File());
    EXPECT_EQ(err.Message().substr(0, want.size()), want) << err.Message();
    EXPECT_EQ(ReadTestFile(File()), c.content);
  }

  // With a folder in the file's place the failure comes from reading, not from parsing, and it
  // must not be mistaken for a missing file and an empty record.
  std::filesystem::remove(File());
  std::filesystem::create_directories(File());
  auto [info, err] = ReadLocalInfo(cache_);
  EXPECT_EQ(err.Message(), "failed to read " + File() + ": read " + File() + ": is a directory");
}

TEST_F(VaskLocal, WritesReplaceTheFileWholeAndNeverThroughALink) {
  WriteTestFile(File(), "old");
  const std::string outside = TestHome() + "/outside";
  WriteTestFile(outside, "keep");
  // A link is planted at the plain temporary name beside the record. A writer that opened that
  // name and followed it would overwrite "keep" in the outside file.
  std::filesystem::create_symlink(outside, File() + ".tmp");
  VaskLocalInfo info;
  ASSERT_FALSE(WriteLocalInfo(cache_, info));
  EXPECT_EQ(ReadTestFile(outside), "keep");
  EXPECT_NE(ReadTestFile(File()), "old");

  // A failed write leaves no copy file behind.
  std::filesystem::remove(File());
  // A non-empty folder at the record's path cannot be replaced by a file, which forces the write
  // to fail at its end.
  std::filesystem::create_directories(File() + "/blocker");
  info.FeatureLevel = 3;
  info.Packages.resize(1);
  EXPECT_TRUE(WriteLocalInfo(cache_, info));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cache_))
    names.insert(e.path().filename().string());
  // The local.json.tmp listed here is the link planted above, which the writes leave alone, and
  // local.lock stays in the folder between writes. Any further name would be a leftover copy.
  EXPECT_EQ(names, (std::set<std::string>{"local.json", "local.json.tmp", "local.lock"}));
}

TEST(VaskLocalLookup, FindsTheHighestMatchingCopy) {
  VaskLocalInfo info;
  // Records are appended in call order, and that order matters: a2 and a2bis tie on 2.0.0, and the
  // earlier one must win when no tag decides. Every record has a non-empty name, so "" can safely
  // mean "none found" below.
  auto add = [&](std::string id, std::string version, std::vector<std::string> tags,
                 std::string name) {
    VaskLocalPackage p;
    p.Id = std::move(id);
    p.Version = std::move(version);
    p.Tags = std::move(tags);
    p.Name = std::move(name);
    info.Packages.push_back(p);
  };
  add("a", "1.0.0", {"x"}, "a1");
  add("a", "2.0.0", {"y"}, "a2");
  add("a", "2.0.0", {"x", "y"}, "a2bis");
  add("a", "not-a-version", {"x"}, "bad");
  add("a", "0.0.1", {}, "low");
  add("A", "9.0.0", {"x"}, "other case");
  add("b", "junk", {}, "b-junk");

  // An empty version asks for the highest match, a given one must be equal, even if it does not
  // parse. One shared tag is enough: {"z", "x"} finds a2bis through x, while {"z"} finds nothing.
  // Ids are case-sensitive, so "a" never yields the 9.0.0 record of "A".
  struct Case {
    std::string id, version;
    std::vector<std::string> tags;
    std::string want;  // "" for none
  } cases[] = {
      {"a", "", {}, "a2"},  // equal versions: the earlier record
      {"a", "1.0.0", {}, "a1"}, {"a", "3.0.0", {}, ""},         {"a", "", {"x"}, "a2bis"},
      {"a", "", {"z"}, ""},     {"a", "", {"z", "x"}, "a2bis"}, {"a", "not-a-version", {}, "bad"},
      {"b", "", {}, "b-junk"},  // unparsable versions count as 0.0.0
      {"c", "", {}, ""},
  };
  for (const auto& c : cases) {
    auto found = findLocalPackageInInfo(c.id, c.version, info, c.tags);
    EXPECT_EQ(found ? found->Name : "", c.want) << c.id << " " << c.version;
  }
}

// The pairs fix the ordering rules: "latest" is above every number and equal to itself, a missing
// part counts as zero, a pre-release sorts below its release, build metadata is ignored, and a
// leading v is accepted.
TEST(VaskLocalVersion, ParsesAndComparesWithLatestOnTop) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"latest", "latest", 0}, {"latest", "99.0.0", 1},    {"1.0.0", "latest", -1},
      {"1.2", "1.2.0", 0},     {"1.0.0-rc1", "1.0.0", -1}, {"1.0.0+b1", "1.0.0+b2", 0},
      {"v2.0.0", "1.9.9", 1},  {"0.0.0-a", "0.0.0", -1},
  };
  for (const auto& c : cases) {
    auto [a, ea] = ParseVersion(c.a);
    auto [b, eb] = ParseVersion(c.b);
    ASSERT_FALSE(ea || eb) << c.a << " " << c.b;
    int got = a.Compare(b);
    // Only the sign of Compare matters, so the result is reduced to -1, 0 or 1: a value of -5, for
    // example, gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
  // The keyword is matched in lower case only; "Latest" is parsed as an ordinary version and
  // rejected, as is an empty string.
  EXPECT_TRUE(ParseVersion("latest").first.isLatest);
  EXPECT_EQ(ParseVersion("Latest").second.Message(), "Invalid Semantic Version");
  EXPECT_EQ(ParseVersion("").second.Message(), "Invalid Semantic Version");
}

TEST(VaskLocalRecord, LabelsAndSameness) {
  VaskLocalPackage p;
  p.Id = "tool";
  p.Version = "1.0";
  p.Build = "7";
  p.Name = "Tool";
  EXPECT_EQ(p.Label(), "tool 1.0+7: Tool");
  p.Os = "linux";
  // The bracketed part appears once Os is set, and its slash stays even with nothing to put after
  // it.
  EXPECT_EQ(p.Label(), "tool 1.0+7 (linux/): Tool");

  VaskLocalPackage q = p;
  q.Tags = {"a", "b"};
  p.Tags = {"b", "a"};
  // Tags are compared in order, so the same two tags the other way round make a different record.
  // The name plays no part, as the second check shows.
  EXPECT_FALSE(p.IsSameAs(q));
  p.Tags = q.Tags;
  p.Name = "other name";
  EXPECT_TRUE(p.IsSameAs(q));

  VaskLocalInfo info;
  v_api::VaskPackage pkg;
  pkg.Id = "tool";
  pkg.Version = "2";
  pkg.Path = "site/path";
  auto added = info.AddDownload(pkg, "/c/tool.zip", "/c/tool");
  EXPECT_EQ(added.Path, "site/path");
  EXPECT_EQ(added.InstallPath, "/c/tool");
  // Added under the same id and version but with empty paths. After the removal below, only
  // version 3 may remain, so no record of version 2 survives, whereas RemovePackage goes by id
  // whatever the version.
  info.AddDownload(pkg, "", "");
  pkg.Version = "3";
  info.AddDownload(pkg, "", "");
  info.RemoveVersionedPackage("tool", "2");
  ASSERT_EQ(info.Count(), 1u);
  EXPECT_EQ(info.Packages[0].Version, "3");
  info.RemovePackage("tool");
  EXPECT_EQ(info.Count(), 0u);
}

// What a single-version update killed after its swap leaves (the intent beside the record,
// the kept folder of the copy not in place) is put right by the next reader of the record:
// the old copy goes back unless the new record was written, also into a place that went
// meanwhile and through a cache reached by a symbolic link; an intent whose writer still
// holds it, or that cannot be used, stays with the old copy. A swap made of two renames (the
// file system has no exchange) killed between them is put back too.
TEST_F(VaskLocal, AnInterruptedSwapIsRepairedByTheNextRead) {
  const std::string place = cache_ + "/sv", suffix = "0123456789abcdef";
  const std::string aside = cache_ + "/" + kStagingPrefix + suffix;
  const std::string intent = cache_ + "/" + kSwapIntentPrefix + suffix;
  // Each case is a moment at which the writer died. "swapped" means the new copy is already in
  // place, "recorded" that the record already says 2.0.0, and "held" that the intent is still
  // locked. Swapped but not recorded must go back to 1.0.0; swapped and recorded must stay at
  // 2.0.0.
  const struct {
    std::string what;
    bool swapped, recorded, held;
    std::string expect;  // the version in place afterwards
    bool placeGone = false, viaLink = false, unusable = false;
    bool halfway = false;  // killed between the two renames of a swap without the exchange
  } cases[] = {
      {"swapped, not recorded", true, false, false, "1.0.0"},
      {"not swapped yet", false, false, false, "1.0.0"},
      {"swapped and recorded", true, true, false, "2.0.0"},
      {"its writer still runs", true, false, true, "2.0.0"},
      {"the place went meanwhile", true, false, false, "1.0.0", true},
      {"the cache through a symbolic link", true, false, false, "1.0.0", false, true},
      {"an intent naming a place outside the cache", true, false, false, "2.0.0", false, false,
       true},
      {"between the two renames of a swap", true, false, false, "1.0.0", false, false, false, true},
  };
  // The link lives outside the cache, so clearing the cache for each case does not remove it. It
  // stores a path, and therefore resolves again once the folder is recreated.
  const std::string link = MakeTempDir("links") + "/cache";
  ASSERT_EQ(::symlink(cache_.c_str(), link.c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(cache_);
    WriteTestFile(place + "/v", "1.0.0");
    // Taken before any swap: device and inode numbers stay with the folder when it is renamed, so
    // the intent written below can still identify the old copy after its path has changed.
    struct stat old;
    ASSERT_EQ(::lstat(place.c_str(), &old), 0);
    WriteTestFile(aside + "/.kelt-kept-" + suffix, "");
    WriteTestFile(aside + "/swapped/v", "2.0.0");
    if (c.halfway) {
      // The new copy at its spare name, the old one aside, nothing in place.
      ASSERT_EQ(::rename((aside + "/swapped").c_str(), (aside + "/incoming-1").c_str()), 0);
      ASSERT_EQ(::rename(place.c_str(), (aside + "/swapped").c_str()), 0);
    } else if (c.swapped) {
      // Afterwards place/v holds 1.0.0's successor, 2.0.0, and aside/swapped/v holds 1.0.0, the
      // copy that a repair has to bring back.
      ASSERT_FALSE(SwapPlaces(aside + "/swapped", place, aside));
    }
    VaskLocalInfo info;
    VaskLocalPackage rec;
    rec.Id = "sv";
    rec.Version = c.recorded ? "2.0.0" : "1.0.0";
    rec.InstallPath = place;
    rec.ForceClean = true;
    info.Packages.push_back(rec);
    ASSERT_FALSE(WriteLocalInfo(cache_, info));
    if (c.placeGone) std::filesystem::remove_all(place);
    // Only the intent's place is changed; its installPath still lies in the cache, so the outside
    // place is what makes it unusable.
    const std::string named = c.unusable ? "/elsewhere/sv" : place;
    WriteTestFile(intent, R"({"place":")" + named + R"(","dev":)" + std::to_string(old.st_dev) +
                              R"(,"ino":)" + std::to_string(old.st_ino) + R"(,"aside":")" + aside +
                              R"(","id":"sv","version":"2.0.0","installPath":")" + place +
                              R"(","forceClean":true})");
    int held = -1;
    if (c.held) {
      // A flock lock belongs to the open file description, so it conflicts with a separate open of
      // the same file even within this process. That lets the test play the running writer, as
      // long as the descriptor stays open through the read and the collection.
      held = ::open(intent.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }

    auto [read, err] = ReadLocalInfo(c.viaLink ? link : cache_);
    ASSERT_FALSE(err) << err.Message();
    // When the place is gone, the record survives only if the repair comes before stale records
    // are dropped; otherwise its missing folder would remove it.
    ASSERT_EQ(read.Packages.size(), 1u);
    // The repair moves folders to agree with the record and does not edit the record's version to
    // match the folders.
    EXPECT_EQ(read.Packages[0].Version, rec.Version);
    EXPECT_EQ(ReadTestFile(place + "/v"), c.expect);
    const bool kept = c.held || c.unusable;
    EXPECT_EQ(std::filesystem::exists(intent), kept);
    EXPECT_EQ(std::filesystem::exists(aside), kept);
    // Nothing a collection takes: the kept folder is the intent's.
    EXPECT_FALSE(RemoveStale(cache_));
    EXPECT_EQ(std::filesystem::exists(aside), kept);
    if (held >= 0) ::close(held);
  }
}

// Copies of the record and of intents that killed writers left are collected by the next write
// under the record's lock; a copy whose writer still holds it stays.
TEST_F(VaskLocal, TheCopiesOfKilledWritersAreCollected) {
  const std::string dead = cache_ + "/local.json.tmp.0123456789abcdef";
  const std::string deadIntent = cache_ + "/" + kSwapIntentCopyPrefix + "0123456789abcdef";
  const std::string live = cache_ + "/" + kSwapIntentCopyPrefix + "fedcba9876543210";
  // A lone "{" is not a complete document, so these copies look like writes that were cut short.
  for (const auto& f : {dead, deadIntent, live}) WriteTestFile(f, "{");
  const int held = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The change does nothing on purpose: the call is made for the collecting that goes with an
  // update, and it still creates local.json where there was none.
  auto [info, err] = UpdateLocalInfo(cache_, [](VaskLocalInfo&) {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(deadIntent));
  EXPECT_TRUE(std::filesystem::exists(live));
  ::close(held);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cache_))
    names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"local.json", "local.lock",
                                          std::filesystem::path(live).filename()}));
}

}  // namespace
}  // namespace kelt::vask::v_go
