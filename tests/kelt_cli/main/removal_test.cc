// Removal through the built program: a kill -9 at any moment of an uninstall leaves a package
// whole and recorded, or gone from disk and from both records; the next removal collects what
// a killed one had set aside, and nothing else; runs beside an uninstall see one state or the
// other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "kelt_runner.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// Enough files that deleting them takes a while, so that kills land in the middle of it.
constexpr int kFolders = 100, kFilesPerFolder = 200;
constexpr size_t kFiles = size_t{kFolders} * kFilesPerFolder;

class KeltRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Configure(TestHome());
    std::vector<ZipEntry> files;
    files.reserve(kFiles);
    for (int d = 0; d < kFolders; ++d)
      for (int f = 0; f < kFilesPerFolder; ++f)
        files.push_back({"many/d" + std::to_string(d) + "/f" + std::to_string(f), "x"});
    const std::string small =
        site_.Archive("small.zip", {{"small/bin/run.sh", "#!/bin/sh\necho small\n", 0755}});
    site_.Publish({ArchiveEntry("many", "1.0.0", site_.Archive("many.zip", files)),
                   ArchiveEntry("small", "1.0.0", small)});
  }

  // Desktop shortcuts are not this test's subject (there is no desktop session).
  const KeltOptions ci_{
      .cwd = "", .env = {{"KELT_CI", "true"}}, .stdin_text = "", .keep_stdin_open = false};
  KeltResult Run(const std::vector<std::string>& args) { return RunKelt(args, ci_); }

  static std::string Cache() { return TestHome() + "/.varnel/kelt/installs/archive"; }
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
  static size_t Files(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fsys::recursive_directory_iterator(dir, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  }
  // The visible folders of the cache whose names start with `id`.
  static std::vector<std::string> FoldersOf(const std::string& id) {
    std::vector<std::string> out;
    if (!fsys::exists(Cache())) return out;
    for (const std::string& name : DirEntries(Cache()))
      if (name.rfind(id, 0) == 0 && fsys::is_directory(Cache() + "/" + name)) out.push_back(name);
    return out;
  }
  // The install folders that the archive cache's own record names for `id`.
  static std::vector<std::string> CacheRecords(const std::string& id) {
    std::vector<std::string> out;
    const std::string file = Cache() + "/local.json";
    if (!fsys::exists(file)) return out;
    const json::Value doc = json::Value::parse(ReadTestFile(file));
    for (const auto& p : doc["packages"])
      if (p["id"] == id) out.push_back(p["installPath"].get<std::string>());
    return out;
  }
  // The folders that the local package database names for `id`.
  static std::vector<std::string> DbRecords(const std::string& id) {
    std::vector<std::string> out;
    const std::string file = TestHome() + "/.varnel/kelt/local.json";
    if (!fsys::exists(file)) return out;
    for (const auto& p : json::Value::parse(ReadTestFile(file)))
      if (p["id"] == id) out.push_back(p["path"].get<std::string>());
    return out;
  }
  // Installs `many` (again) and checks that it is whole and recorded once.
  void InstallMany() {
    KeltResult r = Run({"install", "many"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string path = Located("many");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(Files(path), kFiles) << path;
    EXPECT_EQ(CacheRecords("many"), std::vector<std::string>{path});
    EXPECT_EQ(DbRecords("many"), std::vector<std::string>{path});
  }

  // Runs another program (chattr) to its end.
  static KeltResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
    proc::Cmd cmd(program, args);
    KeltResult r;
    r.status = cmd.Run(&r.out, &r.err) ? 1 : 0;
    return r;
  }

  PackageSite site_;
};

TEST_F(KeltRemoval, AKillDuringUninstallLeavesThePackageWholeOrGone) {
  enum Moment { kReported, kFilesGo };
  const struct {
    std::string name;
    Moment after;
    int ms;  // then waited before the kill
  } cases[] = {
      {"as the removal is reported", kReported, 0},
      {"as soon as its files go", kFilesGo, 0},
      {"while its files are deleted", kFilesGo, 30},
  };
  ASSERT_NO_FATAL_FAILURE(InstallMany());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Located("many");
    ASSERT_FALSE(path.empty());
    // Files spread over the package: the first of them to go shows that deletion has begun.
    std::vector<std::string> samples;
    for (int d = 0; d < kFolders; d += 10)
      samples.push_back(path + "/d" + std::to_string(d) + "/f0");

    KeltProcess kelt({"uninstall", "--force", "many", "--skip-running-check"}, ci_);
    auto reached = [&] {
      if (c.after == kReported)
        return kelt.OutSoFar().find("Uninstalling packages...") != std::string::npos;
      for (const auto& f : samples)
        if (!fsys::exists(f)) return true;
      return false;
    };
    bool seen = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !seen && std::chrono::steady_clock::now() < end;)
      if (!(seen = reached())) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(seen) << kelt.OutSoFar();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.ms));
    kelt.Signal(SIGKILL);
    KeltResult killed = kelt.Wait();

    // Whole and recorded, or gone: locate, list, the folder and both records agree.
    const std::string now = Located("many");
    if (!now.empty()) {
      EXPECT_EQ(now, path);
      EXPECT_EQ(Files(now), kFiles) << "located, but half-deleted";
      EXPECT_EQ(CacheRecords("many"), std::vector<std::string>{now});
      KeltResult list = Run({"list", "many"});
      EXPECT_NE(list.out.find("  Installation:\n    " + now + "\n"), std::string::npos) << list.out;
    } else {
      EXPECT_EQ(killed.signal, SIGKILL) << "ended before the kill: " << killed.out;
      EXPECT_TRUE(FoldersOf("many").empty()) << "left in place";
      EXPECT_EQ(DbRecords("many"), std::vector<std::string>{});
      // A record still in the cache's file names no folder, and every reader drops it.
      for (const auto& p : CacheRecords("many")) EXPECT_FALSE(fsys::exists(p)) << p;
    }
    // An install brings back whatever is missing, and never calls a half-deleted copy whole.
    ASSERT_NO_FATAL_FAILURE(InstallMany());
    // What the killed run set aside has been collected by then.
    for (const std::string& name : DirEntries(Cache()))
      EXPECT_NE(name.rfind(".kelt-unpack-", 0), 0u) << name << " left in the cache";
  }
}

TEST_F(KeltRemoval, TheNextRemovalCollectsOnlyWhatARemovalSetAside) {
  ASSERT_EQ(Run({"install", "small"}).status, 0);
  const std::string cache = Cache();
  // Set aside by a removal that was killed: collected.
  const std::string abandoned = cache + "/.kelt-unpack-0123456789abcdef";
  WriteTestFile(abandoned + "/0/d/file", "left");
  // Everything else stays: one held by a live process, a link with the name (and what it
  // points to), names that only look alike, a file with the name, and the name outside the
  // cache.
  const std::string held = cache + "/.kelt-unpack-fedcba9876543210";
  WriteTestFile(held + "/0/file", "in use");
  // Its owner holds the lock file beside it.
  int fd = ::open((held + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string outside = MakeTempDir("outside");
  WriteTestFile(outside + "/precious", "mine");
  fsys::create_symlink(outside, cache + "/.kelt-unpack-1111111111111111");
  const std::vector<std::string> kept = {
      held + "/0/file",
      outside + "/precious",
      cache + "/kelt-unpack-2222222222222222/file",
      cache + "/.kelt-unpac-3333333333333333/file",
      cache + "/.kelt-unpack-4444444444444444",  // a file
      TestHome() + "/.varnel/kelt/installs/.kelt-unpack-5555555555555555/file",
  };
  for (size_t i = 2; i < kept.size(); ++i) WriteTestFile(kept[i], "mine");

  KeltResult r = Run({"uninstall", "--force", "small", "--skip-running-check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Located("small"), "");
  EXPECT_FALSE(fsys::exists(abandoned));
  for (const auto& k : kept) EXPECT_EQ(ReadTestFile(k), k == kept[0] ? "in use" : "mine") << k;
  EXPECT_TRUE(fsys::is_symlink(cache + "/.kelt-unpack-1111111111111111"));
  ::close(fd);
}

// What an uninstall cannot delete (an immutable file, as root) is named in one warning line on
// standard error, in text and JSON mode; the package is uninstalled, and the next operation
// that takes the core lock collects the rest once it can go.
TEST_F(KeltRemoval, WhatCannotBeDeletedIsNamedAndCollectedLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    ASSERT_EQ(Run({"install", "small"}).status, 0);
    const std::string program = Located("small") + "/bin/run.sh";
    KeltResult chattr = RunProgram("chattr", {"+i", program});
    if (chattr.status != 0) GTEST_SKIP() << "chattr +i is refused here: " << chattr.err;
    std::vector<std::string> args = {"uninstall", "--force", "small", "--skip-running-check"};
    if (json) args.insert(args.begin(), "--json");
    KeltResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Located("small"), "");
    std::vector<std::string> warnings;
    for (size_t at = 0; at < r.err.size();) {
      size_t end = std::min(r.err.find('\n', at), r.err.size());
      if (r.err.compare(at, 9, "Warning: ") == 0) warnings.push_back(r.err.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(warnings.size(), 1u) << r.err;
    EXPECT_NE(warnings[0].find("/bin/run.sh: operation not permitted"), std::string::npos)
        << warnings[0];
    if (json) {
      json::Value doc;
      EXPECT_FALSE(json::Parse(r.out, doc)) << r.out;
    }
    EXPECT_EQ(RunProgram("chattr", {"-R", "-i", Cache()}).status, 0);
  }
  ASSERT_EQ(Run({"install", "small"}).status, 0);
  for (const std::string& name : DirEntries(Cache()))
    EXPECT_NE(name.rfind(".kelt-unpack-", 0), 0u) << name << " left in the cache";
}

TEST_F(KeltRemoval, RunsBesideAnUninstallSeeOneStateOrTheOther) {
  ASSERT_NO_FATAL_FAILURE(InstallMany());
  const std::string path = Located("many");
  KeltProcess uninstall({"uninstall", "--force", "many", "--skip-running-check"}, ci_);
  ASSERT_TRUE(WaitFor([&] {
    return uninstall.OutSoFar().find("Uninstalling packages...") != std::string::npos;
  })) << uninstall.OutSoFar();
  // An install waits for the uninstall; locate answers with the package or without it.
  KeltProcess install({"install", "small"}, ci_);
  bool ended = false;
  int answers = 0;
  while (!ended) {
    KeltResult r = Run({"--json", "locate", "many"});
    if (r.status == 0) {
      json::Value doc;
      ASSERT_FALSE(json::Parse(r.out, doc)) << r.out;
      ASSERT_EQ(doc.size(), 1u) << r.out;
      EXPECT_EQ(doc[0]["path"], path);
    } else {
      EXPECT_EQ(r.err, "{\"error\": \"no results found\"}\n");
    }
    ++answers;
    siginfo_t info{};
    ended = waitid(P_PID, static_cast<id_t>(uninstall.Pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            info.si_pid == uninstall.Pid();
  }
  KeltResult u = uninstall.Wait();
  EXPECT_EQ(u.status, 0) << u.out << u.err;
  KeltResult i = install.Wait();
  EXPECT_EQ(i.status, 0) << i.out << i.err;
  EXPECT_GT(answers, 0);
  EXPECT_EQ(Located("many"), "");
  EXPECT_TRUE(FoldersOf("many").empty());
  EXPECT_FALSE(Located("small").empty());
}

}  // namespace
}  // namespace kelt::testing
