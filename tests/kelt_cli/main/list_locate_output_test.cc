// What `kelt --json list`, `kelt list --json <ids>` and `kelt --json locate` print over a
// catalogue and installed packages of the start-up benchmark's kind: many entries in several
// versions, many installed packages in a scrambled local.json, some of their folders gone.
// The output is compared byte for byte with the files in output_fixtures/, written by an
// earlier build: how entries are gathered, joined and ordered may change, what is printed
// may not.
//
// After a deliberate change of output, write the files again with the build that is right:
//   KELT_RECORD_OUTPUT_FIXTURES=<path of kelt> kelt_cli_main_tests
//     --gtest_filter='KeltListLocateOutput.*'
// The files hold @HOME@, @SITE@, @KELT@ and @VERSION@ for the test's home folder, its package
// site, and the path and version of the program that ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

constexpr int kIds = 120;
// Byte order and semantic order disagree on several of these.
const std::vector<std::string> kVersions = {"1.0.0", "1.10.0", "1.9.2", "2.0.0-rc.1",
                                            "2.0.0", "0.9.1",  "3.1.4"};
constexpr const char* kCheck =
    "sha256-00000000000000000000000000000000000000000000000000000000000000ff";

std::string IdOf(int i) { return Sprintf("tool-%03d", i); }

std::string VersionOf(int i, int k) {
  return kVersions[static_cast<size_t>((i + 2 * k) % static_cast<int>(kVersions.size()))];
}

// Ids in 1 to 3 versions (and some with an extra version that does not parse), in a
// scrambled order; some offered only for another system, some of type "system" first,
// sub-packages, virtual entries and dependencies with and without a version.
std::vector<std::string> Catalogue(const std::string& site) {
  std::vector<std::string> entries;
  for (int n = 0; n < kIds; ++n) {
    const int i = (n * 37) % kIds;
    std::vector<std::string> versions;
    for (int k = 0; k < 1 + i % 3; ++k) versions.push_back(VersionOf(i, k));
    if (i % 29 == 14) versions.push_back("nightly");
    if (i % 2) std::reverse(versions.begin(), versions.end());
    for (size_t k = 0; k < versions.size(); ++k) {
      const std::string& v = versions[k];
      const std::string url = site + "/archives/" + IdOf(i) + "-" + v + ".zip";
      std::string archives;
      if (i % 19 == 9) {
        archives = R"({"os":"*","arch":"*","url":"*"})";
      } else if (i % 7 == 3) {
        archives = R"({"os":"windows","arch":"amd64","url":")" + url + R"(","signature":")" +
                   kCheck + "\"}";
      } else if (i % 7 == 5 && k == 0) {
        archives = R"({"os":"*","arch":"*","url":")" + url + R"(","signature":")" + kCheck + "\"}";
      } else if (i % 10 == 6) {
        archives = R"({"os":"linux","url":")" + url + R"(","signature":")" + kCheck + "\"}";
      } else {
        archives = R"({"os":"windows","arch":"amd64","url":")" + url + R"(.win"},)" +
                   R"({"os":"linux","arch":"amd64","url":")" + url + R"(","signature":")" + kCheck +
                   "\"}";
      }
      std::string e = R"({"id":")" + IdOf(i) + R"(","installerType":"archive","version":")" + v +
                      R"(","packageType":")" + (i % 11 == 4 && k == 0 ? "system" : "tools") + "\"";
      if (i % 6 == 0) e += R"(,"label":"Tool )" + std::to_string(i) + "\"";
      e += R"(,"description":"Fixture package )" + IdOf(i) + "\"";
      if (i % 13 == 8) e += R"(,"subPackage":true)";
      if (i % 4 == 1 || i % 19 == 9) {
        e += R"(,"dependencies":[{"id":")" + IdOf((i + 1) % kIds) + R"(","version":")" +
             VersionOf((i + 1) % kIds, 0) + R"("},{"id":")" + IdOf((i + 5) % kIds) + "\"}]";
      }
      e += R"(,"archives":[)" + archives + "]}";
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// Installed packages: two of every three ids, some in two versions or in a version the
// catalogue does not hold, two versions in one folder, packages known only locally, v5
// tools, sub-packages, and folders (or their content folder) that are gone.
std::string InstallAll(const std::string& home) {
  const std::string installs = home + "/.varnel/kelt/installs";
  std::vector<std::string> records;
  auto add = [&](const std::string& id, const std::string& version, const std::string& type,
                 const std::string& folder, bool make, const std::string& extra) {
    if (make) fsys::create_directories(folder);
    records.push_back(R"({"id":")" + id + R"(","installerType":"archive","version":")" + version +
                      R"(","packageType":")" + type + R"(","path":")" + folder + "\"" + extra +
                      "}");
  };
  for (int i = 0; i < kIds; ++i) {
    if (i % 3 == 2) continue;
    const std::string id = IdOf(i);
    const std::string type = i % 23 == 0 ? "v5-tool" : "tools";
    std::vector<std::string> versions = {VersionOf(i, 0)};
    if (i % 5 == 0) versions.push_back(i % 3 ? VersionOf(i, 1) : "4.0.0");
    for (const std::string& v : versions) {
      const std::string folder = installs + "/" + id + "/" + v;
      std::string extra;
      bool make = i % 9 != 4;
      if (i % 8 == 3) {
        extra += R"(,"content":"bin")";
        if (make && i % 16 != 11) fsys::create_directories(folder + "/bin");
      }
      if (i % 25 == 7) {
        extra += R"(,"subpackages":[{"id":")" + id + R"(-sub","version":"1.0.0","path":")" +
                 folder + "/sub\"}]";
      }
      add(id, v, type, folder, make, extra);
    }
  }
  // One folder holding two versions (an update that kept the folder).
  add(IdOf(42), "0.9.1", "tools", installs + "/" + IdOf(42) + "/" + VersionOf(42, 0), true, "");
  for (int j = 0; j < 5; ++j) {
    const std::string id = Sprintf("local-only-%d", j);
    add(id, j == 3 ? "nightly" : Sprintf("1.%d.0", j), "tools", installs + "/" + id, j != 2, "");
  }
  // Scrambled, as installs over time leave it (102 records: the prime step visits each once).
  std::string doc = "[";
  const size_t n = records.size();
  if (n % 53 == 0) throw std::logic_error("the scrambling step must not divide the count");
  for (size_t k = 0; k < n; ++k) doc += (k ? ",\n" : "\n") + records[(k * 53) % n];
  return doc + "\n]";
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The first line where two texts part, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t line = 1, start = 0;
  for (size_t i = 0; i < got.size() && i < want.size() && got[i] == want[i]; ++i) {
    if (got[i] == '\n') ++line, start = i + 1;
  }
  auto lineAt = [start](const std::string& s) {
    return s.substr(start, s.find('\n', start) - start);
  };
  return Sprintf("line %d is %q, expected %q", static_cast<int>(line), lineAt(got), lineAt(want));
}

class KeltListLocateOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("KELT_RECORD_OUTPUT_FIXTURES")) record_with_ = p;
    program_ = record_with_.empty() ? std::string(KELT_BINARY) : record_with_;
    version_ = ProgramVersion();
    site_.Configure(TestHome());
    site_.Publish(Catalogue(site_.Url()));
    WriteTestFile(TestHome() + "/.varnel/kelt/local.json", InstallAll(TestHome()));
  }

  // The run's standard output with the varying parts named; it must succeed quietly.
  std::string Run(const std::vector<std::string>& args) {
    KeltResult r = RunKeltAt(program_, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The program's own entry in the tools registry.
    const std::string self = "\"id\": \"kelt-cli\",\n  \"installerType\": \"\",\n  \"version\": ";
    std::string out = ReplaceAll(r.out, self + "\"" + version_ + "\"", self + "\"@VERSION@\"");
    out = ReplaceAll(out, program_, "@KELT@");
    out = ReplaceAll(out, site_.Url(), "@SITE@");
    return ReplaceAll(out, TestHome(), "@HOME@");
  }

  // Asked in a home of its own, which leaves the test's as the commands below find it.
  std::string ProgramVersion() {
    KeltOptions opts;
    opts.env = {{"HOME", MakeTempDir("version-home")}};
    KeltResult r = RunKeltAt(program_, {"--version"}, opts);
    const std::string prefix = "KELT version: ";
    EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    return r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
  }

  void Check(const std::string& name, const std::string& got) {
    const std::string file = std::string(KELT_OUTPUT_FIXTURES) + "/" + name;
    // Recording writes each file once; a later check of the same file compares with it.
    if (!record_with_.empty() && recorded_.insert(name).second) {
      WriteTestFile(file, got);
      return;
    }
    ASSERT_TRUE(fsys::exists(file)) << "no fixture " << file;
    const std::string want = ReadTestFile(file);
    EXPECT_TRUE(got == want) << name << ": " << FirstDifference(got, want);
  }

  PackageSite site_;
  std::string record_with_, program_, version_;
  std::set<std::string> recorded_;
};

TEST_F(KeltListLocateOutput, ListAndLocatePrintWhatTheyPrinted) {
  // In the order a user meets them: the first list synchronises the catalogue and builds the
  // apack registry, the first locate prunes what vanished.
  Check("list_ids.json", Run({"--json", "list"}));
  // Ids with and without versions, closest matches, ids absent or offered only elsewhere, a
  // sub-package, a virtual entry, dependencies installed or not.
  Check("list_content.json",
        Run({"list",         "--json",   "tool-001",       "tool-005",       "tool-010/1.9.2",
             "tool-015/2.0", "tool-021", "tool-003",       "tool-999",       "tool-004",
             "tool-008",     "tool-009", "tool-013/1.0.0", "tool-025/3.1.4", "tool-040",
             "tool-045",     "tool-050", "tool-060",       "tool-077/1.9",   "tool-100",
             "tool-102",     "tool-113", "tool-117"}));
  Check("locate.json", Run({"--json", "locate"}));
  Check("locate_all.json", Run({"--json", "locate", "--all"}));
  Check("locate_ids.json",
        Run({"--json", "locate", "tool-010", "tool-001", "tool-010/0.9.1", "tool-042/0.9.1",
             "tool-042", "local-only-1", "local-only-3", "tool-004", "nosuch", "tool-025",
             "tool-007", "tool-046", "tool-025/1.0.0", "tool-013/3.1.4"}));
  Check("locate_ids_all.json", Run({"--json", "locate", "--all", "tool-010", "tool-025", "tool-042",
                                    "tool-013", "local-only-3"}));
  // The same again once everything is synchronised and pruned.
  Check("list_ids.json", Run({"--json", "list"}));
  Check("locate.json", Run({"--json", "locate"}));
}

}  // namespace
}  // namespace kelt::testing
