// A kill -9 of the built program at each step of its work, found by event, not by time: the
// preloaded halt library (halt_at/halt_at.cc) logs every rename and unlink of one run that
// goes through, and each row of the table then kills a fresh run of the same work at one of
// them, in a HOME of its own. After each kill both records (the tool's and the archive
// cache's) name the same version at the same folder, that folder holds that version's files,
// and locate, list, a reinstall, an update and an uninstall answer as they should.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "kelt_runner.h"
#include "kelt_web_server/client/client.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// One rename or unlink of a run, as the halt library logged it.
struct Event {
  std::string kind;  // "rename" or "unlink"
  long n = 0;        // its number among the events of its kind
  std::string path, to;
};

// A home on a FUSE pass-through mount of the test's own (bindfs), which refuses renameat2's
// flags as NFS, 9p and eCryptfs homes do. Remount() brings it back as a reboot does: another
// mount takes its device number first, so that it returns with another one, and nothing a
// kill left can be known by the numbers it had.
class FuseHome {
 public:
  // Mounted, or `why` says why it cannot be here.
  explicit FuseHome(std::string& why) {
    struct stat st;
    if (::stat("/dev/fuse", &st) != 0) {
      why = "/dev/fuse is missing";
      return;
    }
    disk_ = MakeTempDir("fuse-disk");
    mnt_ = MakeTempDir("fuse-home");
    if (std::string e = Mount(disk_, mnt_); !e.empty()) {
      why = "bindfs: " + e;
      return;
    }
    mounted_ = true;
  }
  ~FuseHome() {
    for (const std::string& m : spare_) (void)Unmount(m);
    if (mounted_) (void)Unmount(mnt_);
  }
  bool ok() const { return mounted_; }
  const std::string& Path() const { return mnt_; }
  static dev_t Dev(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
  }
  // Unmounts the home (nothing of a killed run may hold it), and mounts it again under
  // another device number.
  void Remount() {
    const dev_t before = Dev(mnt_);
    std::vector<std::string> held = std::move(spare_);
    spare_.clear();
    for (int tries = 0; tries < 6; ++tries) {
      ASSERT_EQ(Unmount(mnt_), "");
      mounted_ = false;
      const std::string other = MakeTempDir("fuse-other");
      ASSERT_EQ(Mount(MakeTempDir("fuse-other-disk"), other), "");
      spare_.push_back(other);
      ASSERT_EQ(Mount(disk_, mnt_), "");
      mounted_ = true;
      if (Dev(mnt_) != before) break;
    }
    ASSERT_NE(Dev(mnt_), before) << "the home came back with its device number";
    // Only the newest spare mount holds a number the home had; the older ones go.
    for (const std::string& m : held) (void)Unmount(m);
    while (spare_.size() > 1) {
      (void)Unmount(spare_.front());
      spare_.erase(spare_.begin());
    }
  }

 private:
  static std::string Run(const std::string& program, const std::vector<std::string>& args) {
    proc::Cmd cmd(program, args);
    std::string err;
    Error e = cmd.Run(nullptr, &err);
    return e ? e.Message() + ": " + err : "";
  }
  static std::string Mount(const std::string& from, const std::string& at) {
    std::vector<std::string> args;
    if (::geteuid() == 0)
      args = {"-o", "allow_other"};
    else
      args = {"--no-allow-other"};
    args.insert(args.end(), {from, at});
    return Run("bindfs", args);
  }
  // A process of the killed run that still ends keeps the mount busy for a moment.
  static std::string Unmount(const std::string& at) {
    std::string e;
    if (WaitFor([&] { return (e = Run("fusermount3", {"-u", at})).empty(); }, 60)) return "";
    return e;
  }

  std::string disk_, mnt_;
  std::vector<std::string> spare_;
  bool mounted_ = false;
};

// Where a row kills: after the n-th event of a kind.
struct Row {
  std::string kind;
  long n = 0;
  std::string label;  // says too when it lies between the cache's record and the tool's
};

// A version as published: its files lie below `top`, "<top>/v" says the version, and
// `files` more files under "<top>/share" tell a whole copy from a mixed one.
struct Version {
  std::string version, top;
  int files = 0;
  std::string extra;  // catalogue members, each followed by a comma
};

class KeltKillTable : public ::testing::Test {
 public:
  // Publishes the versions of each id (and its kept inner package, when there is one), beside
  // what was published before.
  void Publish(const std::map<std::string, std::vector<Version>>& ids) {
    std::vector<std::string>& entries = published_;
    for (const auto& [id, versions] : ids)
      for (const Version& v : versions) {
        std::vector<ZipEntry> files = {{v.top + "/v", v.version}};
        for (int i = 0; i < v.files; ++i)
          files.push_back(
              {v.top + "/share/" + std::to_string(i % 5) + "/f" + std::to_string(i), v.version});
        std::string archive = site_.Archive(id + "-" + v.version + ".zip", files);
        archive.insert(1, v.extra);
        entries.push_back(ArchiveEntry(id, v.version, archive));
        versions_[id][v.version] = v;
      }
    site_.Publish(entries);
  }

  // A fresh HOME set up for the site, on the FUSE home when the test has one.
  std::string NewHome() {
    std::string home = MakeTempDir("home");
    if (fuse_) {
      home = fuse_->Path() + "/home-" + std::to_string(++homes_);
      fsys::create_directories(home);
    }
    site_.Configure(home);
    return home;
  }
  static KeltOptions Opts(const std::string& home, std::map<std::string, std::string> env = {}) {
    env["HOME"] = home;
    env["KELT_CI"] = "true";  // desktop shortcuts are not this test's subject
    return KeltOptions{.cwd = home, .env = env, .stdin_text = "", .keep_stdin_open = false};
  }
  static KeltResult Run(const std::string& home, const std::vector<std::string>& args) {
    return RunKelt(args, Opts(home));
  }
  // The environment that preloads the halt library with `halt` (KELT_HALT_* values).
  static std::map<std::string, std::string> Halt(std::map<std::string, std::string> halt) {
    halt["LD_PRELOAD"] = HALT_AT_LIBRARY;
    // The sanitizer's runtime then no longer comes first among the libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    halt["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
    return halt;
  }
  // The events of `args` run to its end.
  static std::vector<Event> Trace(const std::string& home, const std::vector<std::string>& args) {
    const std::string log = home + "/halt.log";
    KeltResult r = RunKelt(args, Opts(home, Halt({{"KELT_HALT_LOG", log}})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<Event> out;
    std::istringstream in(fsys::exists(log) ? ReadTestFile(log) : "");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Event e;
      words >> e.n >> e.kind >> e.path >> e.to;
      out.push_back(e);
    }
    return out;
  }

  static std::string Cache(const std::string& home) {
    return home + "/.varnel/kelt/installs/archive";
  }
  // "<version> <folder>" of each record of `id` in the tool's record (`tool`) or the cache's.
  static std::vector<std::string> Records(const std::string& home, const std::string& id,
                                          bool tool) {
    std::vector<std::string> out;
    const std::string file = tool ? home + "/.varnel/kelt/local.json" : Cache(home) + "/local.json";
    if (!fsys::exists(file)) return out;
    json::Value doc;
    EXPECT_FALSE(json::Parse(ReadTestFile(file), doc)) << file;
    const json::Value& list = tool ? doc : doc["packages"];
    for (const auto& p : list)
      if (p.is_object() && p["id"] == id)
        out.push_back(p["version"].get<std::string>() + " " +
                      p[tool ? "path" : "installPath"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The rows of a traced run: after each rename, and after the first and the middle unlink of
  // each stretch of unlinks (a deletion under way). An unlink that only clears the name of a
  // copy file about to be written and renamed is no step of its own.
  static std::vector<Row> Rows(const std::vector<Event>& events, const std::string& home) {
    std::vector<Row> rows;
    // Relative to the cache or the tool folder, the random part of a name as "*".
    auto shown = [&](std::string p) {
      for (const std::string& root : {Cache(home), home + "/.varnel/kelt", home})
        if (p.rfind(root + "/", 0) == 0) {
          p = p.substr(root.size() + 1);
          break;
        }
      return std::regex_replace(p, std::regex("[0-9a-f]{16}"), "*");
    };
    bool between = false;  // the cache's record is written, the tool's not yet
    for (size_t i = 0; i < events.size();) {
      const Event& e = events[i];
      if (e.kind == "rename") {
        if (e.to == Cache(home) + "/local.json") between = true;
        if (e.to == home + "/.varnel/kelt/local.json") between = false;
        rows.push_back({e.kind, e.n,
                        "after rename " + shown(e.path) + " -> " + shown(e.to) +
                            (between ? " (between the records)" : "")});
        ++i;
        continue;
      }
      size_t end = i;
      while (end < events.size() && events[end].kind == "unlink") ++end;
      const bool clearsCopy = end == i + 1 && end < events.size() && events[end].path == e.path;
      if (!clearsCopy)
        for (size_t at : std::set<size_t>{i, i + (end - i) / 2})
          rows.push_back({"unlink", events[at].n,
                          "after unlink " + std::to_string(at - i + 1) + " of " +
                              std::to_string(end - i) + " (" + shown(events[at].path) + ")" +
                              (between ? " (between the records)" : "")});
      i = end;
    }
    return rows;
  }

  // Both records of `id` are `want` ("<version> <folder>" each) and every folder they name
  // holds that version whole.
  void ExpectRecorded(const std::string& home, const std::string& id,
                      const std::vector<std::string>& want) {
    EXPECT_EQ(Records(home, id, false), want) << "the cache's record of " << id;
    EXPECT_EQ(Records(home, id, true), want) << "the tool's record of " << id;
    for (const std::string& rec : want) {
      const size_t sp = rec.find(' ');
      const std::string version = rec.substr(0, sp), folder = rec.substr(sp + 1);
      EXPECT_EQ(fsys::exists(folder + "/v") ? ReadTestFile(folder + "/v") : "<none>", version)
          << folder;
      size_t files = 0;
      std::error_code ec;
      if (fsys::exists(folder + "/share"))
        for (auto it = fsys::recursive_directory_iterator(folder + "/share", ec);
             !ec && it != fsys::recursive_directory_iterator(); it.increment(ec))
          if (it->is_regular_file()) {
            ++files;
            EXPECT_EQ(ReadTestFile(it->path().string()), version) << it->path();
          }
      EXPECT_EQ(files, size_t(versions_[id][version].files)) << folder;
    }
  }
  // Locate (and list) name the folder of `want`, or nothing for none.
  void ExpectLocated(const std::string& home, const std::string& id,
                     const std::vector<std::string>& want, bool list) {
    KeltResult located = Run(home, {"--json", "locate", id});
    const std::string folder = want.size() == 1 ? want[0].substr(want[0].find(' ') + 1) : "";
    if (want.empty()) {
      EXPECT_EQ(located.err, "{\"error\": \"no results found\"}\n") << located.out;
    } else {
      json::Value doc;
      EXPECT_FALSE(json::Parse(located.out, doc)) << located.out << located.err;
      EXPECT_EQ(doc.is_array() && doc.size() == 1 ? doc[0]["path"].get<std::string>() : "", folder)
          << located.out << located.err;
    }
    if (!list) return;
    KeltResult r = Run(home, {"list", id});
    if (want.empty())
      EXPECT_EQ(r.out.find("  Installation:"), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find("  Installation:\n    " + folder + "\n"), std::string::npos)
          << r.out << r.err;
  }

  // What one road is: how a HOME is prepared, the run that the rows kill, and what may stand
  // afterwards.
  struct Road {
    std::string id;
    std::vector<std::vector<std::string>> setup;
    std::vector<std::string> killed;
    // The records of `id` that may stand after a kill ("<version> <folder>", the folder
    // relative to the cache; an empty one: none).
    std::vector<std::vector<std::string>> outcomes;
    std::string latest;     // the version an update reaches
    std::string kept = "";  // another package's folder inside this one's, which stays
    std::string keptId = "";
  };

  // Kills `road.killed` at each row, each time in a HOME fresh from the same setup, then
  // checks what stands and that the package is reinstalled, updated and uninstalled as usual.
  // A long road's rows are shared out over `shards` tests (this one takes every row whose
  // index leaves `shard` over), so that each stays short on a busy machine.
  void RunRoad(const Road& road, size_t shard, size_t shards) {
    // One HOME path for all rows (the records hold absolute paths), restored each time.
    const std::string home = NewHome(), cache = Cache(home), setup = home + ".setup";
    for (const auto& args : road.setup) {
      KeltResult r = Run(home, args);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    fsys::copy(home, setup, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
    auto restore = [&] {
      fsys::remove_all(home);
      fsys::copy(setup, home, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
    };
    const std::vector<Row> rows = Rows(Trace(home, road.killed), home);
    ASSERT_FALSE(rows.empty());
    size_t ran = 0;
    const std::string keptBefore = road.kept.empty() ? "" : Records(home, road.keptId, false).at(0);
    auto keptWhole = [&] {
      if (road.kept.empty()) return;
      EXPECT_EQ(Records(home, road.keptId, false), std::vector<std::string>{keptBefore});
      EXPECT_EQ(Records(home, road.keptId, true), std::vector<std::string>{keptBefore});
      EXPECT_EQ(ReadTestFile(cache + "/" + road.kept + "/v"), "1.0.0");
    };
    std::vector<std::vector<std::string>> allowed;
    for (const auto& o : road.outcomes) {
      allowed.emplace_back();
      for (const std::string& rec : o) {
        const size_t sp = rec.find(' ');
        allowed.back().push_back(rec.substr(0, sp + 1) + cache + "/" + rec.substr(sp + 1));
      }
    }
    for (size_t index = 0; index < rows.size(); ++index) {
      const Row& row = rows[index];
      if (index % shards != shard) continue;
      SCOPED_TRACE(row.label);
      ++ran;
      restore();
      KeltResult r = RunKelt(
          road.killed,
          Opts(home, Halt({{"KELT_HALT_AT", "after " + row.kind + " " + std::to_string(row.n)}})));
      ASSERT_EQ(r.signal, SIGKILL) << "the step was not reached: " << r.out << r.err;
      // A reboot after the crash: what the kill left comes back under other device numbers.
      if (fuse_) {
        fuse_->Remount();
        if (HasFatalFailure()) return;
      }

      // The first reader repairs what the kill left; then both records name one outcome.
      const std::vector<std::string> shown = [&] {
        (void)Run(home, {"--json", "locate", road.id});
        return Records(home, road.id, false);
      }();
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), shown) != allowed.end())
          << "the cache records " << ::testing::PrintToString(shown);
      ExpectRecorded(home, road.id, shown);
      ExpectLocated(home, road.id, shown, true);
      keptWhole();

      // A reinstall of what stands (an install where nothing does), an update, an uninstall.
      const std::string version = shown.empty() ? "" : shown[0].substr(0, shown[0].find(' '));
      r = Run(home, {"install", "--force", road.id + (version.empty() ? "" : "/" + version)});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::vector<std::string> reinstalled = Records(home, road.id, false);
      ASSERT_EQ(reinstalled.size(), 1u);
      if (!version.empty()) {
        EXPECT_EQ(reinstalled, shown);
      }
      ExpectRecorded(home, road.id, reinstalled);
      r = Run(home, {"update", road.id});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      const std::vector<std::string> updated = Records(home, road.id, false);
      ASSERT_EQ(updated.size(), 1u);
      EXPECT_EQ(updated[0].substr(0, updated[0].find(' ')), road.latest);
      ExpectRecorded(home, road.id, updated);
      keptWhole();
      r = Run(home, {"uninstall", "--force", road.id});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("Uninstalled " + road.id + "/" + road.latest), std::string::npos)
          << r.out;
      EXPECT_FALSE(fsys::exists(updated[0].substr(updated[0].find(' ') + 1) + "/v"));
      ExpectRecorded(home, road.id, {});
      ExpectLocated(home, road.id, {}, false);
      keptWhole();
      for (const std::string& name : DirEntries(cache)) {
        EXPECT_NE(name.rfind("local.json.intent", 0), 0u) << name;
        EXPECT_NE(name.rfind("local.json.tmp", 0), 0u) << name;
        EXPECT_NE(name.rfind(".kelt-unpack", 0), 0u) << name;
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(ran, 0u);
  }

  void ReadThrough(const Road& road, const std::set<std::string>& versions);

  // Moves the HOMEs onto a FUSE mount of the test's own, remounted after every kill; skips the
  // test where FUSE cannot be mounted.
  void OnFuse() {
    std::string why;
    fuse_ = std::make_unique<FuseHome>(why);
    if (!fuse_->ok()) {
      fuse_.reset();
      GTEST_SKIP() << "a FUSE home cannot be tried here: " << why;
    }
  }

  PackageSite site_;
  std::map<std::string, std::map<std::string, Version>> versions_;
  std::unique_ptr<FuseHome> fuse_;
  int homes_ = 0;
  std::vector<std::string> published_;
};

const char* const kSingle = R"("forceClean":true,)";

// A single-version update whose top folder stays the same ("sv"), or carries the version
// ("svt": svt-1.0.0, then svt-2.0.0).
KeltKillTable::Road SingleVersion(KeltKillTable& t, bool versionedTop = false) {
  const std::string id = versionedTop ? "svt" : "sv";
  auto top = [&](const std::string& v) { return versionedTop ? id + "-" + v : id; };
  auto at = [&](const std::string& v) { return v + " " + id + (versionedTop ? "/" + top(v) : ""); };
  t.Publish({{id, {{"1.0.0", top("1.0.0"), 20, kSingle}, {"2.0.0", top("2.0.0"), 12, kSingle}}}});
  return {.id = id,
          .setup = {{"install", id + "/1.0.0"}},
          .killed = {"update", id},
          .outcomes = {{at("1.0.0")}, {at("2.0.0")}},
          .latest = "2.0.0"};
}

// A second version installed into the folder that the first one shares with it.
KeltKillTable::Road SharedFolder(KeltKillTable& t) {
  const char* shared = R"("dir":"shared",)";
  t.Publish({{"sh", {{"1.0.0", "shared", 20, shared}, {"2.0.0", "shared", 12, shared}}}});
  return {.id = "sh",
          .setup = {{"install", "sh/1.0.0"}},
          .killed = {"install", "sh/2.0.0"},
          .outcomes = {{"1.0.0 shared"}, {"2.0.0 shared"}},
          .latest = "2.0.0"};
}

// An outer package and a plug-in inside its folder: the outer one updated, and removed.
KeltKillTable::Road Nested(KeltKillTable& t, std::vector<std::string> killed) {
  t.Publish({{"ov", {{"1.0.0", "ov", 20, kSingle}, {"3.0.0", "ov", 12, kSingle}}},
             {"inner", {{"1.0.0", "ov/plug/inner", 0, R"("dir":"ov/plug/inner",)"}}}});
  const bool removal = killed[0] == "uninstall";
  return {.id = "ov",
          .setup = {{"install", "ov/1.0.0"}, {"install", "inner"}},
          .killed = killed,
          .outcomes = {{"1.0.0 ov"},
                       removal ? std::vector<std::string>{} : std::vector<std::string>{"3.0.0 ov"}},
          .latest = "3.0.0",
          .kept = "ov/plug/inner",
          .keptId = "inner"};
}
// A forced install of the version already installed.
KeltKillTable::Road Reinstall(KeltKillTable& t) {
  t.Publish({{"lib", {{"1.0.0", "lib", 20, ""}}}});
  return {.id = "lib",
          .setup = {{"install", "lib"}},
          .killed = {"install", "--force", "lib/1.0.0"},
          .outcomes = {{"1.0.0 lib-v1.0.0/lib"}},
          .latest = "1.0.0"};
}

// An uninstall of a package with nothing inside its folder.
KeltKillTable::Road Removal(KeltKillTable& t) {
  t.Publish({{"rm", {{"1.0.0", "rm", 20, kSingle}, {"2.0.0", "rm", 12, kSingle}}}});
  return {.id = "rm",
          .setup = {{"install", "rm/1.0.0"}},
          .killed = {"uninstall", "--force", "rm"},
          .outcomes = {{"1.0.0 rm"}, {}},
          .latest = "2.0.0"};
}

TEST_F(KeltKillTable, AnUninstall) { RunRoad(Removal(*this), 0, 1); }
TEST_F(KeltKillTable, ASingleVersionUpdateRows1Of2) { RunRoad(SingleVersion(*this), 0, 2); }
TEST_F(KeltKillTable, ASingleVersionUpdateRows2Of2) { RunRoad(SingleVersion(*this), 1, 2); }
TEST_F(KeltKillTable, ASingleVersionUpdateToAnotherTopFolderRows1Of2) {
  RunRoad(SingleVersion(*this, true), 0, 2);
}
TEST_F(KeltKillTable, ASingleVersionUpdateToAnotherTopFolderRows2Of2) {
  RunRoad(SingleVersion(*this, true), 1, 2);
}
TEST_F(KeltKillTable, AVersionReplacingOneThatSharesItsFolderRows1Of2) {
  RunRoad(SharedFolder(*this), 0, 2);
}
TEST_F(KeltKillTable, AVersionReplacingOneThatSharesItsFolderRows2Of2) {
  RunRoad(SharedFolder(*this), 1, 2);
}
TEST_F(KeltKillTable, AnUpdateAroundAKeptFolderRows1Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 0, 4);
}
TEST_F(KeltKillTable, AnUpdateAroundAKeptFolderRows2Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 1, 4);
}
TEST_F(KeltKillTable, AnUpdateAroundAKeptFolderRows3Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 2, 4);
}
TEST_F(KeltKillTable, AnUpdateAroundAKeptFolderRows4Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 3, 4);
}
// The removal around the plug-in swaps the outer folder for one that holds only the plug-in,
// and its old files wait for the tool's record (and tools.json, dropped before it).
TEST_F(KeltKillTable, AnUninstallAroundAKeptFolderRows1Of3) {
  RunRoad(Nested(*this, {"uninstall", "--force", "ov"}), 0, 3);
}
TEST_F(KeltKillTable, AnUninstallAroundAKeptFolderRows2Of3) {
  RunRoad(Nested(*this, {"uninstall", "--force", "ov"}), 1, 3);
}
TEST_F(KeltKillTable, AnUninstallAroundAKeptFolderRows3Of3) {
  RunRoad(Nested(*this, {"uninstall", "--force", "ov"}), 2, 3);
}
TEST_F(KeltKillTable, AForcedReinstall) { RunRoad(Reinstall(*this), 0, 1); }

// The same roads with the HOME on a FUSE mount, remounted after every kill under another
// device number, as a reboot after a power cut brings back an NFS, FUSE or btrfs home.
class KeltKillTableOnFuse : public KeltKillTable {
 protected:
  void SetUp() override { OnFuse(); }
};

TEST_F(KeltKillTableOnFuse, ASingleVersionUpdateRows1Of3) { RunRoad(SingleVersion(*this), 0, 3); }
TEST_F(KeltKillTableOnFuse, ASingleVersionUpdateRows2Of3) { RunRoad(SingleVersion(*this), 1, 3); }
TEST_F(KeltKillTableOnFuse, ASingleVersionUpdateRows3Of3) { RunRoad(SingleVersion(*this), 2, 3); }
TEST_F(KeltKillTableOnFuse, ASingleVersionUpdateToAnotherTopFolderRows1Of2) {
  RunRoad(SingleVersion(*this, true), 0, 2);
}
TEST_F(KeltKillTableOnFuse, ASingleVersionUpdateToAnotherTopFolderRows2Of2) {
  RunRoad(SingleVersion(*this, true), 1, 2);
}
TEST_F(KeltKillTableOnFuse, AVersionReplacingOneThatSharesItsFolderRows1Of2) {
  RunRoad(SharedFolder(*this), 0, 2);
}
TEST_F(KeltKillTableOnFuse, AVersionReplacingOneThatSharesItsFolderRows2Of2) {
  RunRoad(SharedFolder(*this), 1, 2);
}
TEST_F(KeltKillTableOnFuse, AnUpdateAroundAKeptFolderRows1Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 0, 4);
}
TEST_F(KeltKillTableOnFuse, AnUpdateAroundAKeptFolderRows2Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 1, 4);
}
TEST_F(KeltKillTableOnFuse, AnUpdateAroundAKeptFolderRows3Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 2, 4);
}
TEST_F(KeltKillTableOnFuse, AnUpdateAroundAKeptFolderRows4Of4) {
  RunRoad(Nested(*this, {"update", "ov"}), 3, 4);
}
TEST_F(KeltKillTableOnFuse, AnUninstallAroundAKeptFolderRows1Of3) {
  RunRoad(Nested(*this, {"uninstall", "--force", "ov"}), 0, 3);
}
TEST_F(KeltKillTableOnFuse, AnUninstallAroundAKeptFolderRows2Of3) {
  RunRoad(Nested(*this, {"uninstall", "--force", "ov"}), 1, 3);
}
TEST_F(KeltKillTableOnFuse, AnUninstallAroundAKeptFolderRows3Of3) {
  RunRoad(Nested(*this, {"uninstall", "--force", "ov"}), 2, 3);
}
TEST_F(KeltKillTableOnFuse, AForcedReinstallRows1Of2) { RunRoad(Reinstall(*this), 0, 2); }
TEST_F(KeltKillTableOnFuse, AForcedReinstallRows2Of2) { RunRoad(Reinstall(*this), 1, 2); }
TEST_F(KeltKillTableOnFuse, AnUninstallRows1Of2) { RunRoad(Removal(*this), 0, 2); }
TEST_F(KeltKillTableOnFuse, AnUninstallRows2Of2) { RunRoad(Removal(*this), 1, 2); }

// The state letter of a process in /proc ('T' stopped, 'Z' ended and not yet reaped).
char ProcessState(pid_t pid) {
  std::error_code ec;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fsys::exists(stat, ec)) return 0;
  const std::string text = ReadTestFile(stat);
  const size_t at = text.rfind(") ");
  return at == std::string::npos ? 0 : text[at + 2];
}

// A port no one listens on now, for the web service to take.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The folders the web list names for `id` as installed (none when it is not).
std::vector<std::string> WebInstallations(const std::string& body, const std::string& id) {
  json::Value doc;
  if (json::Parse(body, doc) || !doc.is_object()) return {"<no list: " + body.substr(0, 200) + ">"};
  std::vector<std::string> out;
  for (const auto& p : doc["data"])
    if (p.is_object() && p["id"] == id && p["installed"] == json::Value(true) &&
        p["installations"].is_array())
      for (const auto& at : p["installations"]) out.push_back(at.get<std::string>());
  return out;
}

// Readers beside an update stopped (SIGSTOP, as Ctrl-Z or a laptop's sleep stops it) after
// each of its renames, and left stopped: locate, list and the web service's list each end, with
// the package at a folder that holds a version whole, old or new, or with the sentence that
// names the stopped writer; a package the update does not touch is found as it is.
void KeltKillTable::ReadThrough(const Road& road, const std::set<std::string>& versions) {
  const std::string home = NewHome();
  Publish({{"other", {{"1.0.0", "other", 2, ""}}}});
  for (const auto& args : road.setup) ASSERT_EQ(Run(home, args).status, 0);
  ASSERT_EQ(Run(home, {"install", "other"}).status, 0);
  // The readers give up on a stopped writer after a second, instead of twenty.
  auto readerOpts = [&] { return Opts(home, {{"KELT_REPLACEMENT_WAIT", "1"}}); };
  // The service of the same HOME, on the port its lock file names: the one asked for, or one
  // above it should another test have taken that meanwhile (a port probed could be another
  // test's service).
  const int asked = FreePort();
  ASSERT_NE(asked, 0);
  KeltProcess daemon({"daemon", "--run", "--port=" + std::to_string(asked)}, readerOpts());
  const std::string lock = home + "/.varnel/kelt/daemon/daemon.lock";
  int port = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        json::Value lk;
        if (!fsys::exists(lock) || json::Parse(ReadTestFile(lock), lk) || !lk.is_object() ||
            !lk["pid"].is_number_integer() || lk["pid"].get<int>() != daemon.Pid() ||
            !lk["url"].is_string())
          return false;
        const std::string url = lk["url"].get<std::string>();
        port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
        return port > 0 && web::StatusWithin(port, "/", std::chrono::milliseconds(200)) == 200;
      },
      60))
      << daemon.OutSoFar();
  auto folderHolds = [&](const std::string& folder) {
    return versions.count(fsys::exists(folder + "/v") ? ReadTestFile(folder + "/v") : "") == 1;
  };
  ASSERT_EQ(WebInstallations(web::Get(port, "/api/list").body, road.id).size(), 1u);
  KeltProcess update(
      road.killed,
      Opts(home, Halt({{"KELT_HALT_AT", "after rename *"}, {"KELT_HALT_SIGNAL", "STOP"}})));
  const std::string waitedFor =
      "kelt (pid " + std::to_string(update.Pid()) + ") is replacing " + road.id;
  int steps = 0, told = 0;
  for (;;) {
    ASSERT_TRUE(WaitFor(
        [&] {
          const char st = ProcessState(update.Pid());
          return st == 'T' || st == 'Z' || st == 0;
        },
        120));
    if (ProcessState(update.Pid()) != 'T') break;
    SCOPED_TRACE("stopped after rename " + std::to_string(++steps));
    KeltProcess locate({"--json", "locate", road.id}, readerOpts());
    KeltProcess other({"--json", "locate", "other"}, readerOpts());
    KeltProcess list({"--json", "list"}, readerOpts());
    std::future<web::Reply> web =
        std::async(std::launch::async, [port] { return web::Get(port, "/api/list"); });
    // Every reader ends while the writer stays stopped; a wait without end fails here.
    bool ended = false;
    KeltResult located = locate.WaitWithin(300, ended);
    ASSERT_TRUE(ended) << "locate waits for the stopped writer";
    KeltResult found = other.WaitWithin(300, ended);
    ASSERT_TRUE(ended) << "locate of another package waits for the stopped writer";
    KeltResult listed = list.WaitWithin(300, ended);
    ASSERT_TRUE(ended) << "list waits for the stopped writer";
    ASSERT_EQ(web.wait_for(std::chrono::seconds(300)), std::future_status::ready)
        << "the web list waits for the stopped writer";
    EXPECT_EQ(ProcessState(update.Pid()), 'T');

    // The package the writer replaces: a whole version, or the sentence.
    json::Value doc, ids, others;
    if (located.status == 0) {
      ASSERT_FALSE(json::Parse(located.out, doc)) << located.out << located.err;
      ASSERT_TRUE(doc.is_array() && doc.size() == 1) << located.out;
      EXPECT_EQ(versions.count(doc[0]["version"].get<std::string>()), 1u) << located.out;
      // Between the swap and the records the folder already holds the new version under the
      // old record: whole, either way.
      EXPECT_TRUE(folderHolds(doc[0]["path"].get<std::string>())) << located.out;
    } else {
      ++told;
      EXPECT_EQ(located.status, 1) << located.err;
      EXPECT_NE(located.err.find(waitedFor), std::string::npos) << located.err;
    }
    // Another package: found at once, as it is.
    ASSERT_EQ(found.status, 0) << found.err;
    ASSERT_FALSE(json::Parse(found.out, others)) << found.out;
    ASSERT_TRUE(others.is_array() && others.size() == 1) << found.out;
    EXPECT_EQ(others[0]["version"], json::Value("1.0.0"));
    if (listed.status == 0) {
      ASSERT_FALSE(json::Parse(listed.out, ids)) << listed.out << listed.err;
      EXPECT_NE(std::find(ids.begin(), ids.end(), json::Value(road.id)), ids.end()) << listed.out;
    } else {
      EXPECT_EQ(listed.status, 1) << listed.err;
      EXPECT_NE(listed.err.find(waitedFor), std::string::npos) << listed.err;
    }
    const web::Reply page = web.get();
    if (page.status == 200) {
      const std::vector<std::string> shown = WebInstallations(page.body, road.id);
      ASSERT_EQ(shown.size(), 1u) << page.body.substr(0, 400);
      EXPECT_TRUE(folderHolds(shown[0])) << shown[0];
    } else {
      EXPECT_NE(page.body.find(waitedFor), std::string::npos) << page.status << page.body;
    }
    update.Signal(SIGCONT);
  }
  KeltResult r = update.Wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GT(steps, 5);
  EXPECT_GT(told, 0) << "no reader ever met the writer's replacement";
  daemon.Signal(SIGINT);
  bool ended = false;
  daemon.WaitWithin(30, ended);
  EXPECT_TRUE(ended);
}

TEST_F(KeltKillTable, ReadersThroughASingleVersionUpdateSeeOneVersion) {
  ReadThrough(SingleVersion(*this), {"1.0.0", "2.0.0"});
}
// Between the swap and the tool's record the old record names a top folder the swap took
// away: readers wait for the records instead.
TEST_F(KeltKillTable, ReadersThroughAnUpdateToAnotherTopFolderSeeOneVersion) {
  ReadThrough(SingleVersion(*this, true), {"1.0.0", "2.0.0"});
}
TEST_F(KeltKillTableOnFuse, ReadersThroughASingleVersionUpdateSeeOneVersion) {
  ReadThrough(SingleVersion(*this), {"1.0.0", "2.0.0"});
}

}  // namespace
}  // namespace kelt::testing
