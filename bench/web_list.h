// The package list the web benchmarks' Core answers to List: `entries` packages, as the web
// service reads them.
#pragma once

#include <string>

#include "base/json.h"

namespace kelt::bench {

inline json::Value WebPackageList(int entries) {
  json::Value pkgs = json::Value::array();
  for (int i = 0; i < entries; ++i) {
    std::string id = "pkg-" + std::to_string(i);
    json::Value p = json::Value::object();
    p["id"] = id;
    p["version"] = std::to_string(i % 7) + "." + std::to_string(i % 13) + ".0";
    p["label"] = "Package " + std::to_string(i);
    p["description"] = "A package of the benchmark catalogue, number " + std::to_string(i);
    p["installerType"] = "archive";
    p["packageType"] = i % 5 ? "Tools" : "sdk";
    p["keltPropertyMap"] = {{"icon", "https://example.invalid/icon.png"}};
    if (i % 9 == 0) p["path"] = "/opt/varnel/pkg-" + std::to_string(i);
    pkgs.push_back(p);
  }
  return pkgs;
}

}  // namespace kelt::bench
