// Shared fixture of the runner's tests: a fresh tool folder in the test's HOME, a log file
// that the test can read, and descriptors whose executable is the test child program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/path.h"
#include "kelt_libs/apack/apack.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "support/test_env.h"

namespace kelt::kelt_libs::apack::testing {

inline std::string ChildProgram() { return APACK_TEST_CHILD; }

// The real utilities, with the local package database and the file lock replaceable.
class FakeUtil : public util::Util {
 public:
  std::function<std::pair<std::vector<LocalPackage>, Error>()> readLocals;
  std::function<std::pair<util::UnlockFunc, Error>(const std::string&)> fileMutexLock;

  std::pair<std::vector<LocalPackage>, Error> ReadLocals() override {
    return readLocals ? readLocals() : Util::ReadLocals();
  }
  std::pair<util::UnlockFunc, Error> FileMutexLock(const std::string& path) override {
    return fileMutexLock ? fileMutexLock(path) : Util::FileMutexLock(path);
  }
};

class ApackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    util::internal::ResetConfigStateForTest();
    for (const auto& [name, row] : installerEnginesMap) ForgetEngineApack(name);
    log_file_ = kelt::testing::TestHome() + "/apack-test.log";
    logger::SetGlobalLogger(
        std::make_shared<logger::AsyncLogger>(log_file_, logger::LoggerOptions{}));
  }
  void TearDown() override {
    logger::FlushLog();
    util::internal::ResetConfigStateForTest();
  }

  // Everything logged so far (the logger is closed by this).
  std::string Logged() {
    logger::FlushLog();
    return kelt::testing::ReadTestFile(log_file_);
  }

  std::string KeltDir() { return path::Join(kelt::testing::TestHome(), ".varnel", "kelt"); }

  // Writes `json` as `file` in `dir`, with bin/child linked to the test child program.
  static std::string WriteDescriptor(const std::string& dir, const std::string& json,
                                     const std::string& file = "apack.json") {
    kelt::testing::WriteTestFile(dir + "/" + file, json);
    std::filesystem::create_directories(dir + "/bin");
    std::error_code ec;
    std::filesystem::create_symlink(ChildProgram(), dir + "/bin/child", ec);
    return dir + "/" + file;
  }

  // A descriptor with the executable "child" and the given functions (a JSON object body).
  static std::string ChildDescriptor(const std::string& functions, const std::string& extra = "") {
    return R"({"id":"childpkg","path":["bin"],"executable":{"child:linux.x86_64":{"exe":"child"}},)"
           R"("function":{)" +
           functions + "}" + extra + "}";
  }

  std::string log_file_;
};

}  // namespace kelt::kelt_libs::apack::testing
