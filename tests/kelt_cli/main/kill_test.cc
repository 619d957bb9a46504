// A kill -9 of the built program in the middle of a multi-package install: what it finished
// is located, listed and removable, what it had not finished leaves nothing half-made.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace kelt::testing
