// A package site for tests: zip archives and the catalogue (manifest.zip with its time
// stamp) served by an HTTPS fixture server on 127.0.0.1, and the settings that point a HOME
// at it (the archive engine only, every other remote address on a closed loopback port).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture_server.h"

namespace kelt::testing {

struct ZipEntry {
  std::string name;  // a trailing "/" makes a folder
  std::string data;
  unsigned mode = 0644;
};

// A zip file (deflate) holding the entries, written by libzip.
std::string ZipBytes(const std::vector<ZipEntry>& entries);
// "sha256-" and the hexadecimal SHA-256 of `data`, the form of a catalogue archive check.
std::string Sha256Check(const std::string& data);

// A download that a test holds: the server sends the first byte, marks `started` and sends
// the rest only once `released` is set (at most a minute later).
struct DownloadHold {
  std::atomic<bool> started{false}, released{false};
};

class PackageSite {
 public:
  PackageSite() = default;

  FixtureServer& Server() { return server_; }
  std::string Url(const std::string& path = "") const { return server_.Url(path); }

  // Serves a zip of the entries at /archives/<file> and returns the catalogue's archive
  // object for it: {"os":"linux","arch":"amd64","url":...,"signature":...}.
  std::string Archive(const std::string& file, const std::vector<ZipEntry>& entries);
  // The same for an archive of any kind, given whole (`file` names its kind).
  std::string ArchiveFile(const std::string& file, const std::string& bytes);
  // The same, with the download held by `hold`.
  std::string HeldArchive(const std::string& file, const std::vector<ZipEntry>& entries,
                          std::shared_ptr<DownloadHold> hold);
  // A held download of an archive of any kind, given whole (`file` names its kind, as in
  // "tool.tar.gz").
  std::string HeldArchiveBytes(const std::string& file, const std::string& bytes,
                               std::shared_ptr<DownloadHold> hold);
  // The archive that Archive or ArchiveFile serves for `file`.
  const std::string& ArchiveBytes(const std::string& file) const { return archives_.at(file); }

  // Publishes a catalogue made of the entries (JSON object texts) as one manifest file, with
  // a newer time stamp than the one before, so the next synchronisation takes it.
  void Publish(const std::vector<std::string>& entries);
  // The same with several manifest files, each a name and its entries.
  void PublishFiles(const std::vector<std::pair<std::string, std::vector<std::string>>>& files);

  // Writes kelt.ini and settings.toml into <home>/.varnel/kelt: the archive engine, the
  // catalogue and package types of this site, this site as the one package source "GA".
  // `extraIni` lines are added to the [settings] section.
  void Configure(const std::string& home, const std::string& extraIni = "");

 private:
  FixtureServer server_;
  int stamp_ = 1000;
  std::map<std::string, std::string> archives_;  // file -> archive
};

// A catalogue entry of the archive engine: id, version, package type "tools", then `extra`
// (more JSON members, each followed by a comma) and the archives.
std::string ArchiveEntry(const std::string& id, const std::string& version,
                         const std::string& archive, const std::string& extra = "");

}  // namespace kelt::testing
