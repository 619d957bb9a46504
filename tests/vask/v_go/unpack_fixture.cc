#include "unpack_fixture.h"

#include <zip.h>

#include <filesystem>
#include <stdexcept>

#include "base/encoding.h"
#include "vask/v_api/state.h"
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

void MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open " + path);
  for (const ZipItem& it : items) {
    // libzip keeps the buffer until zip_close; the items outlive it.
    zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      zip_source_free(src);
      throw std::runtime_error(std::string("zip_file_add ") + it.name + ": " + zip_strerror(za));
    }
    uint32_t attrs = it.dos_attrs;
    if (it.opsys == ZIP_OPSYS_UNIX) {
      mode_t type = it.type == ZipItem::kDir    ? S_IFDIR
                    : it.type == ZipItem::kLink ? S_IFLNK
                                                : S_IFREG;
      attrs = static_cast<uint32_t>(type | it.mode) << 16;
    }
    zip_file_set_external_attributes(za, idx, 0, it.opsys, attrs);
    zip_set_file_compression(za, idx, it.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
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
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

void UnpackTest::SetUp() {
  old_umask_ = ::umask(022);
  SetUnpackCacheFolder("");
  v_api::SetLineConsumer([](const std::string&) {});  // keep the test output quiet
}

void UnpackTest::TearDown() {
  v_api::SetLineConsumer(nullptr);
  ::umask(old_umask_);
  SetUnpackCacheFolder("");
}

}  // namespace kelt::vask::v_go::testing
