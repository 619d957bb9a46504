/*
 * Runs the settings.toml code against real files in a test home: EnsureDefaults creates or extends
 * the file, and loadArraySection reads the remotes back from it. The fixture points both at one
 * folder, so a typical test writes some content, makes the two calls and compares bytes,
 * permission bits, log lines and stray files. Broken input has two outcomes to check, since
 * loading returns the error while EnsureDefaults logs it and still succeeds. The last two tests
 * need no file and check the descriptors that tie a section to its loading and rendering.
 */
#include "kelt_libs/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kelt_libs/logger/logger.h"
#include "support/test_env.h"

namespace kelt::kelt_libs::settings {
namespace {

namespace fsys = std::filesystem;

// The file as a user first sees it, spelled out here so that any drift in the texts shows.
const std::string kTemplate =
    "# [remotes] \u2014 manifest sources kelt fetches from.\n"
    "#\n"
    "# Order matters: entries higher in the list win on duplicate id/version.\n"
    "# Hidden-restricted (HR) remotes returned by Salesforce are injected at\n"
    "# runtime directly above the \"AR\" entry (case-insensitive). If \"AR\" is\n"
    "# absent, they go above \"GA\"; if both are absent, they are appended at the\n"
    "# bottom.\n"
    "#\n"
    "# Each entry under [[remotes.sources]] supports exactly two keys:\n"
    "#   name = \"...\"   short identifier; \"AR\" / \"GA\" anchor HR injection\n"
    "#   url  = \"...\"   manifest base URL (manifest.zip is appended automatically)\n"
    "# Any other key is rejected to keep the schema small and predictable.\n"
    "\n"
    "[[remotes.sources]]\n"
    "name = \"AR\"\n"
    "url = \"https://updates.varnel.com/trovia/v6/advertised_restricted/\"\n"
    "\n"
    "[[remotes.sources]]\n"
    "name = \"GA\"\n"
    "url = \"https://updates.varnel.com/trovia/v6/updates/update_site/\"\n";

// The complete text of a newly created file. The header belongs to creation only: a file that
// exists but lacks the section, even an empty one, gets a newline and kTemplate without it.
const std::string kBootstrap =
    "# kelt user settings \u2014 auto-generated on first run.\n"
    "#\n"
    "# Edit freely. kelt will not overwrite a section once it has been declared\n"
    "# in this file (even if you blank it out \u2014 that is interpreted as an\n"
    "# explicit \"I want this empty\"). New sections introduced by future kelt\n"
    "# versions are appended below your existing content; comments and edits\n"
    "# you have made elsewhere are byte-preserved.\n"
    "#\n"
    "# The schema is strictly typed: any key not declared in\n"
    "# settings.SettingsToml is rejected at load time.\n"
    "\n" +
    kTemplate;

class SettingsTest : public ::testing::Test {
 protected:
  // Only sets the paths and a fresh logger. Nothing is created under dir_ here, so each test
  // decides what EnsureDefaults finds.
  void SetUp() override {
    logger::internal::ResetGlobalLoggerForTest();
    logger::SetGlobalLogger(logger::NewAsyncLogger("kelt.log"));
    dir_ = testing::TestHome() + "/tool/kelt";
    file_ = dir_ + "/settings.toml";
  }
  void TearDown() override { logger::internal::ResetGlobalLoggerForTest(); }

  // The logger is asynchronous, so lines may still be queued; without the flush the file could be
  // read before they arrive.
  std::string LogText() {
    logger::FlushLog();
    return testing::ReadTestFile(testing::TestHome() + "/.varnel/logs/kelt/kelt.log");
  }
  // The level needs two spaces on each side and the message must end its line, so a message with
  // extra text after it does not match. What precedes the level, such as a time, is ignored.
  static bool Logged(const std::string& log, const std::string& msg, const char* level = "INFO") {
    return log.find(std::string("  ") + level + "  " + msg + "\n") != std::string::npos;
  }
  // The mask drops the file type bits, so a regular file with mode 0100644 compares equal to 0644.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Everything in the tool folder but settings.toml (a temporary file left behind shows).
  std::vector<std::string> Leftovers() const {
    // The folder must exist by now, because directory_iterator throws on a missing one.
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_)) {
      if (e.path().filename() != "settings.toml") out.push_back(e.path().filename());
    }
    return out;
  }
  std::pair<std::vector<ManifestRemote>, Error> Load() {
    return loadArraySection(dir_, remotesSection);
  }

  std::string dir_, file_;
};

TEST_F(SettingsTest, FirstRunWritesBootstrapAndSecondRunKeepsIt) {
  mode_t old_umask = ::umask(077);  // the file's mode must not depend on the umask
  Error err = EnsureDefaults(dir_);
  ::umask(old_umask);
  // The umask is already restored at this point: a failed ASSERT leaves the test at once and would
  // otherwise carry 077 into later tests.
  ASSERT_TRUE(err.ok()) << err.Message();

  EXPECT_EQ(testing::ReadTestFile(file_), kBootstrap);
  // Under umask 077 a plain create with 0644 would end up as 0600, so this value shows that the
  // mode is set explicitly.
  EXPECT_EQ(Mode(file_), 0644u);
  EXPECT_TRUE(Leftovers().empty());
  auto [remotes, lerr] = Load();
  ASSERT_TRUE(lerr.ok()) << lerr.Message();
  EXPECT_EQ(remotes, (std::vector<ManifestRemote>{
                         {"AR", "https://updates.varnel.com/trovia/v6/advertised_restricted/"},
                         {"GA", "https://updates.varnel.com/trovia/v6/updates/update_site/"}}));

  // Replacing the file by a rename would give the path a new inode even when the bytes are equal,
  // which the content comparison alone cannot reveal.
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  ASSERT_TRUE(EnsureDefaults(dir_).ok());
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a current file must not be rewritten";
  EXPECT_EQ(testing::ReadTestFile(file_), kBootstrap);

  std::string log = LogText();
  EXPECT_TRUE(Logged(log, "EnsureDefaults: wrote bootstrap settings.toml at " + file_)) << log;
  // The bootstrap already declares the remotes, so neither of the two calls may take the append
  // path.
  EXPECT_EQ(log.find("appended missing section"), std::string::npos) << log;
}

TEST_F(SettingsTest, MissingFileAndMissingFolder) {
  // Loading never creates the file. Its absence has an error kind of its own, which callers can
  // tell from a failed read.
  auto [remotes, err] = Load();
  EXPECT_TRUE(err.Is(ErrMissing()));
  EXPECT_EQ(err.Message(), "settings.toml does not exist");
  EXPECT_TRUE(remotes.empty());

  EXPECT_EQ(EnsureDefaults("").Message(), "EnsureDefaults: keltDir is empty");

  // A file where the folder should be.
  testing::WriteTestFile(testing::TestHome() + "/blocked", "");
  // A folder cannot be made below a regular file whatever the user's rights. Only the start of the
  // message is compared, since the system's own wording follows it.
  Error e = EnsureDefaults(testing::TestHome() + "/blocked/kelt");
  EXPECT_EQ(
      e.Message().rfind("EnsureDefaults: ensure " + testing::TestHome() + "/blocked/kelt: ", 0), 0u)
      << e.Message();
}

// What counts is whether the sources key is declared, not whether it has entries: a bare [remotes]
// table still gets the template, while "sources = []" is left as it is. The appended text starts
// with one newline for a blank line, and with two if the last line was unfinished, so "# mine" is
// followed by "\n\n".
TEST_F(SettingsTest, AbsentSectionIsAppendedAfterUntouchedBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::string appended;  // what follows the original bytes; "" for nothing
    // Compared only when nothing is appended. The other cases load the template's entries instead,
    // so their lists stay empty here.
    std::vector<ManifestRemote> remotes;
  } cases[] = {
      {"comments only", "# mine\n#  keep  me \n", "\n" + kTemplate, {}},
      {"no final newline", "# mine", "\n\n" + kTemplate, {}},
      {"empty file", "", "\n" + kTemplate, {}},
      {"remotes table without sources", "[remotes]\n", "\n" + kTemplate, {}},
      {"emptied on purpose", "[remotes]\nsources = []\n", "", {}},
      {"own entries",
       "# top\n[[remotes.sources]]\nname = \"mine\"\nurl = \"https://m.example/\"\n",
       "",
       {{"mine", "https://m.example/"}}},
      {"inline entries, no name",
       "remotes = { sources = [ { url = \"https://i/\" } ] }",
       "",
       {{"", "https://i/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteTestFile(file_, c.content);
    // Differs from the 0644 of a newly created file, so a replacement that forgot the old mode
    // would show.
    ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
    Error err = EnsureDefaults(dir_);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(testing::ReadTestFile(file_), c.content + c.appended);
    EXPECT_EQ(Mode(file_), 0600u) << "the file's own mode is kept";
    EXPECT_TRUE(Leftovers().empty());
    auto [remotes, lerr] = Load();
    ASSERT_TRUE(lerr.ok()) << lerr.Message();
    if (c.appended.empty()) {
      EXPECT_EQ(remotes, c.remotes);
    } else {
      ASSERT_EQ(remotes.size(), 2u);
      EXPECT_EQ(remotes[0].Name, "AR");
    }
  }
  // Read once for the whole loop, so this proves that an append was logged, not that each
  // appending case logged one.
  std::string log = LogText();
  EXPECT_TRUE(Logged(log, "EnsureDefaults: appended missing section(s) [remotes] to " + file_))
      << log;
}

TEST_F(SettingsTest, InvalidFileIsReportedAndLeftByteIdentical) {
  const std::string entry = "[[remotes.sources]]\nname = \"AR\"\nurl = \"https://a/\"\n";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "$" stands for the file's path
  } cases[] = {
      {"unknown key in an entry", entry + "mirror = true\n",
       "$ contains unknown key(s): [remotes.sources.mirror] (the schema is fixed; if you want a "
       "new property, add it to settings.SettingsToml)"},
      {"unknown tables and keys, in file order",
       "[zeta]\nb = 1\n\"a b\" = 2\n[remotes]\nsources = []\nextra = \"x\"\n",
       "$ contains unknown key(s): [zeta zeta.b zeta.\"a b\" remotes.extra] (the schema is "
       "fixed; if you want a new property, add it to settings.SettingsToml)"},
      {"case matters", "[Remotes]\nsources = []\n",
       "$ contains unknown key(s): [Remotes Remotes.sources] (the schema is fixed; if you want a "
       "new property, add it to settings.SettingsToml)"},
      {"empty url", entry + "\n[[remotes.sources]]\nname = \"GA\"\nurl = \"\"\n",
       "$ [[remotes.sources]] entry #2 (name=\"GA\"): url must be non-empty"},
      {"wrong type", "[[remotes.sources]]\nname = 7\nurl = \"https://a/\"\n",
       "$ parse error: toml: line 2 (last key \"remotes.sources.name\"): incompatible types: "
       "TOML value has type integer; destination has type string"},
      {"sources not a list", "[remotes]\nsources = \"x\"\n",
       "$ parse error: toml: line 2 (last key \"remotes.sources\"): incompatible types: TOML "
       "value has type string; destination has type slice"},
      {"malformed", "[[remotes.sources]\nname = \"AR\"\n", "$ parse error: toml: line 1"},
      {"duplicate key", entry + "name = \"GA\"\n", "$ parse error: toml: line 4"},
      {"invalid UTF-8", "# \xff\xfe\n", "$ parse error: toml: line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteTestFile(file_, c.content);
    std::string want = c.error;
    want.replace(want.find('$'), 1, file_);

    auto [remotes, lerr] = Load();
    EXPECT_EQ(lerr.Message().substr(0, want.size()), want) << lerr.Message();
    EXPECT_TRUE(remotes.empty());

    // Success despite the bad file: the problem goes to the log, and a user's typo does not make
    // this call fail.
    ASSERT_TRUE(EnsureDefaults(dir_).ok());
    EXPECT_EQ(testing::ReadTestFile(file_), c.content);
    EXPECT_TRUE(Leftovers().empty());
    std::string log = LogText();
    // Built from the whole message that Load returned, so both paths must word the same failure
    // identically.
    EXPECT_TRUE(Logged(
        log,
        "EnsureDefaults: " + lerr.Message() + " (leaving file untouched so you can fix it by hand)",
        "ERROR"))
        << log;
    // The next case logs again after the flush above, so it needs a new logger.
    logger::internal::ResetGlobalLoggerForTest();
    logger::SetGlobalLogger(logger::NewAsyncLogger("kelt.log"));
  }
}

// Reading a folder as a file fails even for root, which a file without read permission would not
// guarantee. The error must not pass for a missing file, and EnsureDefaults must leave the folder
// in place.
TEST_F(SettingsTest, UnreadableFileIsAReadError) {
  fsys::create_directories(file_);  // a folder where the file should be
  auto [remotes, err] = Load();
  EXPECT_EQ(err.Message().rfind("read " + file_ + ": ", 0), 0u) << err.Message();
  EXPECT_FALSE(err.Is(ErrMissing()));
  EXPECT_TRUE(EnsureDefaults(dir_).ok());
  EXPECT_TRUE(fsys::is_directory(file_));
}

TEST_F(SettingsTest, RemotesSectionDescriptor) {
  EXPECT_EQ(remotesSection.Render({"A \"b\"", "https://x/"}),
            "[[remotes.sources]]\nname = \"A \\\"b\\\"\"\nurl = \"https://x/\"\n");
  EXPECT_EQ(remotesSection.Key({"AR", "u"}), "AR");
  // Both fields are empty here, which fixes the order: the name is checked first. This is stricter
  // than loading, which accepts an entry without a name.
  EXPECT_EQ(remotesSection.ValidateEntry({"", ""}).Message(), "SetRemote: name must be non-empty");
  EXPECT_EQ(remotesSection.ValidateEntry({"n", ""}).Message(), "SetRemote: url must be non-empty");
  EXPECT_TRUE(remotesSection.ValidateEntry({"n", "u"}).ok());
  // Registering another section changes this count and also the text expected from a first run.
  ASSERT_EQ(sectionRegistry().size(), 1u);
  EXPECT_EQ(sectionRegistry()[0].Name, "remotes");
}

TEST_F(SettingsTest, DescriptorChecks) {
  auto load = [](const SettingsToml&) { return std::vector<int>{}; };
  // Key and Render have the same signature, so one lambda fills both slots.
  auto text = [](const int&) { return std::string(); };
  // Each failing case breaks one thing only. The last slot is null even in the valid cases, so it
  // is optional, while Load, Key and Render are required.
  struct Case {
    ArraySection<int> s;
    std::string error;
  } cases[] = {
      {{"a.b", load, text, text, nullptr}, ""},
      {{"a.b.c", load, text, text, nullptr}, ""},
      {{"", load, text, text, nullptr}, "array section header is empty"},
      {{"a.b", nullptr, text, text, nullptr}, "array section [[a.b]] Load is nil"},
      {{"a.b", load, nullptr, text, nullptr}, "array section [[a.b]] Key is nil"},
      {{"a.b", load, text, nullptr, nullptr}, "array section [[a.b]] Render is nil"},
      {{"ab", load, text, text, nullptr},
       "array section header \"ab\" must include a parent table and key"},
      {{".ab", load, text, text, nullptr},
       "array section header \".ab\" must include a parent table and key"},
      {{"ab.", load, text, text, nullptr},
       "array section header \"ab.\" must include a parent table and key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateArraySectionDescriptor(c.s).Message(), c.error) << c.s.Header;
  }
  // The split is at the last dot, so a parent may itself be dotted. Both halves must be non-empty,
  // which is why ".ab" and "ab." are refused above.
  auto [parent, key, err] = arraySectionTableKey("a.b.c");
  EXPECT_EQ(parent, "a.b");
  EXPECT_EQ(key, "c");

  // This style starts the test program anew for the death check instead of continuing in a bare
  // fork, which matters when other threads, such as a logger's, may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bad descriptor ends the process at registration rather than coming back as an Error.
  EXPECT_DEATH(RegisterArraySection(ArraySection<int>{"ab", load, text, text, nullptr}, {}),
               "settings.RegisterArraySection: array section header \"ab\" must include a parent "
               "table and key");
}

}  // namespace
}  // namespace kelt::kelt_libs::settings
