/*
 * Builds the archives and the slow HTTP answer that the unpack tests feed in, and reads back what
 * an unpack left on disk. Tests describe a zip as a list of items, which MakeZip turns into a file
 * through libzip. ServeHeld shares one HeldArchive between the server's handler and the test: the
 * test waits for `reached`, acts while the answer is stuck, then sets `released`. The tree walks
 * end at the first iteration error, so a root that can't be opened looks the same as an empty one.
 */
#include "unpack_fixture.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/encoding.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_go/staging.h"
#include "vask/v_go/unpack.h"
#include "vask/v_http/hash.h"

namespace kelt::vask::v_go::testing {

ZipItem File(std::string name, std::string data, mode_t mode) {
  ZipItem i;
  i.name = std::move(name);
  i.data = std::move(data);
  i.mode = mode;
  return i;
}

ZipItem Dir(std::string name, mode_t mode) {
  ZipItem i;
  i.name = std::move(name);
  i.type = ZipItem::kDir;
  i.mode = mode;
  return i;
}

ZipItem Link(std::string name, std::string target) {
  ZipItem i;
  i.name = std::move(name);
  i.data = std::move(target);
  i.type = ZipItem::kLink;
  i.mode = 0777;
  return i;
}

std::shared_ptr<HeldArchive> ServeHeld(kelt::testing::FixtureServer& server,
                                       const std::string& path, std::string body, size_t hold_at) {
  auto held = std::make_shared<HeldArchive>();
  held->body = std::move(body);
  held->hold_at = hold_at;
  server.Handle(path, [held](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    const size_t size = held->body.size();
    size_t from = 0, to = 0, tail = 0;
    // A range with an open end, such as "bytes=5-", fills only one number here, so it is neither
    // suffix nor bounded and goes on to the held answer below.
    const bool suffix = std::sscanf(range.c_str(), "bytes=-%zu", &tail) == 1 && tail > 0;
    const bool bounded = std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to) == 2;
    if (suffix || (bounded && from <= to && from < size)) {
      if (suffix) from = size - std::min(tail, size), to = size - 1;
      to = std::min(to, size - 1);
      ++held->parts;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                          "/" + std::to_string(size));
      // httplib applies the parsed ranges to a response by itself, which would cut the already cut
      // body again.
      const_cast<httplib::Request&>(req).ranges.clear();
      res.set_content(held->body.substr(from, to - from + 1), "application/octet-stream");
      return;
    }
    const int n = held->requests++;
    const bool first = n == 0;
    size_t start = 0;
    if (!range.empty() && (first || !held->drop || held->ranges_after_drop) &&
        std::sscanf(range.c_str(), "bytes=%zu-", &start) == 1 && start < held->body.size()) {
      res.status = 206;
      ++held->ranged;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(held->body.size() - 1) + "/" +
                                          std::to_string(held->body.size()));
    } else {
      // sscanf may have stored a start past the end, and the length below would then wrap around.
      start = 0;
    }
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_content_provider(
        held->body.size() - start, "application/octet-stream",
        [held, start, first](size_t offset, size_t, httplib::DataSink& sink) {
          const size_t at = start + offset;
          if (first && at == held->hold_at) {
            held->reached = true;
            for (int i = 0; i < 30000 && !held->released; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Returning false makes httplib close the connection short of the announced length, as
            // a broken download would.
            if (held->drop) return false;
          }
          // The first answer's chunks stop at the hold so that one of them starts right on it:
          // with hold_at 100000 they cover 0 to 65536, then 65536 to 100000, and the next call
          // waits.
          const size_t end = first && at < held->hold_at ? held->hold_at : held->body.size();
          return sink.write(held->body.data() + at, std::min<size_t>(end - at, 64 * 1024));
        });
  });
  return held;
}

bool WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::string FindInStaging(const std::string& root, const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == name &&
        it->path().string().find(std::string("/") + kStagingPrefix) != std::string::npos)
      return it->path().string();
    // Direct children of root have depth 0, so the deepest names compared have six parts, as in
    // a/b/c/d/e/f.
    if (it.depth() > 4) it.disable_recursion_pending();
  }
  return "";
}

bool AnyStaging(const std::string& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(".kelt-unpack", 0) == 0) return true;
  }
  return false;
}

uint64_t InodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Noise(size_t n) {
  std::string s(n, '\0');
  // The start is fixed, which makes a shorter result a prefix of a longer one, and not zero,
  // because these shifts would keep a zero at zero.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string Xz(const std::string& tar, const std::string& work) {
  const std::string file = work + "/s.tar";
  kelt::testing::WriteTestFile(file, tar);
  // xz replaces s.tar with s.tar.xz, and -f lets a later call in the same folder overwrite the
  // earlier result. `work` must not contain a single quote.
  const std::string cmd = "xz -1 -f -T2 --block-size=262144 '" + file + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  return kelt::testing::ReadTestFile(file + ".xz");
}

void MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open " + path);
  for (const ZipItem& it : items) {
    // libzip keeps the buffer until zip_close; the items outlive it.
    zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
    // The raw flag stores the name's bytes as given. A folder goes in the same way, as an empty
    // member whose trailing slash the caller supplies.
    zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      // The archive takes over the source only when the add succeeds.
      zip_source_free(src);
      throw std::runtime_error(std::string("zip_file_add ") + it.name + ": " + zip_strerror(za));
    }
    uint32_t attrs = it.dos_attrs;
    if (it.opsys == ZIP_OPSYS_UNIX) {
      mode_t type = it.type == ZipItem::kDir    ? S_IFDIR
                    : it.type == ZipItem::kLink ? S_IFLNK
                                                : S_IFREG;
      // Unix creators keep type and mode in the upper 16 bits: a link is 0120777, or 0xA1FF, and
      // gives 0xA1FF0000.
      attrs = static_cast<uint32_t>(type | it.mode) << 16;
    }
    zip_file_set_external_attributes(za, idx, 0, it.opsys, attrs);
    zip_set_file_compression(za, idx, it.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The compressing and writing happen in zip_close. When it fails the archive is still open, and
  // the message has to be copied before zip_discard frees it.
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close " + path + ": " + msg);
  }
}

std::string Sha256Hex(const std::string& data) {
  v_http::Sha256 sha;
  sha.Update(data.data(), data.size());
  auto d = sha.Final();
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory follows links, so a link to a folder needs the second test to be listed without
    // the slash.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

void UnpackTest::SetUp() {
  old_umask_ = ::umask(022);
  v_api::SetLineConsumer([](const std::string&) {});  // keep the test output quiet
}

void UnpackTest::TearDown() {
  // The consumer is process-wide and would carry over into the next test.
  v_api::SetLineConsumer(nullptr);
  ::umask(old_umask_);
}

}  // namespace kelt::vask::v_go::testing
