// Installing one external engine: its archive for this platform is found in the manifest
// (the package sites as fallback), downloaded into a temporary folder, checked against its
// hash or signature, unpacked beside the engine folder and swapped into place when complete.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelt_core/metadata/package.h"
#include "kelt_libs/assets/assets.h"
#include "kelt_libs/util/system.h"
#include "kelt_libs/util/util.h"
#include "kelt_libs/util/vaskgo.h"

namespace kelt::kelt_engines::kelt_engine {

class ReplacedEngine;

struct InstallEngineParams {
  std::string EngineName;     // also its package id in the manifest and on the sites
  std::string EngineVersion;  // empty for the newest
  std::shared_ptr<kelt_libs::util::VaskGoAPI> Vask;
  std::shared_ptr<kelt_libs::util::SystemAPI> System;
  std::shared_ptr<kelt_libs::util::UtilAPI> Util;
  std::optional<std::vector<kelt_core::metadata::Package>> Manifest;  // absent: from the assets
  std::shared_ptr<kelt_libs::assets::AssetsAPI> Assets;               // absent: a mirror of its own
  // When set, an engine folder that the install replaces is kept here instead of removed.
  std::shared_ptr<ReplacedEngine> Replaced;
};

// The folder of an engine that an update replaced, kept until the new engine has proved
// itself: Restore puts it back in place of the new one; otherwise it goes with this object.
class ReplacedEngine {
 public:
  ReplacedEngine() = default;
  ~ReplacedEngine();
  ReplacedEngine(const ReplacedEngine&) = delete;
  ReplacedEngine& operator=(const ReplacedEngine&) = delete;

  // Whether an install replaced a folder that is kept here.
  bool Kept() const { return !kept_.empty(); }
  // Takes over `kept`, the former content of `engineDir`.
  void Keep(std::shared_ptr<kelt_libs::util::SystemAPI> system, std::string name,
            std::string engineDir, std::string kept);
  // Removes the new engine folder and puts the kept one back.
  Error Restore();

 private:
  std::shared_ptr<kelt_libs::util::SystemAPI> system_;
  std::string name_, engineDir_, kept_;
};

// The record of the installed engine (id, installer type "archive", version, path, hidden);
// the caller puts it into the local package database.
std::pair<std::shared_ptr<kelt_core::metadata::LocalPackage>, Error> InstallEngine(
    const InstallEngineParams& params);

// The engine's folder: <maker's folder>/kelt/engines/<name>.
std::string EngineFolder(kelt_libs::util::VaskGoAPI& vask, const std::string& name);

// Steps of InstallEngine.
struct EngineArchive {
  std::string url;
  std::string version;
  std::string signature;
};
std::pair<EngineArchive, Error> searchEngineInManifest(
    const std::string& name, const std::string& version,
    const std::vector<kelt_core::metadata::Package>& manifest);
std::pair<std::vector<kelt_core::metadata::Package>, Error> retrieveManifest(
    const InstallEngineParams& params, kelt_libs::assets::AssetsAPI& assets);

}  // namespace kelt::kelt_engines::kelt_engine
