/*
 * Checks where Util takes its configuration from, how it changes, snapshots and restores it, and
 * what it leaves on disk. The configuration is loaded on first use and kept outside the Util
 * object: a staging file near the executable comes first, then the user's kelt.ini, then the
 * built-in defaults. The fixture therefore resets that state and redirects the executable path
 * into the test home, and tests that need another fresh load call SetUp again. Loading also starts
 * a background task that writes a template file, which has to be joined before its folder is
 * inspected or removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/async.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "support/test_env.h"
#include "vask/v_api/folders.h"

namespace kelt::kelt_libs::util {
namespace {

namespace fsys = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // Also called in the middle of tests to return to the unloaded state. It leaves existing files
  // alone, so those tests must remove what the next load should not see.
  void SetUp() override {
    internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    logger::SetGlobalLogger(logger::NewAsyncLogger("kelt.log"));
    home_ = testing::TestHome();
    exe_dir_ = home_ + "/opt/x/y/bin";
    fsys::create_directories(exe_dir_);
    // The hook is global and this lambda captures the fixture, so TearDown has to put the old
    // function back before the object is gone.
    executablePathFn = [this] { return std::pair<std::string, Error>(exe_dir_ + "/kelt", {}); };
  }
  void TearDown() override {
    internal::ResetConfigStateForTest();
    logger::internal::ResetGlobalLoggerForTest();
    executablePathFn = saved_exe_fn_;
  }

  std::string KeltIni() const { return home_ + "/.varnel/kelt/kelt.ini"; }
  std::string Template() const { return home_ + "/.varnel/kelt/kelt_template.ini"; }
  // Everything logged so far (the logger is closed afterwards).
  std::string LogText() {
    // The template task writes a log line of its own, so it must finish before the flush or that
    // line could be missing.
    JoinTemplateTask();
    logger::FlushLog();
    return testing::ReadTestFile(home_ + "/.varnel/logs/kelt/kelt.log");
  }
  // The message must run to the end of its line and follow the level with two spaces, so a longer
  // message with the same start does not count.
  static bool Logged(const std::string& log, const std::string& msg, const char* level = "INFO") {
    return log.find(std::string("  ") + level + "  " + msg + "\n") != std::string::npos;
  }

  // GetConfiguredVal without its (always empty here) error.
  std::pair<std::string, bool> Configured(const std::string& key) {
    auto [v, configured, err] = util_.GetConfiguredVal(key);
    EXPECT_TRUE(err.ok()) << err.Message();
    return {v, configured};
  }

  Util util_;
  std::string home_, exe_dir_;
  // Taken at construction, before SetUp replaces the hook. Saving it in SetUp would store the
  // test's own lambda when SetUp is called a second time.
  ExecutablePathFunc saved_exe_fn_ = executablePathFn;
};

// The executable lies in opt/x/y/bin, so opt/x is two folders up and opt is three. The nearest
// staging file that parses wins and replaces the user's file entirely. A broken staging file only
// moves the search on, while a broken user file leads to the defaults.
TEST_F(ConfigTest, WhichFileWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below HOME, content
    std::string engines;                                     // expected value
    bool configured;
    std::vector<std::string> logged;      // below HOME: "$" stands for HOME
    std::vector<std::string> not_logged;  // likewise
  };
  const std::string user = ".varnel/kelt/kelt.ini";
  const Case cases[] = {
      {"built-in defaults",
       {},
       "archive conan",
       false,
       {"loadStagingConfig kelt executable folder: $/opt/x/y/bin",
        "loadConfig hardcoded values are used"},
       {"loadConfig: default config path is used: $/" + user}},
      {"user file",
       {{user, "[settings]\nengines = archive user\n"}},
       "archive user",
       true,
       {"loadConfig: default config path is used: $/" + user},
       {"loadConfig hardcoded values are used"}},
      {"staging beside the executable, not merged with the user file",
       {{"opt/x/y/bin/kelt_default.ini", "[settings]\nengines = staging\n"},
        {user, "[settings]\nengines = user\nmode = develop\n"}},
       "staging",
       true,
       {"loadConfig: staging config is used: $/opt/x/y/bin/kelt_default.ini"},
       {"loadConfig: default config path is used: $/" + user}},
      {"staging two folders up",
       {{"opt/x/kelt_default.ini", "[settings]\nengines = two up\n"},
        {"opt/kelt_default.ini", "[settings]\nengines = three up\n"},
        {user, "[settings]\nengines = user\n"}},
       "two up",
       true,
       {"loadConfig: staging config is used: $/opt/x/kelt_default.ini"},
       {}},
      {"a broken staging file is passed over for one three folders up",
       {{"opt/x/y/bin/kelt_default.ini", "[settings]\nbroken line\n"},
        {"opt/kelt_default.ini", "[settings]\nengines = three up\n"}},
       "three up",
       true,
       {"loadConfig: staging config is used: $/opt/kelt_default.ini"},
       {}},
      {"a broken user file gives the defaults",
       {{user, "[settings\nengines = user\n"}},
       "archive conan",
       false,
       {"loadConfig: default config path is used: $/" + user,
        "loadConfig hardcoded values are used"},
       {}},
  };
  // Replaces the first "$" only, which is enough because no expected line holds more than one.
  auto subst = [&](std::string s) {
    if (size_t p = s.find('$'); p != std::string::npos) s.replace(p, 1, home_);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp and TearDown once around the whole loop, so each case makes its
    // own pair of calls to load from scratch.
    SetUp();
    for (const auto& [p, content] : c.files) testing::WriteTestFile(home_ + "/" + p, content);
    // The first lookup triggers the load, so the case's files have to be in place before it.
    EXPECT_EQ(util_.GetConfigVal("engines").first, c.engines);
    auto [v, configured, err] = util_.GetConfiguredVal("engines");
    EXPECT_EQ(configured, c.configured);
    // GetConfiguredVal does not hand out defaults: with no usable file it returns an empty value
    // and false, while GetConfigVal above still gives "archive conan".
    EXPECT_EQ(v, configured ? c.engines : "");
    // Keys the file leaves out fall back to their defaults one by one.
    EXPECT_EQ(util_.GetConfigVal("mode").first, "prod");
    // A staging file changes the settings but not the tool folder, which stays in the home.
    EXPECT_EQ(util_.KeltDir(), home_ + "/.varnel/kelt");
    std::string log = LogText();
    for (const auto& l : c.logged) EXPECT_TRUE(Logged(log, subst(l))) << subst(l) << "\n" << log;
    for (const auto& l : c.not_logged) EXPECT_FALSE(Logged(log, subst(l))) << subst(l);
    // The configuration files are only ever read.
    for (const auto& [p, content] : c.files)
      EXPECT_EQ(testing::ReadTestFile(home_ + "/" + p), content);
    fsys::remove_all(home_ + "/opt/x/y/bin/kelt_default.ini");
    fsys::remove_all(home_ + "/opt/x/kelt_default.ini");
    fsys::remove_all(home_ + "/opt/kelt_default.ini");
    // This also removes the log, so lines from one case cannot satisfy or spoil the checks of the
    // next. LogText has already joined the template task, which writes in here.
    fsys::remove_all(home_ + "/.varnel");
    TearDown();
  }
}

// GetConfigVal runs first on purpose: it may store the default it returns, and that stored value
// must not make the key look configured afterwards.
TEST_F(ConfigTest, DefaultsAreNeverConfigured) {
  for (const auto& d : kDefaultSettings) {
    auto [v, err] = util_.GetConfigVal(std::string(d.key));
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(v, d.value);
    auto [cv, configured, cerr] = util_.GetConfiguredVal(std::string(d.key));
    EXPECT_FALSE(configured) << d.key;
  }
  EXPECT_TRUE(logger::GetLogger()->LoggingEnabled());

  // A key left empty in the user's file stays "not configured" even after GetConfigVal has
  // filled in its default, whichever is asked first.
  SetUp();
  // Here the order is turned round, with "mode" asked for before and after its default is filled
  // in, and "engines" as the contrast that is really set.
  testing::WriteTestFile(KeltIni(), "[settings]\nmode =\nengines = archive\n");
  EXPECT_FALSE(std::get<1>(util_.GetConfiguredVal("mode")));
  EXPECT_EQ(util_.GetConfigVal("mode").first, "prod");
  EXPECT_FALSE(std::get<1>(util_.GetConfiguredVal("mode")));
  EXPECT_EQ(Configured("engines"), (std::pair<std::string, bool>{"archive", true}));
}

TEST_F(ConfigTest, LookupsAndSettingsMap) {
  // "site" stands above any section header and so lands in the default section, from which
  // %(site)s inside [settings] is resolved.
  testing::WriteTestFile(KeltIni(),
                         "site = https://mirror.example\n"
                         "[settings]\n"
                         "distroUri = %(site)s/distro.json\n"
                         "[extra]\n"
                         "mode = from extra\n");
  EXPECT_EQ(util_.GetConfigVal("distroUri").first, "https://mirror.example/distro.json");
  EXPECT_EQ(std::get<0>(util_.GetConfiguredVal("distroUri")), "https://mirror.example/distro.json");

  // A failed lookup still leaves an empty entry behind, which the map below shows.
  auto [v, err] = util_.GetConfigVal("noSuchKey");
  EXPECT_EQ(v, "");
  EXPECT_EQ(err.Message(), "param not found: noSuchKey");

  // Stored text, every section, the later section winning; looked-up keys are now present.
  Settings s = util_.GetSettings();
  EXPECT_EQ(s["site"], "https://mirror.example");
  // GetSettings returns the text as stored, whereas the lookups above returned it with the
  // reference expanded.
  EXPECT_EQ(s["distroUri"], "%(site)s/distro.json");
  EXPECT_EQ(s["mode"], "from extra");
  ASSERT_TRUE(s.count("noSuchKey"));
  EXPECT_EQ(s["noSuchKey"], "");
  // The four are site, distroUri, mode and noSuchKey. Defaults that nobody asked for are not in
  // the map.
  EXPECT_EQ(s.size(), 4u);
}

// Loading the configuration also applies its logging key. An absent or empty key means the
// default, which is on, and "True" with a capital switches logging off just as "false" does.
TEST_F(ConfigTest, LoggingSwitch) {
  struct Case {
    const char* ini;  // nullptr: no kelt.ini
    bool before;
    bool after;
  };
  // Wherever the file parses, the state before is the opposite of the one expected, so a load that
  // did nothing would fail. The unparsable file needs both starting states to show that neither is
  // changed.
  const Case cases[] = {
      {nullptr, false, true},
      {"[settings]\nlogging = false\n", true, false},
      {"[settings]\nlogging = True\n", true, false},
      {"[settings]\nlogging =\n", false, true},
      {"[settings]\nmode = prod\n", false, true},
      {"[settings]\nlogging = false\nbroken\n", false, false},  // unparsable: unchanged
      {"[settings]\nlogging = false\nbroken\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(none)");
    SetUp();
    if (c.ini) testing::WriteTestFile(KeltIni(), c.ini);
    // Set after SetUp, which installs a new global logger, and before KeltDir, which triggers the
    // load.
    logger::SetLoggingEnabled(c.before);
    util_.KeltDir();
    EXPECT_EQ(logger::GetLogger()->LoggingEnabled(), c.after);
    JoinTemplateTask();  // it writes into the folder removed next
    fsys::remove_all(home_ + "/.varnel/kelt");
    TearDown();
  }
}

// The template lists every default under two comment lines. It is written by the background task,
// so each read of it follows a join.
TEST_F(ConfigTest, TemplateWrittenOnceAndIdentical) {
  util_.KeltDir();
  JoinTemplateTask();
  std::string first = testing::ReadTestFile(Template());
  const std::string head =
      ";this file is generated by kelt, do not modify\n"
      ";if you want to modify the settings - rename this file to kelt.ini\n";
  ASSERT_EQ(first.substr(0, head.size()), head);
  auto [f, err] = ini::File::Parse(first);
  ASSERT_TRUE(err.ok());
  const ini::Section* s = f.Find("settings");
  ASSERT_TRUE(s);
  // Together with the loop below this makes the match exact: the count rules out extra keys, and
  // the loop rules out missing or altered ones.
  EXPECT_EQ(s->Keys().size(), kDefaultSettings.size());
  for (const auto& d : kDefaultSettings) EXPECT_EQ(f.Value("settings", d.key), d.value) << d.key;
  EXPECT_TRUE(Logged(LogText(), "loadConfig: template file created: " + Template()));

  // A second run writes the same bytes; an existing template is never rewritten.
  SetUp();
  // With the old template gone the next load has to write it again, which shows that its content
  // does not vary between runs.
  fsys::remove(Template());
  util_.KeltDir();
  JoinTemplateTask();
  EXPECT_EQ(testing::ReadTestFile(Template()), first);
  // Called for its effect: it joins the task and flushes, so no late line can reach the log
  // removed next. That log already holds the "created" message, which the check below needs to be
  // absent.
  LogText();
  fsys::remove(home_ + "/.varnel/logs/kelt/kelt.log");
  SetUp();
  testing::WriteTestFile(Template(), "edited by hand");
  util_.KeltDir();
  EXPECT_FALSE(Logged(LogText(), "loadConfig: template file created: " + Template()));
  EXPECT_EQ(testing::ReadTestFile(Template()), "edited by hand");
  // Only the expected files are left in the tool folder (no copy file).
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(home_ + "/.varnel/kelt"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kelt_template.ini"});
}

// A key counts as configured if the file set it or if its new value differs from the default. So
// "engines" set to its own default stays unconfigured, while "mode" set back to "prod" stays
// configured because the file had it.
TEST_F(ConfigTest, UpdateSettingsConfiguredRule) {
  testing::WriteTestFile(KeltIni(), "[settings]\nmode = develop\n");
  struct Case {
    std::string key, value;
    bool configured;
  };
  const Case cases[] = {
      {"engines", "archive conan", false},  // not configured, set to its default
      {"checkUpdates", "false", true},      // a new value
      {"mode", "prod", true},               // configured in the file, back to its default
      {"custom", "x", true},                // a key without a default
  };
  // The cases share one loaded configuration and use different keys, so they do not disturb each
  // other.
  for (const Case& c : cases) {
    ASSERT_TRUE(util_.UpdateSettings({{c.key, c.value}}).ok());
    auto [v, configured, err] = util_.GetConfiguredVal(c.key);
    EXPECT_EQ(configured, c.configured) << c.key;
    EXPECT_EQ(util_.GetConfigVal(c.key).first, c.value);
  }
  // Nothing is written back.
  EXPECT_EQ(testing::ReadTestFile(KeltIni()), "[settings]\nmode = develop\n");
  EXPECT_EQ(util_.UpdateSettings({{"", "v"}}).Message(), "UpdateSettings: empty key name");
}

// An empty update returns before loading. The evidence is indirect: a load would create the tool
// folder and log the executable's folder.
TEST_F(ConfigTest, UpdateSettingsWithEmptyMapLoadsNothing) {
  EXPECT_TRUE(util_.UpdateSettings({}).ok());
  EXPECT_FALSE(fsys::exists(home_ + "/.varnel/kelt"));
  EXPECT_FALSE(Logged(LogText(), "loadStagingConfig kelt executable folder: " + exe_dir_));
}

TEST_F(ConfigTest, SnapshotRestoreLeavesNoTrace) {
  testing::WriteTestFile(KeltIni(), "[settings]\nmode = develop\n");
  // From the unloaded state: restoring unloads again, so the file is read afresh.
  ConfigSnapshot unloaded = util_.SnapshotConfig();
  ASSERT_TRUE(util_.UpdateSettings({{"engines", "archive"}}).ok());
  util_.RestoreConfig(unloaded);
  // Changed after the restore, so reading "develop2" proves a new load. Values kept from before
  // would still say "develop".
  testing::WriteTestFile(KeltIni(), "[settings]\nmode = develop2\n");
  EXPECT_EQ(util_.GetConfigVal("mode").first, "develop2");
  EXPECT_EQ(util_.GetConfigVal("engines").first, "archive conan");

  Settings before = util_.GetSettings();
  ConfigSnapshot snap = util_.SnapshotConfig();
  ASSERT_TRUE(util_.UpdateSettings({{"engines", "archive"}, {"mode", "prod"}, {"x", "1"}}).ok());
  // This lookup would leave an empty noSuchKey entry in the map, so the restore has to drop it as
  // well as undo the updates.
  util_.GetConfigVal("noSuchKey");
  util_.RestoreConfig(std::move(snap));
  EXPECT_EQ(util_.GetSettings(), before);
  EXPECT_FALSE(std::get<1>(util_.GetConfiguredVal("engines")));
  // The configured marks come back with the values: "engines" loses the one the update gave it,
  // and "mode" is configured from the file again.
  EXPECT_EQ(Configured("mode"), (std::pair<std::string, bool>{"develop2", true}));
}

// LoadSettings reads a separate file strictly: it must have a non-empty [settings] section, no
// other named section but DEFAULT, and only known keys. Values come back unexpanded, so %(base)s
// stays as written, though surrounding quotes are removed. On failure the map is empty.
TEST_F(ConfigTest, LoadSettingsChecks) {
  const std::string dir = testing::MakeTempDir();
  struct Case {
    const char* name;
    const char* content;   // nullptr: no file
    std::string want_err;  // "$" stands for the file's path
    Settings want;
    const char* path = nullptr;  // read instead of a file of `content`; "fifo": a named pipe
  };
  const Case cases[] = {
      {"missing", nullptr, "$ does not exist", {}},
      // Neither holds the reader: one never ends, the other waits for a writer.
      {"a device",
       nullptr,
       "error loading settings file $: $ is a character device, not a regular file",
       {},
       "/dev/zero"},
      {"a named pipe",
       nullptr,
       "error loading settings file $: $ is a named pipe, not a regular file",
       {},
       "fifo"},
      {"malformed",
       "[settings]\nengines\n",
       "error loading settings file $: line 2: key-value delimiter not found: engines",
       {}},
      {"no settings section",
       "[other]\nmode = prod\n",
       "settings file $ must contain a [settings] section",
       {}},
      {"empty settings section",
       "[settings]\n; nothing\n",
       "settings file $ must contain a [settings] section",
       {}},
      {"another section",
       "[settings]\nmode = prod\n[engines]\nx = 1\n",
       "settings file $ contains unexpected section [engines]; only [settings] is allowed",
       {}},
      {"unknown key",
       "[settings]\nmode = prod\nmodee = develop\n",
       "unknown setting \"modee\" in $",
       {}},
      {"good, default section ignored",
       "base = anything goes\n[DEFAULT]\nalso = ignored\n[settings]\nmode = %(base)s\n"
       "checkUpdates = \"false\"\n",
       "",
       {{"mode", "%(base)s"}, {"checkUpdates", "false"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new number for each case keeps the paths distinct, so the "missing" case really finds
    // nothing.
    std::string file = dir + "/s" + std::to_string(++n) + ".ini";
    if (c.content) testing::WriteTestFile(file, c.content);
    if (c.path && std::string(c.path) == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (c.path) {
      // Replaces the path before the call, so the expected messages name the device and not the
      // numbered file.
      file = c.path;
    }
    auto [got, err] = util_.LoadSettings(file);
    std::string want_err = c.want_err;
    // Some messages name the path twice, so all marks are replaced. The loop relies on the path
    // having no "$" of its own, or it would not end.
    for (size_t p; (p = want_err.find('$')) != std::string::npos;) want_err.replace(p, 1, file);
    EXPECT_EQ(err.Message(), want_err);
    EXPECT_EQ(got, c.want);
  }
  // The loaded configuration was never touched (nor even loaded).
  EXPECT_FALSE(fsys::exists(home_ + "/.varnel/kelt"));
}

// The first load is kept in memory, so edits to kelt.ini stay unseen until ResetConfig drops it.
// DeleteConfig removes the file and drops the loaded values too, which is why "mode" falls back to
// "prod".
TEST_F(ConfigTest, ResetAndDeleteConfig) {
  EXPECT_TRUE(util_.DeleteConfig().ok());  // no kelt.ini: nothing to do

  testing::WriteTestFile(KeltIni(), "[settings]\nmode = develop\n");
  EXPECT_EQ(util_.GetConfigVal("mode").first, "develop");
  testing::WriteTestFile(KeltIni(), "[settings]\nmode = changed\n");
  EXPECT_EQ(util_.GetConfigVal("mode").first, "develop");  // loaded once
  util_.ResetConfig();
  EXPECT_EQ(util_.GetConfigVal("mode").first, "changed");

  ASSERT_TRUE(util_.DeleteConfig().ok());
  EXPECT_FALSE(fsys::exists(KeltIni()));
  EXPECT_EQ(util_.GetConfigVal("mode").first, "prod");

  // A kelt.ini that cannot be removed: the error comes back, the configuration stays.
  ASSERT_TRUE(util_.UpdateSettings({{"mode", "kept"}}).ok());
  // Turns kelt.ini into a folder with something in it, which a plain remove refuses whatever the
  // user's rights.
  testing::WriteTestFile(KeltIni() + "/inside", "x");
  Error e = util_.DeleteConfig();
  EXPECT_EQ(e.Message().rfind("remove " + KeltIni() + ": ", 0), 0u) << e.Message();
  // The value "kept" exists only in memory, so finding it here shows that a failed removal leaves
  // the loaded configuration alone.
  EXPECT_EQ(util_.GetConfigVal("mode").first, "kept");
}

TEST_F(ConfigTest, UnusableToolFolderOrExecutableIsFatal) {
  fsys::remove_all(home_ + "/.varnel");
  // With a regular file at this path the tool folder below it cannot be created, and KeltDir
  // throws because it has no error value to return.
  testing::WriteTestFile(home_ + "/.varnel", "not a folder");
  EXPECT_THROW(util_.KeltDir(), vask::v_api::UnrecoverableError);

  // SetUp also installs a working executable path, so the failing one below has to be set after
  // it.
  SetUp();
  fsys::remove(home_ + "/.varnel");
  executablePathFn = [] {
    return std::pair<std::string, Error>("", Error::New("readlink failed"));
  };
  try {
    // The error is thrown although GetConfigVal can return one: without the executable's folder
    // the search for a staging file cannot start.
    util_.GetConfigVal("mode");
    ADD_FAILURE() << "no exception";
  } catch (const vask::v_api::UnrecoverableError& e) {
    EXPECT_STREQ(e.what(), "cannot get kelt executable info: readlink failed");
  }
  // The mutex was released on the way out: a working executable path loads normally.
  executablePathFn = [this] { return std::pair<std::string, Error>(exe_dir_ + "/kelt", {}); };
  // If the lock were still held after the exception, this call would hang instead of failing.
  EXPECT_EQ(util_.GetConfigVal("mode").first, "prod");
}

// Reached through a background task the failure stays fatal, not an ordinary error value.
TEST_F(ConfigTest, UnusableToolFolderStaysFatalThroughRunAsync) {
  fsys::remove_all(home_ + "/.varnel");
  testing::WriteTestFile(home_ + "/.varnel", "not a folder");
  auto pending = RunAsync([this] { return std::pair<std::string, Error>(util_.KeltDir(), {}); });
  // Both the get and the extraction are inside the check, so it does not matter which of them
  // rethrows. What matters is that the exception type survives the change of thread.
  EXPECT_THROW((void)ExtractAsyncData<std::string>(pending.get(), "KeltDir"),
               vask::v_api::UnrecoverableError);
}

// Util reaches the files and the maker's folder through its own adapters.
TEST_F(ConfigTest, UtilUsesItsAdapters) {
  // Notes each call and then passes it to the real implementation, so the files are truly read and
  // removed and the results can be checked on disk as well.
  struct RecordingSystem : System {
    std::vector<std::string> calls;
    bool OSIsNotExist(const std::string& p) override {
      calls.push_back("exists? " + p);
      return System::OSIsNotExist(p);
    }
    std::pair<ini::File, Error> IniLoad(const std::string& p) override {
      calls.push_back("load " + p);
      return System::IniLoad(p);
    }
    Error OSRemove(const std::string& p) override {
      calls.push_back("remove " + p);
      return System::OSRemove(p);
    }
  };
  // Only the maker's folder is replaced. Util adds "/kelt" itself, so the tool folder becomes
  // elsewhere/kelt.
  struct OtherHome : VaskGo {
    std::string dir;
    std::string VarnelDirectory() override { return dir; }
  };
  auto sys = std::make_shared<RecordingSystem>();
  auto vask = std::make_shared<OtherHome>();
  vask->dir = home_ + "/elsewhere";
  Util u;
  // Both adapters are set before the first call, since that call already loads the configuration
  // through them.
  u.system = sys;
  u.vask = vask;
  testing::WriteTestFile(home_ + "/elsewhere/kelt/kelt.ini", "[settings]\nmode = develop\n");
  EXPECT_EQ(u.KeltDir(), home_ + "/elsewhere/kelt");
  EXPECT_EQ(u.GetConfigVal("mode").first, "develop");
  ASSERT_TRUE(u.DeleteConfig().ok());
  EXPECT_FALSE(fsys::exists(home_ + "/elsewhere/kelt/kelt.ini"));
  const std::string ini = home_ + "/elsewhere/kelt/kelt.ini";
  // Looks for the two calls anywhere in the record, so their order and other calls in between are
  // not fixed by this test.
  for (const std::string& want : {"load " + ini, "remove " + ini})
    EXPECT_NE(std::find(sys->calls.begin(), sys->calls.end(), want), sys->calls.end()) << want;

  // Reference validation has its slots.
  UtilAPI& api = u;
  EXPECT_TRUE(api.ValidateRefs({"*", "tool/1.0.0"}).ok());
  // One bad reference is enough to fail the whole list, even after a valid one.
  EXPECT_FALSE(api.ValidateRefs({"tool/1.0.0", "bad ref"}).ok());
  EXPECT_TRUE(api.ValidateVersionAgainstKeltSpec("~1.2").ok());
  EXPECT_FALSE(api.ValidateVersionAgainstKeltSpec("1.0 2.0 3.0").ok());
}

TEST_F(ConfigTest, RealExecutablePath) {
  // Puts the real lookup back in place of the fixture's, so this test covers the function that the
  // others replace.
  executablePathFn = saved_exe_fn_;
  util_.KeltDir();
  std::string log = LogText();
  // The expected folder is worked out independently, from the link Linux keeps to the running
  // program. Only the log line is compared, so a settings file near the test program would not
  // matter.
  std::string exe = fsys::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_TRUE(Logged(log, "loadStagingConfig kelt executable folder: " + exe)) << log;
}

}  // namespace
}  // namespace kelt::kelt_libs::util
