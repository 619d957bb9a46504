#include "vask/v_go/unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>

#include "base/format.h"
#include "base/fs.h"
#include "base/url.h"
#include "vask/v_api/state.h"
#include "vask/v_go/unpack_paths.h"
#include "vask/v_go/unpack_zip.h"

namespace kelt::vask::v_go {

namespace {

std::mutex g_cache_mu;
std::string g_cache;

// Archive kinds by the ending of a URL path or file name; the first row that fits wins.
struct Kind {
  const char* ending;
  const char* name;
  const char* tar_letter;  // null: not a tar archive
};
constexpr Kind kKinds[] = {
    {".zip", "zip", nullptr},   {".tar.bz", "tar.bz", "j"}, {".tbz", "tbz", "j"},
    {".tar.xz", "tar.xz", "J"}, {".txz", "txz", "J"},       {".tar.gz", "tar.gz", "z"},
    {".tgz", "tgz", "z"},       {".emz", "emz", nullptr},
};

const Kind* KindOf(const std::string& name) {
  for (const Kind& k : kKinds) {
    std::string_view e = k.ending;
    if (name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
      return &k;
  }
  return nullptr;
}

}  // namespace

void SetUnpackCacheFolder(std::string folder) {
  std::lock_guard<std::mutex> l(g_cache_mu);
  g_cache = std::move(folder);
}

std::string UnpackCacheFolder() {
  std::lock_guard<std::mutex> l(g_cache_mu);
  return g_cache;
}

std::string getExtension(const std::string& text) {
  if (text == "*") return "*";
  std::string p = text;
  if (auto [u, err] = url::Parse(text); !err) p = u.PathUnescaped();
  const Kind* k = KindOf(p);
  return k ? k->name : "";
}

std::pair<std::vector<std::string>, Error> doUnpack(const std::string& archive,
                                                    const std::string& dest, bool sharingFolder) {
  if (archive.empty()) return {{}, Error()};
  v_api::DoPrint(Sprintf("Unpacking %s to %s\n", archive, dest));
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) {
    if (Error e = fs::MkdirAll(dest, 0755)) return {{}, e};
  }

  // The listing reads the archive through its own handle while it is extracted.
  std::future<std::pair<std::vector<std::string>, Error>> listing;
  if (sharingFolder) {
    try {
      listing = std::async(std::launch::async, [&] { return ListZipFiles(archive, dest); });
    } catch (const std::system_error&) {
      listing = std::async(std::launch::deferred, [&] { return ListZipFiles(archive, dest); });
    }
  }

  const Kind* kind = KindOf(archive);
  if (!kind || (!kind->tar_letter && std::string_view(kind->name) != "zip"))
    return {{}, Errorf("%s - unsupported archive", archive)};
  Error extract_err;
  if (kind->tar_letter) {
    extract_err = doUnpackTar(archive, dest, kind->tar_letter);
  } else {
    bool cancelled = false;
    extract_err = unzipArchive(archive, dest, &cancelled);
  }
  if (extract_err) {
    if (::unlink(archive.c_str()) != 0)
      return {{},
              Errorf("extraction failed: %w; also failed to remove archive: %v", extract_err,
                     PathError("remove", archive, errno))};
    return {{}, Errorf("extraction failed: %w", extract_err)};
  }

  // A cancelled package leaves nothing behind; the archive cache, which holds other
  // packages and the library's records, is never removed.
  if (v_api::GetCancelToken() && !isSharedDestination(realPathOr(dest))) {
    std::error_code ec;
    std::filesystem::remove_all(dest, ec);
  }
  if (sharingFolder) return listing.get();
  return {{}, Error()};
}

}  // namespace kelt::vask::v_go
