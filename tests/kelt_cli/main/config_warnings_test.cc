// A configuration file that is not used as written is said on standard error, once, while
// the run goes on with what is used instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class KeltConfigWarnings : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Configure(TestHome());
    dir_ = TestHome() + "/.varnel/kelt";
    site_.Publish({ArchiveEntry("tool", "1.0.0",
                                site_.Archive("tool-1.0.0.zip", {{"tool/bin/t", "x", 0755}}))});
  }
  PackageSite site_;
  std::string dir_;
};

TEST_F(KeltConfigWarnings, AFileNotUsedAsWrittenIsSaidOnceAndTheRunGoesOn) {
  struct Case {
    std::string name;
    std::string file;        // under the tool folder
    std::string text;        // written to it (kelt.ini: added to its [settings])
    std::string start, end;  // of the text mode line (the parser words its own errors)
  };
  const std::string toml = dir_ + "/settings.toml";
  const std::string ini = dir_ + "/kelt.ini";
  const std::string unused =
      "; none of its manifest sources is used, the catalogue comes from assetsManifest alone\n";
  const std::vector<Case> cases = {
      {"settings syntax error", "settings.toml",
       "[[remotes.sources]]\nname = \"GA\"\nurl = \"" + site_.Url("/") + "\n",
       "Warning: " + toml + " parse error: toml: line 3 (column ", unused},
      {"settings unknown key", "settings.toml",
       "[[remotes.sources]]\nname = \"GA\"\nurl = \"" + site_.Url("/") + "\"\nmirror = true\n",
       "Warning: " + toml +
           " contains unknown key(s): [remotes.sources.mirror] (the schema is fixed; if you want "
           "a new property, add it to settings.SettingsToml)" +
           unused,
       ""},
      {"ini unknown key", "kelt.ini", "asetsManifest = https://127.0.0.1:9/\n",
       "Warning: " + ini + ": unknown setting \"asetsManifest\" in [settings]; it is ignored\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.Configure(TestHome());
    const std::string file = dir_ + "/" + c.file;
    WriteTestFile(file, c.file == "kelt.ini" ? ReadTestFile(file) + c.text : c.text);

    // Text mode: one yellow line (plain on a pipe), and the list from what is used instead.
    KeltResult r = RunKelt({"list", "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tool"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.size() >= c.end.size() &&
                r.err.compare(r.err.size() - c.end.size(), c.end.size(), c.end) == 0)
        << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    const std::string line = r.err;

    // JSON mode: the same text as one JSON line; standard output keeps the result alone.
    r = RunKelt({"--json", "list", "-p"});
    EXPECT_EQ(r.status, 0) << r.err;
    json::Value result, warning;
    EXPECT_FALSE(json::Parse(r.out, result)) << r.out;
    ASSERT_EQ(Count(r.err, "\n"), 1u) << r.err;
    ASSERT_FALSE(json::Parse(r.err, warning)) << r.err;
    EXPECT_EQ(warning["warning"], line.substr(9, line.size() - 10)) << r.err;
    // The log keeps it too.
    EXPECT_NE(ReadTestFile(TestHome() + "/.varnel/logs/kelt/kelt.log").find("warning: "),
              std::string::npos);
  }
}

// Only [settings] is read: a setting before it and a section of another name are each said,
// with the line and what is used instead, and the run goes on with [settings].
TEST_F(KeltConfigWarnings, SettingsOutsideTheirSectionAreSaid) {
  const std::string ini = dir_ + "/kelt.ini";
  WriteTestFile(ini,
                "assetsManifest = https://127.0.0.1:9/manifest.zip\nmode = dev\n"
                "base = kept for references\n" +
                    ReadTestFile(ini) + "[Settings]\nengines = archive\n");
  const int header = static_cast<int>(Count(ReadTestFile(ini), "\n")) - 1;
  KeltResult r = RunKelt({"list", "-p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tool"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "Warning: " + ini +
                ": line 1: setting \"assetsManifest\" is outside [settings] and is ignored; the "
                "value in [settings] is used instead\n"
                "Warning: " +
                ini +
                ": line 2: setting \"mode\" is outside [settings] and is ignored; the built-in "
                "value \"prod\" is used instead\n"
                "Warning: " +
                ini + ": line " + std::to_string(header) +
                ": section [Settings] is not read, only [settings] is; its keys are ignored, and "
                "each setting takes its value from [settings] or else the built-in default\n");
}

// A kelt.ini that does not parse gives way to the built-in defaults, and says so.
TEST_F(KeltConfigWarnings, AnIniThatDoesNotParseNamesItsLine) {
  const std::string ini = dir_ + "/kelt.ini";
  WriteTestFile(ini, ReadTestFile(ini) + "not a setting\n");
  const int line = static_cast<int>(Count(ReadTestFile(ini), "\n"));
  KeltResult r = RunKelt({"--json", "locate", "nothing"});
  EXPECT_EQ(r.err.rfind("{\"warning\": \"" + ini + ": line " + std::to_string(line) + ": ", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("; the file is not used, the built-in defaults instead\"}\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Count(r.err, "warning"), 1u) << r.err;
}

}  // namespace
}  // namespace kelt::testing
