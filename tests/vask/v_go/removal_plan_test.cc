// What a removal takes away, decided from the records alone: one row per kind of folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vask/v_go/uninstall.h"

namespace kelt::vask::v_go {
namespace {

using Goes = RemovalPlan::Goes;

// The cache root handed to PlanRemoval for each row. The rows spell their paths out under "/c"
// instead of building them from this constant, so a change here means changing the rows as well. A
// record installed at exactly "/c" is the straight-into-the-cache case.
constexpr char kCache[] = "/c";

// Builds a record with no content set. Leaving out downloadFile gives a record that names no
// archive, and such rows want archive false.
VaskLocalPackage Rec(const std::string& id, const std::string& version,
                     const std::string& installPath, const std::string& downloadFile = "") {
  VaskLocalPackage p;
  p.Id = id;
  p.Version = version;
  p.InstallPath = installPath;
  p.DownloadFile = downloadFile;
  return p;
}

// Takes the record by value, so a row can wrap a fresh Rec in place. Content changes the outcome
// for the same paths: "/c/ov" around "/c/ov/plug/inner" wants kAllButKept without it and
// kOwnContent with "bin".
VaskLocalPackage WithContent(VaskLocalPackage p, const std::string& content) {
  p.Content = content;
  return p;
}

TEST(RemovalPlan, GoesByWhatTheRecordsHold) {
  struct Row {
    const char* what;
    VaskLocalPackage rec;
    // The records beside rec. The loop adds rec itself, so a row must not list it here.
    std::vector<VaskLocalPackage> others;
    // Filled by position: goes, folder, kept, archive. Each kept entry pairs a folder with the "id
    // version" that owns it, and the rows fill it for kAllButKept alone.
    RemovalPlan want;
  } rows[] = {
      {"plain side-by-side folder with its archive",
       Rec("a", "1.0.0", "/c/a-v1.0.0", "/c/dl/a.zip"),
       {},
       {Goes::kFolder, "/c/a-v1.0.0", {}, true}},
      {"a top folder inside its version folder goes with it",
       Rec("a", "1.0.0", "/c/a-v1.0.0/a"),
       {Rec("b", "1.0.0", "/c/b")},
       {Goes::kFolder, "/c/a-v1.0.0", {}, false}},
      {"another version side by side is not in the way",
       Rec("a", "1.0.0", "/c/a-v1.0.0/a"),
       {Rec("a", "2.0.0", "/c/a-v2.0.0/a")},
       {Goes::kFolder, "/c/a-v1.0.0", {}, false}},
      {"a folder spelled unclean is judged clean", Rec("a", "1.0.0", "/c//a-v1.0.0/./a/"), {},
       {Goes::kFolder, "/c/a-v1.0.0", {}, false}},
      {"folder shared with another package: only its own content",
       WithContent(Rec("a", "1.0.0", "/c/shared"), "a"),
       {Rec("b", "1.0.0", "/c/shared")},
       {Goes::kOwnContent, "/c/shared", {}, false}},
      {"folder shared with another package, no content of its own",
       Rec("a", "1.0.0", "/c/shared"),
       {Rec("b", "1.0.0", "/c/shared/")},
       {Goes::kOwnContent, "/c/shared", {}, false}},
      {"folder shared with another version of the same id: that version keeps it",
       Rec("sh", "1.0.0", "/c/shared"),
       {Rec("sh", "2.0.0", "/c/shared")},
       {Goes::kOwnContent, "/c/shared", {}, false}},
      {"folder holding another package's folder: all but that one",
       Rec("ov", "1.0.0", "/c/ov", "/c/dl/ov.zip"),
       {Rec("inner", "1.0.0", "/c/ov/plug/inner")},
       {Goes::kAllButKept, "/c/ov", {{"/c/ov/plug/inner", "inner 1.0.0"}}, true}},
      {"folder holding another version's folder keeps it too",
       Rec("ov", "1.0.0", "/c/ov"),
       {Rec("ov", "2.0.0", "/c/ov/next"), Rec("x", "1.0.0", "/c/ov/x")},
       {Goes::kAllButKept, "/c/ov", {{"/c/ov/next", "ov 2.0.0"}, {"/c/ov/x", "x 1.0.0"}}, false}},
      {"folder holding another package's folder, with content of its own",
       WithContent(Rec("ov", "1.0.0", "/c/ov"), "bin"),
       {Rec("inner", "1.0.0", "/c/ov/plug/inner")},
       {Goes::kOwnContent, "/c/ov", {}, false}},
      {"folder inside another package's: only its own folder",
       Rec("inner", "1.0.0", "/c/ov/plug/inner"),
       {Rec("ov", "1.0.0", "/c/ov")},
       {Goes::kFolder, "/c/ov/plug/inner", {}, false}},
      {"a top folder two packages' folders lie in stays",
       Rec("a", "1.0.0", "/c/sdk/a"),
       {Rec("b", "1.0.0", "/c/sdk/b")},
       {Goes::kFolder, "/c/sdk/a", {}, false}},
      {"straight into the cache: the archive only",
       Rec("a", "1.0.0", "/c", "/c/dl/a.zip"),
       {},
       {Goes::kArchiveOnly, "", {}, true}},
      {"straight into the cache beside others: its own content",
       WithContent(Rec("a", "1.0.0", "/c"), "a.bin"),
       {Rec("b", "1.0.0", "/c/b")},
       {Goes::kOwnContent, "/c", {}, false}},
      {"no folder recorded: the archive only", Rec("a", "1.0.0", "", "/c/dl/a.zip"), {},
       {Goes::kArchiveOnly, "", {}, true}},
      {"an archive another record names stays for it",
       Rec("a", "1.0.0", "/c/a-v1.0.0", "/c/dl/a.zip"),
       {Rec("a", "1.0.1", "/c/a-v1.0.1", "/c/dl/./a.zip")},
       {Goes::kFolder, "/c/a-v1.0.0", {}, false}},
      {"a folder whose files are gone is still its own to remove (nothing is looked at)",
       Rec("gone", "1.0.0", "/c/gone-v1.0.0/gone"),
       {},
       {Goes::kFolder, "/c/gone-v1.0.0", {}, false}},
      {"a folder outside the cache is named as it is (the removal refuses it)",
       Rec("a", "1.0.0", "/elsewhere/a"),
       {},
       {Goes::kFolder, "/elsewhere/a", {}, false}},
  };
  for (const auto& row : rows) {
    VaskLocalInfo info;
    info.Packages = row.others;
    // The record being removed is still among the records when the plan is made, so it must not
    // count as sharing its own folder: the first row, alone at "/c/a-v1.0.0", wants kFolder and
    // not kOwnContent.
    info.Packages.push_back(row.rec);
    const RemovalPlan got = PlanRemoval(row.rec, info, kCache);
    // Compared as numbers so that a mismatch prints readably. A failed check does not stop the
    // loop, and row.what tells which row it belongs to.
    EXPECT_EQ(static_cast<int>(got.goes), static_cast<int>(row.want.goes)) << row.what;
    // Compared as text, so the plan has to return the cleaned path: "/c//a-v1.0.0/./a/" must come
    // back as "/c/a-v1.0.0", the version folder above the recorded one.
    EXPECT_EQ(got.folder, row.want.folder) << row.what;
    EXPECT_EQ(got.kept, row.want.kept) << row.what;
    // True when the record names an archive that no other record names. Spelling does not matter:
    // "/c/dl/./a.zip" in another record keeps "/c/dl/a.zip" in place.
    EXPECT_EQ(got.archive, row.want.archive) << row.what;
  }
}

}  // namespace
}  // namespace kelt::vask::v_go
