// Zip archives built by the tests with libzip, and helpers to look at what an unpack wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kelt::vask::v_go::testing {

struct ZipItem {
  enum Type { kFile, kDir, kLink };
  std::string name;
  std::string data;  // content, or the link target
  Type type = kFile;
  mode_t mode = 0644;
  uint8_t opsys = 3;       // Unix
  uint32_t dos_attrs = 0;  // external attributes for DOS-family creators
  bool store = false;      // stored instead of deflated
};
ZipItem File(std::string name, std::string data, mode_t mode = 0644);
ZipItem Dir(std::string name, mode_t mode = 0755);
ZipItem Link(std::string name, std::string target);

void MakeZip(const std::string& path, const std::vector<ZipItem>& items);

// The SHA-256 digest of `data`, hexadecimal, as a package's hash text carries it.
std::string Sha256Hex(const std::string& data);

// Permission bits of a path (not following links); -1 when it does not exist.
int ModeOf(const std::string& path);
// True when something (a link too) is at the path.
bool Exists(const std::string& path);
// Every path below `root` (relative, links not followed), folders with a trailing "/".
std::set<std::string> Tree(const std::string& root);

// Clears the process-wide state the unpacker reads (cancel flag, cache folder) and fixes the
// umask, so modes can be compared.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  mode_t old_umask_ = 0;
};

}  // namespace kelt::vask::v_go::testing
