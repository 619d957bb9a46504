/*
 * Builds zip archives in memory, serves them over the fixture server and writes the settings that
 * point a home folder at it. Each archive method returns a JSON object with the URL and the
 * SHA-256 check of the bytes served; a test wraps that text with ArchiveEntry and hands the
 * entries to Publish, which zips them as the catalogue. The URLs carry the port of `server_`, so
 * these texts and the configured files hold only while that PackageSite lives.
 */
#include "support/package_site.h"

#include <openssl/evp.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/test_env.h"

namespace kelt::testing {

std::string ZipBytes(const std::vector<ZipEntry>& entries) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!buf) throw std::runtime_error("zip buffer");
  // zip_open_from_source takes over one reference and zip_close drops it. This extra one keeps the
  // buffer alive so the finished zip can be read back below.
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &zerr);
  if (!z) throw std::runtime_error("zip open");
  for (const ZipEntry& e : entries) {
    zip_int64_t at;
    if (!e.name.empty() && e.name.back() == '/') {
      at = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the bytes with the caller: libzip reads them only in zip_close, so
      // `entries` must stay unchanged until then.
      zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      at = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
      // zip_file_add owns the source only when it succeeds; after a failure it is still ours to
      // free.
      if (at < 0) zip_source_free(s);
    }
    if (at < 0) throw std::runtime_error("zip add " + e.name);
    // Unix attributes sit in the upper 16 bits: the file type joined with the mode. A file with
    // mode 0644 gives 0100644, stored as 0x81A40000.
    unsigned type = e.name.back() == '/' ? 0040000u : 0100000u;
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                     (type | e.mode) << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip close");
  std::string out;
  if (zip_source_open(buf) == 0) {
    char chunk[65536];
    for (zip_int64_t n; (n = zip_source_read(buf, chunk, sizeof chunk)) > 0;)
      out.append(chunk, static_cast<size_t>(n));
    zip_source_close(buf);
  }
  zip_source_free(buf);
  return out;
}

std::string Sha256Check(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out = "sha256-";
  // Two digits and the terminating null. The 32 digest bytes make 64 digits, so the result has 71
  // characters with its prefix.
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

namespace {

// The catalogue's archive object for a zip served at `url`.
std::string ArchiveObject(const std::string& url, const std::string& zip) {
  // Both values are pasted in without JSON escaping, so the URL must not contain quotes or
  // backslashes.
  return R"({"os":"linux","arch":"amd64","url":")" + url + R"(","signature":")" + Sha256Check(zip) +
         "\"}";
}

}  // namespace

std::string PackageSite::Archive(const std::string& file, const std::vector<ZipEntry>& entries) {
  return ArchiveFile(file, ZipBytes(entries));
}

std::string PackageSite::ArchiveFile(const std::string& file, const std::string& bytes) {
  // Kept for ArchiveBytes; a second call with the same `file` replaces both this copy and the
  // route.
  archives_[file] = bytes;
  std::string url = Url("/archives/" + file);
  Route route;
  route.body = bytes;
  route.content_type = "application/zip";
  route.ranges = true;
  server_.Set("/archives/" + file, std::move(route));
  return ArchiveObject(url, bytes);
}

std::string PackageSite::HeldArchive(const std::string& file, const std::vector<ZipEntry>& entries,
                                     std::shared_ptr<DownloadHold> hold) {
  return HeldArchiveBytes(file, ZipBytes(entries), std::move(hold));
}

std::string PackageSite::HeldArchiveBytes(const std::string& file, const std::string& bytes,
                                          std::shared_ptr<DownloadHold> hold) {
  // Shared, because the handler runs on server threads after this method has returned.
  auto zip = std::make_shared<const std::string>(bytes);
  // The first byte goes at once; the rest waits for the release.
  auto provide = [zip, hold](size_t offset, size_t, httplib::DataSink& sink) {
    // httplib calls the provider again with the offset moved on by what was written. The call at 0
    // sends one byte, the call at 1 waits up to 6000 pauses of 10 ms and then sends the rest,
    // released or not.
    if (offset == 0) {
      hold->started = true;
      return sink.write(zip->data(), 1);
    }
    for (int i = 0; i < 6000 && !hold->released; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sink.write(zip->data() + offset, zip->size() - offset);
  };
  server_.Handle("/archives/" + file,
                 [zip, provide](const httplib::Request& req, httplib::Response& res) {
                   // Only a GET uses the provider, so a HEAD neither waits nor sets `started`.
                   if (req.method == "GET")
                     res.set_content_provider(zip->size(), "application/zip", provide);
                   else
                     res.set_content(*zip, "application/zip");
                 });
  return ArchiveObject(Url("/archives/" + file), *zip);
}

void PackageSite::Publish(const std::vector<std::string>& entries) {
  PublishFiles({{"packages.json", entries}});
}

void PackageSite::PublishFiles(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
  std::vector<ZipEntry> zip = {{"manifest/", ""}};
  for (const auto& [name, entries] : files) {
    std::string doc = "[";
    // Entries A and B give "[\nA,\nB\n]"; an empty list gives "[\n]", still a valid array.
    for (size_t i = 0; i < entries.size(); ++i) doc += (i ? ",\n" : "\n") + entries[i];
    zip.push_back({"manifest/" + name, doc + "\n]"});
  }
  server_.Serve("/manifest.zip", ZipBytes(zip), "application/zip");
  // Set after the zip, so a client that sees the new stamp finds the new catalogue. The first
  // publication is stamped 1001, the next 1002.
  server_.Serve("/manifest.zip.timestamp", std::to_string(++stamp_) + "\n", "text/plain");
}

void PackageSite::Configure(const std::string& home, const std::string& extraIni) {
  server_.Serve("/packages_types.json", "[]");
  server_.Serve("/packages_types.json.timestamp", "1000\n", "text/plain");
  const std::string off = "https://127.0.0.1:9/none";
  const std::string dir = home + "/.varnel/kelt";
  // `extraIni` goes last because [settings] is the only section, so its lines fall into it.
  WriteTestFile(dir + "/kelt.ini",
                "[settings]\nengines = archive\nassetsManifest = " + Url("/manifest.zip") +
                    "\nassetsPkgTypes = " + Url("/packages_types.json") + "\nassetsGui = " + off +
                    "/gui.zip\nassetsSettings = " + off +
                    "/settings.zip\nzendrelInstallerUpdates = " + off +
                    "\nsfOauthBaseUrl = " + off + "/\n" + extraIni);
  WriteTestFile(dir + "/settings.toml",
                "[[remotes.sources]]\nname = \"GA\"\nurl = \"" + Url("/") + "\"\n");
}

std::string ArchiveEntry(const std::string& id, const std::string& version,
                         const std::string& archive, const std::string& extra) {
  // `extra` lands between two members, hence its trailing comma: "name":"x", fits, and so does an
  // empty text. `archive` may hold several objects joined by commas.
  return R"({"id":")" + id + R"(","installerType":"archive","version":")" + version +
         R"(","packageType":"tools",)" + extra + R"("archives":[)" + archive + "]}";
}

}  // namespace kelt::testing
