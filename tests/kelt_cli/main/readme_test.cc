// The README's "Serving your own packages" as a newcomer runs it: its shell blocks, as written,
// in an empty folder with a fresh HOME, against a site on 127.0.0.1 that serves what they
// published (the one address the README leaves to the reader is that site's).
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

// The ```sh blocks of the section, and where the text "Serve the folder" falls among them
// (the number of blocks before it).
struct Section {
  std::vector<std::string> blocks;
  size_t publishing = 0;
};

Section ReadSection(const std::string& readme, const std::string& heading) {
  Section s;
  size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return s;
  const size_t end = readme.find("\n## ", at + 1);
  const std::string text = readme.substr(at, end == std::string::npos ? end : end - at);
  const size_t serve = text.find("Serve the folder");
  for (size_t from = text.find("```sh\n"); from != std::string::npos;
       from = text.find("```sh\n", from)) {
    const size_t body = from + 6, close = text.find("\n```\n", body);
    if (close == std::string::npos) break;
    s.blocks.push_back(text.substr(body, close + 1 - body));
    if (serve != std::string::npos && from < serve) s.publishing = s.blocks.size();
    from = close + 5;
  }
  return s;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(KeltReadme, ServingYourOwnPackagesRunsAsWritten) {
  const Section section = ReadSection(ReadTestFile(KELT_README), "## Serving your own packages");
  ASSERT_GE(section.blocks.size(), 3u);
  ASSERT_GT(section.publishing, 0u);
  ASSERT_LT(section.publishing, section.blocks.size());

  FixtureServer site;
  const std::string address = "https://packages.example.com/kelt";
  const std::string work = MakeTempDir("readme");
  // `kelt` on the search path, as an installed program is.
  const std::string bin = MakeTempDir("bin");
  fsys::create_symlink(KELT_BINARY, bin + "/kelt");
  KeltOptions opts;
  opts.cwd = work;
  opts.env = {{"PATH", bin + ":" + std::string(std::getenv("PATH"))}, {"KELT_CI", "true"}};
  auto run = [&](size_t from, size_t to) {
    std::string script = "set -e\n";
    for (size_t i = from; i < to; ++i) script += section.blocks[i];
    return RunKeltAt("/bin/bash",
                     {"-c", ReplaceAll(script, address, site.Url("/kelt"))}, opts);
  };

  KeltResult published = run(0, section.publishing);
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  for (const auto& e : fsys::recursive_directory_iterator(work + "/site")) {
    if (!e.is_regular_file()) continue;
    site.Serve("/kelt/" + fsys::relative(e.path(), work + "/site").string(),
               ReadTestFile(e.path()), "application/octet-stream");
  }
  KeltResult used = run(section.publishing, section.blocks.size());
  EXPECT_EQ(used.status, 0) << used.out << used.err;
  EXPECT_NE(used.out.find("hello from my package\n"), std::string::npos) << used.out;
  EXPECT_NE(used.out.find(TestHome() + "/.varnel/kelt/installs/archive/hello-v1.0.0/hello\n"),
            std::string::npos)
      << used.out;
  // Removed again, leaving nothing of it.
  EXPECT_FALSE(fsys::exists(TestHome() + "/.varnel/kelt/installs/archive/hello-v1.0.0"));
  EXPECT_NE(RunKelt({"where", "hello"}).status, 0);
}

}  // namespace
}  // namespace kelt::testing
