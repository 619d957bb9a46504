/*
 * Checks how typed JSON options become a flat map of texts for an engine's command line, and how
 * engine records are written as JSON. The mapping is driven by a table in which options, delimiter
 * and engine name lead to the wanted map. The JSON test needs live engine objects, so a do-nothing
 * implementation of the interface stands in for them.
 */
#include "kelt_engines/engines_api/engines_api.h"

#include <gtest/gtest.h>

namespace kelt::kelt_engines::engines_api {
namespace {

using Map = std::map<std::string, std::string>;

json::Value J(const char* text) { return json::Value::parse(text); }

TEST(EngineOptionsMapping, Cases) {
  struct Case {
    const char* name;
    // Absent options are an input of their own and must give an empty map without failing.
    std::optional<std::map<std::string, json::Value>> options;
    std::string delimiter;
    std::string engine;
    Map want;
  };
  // A false flag is dropped and not written as "false", so the presence of the key carries the
  // meaning, while an empty list keeps its key with empty text. An object is taken as lists by
  // engine: the entry whose key equals the engine name, case included, is joined, and without such
  // an entry the option disappears. With "|" the list a, b, c becomes "a|b|c"; an empty delimiter
  // falls back to a blank.
  const std::vector<Case> cases = {
      {"absent options", std::nullopt, "|", "conan", {}},
      {"true kept, false dropped",
       std::map<std::string, json::Value>{{"update", true}, {"checkupdates", false}},
       "|",
       "conan",
       {{"update", "true"}}},
      {"list joined by delimiter",
       std::map<std::string, json::Value>{{"repos", J(R"(["a","b","c"])")}},
       "|",
       "conan",
       {{"repos", "a|b|c"}}},
      {"list joined by blank without delimiter",
       std::map<std::string, json::Value>{{"repos", J(R"(["a","b"])")}},
       "",
       "conan",
       {{"repos", "a b"}}},
      {"empty list gives empty text",
       std::map<std::string, json::Value>{{"repos", J("[]")}},
       "|",
       "conan",
       {{"repos", ""}}},
      {"engine map for this engine",
       std::map<std::string, json::Value>{
           {"remotes", J(R"({"conan":["https://r1","https://r2"],"p2":["x"]})")}},
       "|",
       "conan",
       {{"remotes", "https://r1|https://r2"}}},
      {"engine map without this engine",
       std::map<std::string, json::Value>{{"remotes", J(R"({"conan":["https://r1"]})")}},
       "|",
       "p2",
       {}},
      {"engine name matched exactly",
       std::map<std::string, json::Value>{{"remotes", J(R"({"Conan":["https://r1"]})")}},
       "|",
       "conan",
       {}},
      {"number and text in natural form",
       std::map<std::string, json::Value>{{"jobs", 8}, {"profile", "release"}},
       "|",
       "conan",
       {{"jobs", "8"}, {"profile", "release"}}},
  };
  for (const auto& c : cases) {
    EngineOptions o{c.options};
    EXPECT_EQ(o.EngineOptionsToCmdMapping(c.delimiter, c.engine), c.want) << c.name;
  }
}

// Overrides the interface with empty answers and no errors, just enough to create an instance for
// the records below.
class NoEngine : public EngineAPI {
 public:
  Error Cancel(bool) override { return {}; }
  Error ClearAuth(const RemoteFileLists&) override { return {}; }
  std::pair<std::string, Error> DownloadMetadata(const std::string&, const std::string&,
                                                 const EngineOptions&) override {
    return {};
  }
  std::pair<std::vector<Dependency>, Error> GetDependencies(const EngineParams&) override {
    return {};
  }
  std::pair<std::string, Error> Initialize() override { return {}; }
  std::pair<std::vector<LocalPackage>, Error> InstallPackages(const EngineParams&) override {
    return {};
  }
  std::pair<std::vector<Package>, Error> List(const std::optional<std::vector<std::string>>&,
                                              const RemoteFileLists&) override {
    return {};
  }
  Error RemoteLogin(const std::vector<std::string>&, const std::string&,
                    const std::string&) override {
    return {};
  }
  std::pair<std::vector<std::string>, Error> Remotes() override { return {}; }
  void ResetCancel() override {}
  void SetProgressInfo(std::shared_ptr<ProgressInfo>) override {}
  std::pair<std::vector<LocalPackage>, Error> UninstallPackages(const EngineParams&) override {
    return {};
  }
  std::pair<std::string, Error> Version() override { return {}; }
};

TEST(EngineInfoJson, KeysInOrderAndEngineAsEmptyObject) {
  std::vector<EngineInfo> infos = {
      {std::make_shared<NoEngine>(), "archive", true, ""},
      {std::make_shared<NoEngine>(), "conan", false, "1.2.0"},
  };
  // The text is compared as a whole, so the order of the keys is part of the format. The engine
  // behind the pointer is written as {} and shows nothing of its state, and an empty version is
  // still written out.
  EXPECT_EQ(json::Marshal(infos),
            R"([{"API":{},"Name":"archive","BuiltIn":true,"Version":""},)"
            R"({"API":{},"Name":"conan","BuiltIn":false,"Version":"1.2.0"}])");
}

}  // namespace
}  // namespace kelt::kelt_engines::engines_api
