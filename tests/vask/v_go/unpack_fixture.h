// Zip archives built by the tests with libzip, and helpers to look at what an unpack wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fixture_server.h"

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

// An archive the server answers at a path with its first `hold_at` bytes, and the rest once
// `released` is set (at most five minutes later: a slow file system stages slowly). Ranges
// "bytes=N-" are answered with 206. With `drop` the first answer ends at the hold, the connection
// closed; with `ranges_after_drop` off, the answers after that ignore a range and send the whole
// file. A request for a part with an end ("bytes=N-M", "bytes=-N") is answered at once and counted
// apart (`parts`).
struct HeldArchive {
  std::string body;
  size_t hold_at = 0;
  bool drop = false;
  bool ranges_after_drop = true;
  std::atomic<bool> reached{false}, released{false};
  std::atomic<int> requests{0};
  std::atomic<int> ranged{0};  // answers that sent only the rest of the file
  std::atomic<int> parts{0};   // parts with an end that were answered
};
// Releases the held answer when it goes, however the test ends.
struct ReleaseAtEnd {
  std::shared_ptr<HeldArchive> held;
  ~ReleaseAtEnd() { held->released = true; }
};
std::shared_ptr<HeldArchive> ServeHeld(kelt::testing::FixtureServer& server,
                                       const std::string& path, std::string body, size_t hold_at);

// Until `pred` holds, at most a minute; whether it came to hold.
bool WaitUntil(const std::function<bool()>& pred);
// The first path below `root` (a few levels deep) whose name is `name` and that lies inside
// an unpack's staging folder; "" when there is none.
std::string FindInStaging(const std::string& root, const std::string& name);
// Whether a staging folder is anywhere below `root`.
bool AnyStaging(const std::string& root);
// The inode of a path (not following links); 0 when it does not exist.
uint64_t InodeOf(const std::string& path);
// Incompressible bytes (the same for the same length).
std::string Noise(size_t n);
// `tar` compressed by xz in small blocks, so a decompressor can give out the start of it
// before the rest has arrived.
std::string Xz(const std::string& tar, const std::string& work);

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
