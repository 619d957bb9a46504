/*
 * Gives each test a HOME of its own: main registers a listener that makes the folder before a test
 * and deletes it afterwards. The helpers share g_home, so MakeTempDir is useful only once a test
 * has started.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kelt::testing {

namespace {

std::string g_home;
int g_counter = 0;

class FreshHome : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelt-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    g_home = tmpl;
    ::setenv("HOME", g_home.c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(g_home, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links; without the second check a link's target outside the test's
      // home would have its permissions changed.
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(g_home, ec);
  }
};

}  // namespace

const std::string& TestHome() { return g_home; }

std::string MakeTempDir(const std::string& name) {
  // The counter is not reset, so two calls with "log" give, say, log-1 and log-2.
  auto p = std::filesystem::path(g_home) / (name + "-" + std::to_string(++g_counter));
  std::filesystem::create_directories(p);
  return p.string();
}

void WriteTestFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << data;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadTestFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kelt::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new kelt::testing::FreshHome);
  return RUN_ALL_TESTS();
}
