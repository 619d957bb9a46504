// The archive engine against a real HTTPS package server in a test home.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engines_fixture.h"
#include "kelt_engines/kelt_engine/kelt_engine.h"

namespace kelt::kelt_engines::kelt_engine::testing {

using kelt_core::metadata::Archive;
using kelt_core::metadata::DependencyManifest;
using kelt_engines::testing::Sha256Hash;
using kelt_engines::testing::ZipEntry;

class KeltEngineFixture : public kelt_engines::testing::EngineTest {
 protected:
  // Serves a distro at /d/distro.json with one site per document, at /d/sites/<n>/site.json,
  // and points distroUri at it.
  void Distro(const std::vector<std::string>& siteDocs) {
    std::string sites;
    for (size_t i = 0; i < siteDocs.size(); ++i) {
      const std::string n = "s" + std::to_string(i + 1);
      if (i) sites += ",";
      sites += R"({"id":")" + n + R"(","featureLevel":1,"url":"sites/)" + n + R"(/site.json"})";
      server_.Serve("/d/sites/" + n + "/site.json", siteDocs[i]);
    }
    server_.Serve("/d/distro.json", R"({"id":"d","featureLevel":1,"sites":[)" + sites + "]}");
    Settings({{"distroUri", server_.Url("/d/distro.json")}});
  }

  // A manifest package with one linux/amd64 archive.
  static Package Pkg(const std::string& id, const std::string& version, const std::string& url,
                     const std::string& signature, std::vector<DependencyManifest> deps = {},
                     std::string installer = "archive") {
    Package p;
    p.Id = id;
    p.Version = version;
    p.InstallerType = std::move(installer);
    p.Label = id + " label";
    p.Description = id + " description";
    p.Dependencies = std::move(deps);
    if (!url.empty()) {
      Archive a;
      a.OS = "linux";
      a.Arch = "amd64";
      a.URL = url;
      a.Signature = signature;
      p.Archives.push_back(a);
    }
    return p;
  }

  // A manifest package whose archive the server offers.
  Package Served(const std::string& id, const std::string& version) {
    auto [u, h] = ServeArchive("/pkgs/" + id + "-" + version + ".zip",
                               {{id + "/readme.txt", id + " " + version}});
    return Pkg(id, version, u, h);
  }

  // A site package entry of a site document.
  std::string SitePkg(const std::string& id, const std::string& version) {
    auto [u, h] = ServeArchive("/site-pkgs/" + id + "-" + version + ".zip",
                               {{id + "/readme.txt", "site " + id}});
    return R"({"id":")" + id + R"(","name":")" + id + R"( site","version":")" + version +
           R"(","os":"linux","arch":"amd64","url":")" + u + R"(","hash":")" + h + R"("})";
  }

  // The archive cache's record (the default cache folder when none is named).
  std::vector<vask::v_go::VaskLocalPackage> Recorded(const std::string& cache = "") {
    auto [info, err] = vask_->ReadLocalInfo(cache.empty() ? CacheDir() : cache);
    EXPECT_FALSE(err) << err.Message();
    return info.Packages;
  }

  std::shared_ptr<KeltEngine> engine_ = std::make_shared<KeltEngine>(util_, system_, vask_);
};

}  // namespace kelt::kelt_engines::kelt_engine::testing
