// The common base of the Core tests: a Core over the real collaborators on the test's fresh
// HOME, with the process-wide state of the lower libraries reset before and after, the log
// readable and everything printed on standard output captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/path.h"
#include "kelt_core/commands/internal/core.h"
#include "kelt_core/commands/internal/run_params.h"
#include "kelt_core/metadata/color.h"
#include "kelt_engines/engines_manager/engines_manager.h"
#include "kelt_libs/logger/logger.h"
#include "kelt_libs/util/util.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_go/cache.h"
#include "vask/v_pkg/remote.h"

namespace kelt::kelt_core::commands::testing {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    log_file_ = kelt::testing::TestHome() + "/core-test.log";
    kelt_libs::logger::SetGlobalLogger(std::make_shared<kelt_libs::logger::AsyncLogger>(
        log_file_, kelt_libs::logger::LoggerOptions{}));
    saved_sink_ = kelt_core::metadata::color::SetStdoutSink([this](std::string_view s) {
      std::lock_guard<std::mutex> l(out_mu_);
      stdout_ += std::string(s);
    });
    progress_ = std::make_shared<metadata::ProgressInfo>([this](const metadata::ProgressReport& r) {
      std::lock_guard<std::mutex> l(out_mu_);
      reports_ += r.Label + "\n";
    });
    Remake();
  }
  void TearDown() override {
    core_.reset();
    kelt_core::metadata::color::SetStdoutSink(saved_sink_);
    kelt_libs::logger::FlushLog();
    ResetProcessState();
  }
  static void ResetProcessState() {
    kelt_libs::util::internal::ResetConfigStateForTest();
    vask::v_api::SetLineConsumer(nullptr);
    vask::v_pkg::SetRootDistroUrl("");
  }

  // The real parts reporting to progress_ (the engines are not given it).
  CoreParts Parts() {
    CoreParts parts = DefaultCoreParts();
    parts.progress = progress_;
    return parts;
  }
  // core_ becomes a new Core over Parts() as `change` leaves them.
  void Remake(const std::function<void(CoreParts&)>& change = {}) {
    CoreParts parts = Parts();
    if (change) change(parts);
    core_ = NewCore(std::move(parts));
  }

  // <HOME>/.varnel and <HOME>/.varnel/kelt.
  std::string VarnelDir() { return path::Join(kelt::testing::TestHome(), ".varnel"); }
  std::string KeltDir() { return path::Join(VarnelDir(), "kelt"); }
  // What a failed child's error ends with: where its whole output is.
  std::string LogNote() const { return "the whole capture is in " + log_file_; }
  std::string Logged() {
    kelt_libs::logger::FlushLog();
    return kelt::testing::ReadTestFile(log_file_);
  }
  std::string Printed() {
    std::lock_guard<std::mutex> l(out_mu_);
    return stdout_;
  }
  // Every progress label reported so far, one per line.
  std::string Reports() {
    std::lock_guard<std::mutex> l(out_mu_);
    return reports_;
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<metadata::ProgressInfo> progress_;
  std::string log_file_;

 private:
  kelt_core::metadata::color::Sink saved_sink_;
  std::mutex out_mu_;
  std::string stdout_;
  std::string reports_;
};

}  // namespace kelt::kelt_core::commands::testing
