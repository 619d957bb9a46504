/*
 * Checks that a failed recipe or dependency lookup returns null and also leaves a line in the
 * process-wide logger's file. The test installs its own logger, makes two lookups that must miss,
 * closes the logger and reads the file back.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelt_core/metadata/recipe.h"
#include "kelt_core/metadata/version.h"
#include "kelt_libs/logger/logger.h"
#include "support/test_env.h"

namespace kelt::kelt_core::metadata {
namespace {

namespace logger = kelt_libs::logger;

TEST(MetadataLog, LookupMissesReachTheProcessWideLogger) {
  logger::internal::ResetGlobalLoggerForTest();
  auto log = logger::NewAsyncLogger("kelt.log");
  logger::SetGlobalLogger(log);

  Recipe r;
  r.Packages = {RecipePackage{"a", "1", false, false, "archive", "", "", "", "", "", false}};
  EXPECT_EQ(r.FindPackage("z", "50%"), nullptr);
  // The engine key exists but its list is empty, which is why the logged line ends in "deps: []".
  EnginesDepsMap m{{"archive", {}}};
  EXPECT_EQ(FindDependency(m, "b", "1.0", "archive"), nullptr);
  log->Close();
  std::string text = kelt::testing::ReadTestFile(log->LogFilePath());
  // Dropped before the checks, so a failing one cannot leave this logger installed.
  logger::internal::ResetGlobalLoggerForTest();

  // Formatted here, written unchanged: the "%" of the request stays as it is.
  EXPECT_NE(text.find("  INFO  Recipe, FindPackage: Package z; version: 50% not found in the "
                      "recipe\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  ERROR  FindDependency: No dependency found for id: b; engine: archive; "
                      "deps: []\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
