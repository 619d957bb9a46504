// Several processes and a kill -9 against one archive cache: the test binary runs itself as
// the installing child (see VaskInstallChild.Install).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/state.h"
#include "vask/v_go/install.h"
#include "vask/v_go/local.h"
#include "vask/v_go/local_io.h"
#include "vask/v_go/rename.h"
#include "vask/v_go/swap_intent.h"
#include "vask/v_go/unpack_paths.h"
#include "vask/v_http/download.h"
#include "vask/v_pkg/remote.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::FixtureServer;
using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using testing::File;
using testing::Sha256Hex;
namespace fs = std::filesystem;

// "id|version|url|hash|dir|forceClean" per package, separated by spaces.
std::string Spec(const v_api::VaskPackage& p) {
  return p.Id + "|" + p.Version + "|" + p.Url + "|" + p.Hash + "|" + p.Dir + "|" +
         (p.ForceClean ? "1" : "");
}

class VaskInstallProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = MakeTempDir("cache");
    work_ = MakeTempDir("work");
  }

  // The archive file `file` served as package `id` 1.0.0 with its hash.
  v_api::VaskPackage Served(const std::string& id, const std::string& file) {
    const std::string body = ReadTestFile(file);
    const std::string at = "/pkgs/" + fs::path(file).filename().string();
    server_.Serve(at, body, "application/octet-stream");
    v_api::VaskPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.Url = server_.Url(at);
    p.Hash = "sha256-" + Sha256Hex(body);
    return p;
  }

  v_api::VaskPackage Package(const std::string& id, const std::vector<testing::ZipItem>& items) {
    const std::string zip = work_ + "/" + id + ".zip";
    testing::MakeZip(zip, items);
    return Served(id, zip);
  }

  // A tar.gz package made by the tar program, its `files` (name, content) in a folder `id`.
  v_api::VaskPackage TarPackage(const std::string& id,
                                const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string src = work_ + "/" + id + "-src";
    for (const auto& [name, data] : files)
      kelt::testing::WriteTestFile(src + "/" + id + "/" + name, data);
    const std::string tgz = work_ + "/" + id + ".tar.gz";
    proc::Cmd tar("tar", {"-czf", tgz, "-C", src, id});
    std::string tar_out, tar_err;
    EXPECT_TRUE(tar.Run(&tar_out, &tar_err).ok()) << tar_err;
    return Served(id, tgz);
  }

  std::unique_ptr<proc::Cmd> Child(const std::string& specs, std::shared_ptr<proc::PipeReader>* out,
                                   std::vector<std::string> env = {}) {
    auto cmd =
        std::make_unique<proc::Cmd>(fs::read_symlink("/proc/self/exe").string(),
                                    std::vector<std::string>{"--gtest_filter=VaskInstallChild.*"});
    env.push_back("KELT_VASK_CHILD_CACHE=" + cache_);
    env.push_back("KELT_VASK_CHILD_PKGS=" + specs);
    cmd->SetEnv(proc::EnvironWith(env));
    auto [pipe, perr] = cmd->StdoutPipe();
    EXPECT_TRUE(perr.ok()) << perr.Message();
    *out = pipe;
    Error err = cmd->Start();
    EXPECT_TRUE(err.ok()) << err.Message();
    return cmd;
  }

  std::vector<std::string> Staging() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".kelt-", 0) == 0 || n.rfind("local.json.tmp", 0) == 0) out.push_back(n);
    }
    return out;
  }

  FixtureServer server_;
  std::string cache_, work_;
};

TEST_F(VaskInstallProcesses, SeveralProcessesLoseNoRecord) {
  constexpr int kChildren = 4, kEach = 4;
  std::vector<std::string> specs(kChildren);
  for (int c = 0; c < kChildren; ++c) {
    for (int k = 0; k < kEach; ++k) {
      const std::string id = "p" + std::to_string(c) + "-" + std::to_string(k);
      auto p = Package(id, {File(id + "/f", id)});
      specs[c] += (specs[c].empty() ? "" : " ") + Spec(p);
    }
  }
  std::vector<std::unique_ptr<proc::Cmd>> children;
  std::vector<std::shared_ptr<proc::PipeReader>> outs(kChildren);
  for (int c = 0; c < kChildren; ++c) children.push_back(Child(specs[c], &outs[c]));
  for (int c = 0; c < kChildren; ++c) {
    auto [text, rerr] = outs[c]->ReadAll();
    Error e = children[c]->Wait();
    EXPECT_TRUE(e.ok()) << e.Message() << "\n" << text;
  }
  auto [info, err] = ReadLocalInfo(cache_);
  ASSERT_FALSE(err) << err.Message();
  std::set<std::string> ids;
  for (const auto& p : info.Packages) {
    ids.insert(p.Id);
    EXPECT_EQ(ReadTestFile(p.InstallPath + "/f"), p.Id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kChildren * kEach));
  EXPECT_EQ(info.Packages.size(), static_cast<size_t>(kChildren * kEach));
  EXPECT_EQ(Staging(), std::vector<std::string>{});
}

TEST_F(VaskInstallProcesses, AKilledUnpackIsDoneAfreshByTheNextInstall) {
  std::vector<testing::ZipItem> items;
  std::string data(256 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 11);
  for (int i = 0; i < 300; ++i) {
    items.push_back(File("big/f" + std::to_string(i), data));
    items.back().store = true;
  }
  auto p = Package("big", items);

  std::shared_ptr<proc::PipeReader> out;
  auto child = Child(Spec(p), &out);
  // Killed once files are arriving in its staging folder.
  bool killed = false;
  for (int i = 0; i < 20000 && !killed; ++i) {
    for (const std::string& s : Staging()) {
      std::error_code ec;
      if (fs::exists(cache_ + "/" + s + "/big/f1", ec)) {
        EXPECT_FALSE(child->Signal(SIGKILL));
        killed = true;
      }
    }
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out->ReadAll();
  const Error ended = child->Wait();
  ASSERT_TRUE(killed) << "the child finished before it could be killed";
  EXPECT_EQ(ended.Message(), "signal: killed");
  EXPECT_FALSE(fs::exists(cache_ + "/big-v1.0.0/big"));  // nothing half-made in place

  v_api::SetLineConsumer([](const std::string&) {});
  auto saved = v_http::grabWatchInterval;
  v_http::grabWatchInterval = [] { return std::chrono::milliseconds(1); };
  auto [rec, err] = InstallPackage(cache_, p.Id, p.Version, false, {}, nullptr,
                                   nullptr, nullptr, &p);
  v_http::grabWatchInterval = saved;
  v_api::SetLineConsumer(nullptr);
  ASSERT_FALSE(err) << err.Message();
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(ReadTestFile(rec->InstallPath + "/f" + std::to_string(i)), data) << i;
  auto [info, rerr] = ReadLocalInfo(cache_);
  ASSERT_EQ(info.Packages.size(), 1u);
  EXPECT_EQ(Staging(), std::vector<std::string>{});  // the killed one's folder is gone too
}

// A process that cannot start a single thread (its default thread stack cannot be mapped)
// still reads the package sites and installs a zip and a tar package: nothing the library
// starts on a thread of its own lets an exception out.
TEST_F(VaskInstallProcesses, InstallsInAProcessThatCannotStartThreads) {
  std::vector<testing::ZipItem> items;
  for (int i = 0; i < 40; ++i) items.push_back(File("z/f" + std::to_string(i), std::to_string(i)));
  auto zip = Package("z", items);
  auto tgz = TarPackage("t", {{"a", "1"}, {"b/c", "2"}});
  server_.Serve("/d/distro.json", R"({"id":"d","sites":[{"id":"a","url":"a.json"},)"
                                  R"({"id":"b","url":"b.json"}]})");
  server_.Serve("/d/a.json", R"({"id":"a"})");
  server_.Serve("/d/b.json", R"({"id":"b"})");
  std::shared_ptr<proc::PipeReader> out;
  auto child = Child(
      Spec(zip) + " " + Spec(tgz), &out,
      {"KELT_VASK_CHILD_NO_THREADS=1", "KELT_VASK_CHILD_DISTRO=" + server_.Url("/d/distro.json")});
  auto [text, rerr] = out->ReadAll();
  Error e = child->Wait();
  ASSERT_TRUE(e.ok()) << e.Message() << "\n" << text;
  if (text.find("threads: none\n") == std::string::npos) GTEST_SKIP() << text;
  EXPECT_NE(text.find("sites 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("z ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t ok\n"), std::string::npos) << text;
  auto [info, err] = ReadLocalInfo(cache_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(info.Packages.size(), 2u);
  for (const auto& p : info.Packages) {
    if (p.Id == "z") {
      for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ReadTestFile(p.InstallPath + "/f" + std::to_string(i)), std::to_string(i));
    } else {
      EXPECT_EQ(ReadTestFile(p.InstallPath + "/b/c"), "2");
    }
  }
  EXPECT_EQ(Staging(), std::vector<std::string>{});
}

// Whether this file system refuses the exchange of two paths, so that a replacement takes two
// renames.
bool TwoRenameRoad() {
  const std::string dir = MakeTempDir("probe");
  kelt::testing::WriteTestFile(dir + "/a", "a");
  kelt::testing::WriteTestFile(dir + "/b", "b");
  return ::renameat2(AT_FDCWD, (dir + "/a").c_str(), AT_FDCWD, (dir + "/b").c_str(),
                     RENAME_EXCHANGE) != 0;
}

// An update of a package around two other packages' folders, killed at each step of its
// replacement (with renameat2's flags refused, the two-rename road is taken, with its own
// step): afterwards the cache holds the old copy under the old record or the new under the
// new, the other packages' folders and records are whole wherever the kill came, and nothing
// is left in the cache.
TEST_F(VaskInstallProcesses, AnUpdateAroundKeptFoldersKilledAtEachStepIsWholeOrOld) {
  auto outer = [&](const std::string& version, std::vector<testing::ZipItem> files) {
    auto p = Package("ov-" + version, files);
    p.Id = "ov";
    p.Version = version;
    p.ForceClean = true;
    return p;
  };
  std::vector<testing::ZipItem> one = {File("ov/v", "1")};
  for (int i = 0; i < 20; ++i) one.push_back(File("ov/old/f" + std::to_string(i), "x"));
  const auto v1 = outer("1.0.0", one);
  const auto v3 = outer("3.0.0", {File("ov/v", "3"), File("ov/plug/readme", "3")});
  auto inner = [&](const std::string& id) {
    auto p = Package(id, {File("ov/plug/" + id + "/v", id)});
    p.Dir = "ov/plug/" + id;
    return p;
  };
  const auto a = inner("ina"), b = inner("inb");
  const std::vector<std::string> steps = {"carried 1", "carried 2", "aside 1", "swapped 1"};
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    for (const auto* p : {&v1, &a, &b}) {
      std::shared_ptr<proc::PipeReader> out;
      auto child = Child(Spec(*p), &out);
      (void)out->ReadAll();
      ASSERT_TRUE(child->Wait().ok());
    }
    std::shared_ptr<proc::PipeReader> out;
    auto child = Child(Spec(v3), &out, {"KELT_VASK_CHILD_KILL_AT=" + step});
    auto [text, rerr] = out->ReadAll();
    const Error ended = child->Wait();
    const bool killed = !ended.ok();
    if (killed) EXPECT_EQ(ended.Message(), "signal: killed");
    if (step.rfind("aside", 0) != 0 || TwoRenameRoad()) EXPECT_TRUE(killed) << text;

    auto [info, err] = ReadLocalInfo(cache_);
    ASSERT_FALSE(err) << err.Message();
    std::map<std::string, std::string> recorded;
    for (const auto& p : info.Packages) recorded[p.Id] = p.Version + " " + p.InstallPath;
    const std::string ov = path::Join(realPathOr(cache_), "ov");
    ASSERT_EQ(recorded.count("ov"), 1u) << text;
    const bool updated = recorded["ov"].rfind("3.0.0 ", 0) == 0;
    // The step is reached on the road this file system takes; where it is not, the update
    // runs through and is whole.
    if (!killed) EXPECT_TRUE(updated);
    EXPECT_EQ(ReadTestFile(ov + "/v"), updated ? "3" : "1");
    EXPECT_EQ(fs::exists(ov + "/old/f19"), !updated);
    EXPECT_EQ(fs::exists(ov + "/plug/readme"), updated);
    for (const char* id : {"ina", "inb"}) {
      EXPECT_EQ(ReadTestFile(ov + "/plug/" + id + "/v"), id);
      EXPECT_EQ(recorded[id], "1.0.0 " + path::Join(cache_, std::string("ov/plug/") + id));
    }
    if (killed) {
      // The repair took what the kill left: the next install there finds a clean cache.
      std::shared_ptr<proc::PipeReader> again;
      auto redo = Child(Spec(v3), &again);
      (void)again->ReadAll();
      EXPECT_TRUE(redo->Wait().ok());
      EXPECT_EQ(ReadTestFile(ov + "/v"), "3");
      EXPECT_FALSE(fs::exists(ov + "/old"));
      EXPECT_EQ(ReadTestFile(ov + "/plug/ina/v"), "ina");
    }
    EXPECT_EQ(Staging(), std::vector<std::string>{});
    for (const auto& e : fs::directory_iterator(cache_))
      EXPECT_NE(e.path().filename().string().rfind("local.json.intent", 0), 0u) << e.path();
  }
}

// A reader of the record while an update has moved another package's folder into its new
// copy (the update held still there) keeps that package's record: its folder is only on the
// way. The update then completes with every record whole.
TEST_F(VaskInstallProcesses, AReaderDuringAnUpdateAroundAKeptFolderKeepsItsRecord) {
  auto p1 = Package("ov-1", {File("ov/v", "1")});
  auto p3 = Package("ov-3", {File("ov/v", "3")});
  for (auto* p : {&p1, &p3}) p->Id = "ov", p->ForceClean = true;
  p3.Version = "3.0.0";
  auto in = Package("ina", {File("ov/plug/ina/v", "ina")});
  in.Dir = "ov/plug/ina";
  for (const auto* p : {&p1, &in}) {
    std::shared_ptr<proc::PipeReader> out;
    auto child = Child(Spec(*p), &out);
    (void)out->ReadAll();
    ASSERT_TRUE(child->Wait().ok());
  }
  std::shared_ptr<proc::PipeReader> out;
  auto child = Child(Spec(p3), &out, {"KELT_VASK_CHILD_STOP_AT=carried 1"});
  // Stopped once its state reads T.
  const std::string stat = "/proc/" + std::to_string(child->Pid()) + "/stat";
  for (int i = 0; i < 60000; ++i) {
    const std::string text = ReadTestFile(stat);
    if (text.find(") T ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(ReadTestFile(stat).find(") T "), std::string::npos);
  ASSERT_FALSE(fs::exists(cache_ + "/ov/plug/ina"));  // on its way into the new copy

  auto [during, err] = ReadLocalInfo(cache_);
  ASSERT_FALSE(err) << err.Message();
  auto ids = [](const VaskLocalInfo& info) {
    std::set<std::string> out;
    for (const auto& p : info.Packages) out.insert(p.Id + " " + p.Version);
    return out;
  };
  EXPECT_EQ(ids(during), (std::set<std::string>{"ina 1.0.0", "ov 1.0.0"}));

  EXPECT_FALSE(child->Signal(SIGCONT));
  (void)out->ReadAll();
  EXPECT_TRUE(child->Wait().ok());
  auto [after, aerr] = ReadLocalInfo(cache_);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(ids(after), (std::set<std::string>{"ina 1.0.0", "ov 3.0.0"}));
  EXPECT_EQ(ReadTestFile(cache_ + "/ov/plug/ina/v"), "ina");
  EXPECT_EQ(ReadTestFile(cache_ + "/ov/v"), "3");
}

// An update whose old copy waits for the caller's own record, on both roads that replace a
// recorded copy (a single-version copy whose top folder carries the version, and versions
// sharing a `dir`). The caller finishes it, undoes it, or is killed before its record: then
// the library alone leaves it waiting (the cache record names the new copy, which is in
// place), and the repair that reads the caller's record settles it: the old copy and its
// cache record come back where that record does not name the new copy, the old copy goes
// where it does. Either way nothing of the replacement is left.
TEST_F(VaskInstallProcesses, AReplacementAwaitingTheCallersRecordIsSettledByIt) {
  struct Road {
    std::string name;
    v_api::VaskPackage v1, v2;
  };
  auto single = [&](const std::string& version) {
    auto p = Package("svt-" + version, {File("svt-" + version + "/v", version)});
    p.Id = "svt";
    p.Version = version;
    p.ForceClean = true;
    return p;
  };
  auto shared = [&](const std::string& version) {
    auto p = Package("sh-" + version, {File("shared/v", version)});
    p.Id = "sh";
    p.Version = version;
    p.Dir = "shared";
    return p;
  };
  const std::vector<Road> roads = {{"single version", single("1.0.0"), single("2.0.0")},
                                   {"shared dir", shared("1.0.0"), shared("2.0.0")}};
  struct Row {
    const char* mode;
    std::optional<bool> named;  // what the caller's record says after a kill
    bool updated;
  };
  const Row rows[] = {{"finish", std::nullopt, true},
                      {"undo", std::nullopt, false},
                      {"kill", true, true},
                      {"kill", false, false}};
  auto records = [&] {
    auto [info, err] = ReadLocalInfo(cache_);
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> out;
    for (const auto& p : info.Packages)
      out.push_back(p.Id + " " + p.Version + " " + p.InstallPath + " " + p.DownloadFile);
    return out;
  };
  auto intents = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(cache_))
      n += e.path().filename().string().rfind("local.json.intent", 0) == 0;
    return n;
  };
  for (const Road& road : roads) {
    for (const Row& row : rows) {
      SCOPED_TRACE(road.name + " " + row.mode + " " +
                   (row.named ? (*row.named ? "named" : "not named") : ""));
      fs::remove_all(cache_);
      fs::create_directories(cache_);
      std::shared_ptr<proc::PipeReader> out;
      auto first = Child(Spec(road.v1), &out);
      (void)out->ReadAll();
      ASSERT_TRUE(first->Wait().ok());
      const std::vector<std::string> before = records();
      ASSERT_EQ(before.size(), 1u);
      const std::string oldFile = before[0].substr(0, before[0].rfind(' '));
      auto child = Child(Spec(road.v2), &out, {std::string("KELT_VASK_CHILD_PENDING=") + row.mode});
      auto [text, rerr] = out->ReadAll();
      const Error ended = child->Wait();
      EXPECT_NE(text.find("pending 1\n"), std::string::npos) << text;
      if (std::string(row.mode) == "kill") {
        EXPECT_EQ(ended.Message(), "signal: killed");
        // The library alone cannot tell: the new copy stays recorded and in place, waiting.
        const auto waiting = records();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_NE(waiting[0].find(" 2.0.0 "), std::string::npos) << waiting[0];
        EXPECT_EQ(intents(), 1);
        const std::string place = waiting[0].substr(0, waiting[0].rfind(' '));
        EXPECT_EQ(ReadTestFile(place.substr(place.rfind(' ') + 1) + "/v"), "2.0.0");
        const std::optional<bool> named = row.named;
        EXPECT_TRUE(
            RepairInterruptedSwaps(cache_,
                                   [named](const VaskLocalPackage& rec) -> std::optional<bool> {
                                     EXPECT_EQ(rec.Version, "2.0.0");
                                     return named;
                                   })
                .ok());
      } else {
        EXPECT_TRUE(ended.ok()) << text;
      }
      const auto after = records();
      if (row.updated) {
        ASSERT_EQ(after.size(), 1u);
        EXPECT_NE(after[0].find(" 2.0.0 "), std::string::npos) << after[0];
        const std::string p = after[0].substr(0, after[0].rfind(' '));
        EXPECT_EQ(ReadTestFile(p.substr(p.rfind(' ') + 1) + "/v"), "2.0.0");
      } else {
        EXPECT_EQ(after, before);  // the old record, exactly
        EXPECT_EQ(ReadTestFile(oldFile.substr(oldFile.rfind(' ') + 1) + "/v"), "1.0.0");
      }
      EXPECT_EQ(intents(), 0);
      EXPECT_EQ(Staging(), std::vector<std::string>{});
    }
  }
}

// The child: installs the packages of KELT_VASK_CHILD_PKGS into KELT_VASK_CHILD_CACHE.
TEST(VaskInstallChild, Install) {
  const char* cache = std::getenv("KELT_VASK_CHILD_CACHE");
  const char* pkgs = std::getenv("KELT_VASK_CHILD_PKGS");
  if (!cache || !pkgs) GTEST_SKIP() << "run by the multi-process tests";
  if (std::getenv("KELT_VASK_CHILD_NO_THREADS")) {
    // The C library sizes thread stacks by this limit when the program starts: raise it past
    // what can be mapped and start again; then put it back for the programs we start (tar
    // and the decompressors), which need threads of their own.
    rlimit rl{};
    ::getrlimit(RLIMIT_STACK, &rl);
    const rlim_t huge = rlim_t(1) << 46;
    if (const char* saved = std::getenv("KELT_VASK_CHILD_STACK")) {
      rl.rlim_cur = std::strtoull(saved, nullptr, 10);
      ::setrlimit(RLIMIT_STACK, &rl);
    } else if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= huge) {
      ::setenv("KELT_VASK_CHILD_STACK", std::to_string(rl.rlim_cur).c_str(), 1);
      rl.rlim_cur = huge;
      if (::setrlimit(RLIMIT_STACK, &rl) == 0) {
        ::execl("/proc/self/exe", "vask_v_go_tests", "--gtest_filter=VaskInstallChild.*",
                static_cast<char*>(nullptr));
      }
    }
    try {
      std::thread([] {}).join();
      std::printf("threads: start\n");
    } catch (const std::system_error&) {
      std::printf("threads: none\n");
    }
  }
  if (const char* distro = std::getenv("KELT_VASK_CHILD_DISTRO")) {
    v_pkg::SetRootDistroUrl(distro);
    auto [sites, distro_url, err] = v_pkg::ReadRemoteInfo();
    EXPECT_FALSE(err) << err.Message();
    std::printf("sites %zu\n", sites.size());
  }
  // "<step> <n>": killed at the n-th time the replacement reaches that step.
  // KELT_VASK_CHILD_STOP_AT the same, stopped (SIGSTOP) instead.
  for (auto [name, sig] : {std::pair{"KELT_VASK_CHILD_KILL_AT", SIGKILL},
                           std::pair{"KELT_VASK_CHILD_STOP_AT", SIGSTOP}}) {
    const char* at = std::getenv(name);
    if (!at) continue;
    const std::string want = at;
    replacementStep = [want, sig, seen = 0](const char* step) mutable {
      if (want.rfind(std::string(step) + " ", 0) == 0 &&
          ++seen == std::stoi(want.substr(want.find(' ') + 1)))
        ::raise(sig);
    };
  }
  v_api::SetLineConsumer([](const std::string&) {});
  v_http::grabWatchInterval = [] { return std::chrono::milliseconds(1); };
  std::string all = pkgs;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find(' ', start);
    if (end == std::string::npos) end = all.size();
    std::string spec = all.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      const size_t bar = spec.find('|', at);
      f.push_back(spec.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    f.resize(6);
    v_api::VaskPackage p;
    p.Id = f[0];
    p.Version = f[1];
    p.Url = f[2];
    p.Hash = f[3];
    p.Dir = f[4];
    p.ForceClean = !f[5].empty();
    // KELT_VASK_CHILD_PENDING: a replacement waits for a record above the library, and is then
    // finished, undone, or the child is killed (before that record).
    const char* pendingMode = std::getenv("KELT_VASK_CHILD_PENDING");
    PendingReplacements pending;
    auto [rec, err] =
        InstallPackage(cache, p.Id, p.Version, false, {}, nullptr, nullptr,
                       nullptr, &p, pendingMode ? &pending : nullptr);
    EXPECT_FALSE(err) << err.Message();
    if (pendingMode) {
      std::printf("pending %zu\n", pending.size());
      std::fflush(stdout);
      const std::string mode = pendingMode;
      if (mode == "kill") ::raise(SIGKILL);
      for (auto& one : pending) {
        if (mode == "undo") EXPECT_FALSE(one->Undo());
        if (mode == "finish") one->Finish();
      }
    }
    std::printf("%s %s\n", p.Id.c_str(), err ? err.Message().c_str() : "ok");
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace kelt::vask::v_go
