// The README's "Serving your own packages" as a newcomer runs it: its shell blocks, as written,
// one after another in an empty folder with a fresh HOME, against a site on 127.0.0.1 that
// serves what they published so far. The site stands in for the README's Python server, and
// the installer page's daemon is left out: those are the ```bash blocks, which the tests do
// not run (a fixed port each).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelt_runner.h"
#include "support/fixture_server.h"
#include "support/test_env.h"

namespace kelt::testing {
namespace {

namespace fsys = std::filesystem;

// The ```sh blocks of the section.
std::vector<std::string> ShellBlocks(const std::string& readme, const std::string& heading) {
  std::vector<std::string> blocks;
  size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return blocks;
  const size_t end = readme.find("\n## ", at + 1);
  const std::string text = readme.substr(at, end == std::string::npos ? end : end - at);
  for (size_t from = text.find("```sh\n"); from != std::string::npos;
       from = text.find("```sh\n", from)) {
    const size_t body = from + 6, close = text.find("\n```\n", body);
    if (close == std::string::npos) break;
    blocks.push_back(text.substr(body, close + 1 - body));
    from = close + 5;
  }
  return blocks;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(KeltReadme, ServingYourOwnPackagesRunsAsWritten) {
  const std::vector<std::string> blocks =
      ShellBlocks(ReadTestFile(KELT_README), "## Serving your own packages");
  ASSERT_GE(blocks.size(), 5u);

  FixtureServer site;
  const std::string address = "https://127.0.0.1:8443";
  const std::string work = MakeTempDir("readme");
  // `kelt` on the search path, as the README's Build section puts it.
  const std::string bin = MakeTempDir("bin");
  fsys::create_symlink(KELT_BINARY, bin + "/kelt");
  KeltOptions opts;
  opts.cwd = work;
  opts.env = {{"PATH", bin + ":" + std::string(std::getenv("PATH"))}, {"KELT_CI", "true"}};
  std::string out;
  for (const std::string& block : blocks) {
    KeltResult r =
        RunKeltAt("/bin/bash", {"-c", "set -e\n" + ReplaceAll(block, address, site.Url(""))}, opts);
    ASSERT_EQ(r.status, 0) << block << r.out << r.err;
    out += r.out;
    // What the folder `site` holds now is what the site serves.
    if (!fsys::exists(work + "/site")) continue;
    for (const auto& e : fsys::recursive_directory_iterator(work + "/site")) {
      if (!e.is_regular_file()) continue;
      site.Serve("/" + fsys::relative(e.path(), work + "/site").string(), ReadTestFile(e.path()),
                 "application/octet-stream");
    }
  }
  const std::string cache = TestHome() + "/.varnel/kelt/installs/archive";
  EXPECT_NE(out.find("hello from my package\n"), std::string::npos) << out;
  EXPECT_NE(out.find(cache + "/hello-v1.0.0/hello\n"), std::string::npos) << out;
  // The second version and the second package, from the catalogue made again.
  EXPECT_NE(out.find("hello from version 1.1.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hello from world\n"), std::string::npos) << out;
  // The recipe's install wrote its three files beside it, and `where` in its folder answers
  // the pinned version, outside it the newest.
  EXPECT_NE(out.find("autogen\npkg.kelt\npkg.lock\nuser.vnconf\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hello = [{version = \"1.0.0\", installer = \"archive\""), std::string::npos)
      << out;
  EXPECT_NE(out.find(cache + "/hello-v1.0.0/hello\n" + cache + "/hello-v1.1.0/hello\n"),
            std::string::npos)
      << out;
  // Removed again, leaving nothing of them.
  for (const char* folder : {"hello-v1.0.0", "hello-v1.1.0", "world-v2.0.0"})
    EXPECT_FALSE(fsys::exists(cache + "/" + folder)) << folder;
  EXPECT_NE(RunKelt({"where", "hello"}).status, 0);
  EXPECT_NE(RunKelt({"where", "world"}).status, 0);
}

}  // namespace
}  // namespace kelt::testing
