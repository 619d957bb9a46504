// What `kelt --json list`, `kelt list --json [ids]`, `kelt --json locate` and the web service's
// package lists (`kelt daemon --run`, GET /api/list and /api/listzesdk) print over catalogues
// and installed packages of the benchmarks' kind: many entries in several versions, many
// installed packages in a scrambled local.json, some of their folders gone; and a catalogue
// in two files with the entries of the benchmarks' generator beside records that test the
// reader (keys in another letter case or twice, nulls, escapes, numbers beyond a double).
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
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"
#include "kelt_runner.h"
#include "kelt_web_server/client/client.h"
#include "kelt_web_server/http/server.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;
namespace web = kelt::testing::web;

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

// Where two texts part, for a readable failure: the line, or in a long line (a web reply is
// one) the bytes around the first difference.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t line = 1, start = 0, i = 0;
  for (; i < got.size() && i < want.size() && got[i] == want[i]; ++i) {
    if (got[i] == '\n') ++line, start = i + 1;
  }
  const size_t from = i - start > 200 ? i - 80 : start;
  auto piece = [from](const std::string& s) {
    const size_t at = std::min(from, s.size());
    return s.substr(at, std::min(s.find('\n', at), at + 240) - at);
  };
  return Sprintf("line %d (byte %d) is %q, expected %q", static_cast<int>(line),
                 static_cast<int>(i), piece(got), piece(want));
}

// --- a catalogue of the benchmarks' kind -----------------------------------------------------

// xorshift64*, the benchmarks' way of drawing the same catalogue on every run.
struct Draw {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t Below(uint64_t n) {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717ull % n;
  }
  std::string Hex(size_t n) {
    std::string out(n, '0');
    for (auto& c : out) c = "0123456789abcdef"[Below(16)];
    return out;
  }
};

constexpr int kZenIds = 100;  // in two versions each

std::string ZenId(int i) { return Sprintf("zen-tool-%d", i); }

struct ZenEntry {
  std::string id, version, text;
};

// The n-th entry as the benchmarks' generator makes them: two platform archives with their
// checks, up to three dependencies, tags and a property; now and then a conan or sdk entry.
ZenEntry Zen(Draw& d, int n) {
  ZenEntry e;
  e.id = ZenId(n / 2);
  e.version = Sprintf("1.%d.%d", n % 2 * 3, static_cast<int>(d.Below(20)));
  const std::string installer = d.Below(10) == 0 ? "conan" : "archive";
  const std::string type = d.Below(8) == 0 ? "sdk" : "tools";
  const std::string label = Sprintf("Zen Tool %d", n / 2);
  e.text = R"({"id":")" + e.id + R"(","installerType":")" + installer + R"(","label":")" + label +
           R"(","description":"Flashes, debugs and traces the firmware of the suite's targets )" +
           "(tool " + std::to_string(n) + R"().","version":")" + e.version + "\"";
  std::string deps;
  for (uint64_t k = 0, m = d.Below(4); k < m; ++k)
    deps += std::string(k ? "," : "") + R"({"id":")" + ZenId(static_cast<int>(d.Below(kZenIds))) +
            R"(","version":"~1"})";
  if (!deps.empty()) e.text += R"(,"dependencies":[)" + deps + "]";
  std::string archives;
  for (const char* os : {"linux", "windows"}) {
    archives += std::string(archives.empty() ? "" : ",") + R"({"os":")" + os +
                R"(","arch":"amd64","url":"archives/)" + e.id + "-" + e.version + "-" + os +
                R"(-amd64.zip","signature":"sha256-)" + d.Hex(64) + "\"}";
  }
  e.text += R"(,"archives":[)" + archives + R"(],"packageType":")" + type +
            R"(","tags":["shortcut:linux=bin/)" + e.id + ":" + label +
            R"(","category:debug"],"compatibleVersion":"~1","keltPropertyMap":{"icon":"icons/)" +
            e.id + R"(.png"}})";
  return e;
}

// Records the reader and the filters must take as they always did, beside the generated ones.
const std::vector<std::string> kEdgeEntries = {
    // The later of two keys that match one field wins, whatever their letter case.
    R"({"id":"edge-dup","installerType":"archive","version":"1.0.0","packageType":"tools","PackageType":"system"})",
    R"({"ID":"edge-upper","installerType":"archive","Version":"2.0.0","PACKAGETYPE":"tools","Label":"Upper"})",
    R"({"id":"edge-nulls","installerType":"archive","version":"1.0.0","label":null,"archives":null,"dependencies":null,"subPackage":null,"keltPropertyMap":null,"tags":null,"packageType":null})",
    R"({"id":"edge-text","installerType":"archive","version":"1.0.0","label":"Tool <b>&amp;</b> \u2028 \u00e9 \"q\" \ud83d\ude00","description":"line\nnext\ttab \u0000 end \\ \/","keltPropertyMap":{"icon":"i.png","b":"2","a":"1"},"packageType":"tools"})",
    R"({"id":"edge-ar","installerType":"archive","version":"1.0.0","packageType":"tools","restrictedType":"advertised-restricted","contactUrl":"https://example.invalid/contact"})",
    R"({"id":"edge-hr","installerType":"archive","version":"1.0.0","packageType":"tools","restrictedType":"hidden-restricted"})",
    // Versions that read for their installer, that read as text only, and none.
    R"({"id":"edge-versions","installerType":"conan","version":"1.2.3.4","packageType":"tools"})",
    R"({"id":"edge-versions","installerType":"archive","version":"v1.0","packageType":"tools"})",
    R"({"id":"edge-versions","installerType":"archive","packageType":"tools"})",
    R"({"id":"edge-versions","installerType":"archive","version":"nightly","packageType":"tools"})",
    R"({"id":"edge-versions","installerType":"archive","version":"1.0.0-rc.1","packageType":"tools"})",
    R"({"id":"edge-versions","installerType":"archive","version":"1.0.0+build.5","packageType":"tools"})",
    R"({"id":"edge-versions","installerType":"archive","version":"1.3.7","packageType":"tools"})",
    // Values the reader skips: nested, and a number beyond a double.
    R"({"id":"edge-extra","installerType":"archive","version":"3.0.0","unknown":{"a":[1,2.5,{"b":null}],"c":true},"huge":1e400,"packageType":"tools"})",
    R"({"id":"edge-virtual","installerType":"archive","version":"1.0.0","packageType":"tools","dependencies":[{"id":"zen-tool-3"},{"id":"edge-text","version":"1.0.0"}],"archives":[{"os":"*","arch":"*","url":"*"}]})",
    R"({"id":"edge-linux","installerType":"archive","version":"1.0.0","packageType":"tools","archives":[{"os":"linux","url":"x.zip"}]})",
    R"({"id":"edge-windows","installerType":"archive","version":"1.0.0","packageType":"tools","archives":[{"os":"windows","arch":"amd64","url":"x.zip"}]})",
    R"({"id":"edge-case-os","installerType":"archive","version":"1.0.0","packageType":"tools","archives":[{"OS":"Linux","Arch":"AMD64","url":"x.zip"}]})",
    R"({"id":"edge-case-key","installerType":"archive","version":"1.0.0","packageType":"tools","Archives":[{"OS":"linux","ARCH":"amd64","url":"x.zip"},{"os":"windows","url":"y.zip"}]})",
    // Taken from its second entry: the first is a sub-package.
    R"({"id":"edge-late","installerType":"archive","version":"1.0.0","packageType":"tools","subPackage":true})",
    R"({"id":"edge-late","installerType":"archive","version":"2.0.0","packageType":"tools"})",
    // An SDK with its extension.
    R"({"id":"zendrel-sdk","installerType":"archive","version":"2.0.0","label":"Zendrel SDK","packageType":"sdk","keltPropertyMap":{"sdkLtsTag":"2.0.0"}})",
    R"({"id":"zen-ext","installerType":"archive","version":"1.1.0","label":"Extension","packageType":"sdk-extension","keltPropertyMap":{"sdkLtsTag":"2.0.0","icon":"ext.png"}})",
};

// Two manifest files: the generated entries with the records above, and a second file of
// entries that no list may take an id from (so that the order in which the folder lists the
// two cannot show): an entry of an id and version that the first file has already, a further
// version of a listed id, a sub-package, another system's entry.
std::vector<std::pair<std::string, std::vector<std::string>>> ZenCatalogue() {
  Draw d;
  std::vector<ZenEntry> zen;
  std::vector<std::string> first;
  for (int n = 0; n < 2 * kZenIds; ++n) {
    zen.push_back(Zen(d, n));
    first.push_back(zen.back().text);
    if (n == 40) first.insert(first.end(), kEdgeEntries.begin(), kEdgeEntries.end());
  }
  // Within one file the first of an id and version wins.
  first.push_back(R"({"id":")" + zen[6].id + R"(","installerType":"archive","version":")" +
                  zen[6].version + R"(","label":"Shadowed","packageType":"tools"})");
  const std::vector<std::string> second = {
      R"({"id":")" + zen[4].id + R"(","installerType":"archive","version":")" + zen[4].version +
          R"(","label":"From the second file","packageType":"system"})",
      R"({"id":")" + zen[8].id +
          R"(","installerType":"archive","version":"9.9.9","label":"Later","packageType":"system"})",
      R"({"id":"zen-sub","installerType":"archive","version":"1.0.0","packageType":"tools","subPackage":true})",
      R"({"id":"zen-elsewhere","installerType":"archive","version":"1.0.0","packageType":"tools","archives":[{"os":"windows","arch":"amd64","url":"z.zip"}]})",
  };
  return {{"packages-0.json", first}, {"packages-1.json", second}};
}

// Every third generated id installed at its first version (every seventh of those with its
// folder gone), a version the catalogue does not hold, and some of the edge records.
std::string InstallZen(const std::string& home) {
  const std::string installs = home + "/.varnel/kelt/installs";
  Draw d;
  std::vector<std::string> records;
  auto add = [&](const std::string& id, const std::string& version, bool make) {
    const std::string folder = installs + "/" + id + "/" + version;
    if (make) fsys::create_directories(folder);
    records.push_back(R"({"id":")" + id + R"(","installerType":"archive","version":")" + version +
                      R"(","packageType":"tools","path":")" + folder + "\"}");
  };
  for (int n = 0; n < 2 * kZenIds; ++n) {
    const ZenEntry e = Zen(d, n);
    if (n % 2 == 0 && (n / 2) % 3 == 0) add(e.id, e.version, (n / 2) % 7 != 0);
  }
  add(ZenId(3), "0.1.0", true);
  add("edge-text", "1.0.0", true);
  add("edge-versions", "nightly", true);
  add("zen-ext", "1.1.0", true);
  std::string doc = "[";
  for (size_t k = 0; k < records.size(); ++k) doc += (k ? ",\n" : "\n") + records[k];
  return doc + "\n]";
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

  // GET `targets` of the web service of the program (`kelt daemon --run`) in the test's HOME,
  // each reply's body with the varying parts named.
  std::vector<std::string> Web(const std::vector<std::string>& targets) {
    auto [fd, port, err] = kelt::kelt_web_server::http::Listen("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.Message();
    ::close(fd);
    KeltProcess daemon(program_, {"daemon", "--run", "--port=" + std::to_string(port)});
    // The port asked for, or one 50 above should another test have taken it meanwhile.
    int served = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (int p = port; p <= 65535 && p <= port + 200 && served == 0; p += 50)
            if (web::StatusWithin(p, "/", std::chrono::milliseconds(200)) == 200) served = p;
          return served != 0;
        },
        60));
    std::vector<std::string> bodies;
    for (const auto& t : targets) {
      web::Reply r = web::Get(served, t);
      EXPECT_EQ(r.status, 200) << t << ": " << r.body.substr(0, 200);
      bodies.push_back(ReplaceAll(ReplaceAll(r.body, site_.Url(), "@SITE@"), TestHome(), "@HOME@"));
    }
    daemon.Signal(SIGINT);
    bool ended = false;
    daemon.WaitWithin(30, ended);
    EXPECT_TRUE(ended);
    return bodies;
  }

  PackageSite site_;
  std::string record_with_, program_, version_;
  std::set<std::string> recorded_;
};

TEST_F(KeltListLocateOutput, ListAndLocatePrintWhatTheyPrinted) {
  // In the order a user meets them: the first list synchronises the catalogue and builds the
  // apack registry, the first locate prunes what vanished.
  Check("list_ids.json", Run({"--json", "list"}));
  Check("list_ids.json", Run({"list", "--json"}));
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
  const auto web = Web({"/api/list", "/api/listzesdk"});
  Check("web_list.json", web[0]);
  Check("web_listzesdk.json", web[1]);
}

TEST_F(KeltListLocateOutput, ListsOverACatalogueOfTheBenchmarksKind) {
  site_.PublishFiles(ZenCatalogue());
  WriteTestFile(TestHome() + "/.varnel/kelt/local.json", InstallZen(TestHome()));
  Check("zen_list_ids.json", Run({"--json", "list"}));
  Check("zen_list_ids.json", Run({"list", "--json"}));
  Check("zen_list_content.json",
        Run({"list", "--json", "zen-tool-1", "zen-tool-4", "zen-tool-3/1.0", "edge-versions",
             "edge-text", "edge-ar", "edge-virtual", "edge-nulls", "edge-upper", "edge-extra",
             "zen-tool-2", "edge-late", "zen-sub"}));
  const auto web = Web({"/api/list", "/api/listzesdk"});
  Check("zen_web_list.json", web[0]);
  Check("zen_web_listzesdk.json", web[1]);
}

}  // namespace
}  // namespace kelt::testing
