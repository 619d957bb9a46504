// The content listing (List with ids) byte for byte over a catalogue served by the HTTPS
// fixture site: many versions per id, versions that tie, versions that do not read, ids the
// catalogue lacks, references with versions and installed packages. The expected texts are
// what the listing has always printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core_fixture.h"
#include "installed_fixture.h"
#include "support/package_site.h"

namespace kelt::kelt_core::commands {
namespace {

// Fixture for both tests: each publishes its own entries on the site and then lists them through
// core_. A listing leaves its answer in one of two places, so Listed hides the difference and the
// tests compare plain strings.
class ListContentTest : public testing::CoreTest {
 protected:
  // The base set-up comes first, then the site is configured for the test's own home folder.
  // Entries are not published here, since each test needs its own catalogue.
  void SetUp() override {
    CoreTest::SetUp();
    site_.Configure(kelt::testing::TestHome());
  }

  // The answer of one listing, with the site's address and the test's HOME replaced by
  // SITE and HOME.
  std::string Listed(const std::vector<std::string>& ids, bool json) {
    // Printed() holds all output since the test began, so its length is noted before the call and
    // only what was added after it counts as this listing's text.
    const size_t before = Printed().size();
    auto [text, err] = core_->List({{"ids", ids}, {"json", json}});
    EXPECT_FALSE(err) << err.Message();
    // The JSON form is the call's return value, while the text form is printed and has to be cut
    // out of the captured output.
    std::string out = json ? text : Printed().substr(before);
    // The site's address and the home folder differ between runs and would spoil a fixed expected
    // text. The search goes on at the start of the replacement, not behind it, so a replacement
    // must not contain the text it replaces, and neither searched text may be empty: either would
    // keep the loop running forever.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{site_.Url(), "SITE"},
                                   {kelt::testing::TestHome(), "HOME"}})
      for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at))
        out.replace(at, from.size(), to);
    return out;
  }

  // A member, so that each test has a fresh site that stays up for the whole test.
  kelt::testing::PackageSite site_;
};

// Versions that read semantically, that read alike under other texts, that read for one
// installer type only or not at all, in byte orders that disagree with the semantic one: the
// mixed order is not transitive, so only the same sort gives the same order.
TEST_F(ListContentTest, OrderOfManyVersionsThatTieOrDoNotRead) {
  // Each id takes a pseudo-random subset of them, each entry an installer type of its own.
  static const char* const versions[] = {
      "1.0.0",  "1.0",   "v1.0.0",  "1.0.0+b7", "1.2.0-rc.1",      "1.2.0", "1.9.0",
      "1.10.0", "1.5.x", "nightly", "2.0.0.1",  "3.1.4.qualifier", "~1.2",  "",
      "10.0.0", "9.0.0", "0.0.0",   "latest",   "1.2.3-alpha",     "2.0"};
  // Drawn at random for each entry. The type matters to the order, because some of the versions
  // above read under one installer type only.
  static const char* const types[] = {"archive", "p2", "conan"};
  // The fixed seed makes the same catalogue on each run, and the expected text below fits this
  // sequence alone. The seed must not be zero: shifts and xors of zero give zero for ever.
  uint64_t s = 88172645463325252ull;
  // A xorshift step, then a value from 0 to n - 1, so n must not be zero. Each call moves the
  // shared state on, which makes the number and order of all calls below part of the expected
  // result.
  auto next = [&s](uint64_t n) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s % n;
  };
  std::vector<std::string> entries, ids;
  // Twelve ids, tool-a to tool-l.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "tool-" + std::string(1, static_cast<char>('a' + i));
    ids.push_back(id);
    // A version is taken when the draw is 0 to 5 out of 10, so an id gets about 12 of the 20. Only
    // a taken version draws again, for its type. Adding, removing or moving a version therefore
    // changes what all later draws give, and the expected text with them.
    for (const char* v : versions)
      if (next(10) < 6)
        entries.push_back(R"({"id":")" + id + R"(","installerType":")" + types[next(3)] +
                          R"(","version":")" + v + R"(","packageType":"tools"})");
  }
  // A Fisher-Yates shuffle from the back: entry i - 1 changes places with one of the entries 0 to
  // i - 1. Without it the catalogue would hold the entries grouped by id and in the order of the
  // version table, and ties would show less of how the sort treats its input.
  for (size_t i = entries.size(); i > 1; --i) std::swap(entries[i - 1], entries[next(i)]);
  // The ids get a shuffle of their own, after the entries and from the same generator, so the two
  // loops cannot change places without changing the result.
  for (size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[next(i)]);
  // An id without entries in the midst of the others: it must add no record and no error, and must
  // not disturb the ids after it.
  ids.insert(ids.begin() + 3, "absent");
  ids.push_back(ids[1]);
  // Publishing comes after the shuffle, as the order of the entries in the catalogue is part of
  // what is tested.
  site_.Publish(entries);

  // Called directly and not through Listed: only id, version and type are compared below, so no
  // address or folder needs replacing.
  auto [text, err] = core_->List({{"ids", ids}, {"json", true}});
  ASSERT_FALSE(err) << err.Message();
  json::Value doc;
  ASSERT_FALSE(json::Parse(text, doc));
  std::string got;
  // Each record becomes id/version/type, joined by blanks. The version is read with a default, so
  // a record without that key does not fail but shows as "tool-b//archive".
  for (const auto& r : doc)
    got += (got.empty() ? "" : " ") + r["id"].get<std::string>() + "/" +
           r.value("version", std::string()) + "/" + r["installerType"].get<std::string>();
  // The repeated id is tool-c, which has 8 entries, and the absent id adds nothing. The count is
  // checked apart from the order, so that a lost or doubled record is told from a misplaced one.
  EXPECT_EQ(doc.size(), entries.size() + 8) << "the repeated id is listed twice";
  // Records run across all ids, not id by id. The empty version and 0.0.0 tie at the front, in the
  // order of the ids asked for; within an id either may lead, as tool-b and tool-h show. The mixed
  // order can go in a circle: as versions 1.9.0 is below 1.10.0, as bytes 1.10.0 is below 1.5.x
  // and 1.5.x below 1.9.0. That is why tool-a shows 1.9.0, 1.10.0, 1.5.x, and why a different
  // sorting algorithm may give another text.
  EXPECT_EQ(got,
            "tool-b/0.0.0/conan tool-b//archive tool-c/0.0.0/conan tool-c//archive "
            "tool-g/0.0.0/archive tool-g//p2 tool-a/0.0.0/p2 tool-h//archive tool-h/0.0.0/conan "
            "tool-d/0.0.0/conan tool-k//archive tool-j/0.0.0/archive tool-i/0.0.0/conan "
            "tool-f/0.0.0/archive tool-f//archive tool-l//conan tool-e/0.0.0/archive "
            "tool-c/0.0.0/conan tool-c//archive tool-b/1.0.0+b7/p2 tool-b/nightly/p2 "
            "tool-b/v1.0.0/conan tool-b/1.0.0/archive tool-b/1.0/archive tool-c/1.0.0+b7/archive "
            "tool-g/1.0.0+b7/conan tool-g/1.0.0/p2 tool-a/1.0.0/p2 tool-a/1.0/archive "
            "tool-h/1.0.0/archive tool-d/1.0/conan tool-i/1.0/p2 tool-d/1.0.0/archive "
            "tool-d/1.0.0+b7/conan tool-k/1.0.0+b7/conan tool-a/1.2.0-rc.1/conan "
            "tool-k/1.2.0-rc.1/archive tool-b/1.2.0-rc.1/p2 tool-b/1.2.0/conan "
            "tool-c/1.2.3-alpha/archive tool-b/1.10.0/p2 tool-c/1.10.0/archive tool-b/1.5.x/p2 "
            "tool-c/1.5.x/conan tool-b/2.0.0.1/conan tool-c/3.1.4.qualifier/p2 tool-b/10.0.0/p2 "
            "tool-b/latest/p2 tool-c/~1.2/p2 tool-g/1.2.0/p2 tool-a/1.9.0/archive "
            "tool-a/1.10.0/conan tool-a/1.5.x/p2 tool-h/1.5.x/p2 tool-d/1.5.x/p2 "
            "tool-a/2.0.0.1/archive tool-g/3.1.4.qualifier/conan tool-g/9.0.0/p2 "
            "tool-g/10.0.0/p2 tool-g/latest/conan tool-a/~1.2/p2 tool-h/1.9.0/archive "
            "tool-h/2.0.0.1/p2 tool-h/3.1.4.qualifier/p2 tool-a/9.0.0/p2 tool-h/9.0.0/p2 "
            "tool-a/nightly/archive tool-h/~1.2/conan tool-d/1.2.0-rc.1/p2 tool-d/1.2.0/archive "
            "tool-k/1.2.3-alpha/conan tool-d/1.9.0/p2 tool-d/1.10.0/p2 tool-k/1.10.0/archive "
            "tool-d/2.0.0.1/archive tool-k/3.1.4.qualifier/conan tool-h/10.0.0/conan "
            "tool-d/10.0.0/archive tool-k/latest/p2 tool-d/nightly/p2 tool-k/nightly/p2 "
            "tool-d/v1.0.0/p2 tool-k/v1.0.0/archive tool-j/1.0.0/conan tool-i/1.0.0+b7/conan "
            "tool-f/1.0/archive tool-e/1.0/p2 tool-f/1.0.0/conan tool-f/1.0.0+b7/archive "
            "tool-j/1.2.0-rc.1/conan tool-k/~1.2/conan tool-k/1.2.0/archive tool-k/1.5.x/conan "
            "tool-k/1.9.0/p2 tool-j/1.10.0/archive tool-k/2.0.0.1/conan tool-j/2.0/conan "
            "tool-j/3.1.4.qualifier/archive tool-j/nightly/p2 tool-j/v1.0.0/p2 tool-j/~1.2/p2 "
            "tool-j/1.2.0/archive tool-i/~1.2/archive tool-i/1.2.0/archive tool-f/1.2.0-rc.1/p2 "
            "tool-f/1.2.0/p2 tool-f/1.2.3-alpha/conan tool-j/1.5.x/conan tool-i/1.5.x/conan "
            "tool-f/1.9.0/p2 tool-i/1.10.0/archive tool-f/1.10.0/p2 tool-i/2.0.0.1/archive "
            "tool-i/2.0/conan tool-i/3.1.4.qualifier/archive tool-j/9.0.0/p2 "
            "tool-i/9.0.0/archive tool-f/9.0.0/conan tool-j/10.0.0/p2 tool-i/10.0.0/p2 "
            "tool-f/2.0/p2 tool-i/latest/conan tool-i/v1.0.0/p2 tool-f/v1.0.0/p2 "
            "tool-l/v1.0.0/archive tool-l/1.2.0-rc.1/conan tool-e/1.2.0-rc.1/archive "
            "tool-l/1.2.3-alpha/conan tool-l/2.0.0.1/archive tool-l/2.0/archive "
            "tool-l/3.1.4.qualifier/p2 tool-l/latest/p2 tool-l/nightly/archive tool-l/~1.2/p2 "
            "tool-l/1.2.0/p2 tool-e/~1.2/archive tool-l/1.10.0/archive tool-e/1.10.0/p2 "
            "tool-e/2.0.0.1/archive tool-e/2.0/archive tool-e/3.1.4.qualifier/conan "
            "tool-e/9.0.0/p2 tool-l/10.0.0/archive tool-e/10.0.0/p2 tool-e/nightly/p2 "
            "tool-e/v1.0.0/conan tool-e/1.0.0+b7/archive tool-e/1.0.0/p2 tool-c/1.0.0+b7/archive "
            "tool-c/~1.2/p2 tool-c/1.2.3-alpha/archive tool-c/1.5.x/conan tool-c/1.10.0/archive "
            "tool-c/3.1.4.qualifier/p2");
}

// Installations of records and of their dependencies (with and without a version, newest
// by the mixed order), an advertised-restricted entry, a virtual one, a Windows-only one,
// references with versions, ids the catalogue lacks and malformed references.
TEST_F(ListContentTest, JsonAndTextWithInstallations) {
  // Put into alpha 1.5.0 alone, which then has an archive for Windows only and shows up in neither
  // expected text, not even for the reference alpha/1.5.
  const std::string win = R"("archives":[{"os":"windows","arch":"amd64","url":"x"}])";
  // The entries are deliberately in no order of id or version, so the order of the listing cannot
  // come from the catalogue by chance. The suite entry names beta twice, once without a version
  // and once as "~1", and also an id that has no entry.
  site_.Publish({
      R"({"id":"suite","installerType":"archive","version":"1.0.0","packageType":"bundle",)"
      R"("dependencies":[{"id":"alpha","version":"2.0.0"},{"id":"beta"},{"id":"nosuch"},)"
      R"({"id":"beta","version":"~1"}],"archives":[{"os":"*","arch":"*","url":"*"}]})",
      R"({"id":"beta","installerType":"archive","version":"1.2.0"})",
      R"({"id":"alpha","installerType":"archive","version":"2.0.0","label":"Alpha two",)"
      R"("dependencies":[{"id":"beta"}]})",
      R"({"id":"beta","installerType":"archive","version":"1.0.0","packageType":"tools"})",
      R"({"id":"alpha","installerType":"archive","version":"1.5.0",)" + win + "}",
      R"({"id":"alpha","installerType":"archive","version":"1.0.0","label":"Alpha"})",
      R"({"id":"alpha","installerType":"p2","version":"1.0"})",
      R"({"id":"alpha","installerType":"archive","version":"nightly"})",
      R"({"id":"locked","installerType":"archive","version":"1.0.0",)"
      R"("restrictedType":"advertised-restricted","contactUrl":"https://sales"})",
      R"({"id":"beta","installerType":"archive","version":"1.10.0"})",
  });
  const std::string root = KeltDir() + "/installs";
  // alpha 1.0.0 is installed in two folders, and its one record has to name both. beta dev has no
  // catalogue entry, so it can appear only below a dependency: beta without a version shows the
  // newest installation, and dev ranks above 1.10.0 there.
  ASSERT_FALSE(core_->util->SaveLocals({
      testing::Installed(root, "alpha", "1.0.0", "archive"),
      testing::Installed(root, "beta", "1.2.0", "archive"),
      testing::Installed(root, "beta", "dev", "archive"),
      testing::Installed(root + "/second", "alpha", "1.0.0", "archive"),
      testing::Installed(root, "beta", "1.10.0", "archive"),
      testing::Installed(root, "beta", "1.0.0", "archive"),
  }));
  // Four kinds of ids: plain ones, references with a version, unknown ones and a malformed one.
  // ghost, nope/1.0 and a/b/c give neither a record nor an error. The references have no exact
  // match: alpha/1.5 and beta/1.1 each give the 1.0.0 record, which the plain id lists as well, so
  // it stands twice.
  const std::vector<std::string> ids = {"beta",   "ghost",    "alpha",    "suite", "alpha/1.5",
                                        "locked", "beta/1.1", "nope/1.0", "a/b/c"};
  // Eleven records, by version first and in the order of the ids where versions tie. Some keys are
  // not in the published entries but added by the listing: sourceUrl, installations, "virtual" for
  // suite and "restrictedAction" for locked. The p2 entry alpha 1.0 has no installations, since
  // alpha 1.0.0 is installed as archive. The dependencies alpha 2.0.0 and beta ~1 show none
  // either.
  EXPECT_EQ(Listed(ids, true), R"x([
 {
  "id": "alpha",
  "installerType": "p2",
  "version": "1.0",
  "sourceUrl": "SITE/manifest.zip"
 },
 {
  "id": "beta",
  "installerType": "archive",
  "version": "1.0.0",
  "packageType": "tools",
  "sourceUrl": "SITE/manifest.zip",
  "installations": [
   "HOME/.varnel/kelt/installs/beta/1.0.0"
  ]
 },
 {
  "id": "alpha",
  "installerType": "archive",
  "label": "Alpha",
  "version": "1.0.0",
  "sourceUrl": "SITE/manifest.zip",
  "installations": [
   "HOME/.varnel/kelt/installs/alpha/1.0.0",
   "HOME/.varnel/kelt/installs/second/alpha/1.0.0"
  ]
 },
 {
  "id": "suite",
  "installerType": "archive",
  "version": "1.0.0",
  "archives": [
   {
    "os": "*",
    "arch": "*",
    "url": "*"
   }
  ],
  "packageType": "bundle",
  "sourceUrl": "SITE/manifest.zip",
  "dependencies": [
   {
    "id": "alpha",
    "version": "2.0.0"
   },
   {
    "id": "beta",
    "installations": [
     "HOME/.varnel/kelt/installs/beta/dev"
    ]
   },
   {
    "id": "nosuch"
   },
   {
    "id": "beta",
    "version": "~1"
   }
  ],
  "virtual": true
 },
 {
  "id": "alpha",
  "installerType": "archive",
  "label": "Alpha",
  "version": "1.0.0",
  "sourceUrl": "SITE/manifest.zip",
  "installations": [
   "HOME/.varnel/kelt/installs/alpha/1.0.0",
   "HOME/.varnel/kelt/installs/second/alpha/1.0.0"
  ]
 },
 {
  "id": "locked",
  "installerType": "archive",
  "version": "1.0.0",
  "sourceUrl": "SITE/manifest.zip",
  "restrictedType": "advertised-restricted",
  "contactUrl": "https://sales",
  "restrictedAction": "login"
 },
 {
  "id": "beta",
  "installerType": "archive",
  "version": "1.0.0",
  "packageType": "tools",
  "sourceUrl": "SITE/manifest.zip",
  "installations": [
   "HOME/.varnel/kelt/installs/beta/1.0.0"
  ]
 },
 {
  "id": "beta",
  "installerType": "archive",
  "version": "1.2.0",
  "sourceUrl": "SITE/manifest.zip",
  "installations": [
   "HOME/.varnel/kelt/installs/beta/1.2.0"
  ]
 },
 {
  "id": "beta",
  "installerType": "archive",
  "version": "1.10.0",
  "sourceUrl": "SITE/manifest.zip",
  "installations": [
   "HOME/.varnel/kelt/installs/beta/1.10.0"
  ]
 },
 {
  "id": "alpha",
  "installerType": "archive",
  "label": "Alpha two",
  "version": "2.0.0",
  "sourceUrl": "SITE/manifest.zip",
  "dependencies": [
   {
    "id": "beta",
    "installations": [
     "HOME/.varnel/kelt/installs/beta/dev"
    ]
   }
  ]
 },
 {
  "id": "alpha",
  "installerType": "archive",
  "version": "nightly",
  "sourceUrl": "SITE/manifest.zip"
 }
])x");
  // The same records in the same order as text. Source address, archives, the virtual mark and the
  // contact address have no line here. The notice for a restricted package comes after the blank
  // line that ends its record, and the next record follows it directly; the blank line at the very
  // end belongs to the last record.
  EXPECT_EQ(Listed(ids, false), R"x(Packages content:
  Id: alpha
  Version: 1.0
  Installer type: p2

  Id: beta
  Version: 1.0.0
  Installer type: archive
  Package type: tools
  Installation:
    HOME/.varnel/kelt/installs/beta/1.0.0

  Id: alpha
  Version: 1.0.0
  Label: Alpha
  Installer type: archive
  Installation:
    HOME/.varnel/kelt/installs/alpha/1.0.0
    HOME/.varnel/kelt/installs/second/alpha/1.0.0

  Id: suite
  Version: 1.0.0
  Installer type: archive
  Package type: bundle
  Dependencies:
    Id: alpha
    Version: 2.0.0
    Id: beta
    Installation:
      HOME/.varnel/kelt/installs/beta/dev
    Id: nosuch
    Id: beta
    Version: ~1

  Id: alpha
  Version: 1.0.0
  Label: Alpha
  Installer type: archive
  Installation:
    HOME/.varnel/kelt/installs/alpha/1.0.0
    HOME/.varnel/kelt/installs/second/alpha/1.0.0

  Id: locked
  Version: 1.0.0
  Installer type: archive

  Restricted package. Run 'kelt auth login' for access.
  Id: beta
  Version: 1.0.0
  Installer type: archive
  Package type: tools
  Installation:
    HOME/.varnel/kelt/installs/beta/1.0.0

  Id: beta
  Version: 1.2.0
  Installer type: archive
  Installation:
    HOME/.varnel/kelt/installs/beta/1.2.0

  Id: beta
  Version: 1.10.0
  Installer type: archive
  Installation:
    HOME/.varnel/kelt/installs/beta/1.10.0

  Id: alpha
  Version: 2.0.0
  Label: Alpha two
  Installer type: archive
  Dependencies:
    Id: beta
    Installation:
      HOME/.varnel/kelt/installs/beta/dev

  Id: alpha
  Version: nightly
  Installer type: archive

)x");
}

}  // namespace
}  // namespace kelt::kelt_core::commands
