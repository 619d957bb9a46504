// A kill -9 of the built program in the middle of a multi-package install: what it finished
// is located, listed and removable, what it had not finished leaves nothing half-made. A
// single-version update killed at any moment leaves the old copy under the old record or the
// new under the new. A forced install puts back what was lost from an installed copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// Holds every download of one archive at the site until released (at the latest when the
// test ends, before the site stops); from then on the archive is served as usual.
class HeldDownload {
 public:
  HeldDownload(FixtureServer& server, const std::string& path, const std::string& body)
      : state_(std::make_shared<State>()) {
    server.Handle(path, [s = state_, body](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET") {
        s->reached = true;
        std::unique_lock<std::mutex> l(s->mu);
        s->cv.wait(l, [&] { return s->released; });
      }
      res.set_content(body, "application/zip");
    });
  }
  ~HeldDownload() {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  bool Reached() const { return state_->reached; }

 private:
  // Shared with the handler, which outlives this object.
  struct State {
    std::atomic<bool> reached{false};
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

class KeltKill : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Configure(TestHome());
    std::vector<std::string> entries;
    for (const std::string id : {"lib-a", "lib-b"}) {
      const std::string archive =
          site_.Archive(id + ".zip", {{id + "/bin/run.sh", "#!/bin/sh\necho " + id + "\n", 0755}});
      entries.push_back(ArchiveEntry(id, "1.0.0", archive));
    }
    site_.Publish(entries);
  }

  // Desktop shortcuts are not this test's subject (there is no desktop session).
  const KeltOptions ci_{
      .cwd = "", .env = {{"KELT_CI", "true"}}, .stdin_text = "", .keep_stdin_open = false};
  KeltResult Run(const std::vector<std::string>& args) { return RunKelt(args, ci_); }
  // The folder locate gives for the id, or "" when it finds none.
  std::string Located(const std::string& id) {
    KeltResult r = Run({"--json", "locate", id});
    if (r.status != 0) {
      EXPECT_EQ(r.err, "{\"error\": \"no results found\"}\n");
      return "";
    }
    json::Value doc;
    EXPECT_FALSE(json::Parse(r.out, doc)) << r.out;
    EXPECT_EQ(doc.size(), 1u) << r.out;
    return doc.empty() ? "" : doc[0]["path"].get<std::string>();
  }
  // The folders under the archive installs whose names start with `id`.
  static std::vector<std::string> FoldersOf(const std::string& id) {
    std::vector<std::string> out;
    const std::string dir = TestHome() + "/.varnel/kelt/installs/archive";
    if (!fsys::exists(dir)) return out;
    for (const std::string& name : DirEntries(dir))
      if (name.rfind(id, 0) == 0 && fsys::is_directory(dir + "/" + name)) out.push_back(name);
    return out;
  }

  PackageSite site_;
};

TEST_F(KeltKill, AKillBetweenPackagesLeavesTheFinishedOnesUsable) {
  // Killed while the first download is held: nothing was finished, nothing is left.
  // Killed while the second is held: the first is in place and recorded.
  const struct {
    std::string held;
    std::vector<std::string> finished;
  } cases[] = {{"lib-a", {}}, {"lib-b", {"lib-a"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("held " + c.held);
    HeldDownload hold(site_.Server(), "/archives/" + c.held + ".zip",
                      site_.ArchiveBytes(c.held + ".zip"));
    KeltProcess kelt({"install", "lib-a", "lib-b"}, ci_);
    ASSERT_TRUE(WaitFor([&] { return hold.Reached(); })) << kelt.OutSoFar();
    kelt.Signal(SIGKILL);
    EXPECT_EQ(kelt.Wait().signal, SIGKILL);

    for (const char* id : {"lib-a", "lib-b"}) {
      const bool finished = std::find(c.finished.begin(), c.finished.end(), id) != c.finished.end();
      const std::string path = Located(id);
      EXPECT_EQ(path.empty(), !finished) << id << " at " << path;
      if (finished) {
        EXPECT_TRUE(fsys::exists(path + "/bin/run.sh")) << path;
        KeltResult list = Run({"list", id});
        EXPECT_NE(list.out.find("  Installation:\n    " + path + "\n"), std::string::npos)
            << list.out;
      } else {
        EXPECT_TRUE(FoldersOf(id).empty()) << id << " half-made";
      }
    }
  }

  // The finished package is removed like any other.
  const std::string path = Located("lib-a");
  ASSERT_FALSE(path.empty());
  KeltResult r = Run({"--json", "uninstall", "--force", "lib-a", "--skip-running-check"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  json::Value doc;
  ASSERT_FALSE(json::Parse(r.out, doc)) << r.out;
  ASSERT_EQ(doc.size(), 1u) << r.out;
  EXPECT_EQ(doc[0]["id"], "lib-a");
  EXPECT_FALSE(fsys::exists(path));
  EXPECT_EQ(Located("lib-a"), "");
  EXPECT_TRUE(FoldersOf("lib-a").empty());
}

// The recorded version of `id` in a local.json (the library's or the tool's); "" for none.
std::string RecordedVersion(const std::string& file, const std::string& id) {
  auto [text, err] = fs::ReadFile(file);
  if (err) return "";
  json::Value doc;
  if (json::Parse(text, doc)) return "";
  const json::Value& list = doc.is_object() ? doc["packages"] : doc;
  std::string found;
  for (const auto& p : list)
    if (p.is_object() && p.contains("id") && p["id"] == id) {
      EXPECT_TRUE(found.empty()) << "two records of " << id << " in " << file;
      found = p["version"].get<std::string>();
    }
  return found;
}

// A single-version package of many files whose program says its version.
class KeltUpdateKill : public KeltKill {
 protected:
  void SetUp() override {
    site_.Configure(TestHome());
    std::vector<std::string> entries;
    for (const std::string v : {"1.0.0", "2.0.0"}) {
      std::vector<ZipEntry> files = {{"sv/bin/tool", "#!/bin/sh\necho " + v + "\n", 0755}};
      for (int i = 0; i < 1500; ++i)
        files.push_back({"sv/share/" + std::to_string(i % 30) + "/f" + std::to_string(i), v});
      std::string archive = site_.Archive("sv-" + v + ".zip", files);
      archive.insert(1, R"("forceClean":true,)");
      entries.push_back(ArchiveEntry("sv", v, archive));
    }
    site_.Publish(entries);
  }
  const std::string kelt_ = TestHome() + "/.varnel/kelt";
  const std::string cache_ = kelt_ + "/installs/archive";
};

TEST_F(KeltUpdateKill, ASingleVersionUpdateKilledAtAnyMomentIsWholeOrOld) {
  KeltResult r = Run({"install", "sv/1.0.0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string now = "1.0.0", toolsBefore = "1.0.0";
  // Killed at the start, and from the start of the unpack to past the end of the run, so that
  // every stage (unpack, swap, record, removal of the old copy) is met on some machine.
  const struct {
    std::string after;  // a line the run printed; "" : its start
    int ms;
  } moments[] = {{"", 0},
                 {"", 150},
                 {"Unpacking ", 0},
                 {"Unpacking ", 20},
                 {"Unpacking ", 50},
                 {"Unpacking ", 100},
                 {"Unpacking ", 160},
                 {"Unpacking ", 250},
                 {"Unpacking ", 400},
                 {"Unpacking ", 600},
                 {"Unpacking ", 900},
                 {"Unpacking ", 1400}};
  for (const auto& m : moments) {
    const std::string next = now == "1.0.0" ? "2.0.0" : "1.0.0";
    SCOPED_TRACE(std::to_string(m.ms) + " ms after '" + m.after + "', " + now + " -> " + next);
    {
      KeltProcess kelt({"install", "--force", "sv/" + next}, ci_);
      if (!m.after.empty())
        (void)WaitFor([&] { return kelt.OutSoFar().find(m.after) != std::string::npos; });
      std::this_thread::sleep_for(std::chrono::milliseconds(m.ms));
      kelt.Signal(SIGKILL);
      (void)kelt.Wait();
    }
    // The next read repairs what the kill left before it answers.
    const std::string path = Located("sv");
    ASSERT_EQ(path, cache_ + "/sv");
    const std::string tool = ReadTestFile(path + "/bin/tool");
    const std::string recorded = RecordedVersion(cache_ + "/local.json", "sv");
    EXPECT_TRUE(recorded == now || recorded == next) << recorded;
    EXPECT_EQ(tool, "#!/bin/sh\necho " + recorded + "\n");
    EXPECT_EQ(ReadTestFile(path + "/share/7/f1207"), recorded);
    // The tool's own record says the same, unless a kill came after the library's record
    // (while the old copy is deleted): the tool's record is written once the library returns,
    // so it may still say what it said before this run, until an update completes.
    const std::string tools = RecordedVersion(kelt_ + "/local.json", "sv");
    EXPECT_TRUE(tools == recorded || tools == toolsBefore) << tools;
    toolsBefore = tools;
    now = recorded;
  }
  // Whatever the kills left, the next update completes and leaves one copy and no intent.
  const std::string last = now == "1.0.0" ? "2.0.0" : "1.0.0";
  r = Run({"install", "--force", "sv/" + last});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(RecordedVersion(cache_ + "/local.json", "sv"), last);
  EXPECT_EQ(RecordedVersion(kelt_ + "/local.json", "sv"), last);
  EXPECT_EQ(ReadTestFile(cache_ + "/sv/bin/tool"), "#!/bin/sh\necho " + last + "\n");
  for (const std::string& name : DirEntries(cache_)) {
    EXPECT_EQ(name.rfind("local.json.intent", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind(".kelt-unpack", 0), std::string::npos) << name;
  }
}

// A file deleted by hand from an installed copy: a plain install keeps the copy as it is, a
// forced one downloads, checks and replaces it whole.
TEST_F(KeltKill, AForcedInstallRestoresADamagedCopy) {
  KeltResult r = Run({"install", "lib-a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string path = Located("lib-a");
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(fsys::remove(path + "/bin/run.sh"));
  r = Run({"install", "lib-a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fsys::exists(path + "/bin/run.sh"));

  r = Run({"install", "--force", "lib-a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadTestFile(path + "/bin/run.sh"), "#!/bin/sh\necho lib-a\n");
  EXPECT_EQ(Located("lib-a"), path);  // the same copy, in its own layout
  EXPECT_EQ(FoldersOf("lib-a").size(), 1u);
}

}  // namespace
}  // namespace kelt::testing
