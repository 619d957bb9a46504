// Hostile archives installed through the real entry point into a cache that lies beside a
// sentinel folder: each is refused or unpacked with nothing outside the destination, no
// special file and no set-id bit, and a second archive never writes through what the first
// left behind. The tar headers are written here byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>

#include "base/encoding.h"
#include "support/fixture_server.h"
#include "support/test_env.h"
#include "unpack_fixture.h"
#include "vask/v_api/state.h"
#include "vask/v_go/install.h"
#include "vask/v_http/download.h"
#include "vask/v_http/hash.h"

namespace kelt::vask::v_go {
namespace {

using kelt::testing::FixtureServer;
using kelt::testing::MakeTempDir;
using kelt::testing::ReadTestFile;
using kelt::testing::WriteTestFile;
using testing::File;
using testing::Link;
using testing::Sha256Hex;
using testing::ZipItem;
namespace fs = std::filesystem;

// One tar header block and its data, as a hostile packer would write them.
struct Member {
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
  unsigned mode = 0644;
  std::string raw_size;  // written into the size field as it is
  std::string raw_mode;  // likewise for the mode field (base-256 for example)
  bool bad_checksum = false;
  size_t header_size = npos();  // the size the header claims, when not the data's
  static size_t npos() { return static_cast<size_t>(-1); }
};

std::string Header(const Member& m) {
  std::string h(512, '\0');
  auto put = [&](size_t at, size_t width, const std::string& v) {
    h.replace(at, std::min(width, v.size()), v.substr(0, width));
  };
  auto octal = [](uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
    return std::string(buf);
  };
  put(0, 100, m.name);
  put(100, 8, m.raw_mode.empty() ? octal(m.mode, 8) : m.raw_mode);
  put(108, 8, octal(0, 8));
  put(116, 8, octal(0, 8));
  const size_t size = m.header_size != Member::npos() ? m.header_size : m.data.size();
  put(124, 12, m.raw_size.empty() ? octal(size, 12) : m.raw_size);
  put(136, 12, octal(1700000000, 12));
  h[156] = m.type;
  put(157, 100, m.link);
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  put(265, 32, "root");
  put(297, 32, "root");
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  if (m.bad_checksum) sum += 1;
  put(148, 8, octal(sum, 7) + std::string("\0 ", 2));
  return h;
}

std::string Padded(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

std::string Tar(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) out += Header(m) + Padded(m.data);
  return out + std::string(1024, '\0');
}

// A pax header ('x' for the next member, 'g' for all that follow).
Member Pax(char type, const std::map<std::string, std::string>& records) {
  Member m;
  m.name = "PaxHeaders/x";
  m.type = type;
  for (const auto& [k, v] : records) {
    const std::string body = " " + k + "=" + v + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    m.data += std::to_string(len) + body;
  }
  return m;
}

// A member of `type` without data: a device, a fifo, or a hard link to `link`.
Member Typed(std::string name, char type, std::string link = "") {
  Member m;
  m.name = std::move(name);
  m.type = type;
  m.link = std::move(link);
  return m;
}

Member Symlink(std::string name, std::string target) {
  Member m = Typed(std::move(name), '2', std::move(target));
  m.mode = 0777;
  return m;
}

Member Regular(std::string name, std::string data, unsigned mode = 0644) {
  Member m;
  m.name = std::move(name);
  m.data = std::move(data);
  m.mode = mode;
  return m;
}

std::string Gzip(const std::string& tar, const std::string& work) {
  const std::string file = work + "/t.tar";
  WriteTestFile(file, tar);
  EXPECT_EQ(std::system(("gzip -nf '" + file + "'").c_str()), 0);
  return ReadTestFile(file + ".gz");
}

// What an install may never leave in the cache: a link that resolves outside it (or
// dangles there), a special file, a set-id or sticky bit.
std::vector<std::string> Violations(const std::string& cache) {
  std::vector<std::string> out;
  const fs::path real = fs::canonical(cache);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cache, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::string p = it->path().lexically_relative(cache).string();
    if (S_ISLNK(st.st_mode)) {
      fs::path target = fs::weakly_canonical(it->path(), ec);
      ec.clear();
      auto rel = target.lexically_relative(real).string();
      if (target.empty() || rel.empty() || rel.rfind("..", 0) == 0) out.push_back(p + " escapes");
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      out.push_back(p + " is special");
    } else if (st.st_mode & 07000) {
      out.push_back(p + " has set-id or sticky bits");
    }
  }
  return out;
}

std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string()] = ReadTestFile(e.path().string());
  }
  return out;
}

class VaskHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    root_ = MakeTempDir("hostile");
    cache_ = root_ + "/cache";
    sentinel_ = root_ + "/sentinel";
    WriteTestFile(sentinel_ + "/victim", "original");
    fs::create_directories(cache_);
    v_api::SetLineConsumer([](const std::string&) {});
    saved_interval_ = v_http::grabWatchInterval;
    v_http::grabWatchInterval = [] { return std::chrono::milliseconds(1); };
  }
  void TearDown() override {
    v_http::grabWatchInterval = saved_interval_;
    v_api::SetLineConsumer(nullptr);
    ::umask(old_umask_);
  }

  InstallResult Install(const std::string& id, const std::string& dir, const std::string& file,
                        const std::string& body) {
    server_.Serve("/pkgs/" + file, body, "application/octet-stream");
    v_api::VaskPackage p;
    p.Id = id;
    p.Version = "1.0." + std::to_string(++n_);
    p.Dir = dir;
    p.Url = server_.Url("/pkgs/" + file);
    p.Hash = "sha256-" + Sha256Hex(body);
    return InstallPackage(cache_, p.Id, p.Version, false, {}, nullptr, nullptr,
                          nullptr, &p);
  }

  FixtureServer server_;
  std::string root_, cache_, sentinel_;
  int n_ = 0;
  mode_t old_umask_ = 0;
  std::function<std::chrono::milliseconds()> saved_interval_;
};

TEST_F(VaskHostile, ArchivesNeverReachOutsideTheCache) {
  const std::string work = MakeTempDir("work");
  const std::string out = "../sentinel", deep = "../../sentinel";
  const Member charDev = Typed("dev", '3'), fifo = Typed("fifo", '6');
  const Member hard = Typed("hard", '1', sentinel_ + "/victim");
  Member base256 = Regular("setid", "x");
  base256.raw_mode = std::string("\x80\0\0\0\0\0\x0d\xed", 8);  // 06755 in base-256
  Member shrunk = Regular("cover", Header(Symlink("esc", out)));
  Member badSum = Regular("bad", "", 0644);
  badSum.bad_checksum = true;
  badSum.header_size = 512;
  Member garbage = Regular("junk", "");
  garbage.raw_size = "zz\x01garbage!";

  struct Case {
    std::string what;
    std::string tar;           // crafted tar, or
    std::vector<ZipItem> zip;  // a zip
    bool refused;              // must fail (else it may succeed, safely)
  } cases[] = {
      {"pax size=0 shrinks a member over a link",
       Tar({Pax('x', {{"size", "0"}}), shrunk}),
       {},
       true},
      {"bad checksum hides a link", Tar({badSum, Symlink("esc", out)}), {}, true},
      {"garbage size field", Tar({garbage, Symlink("esc", out)}), {}, true},
      {"global pax link target",
       Tar({Pax('g', {{"linkpath", deep}}), Symlink("esc", "inside")}),
       {},
       true},
      {"GNU.sparse.name renames a link",
       Tar({Pax('x', {{"GNU.sparse.name", "esc"}}), Symlink("a/b/esc", "../../x/..")}),
       {},
       true},
      {"d -> . then d/l -> ..", Tar({Symlink("d", "."), Symlink("d/l", "..")}), {}, true},
      {"absolute link then a file through it",
       Tar({Symlink("d", sentinel_), Regular("d/victim", "pwned")}),
       {},
       true},
      {"hard link to an outside file", Tar({hard}), {}, true},
      {"hard link through a link",
       Tar({Symlink("s", sentinel_), Typed("h", '1', "s/victim")}),
       {},
       true},
      {"member climbing out", Tar({Regular("../sentinel/victim", "pwned")}), {}, true},
      {"device", Tar({charDev}), {}, true},
      {"fifo", Tar({fifo}), {}, true},
      {"set-id file, base-256 mode", Tar({base256, Regular("plain", "y", 04755)}), {}, false},
      {"zip link out", "", {Link("esc", out)}, true},
      {"zip climbing name", "", {File("../sentinel/victim", "pwned")}, true},
      {"zip link then a file through it", "", {Link("d", sentinel_), File("d/victim", "x")}, true},
  };
  // A second archive writes below every name the first could have left.
  std::vector<Member> follow;
  for (const char* n : {"esc", "d", "d/l", "l", "s", "x", "pkg/esc"})
    follow.push_back(Regular(std::string(n) + "/pwned", "pwned"));
  const std::string followUp = Gzip(Tar(follow), work);

  const auto before = Contents(sentinel_);
  int i = 0;
  for (const auto& c : cases) {
    for (bool intoCache : {true, false}) {
      SCOPED_TRACE(c.what + (intoCache ? " (into the cache)" : " (version folder)"));
      const std::string id = "h" + std::to_string(++i);
      // A named Dir unpacks straight into the cache.
      const std::string dir = intoCache ? "pkg" + std::to_string(i) : "";
      std::string body, file;
      if (c.zip.empty()) {
        body = Gzip(c.tar, work);
        file = id + ".tar.gz";
      } else {
        testing::MakeZip(work + "/z.zip", c.zip);
        body = ReadTestFile(work + "/z.zip");
        file = id + ".zip";
      }
      auto [rec, err] = Install(id, dir, file, body);
      if (c.refused) {
        EXPECT_TRUE(err) << "installed";
      }
      EXPECT_EQ(Violations(cache_), std::vector<std::string>{});
      auto [rec2, err2] = Install(id + "f", intoCache ? dir + "f" : "", id + "f.tar.gz", followUp);
      // Into the cache, names outside the package's own folder are refused outright.
      EXPECT_EQ(static_cast<bool>(err2), intoCache) << err2.Message();
      EXPECT_EQ(Contents(sentinel_), before);
      EXPECT_EQ(Violations(cache_), std::vector<std::string>{});
      EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
    }
  }
}

// An archive unpacked straight into the cache (a single-version package whose top folder is
// its id, or one with a fixed folder) places nothing outside its own entry there: another
// package's files stay as they were, whether the archive streams or not.
TEST_F(VaskHostile, AnArchiveInTheCacheTouchesNoOtherPackage) {
  const std::string work = MakeTempDir("work");
  testing::MakeZip(work + "/victim.zip", {File("victimpkg/bin/victimpkg", "original", 0755)});
  auto [victimRec, victimErr] =
      Install("victimpkg", "", "victimpkg.zip", ReadTestFile(work + "/victim.zip"));
  ASSERT_FALSE(victimErr) << victimErr.Message();
  const std::string victimTop = fs::path(victimRec->InstallPath).parent_path().filename();
  const std::string victim = victimRec->InstallPath + "/bin/victimpkg";
  const std::string over = victimTop + "/victimpkg/bin/victimpkg";

  struct Case {
    std::string what;
    bool zip;
    bool ranges;  // the site answers range requests (a zip then streams)
    bool single;  // ForceClean; else a fixed folder `dir`
    std::string dir;
    std::vector<std::string> names;
    std::string refused;  // the entry the refusal names; "" installs
  } cases[] = {
      // Several top-level folders: the archive is unpacked into the id's own folder, all of it.
      {"single version, tar", false, false, true, "", {"svo/bin/svo", over}, ""},
      {"single version, zip", true, false, true, "", {"svo/bin/svo", over}, ""},
      {"single version, streamed zip", true, true, true, "", {"svo/bin/svo", over}, ""},
      {"fixed folder, tar", false, false, false, "svodir", {"svodir/x", over}, victimTop},
      {"fixed folder, zip", true, false, false, "svodir", {"svodir/x", over}, victimTop},
      {"fixed folder, streamed zip", true, true, false, "svodir", {over, "svodir/x"}, victimTop},
      {"a sibling of a nested fixed folder, tar",
       false,
       false,
       false,
       "tools/svo",
       {"tools/svo/x", "tools/other/y"},
       "tools/other"},
      {"a sibling of a nested fixed folder, streamed zip",
       true,
       true,
       false,
       "tools/svo",
       {"tools/svo/x", "tools/other/y"},
       "tools/other"},
      {"a nested fixed folder alone", true, true, false, "tools/svo", {"tools/svo/x"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "svo" + std::to_string(++n);
    std::vector<Member> members;
    std::vector<ZipItem> items;
    for (std::string name : c.names) {
      if (name.rfind("svo/", 0) == 0) name = id + name.substr(3);
      members.push_back(Regular(name, "pwned"));
      items.push_back(File(name, "pwned"));
    }
    std::string body;
    if (c.zip) {
      testing::MakeZip(work + "/svo.zip", items);
      body = ReadTestFile(work + "/svo.zip");
    } else {
      body = Gzip(Tar(members), work);
    }
    const std::string file = "/pkgs/" + id + (c.zip ? ".zip" : ".tar.gz");
    kelt::testing::Route route;
    route.body = body;
    route.content_type = "application/octet-stream";
    route.ranges = c.ranges;
    server_.Set(file, route);
    v_api::VaskPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.ForceClean = c.single;
    p.Dir = c.dir;
    p.Url = server_.Url(file);
    p.Hash = "sha256-" + Sha256Hex(body);
    auto [rec, err] = InstallPackage(cache_, p.Id, p.Version, false, {},
                                     nullptr, nullptr, nullptr, &p);

    EXPECT_EQ(ReadTestFile(victim), "original");
    EXPECT_EQ(testing::ModeOf(victim), 0755);
    EXPECT_FALSE(testing::AnyStaging(cache_));
    if (c.refused.empty()) {
      EXPECT_FALSE(err) << err.Message();
      const std::string into = c.single ? cache_ + "/" + id : cache_;
      for (const auto& m : members) EXPECT_EQ(ReadTestFile(into + "/" + m.name), "pwned");
      continue;
    }
    EXPECT_NE(err.Message().find(cache_ + "/" + c.refused + ": illegal file path"),
              std::string::npos)
        << err.Message();
    EXPECT_FALSE(rec);
    EXPECT_FALSE(fs::exists(cache_ + "/" + id));
    EXPECT_FALSE(!c.dir.empty() && fs::exists(cache_ + "/" + c.dir));
  }
}

// The same refusals when the hostile entry comes in the middle of an archive that is being
// unpacked while it downloads: a tar.xz whose extraction has begun before it arrives, or a zip
// whose central directory was read ahead.
TEST_F(VaskHostile, HostileEntriesArrivingMidStreamAreRefused) {
  const std::string work = MakeTempDir("work");
  struct Case {
    std::vector<Member> tar;
    std::vector<ZipItem> zip;  // when there is no tar
  };
  const std::vector<Case> hostile = {
      {{Symlink("pkg/esc", "../../../sentinel")}, {}},
      {{Symlink("pkg/d", sentinel_), Regular("pkg/d/victim", "pwned")}, {}},
      {{Regular("../sentinel/victim", "pwned")}, {}},
      {{Typed("pkg/hard", '1', sentinel_ + "/victim")}, {}},
      {{Typed("pkg/dev", '3')}, {}},
      {{}, {Link("pkg/esc", "../../../sentinel")}},
      {{}, {Link("pkg/d", sentinel_), File("pkg/d/victim", "pwned")}},
      {{}, {Link("pkg/l", "x"), Link("pkg/x", "../../../sentinel")}},
      {{}, {File("../sentinel/victim", "pwned")}},
  };
  const auto before = Contents(sentinel_);
  int i = 0;
  for (const auto& tail : hostile) {
    const bool zip = tail.tar.empty();
    SCOPED_TRACE(zip ? tail.zip.back().name : tail.tar.front().name);
    const std::string id = "m" + std::to_string(++i);
    std::string body;
    if (zip) {
      ZipItem big = File("pkg/a-big", testing::Noise(4 << 20));
      big.store = true;
      std::vector<ZipItem> items = {big};
      items.insert(items.end(), tail.zip.begin(), tail.zip.end());
      testing::MakeZip(work + "/m.zip", items);
      body = ReadTestFile(work + "/m.zip");
    } else {
      std::vector<Member> members = {Regular("pkg/a-big", testing::Noise(4 << 20))};
      members.insert(members.end(), tail.tar.begin(), tail.tar.end());
      body = testing::Xz(Tar(members), work);
    }
    const std::string file = "/pkgs/" + id + (zip ? ".zip" : ".tar.xz");
    auto held = testing::ServeHeld(server_, file, body, 3 << 20);
    v_api::VaskPackage p;
    p.Id = id;
    p.Version = "1.0.0";
    p.Url = server_.Url(file);
    p.Hash = "sha256-" + Sha256Hex(body);
    auto run = std::async(std::launch::async, [&] {
      return InstallPackage(cache_, p.Id, p.Version, false, {}, nullptr,
                            nullptr, nullptr, &p);
    });
    testing::ReleaseAtEnd release{held};
    // A zip streams once its central directory is read; the names it holds are refused
    // before anything is written.
    EXPECT_TRUE(testing::WaitUntil([&] {
      return zip ? held->parts > 0 && held->reached.load()
                 : !testing::FindInStaging(cache_, "a-big").empty();
    })) << "the extraction had not begun";
    held->released = true;
    auto [rec, err] = run.get();
    EXPECT_TRUE(err) << "installed";
    EXPECT_FALSE(rec);
    EXPECT_EQ(Violations(cache_), std::vector<std::string>{});
    EXPECT_EQ(Contents(sentinel_), before);
    EXPECT_FALSE(testing::AnyStaging(cache_));
    EXPECT_FALSE(fs::exists(cache_ + "/local.json"));
    EXPECT_FALSE(fs::exists(cache_ + "/" + id + "-v1.0.0"));
  }
}

}  // namespace
}  // namespace kelt::vask::v_go
