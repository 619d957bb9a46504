// Two pages' operations in one service over real Cores, real engines and a package site on
// 127.0.0.1: a cancel of one leaves the other's install alone, each page hears only its own
// progress, and the catalogue list keeps working after a cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "kelt_libs/util/util.h"
#include "kelt_web_server/client/recorder.h"
#include "kelt_web_server/service/install/install.h"
#include "support/package_site.h"
#include "support/test_env.h"

namespace kelt::testing::web {
namespace {

namespace ws = kelt::kelt_web_server;
namespace inst = kelt::kelt_web_server::service::install;

// Whether the held download has begun (waits up to a minute).
bool Started(const DownloadHold& hold) {
  for (int i = 0; i < 6000 && !hold.started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return hold.started;
}

class ServiceIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    kelt::kelt_libs::util::internal::ResetConfigStateForTest();
    site_.Configure(TestHome());
    inst::Options o;
    o.send = pages_.Fn();
    svc_ = std::make_unique<inst::Service>(std::move(o));
  }
  void TearDown() override {
    hold_->released = true;
    svc_.reset();
    kelt::kelt_libs::util::internal::ResetConfigStateForTest();
  }
  std::string Tool(const std::string& id, bool held) {
    std::vector<ZipEntry> files = {{id + "/bin/run", "#!/bin/sh\n", 0755},
                                   {id + "/data.bin", std::string(300000, 'x')}};
    const std::string file = id + "-1.0.0.zip";
    return ArchiveEntry(id, "1.0.0",
                        held ? site_.HeldArchive(file, files, hold_) : site_.Archive(file, files));
  }
  static ws::entities::Pkg P(const std::string& id) {
    ws::entities::Pkg p;
    p.Id = id;
    p.Version = "1.0.0";
    return p;
  }

  PackageSite site_;
  std::shared_ptr<DownloadHold> hold_ = std::make_shared<DownloadHold>();
  WsRecorder pages_;
  std::unique_ptr<inst::Service> svc_;
};

TEST_F(ServiceIsolation, CancellingOnePagesOperationLeavesTheOtherAlone) {
  site_.Publish({Tool("slow", true), Tool("quick", false)});
  ASSERT_FALSE(svc_->Install("page-a", "op-a", {P("slow")}));
  ASSERT_TRUE(Started(*hold_));

  // Page B's install waits for the core lock that page A's holds; then it is cancelled.
  ASSERT_FALSE(svc_->Install("page-b", "op-b", {P("quick")}));
  ASSERT_TRUE(pages_.WaitFor([](const std::string& c, const json::Value& d) {
    return c == "page-b" && d.is_object() &&
           d["subLabel"] == "another KELT action is in progress, please wait...";
  }));
  ASSERT_FALSE(svc_->Cancel("op-b"));
  json::Value endB = pages_.End("op-b");
  EXPECT_EQ(endB["status"], "error") << json::Dump(endB);
  EXPECT_NE(endB["error"].get<std::string>().find("cancelled"), std::string::npos)
      << json::Dump(endB);

  hold_->released = true;
  json::Value endA = pages_.End("op-a");
  EXPECT_EQ(endA["status"], "success") << json::Dump(endA);
  EXPECT_EQ(endA["error"], "") << json::Dump(endA);
  auto [located, lerr] = svc_->Locate("slow");
  ASSERT_FALSE(lerr) << lerr.Message();
  ASSERT_EQ(located.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(TestHome() + "/.varnel/kelt/installs/archive/quick-v1.0.0"));

  // Each page heard only its own operation; page A heard its download to the end.
  bool aDownloadEnd = false;
  for (const auto& d : pages_.Of("page-a")) {
    EXPECT_EQ(d["operationId"], "op-a") << json::Dump(d);
    const std::string sub = d.is_object() ? d["subLabel"].get<std::string>() : "";
    aDownloadEnd |= sub.find("100%: Downloaded") != std::string::npos;
  }
  EXPECT_TRUE(aDownloadEnd) << "page A lost its download progress";
  for (const auto& d : pages_.Of("page-b")) {
    EXPECT_EQ(d["operationId"], "op-b") << json::Dump(d);
    EXPECT_EQ(json::Dump(d).find("slow"), std::string::npos) << json::Dump(d);
  }
}

// A cancel during the download ends the install with one "cancelled", not with each step
// that it stopped on the way out.
TEST_F(ServiceIsolation, ACancelledInstallSaysSoOnce) {
  site_.Publish({Tool("slow", true)});
  ASSERT_FALSE(svc_->Install("page-a", "op-a", {P("slow")}));
  ASSERT_TRUE(Started(*hold_));
  ASSERT_FALSE(svc_->Cancel("op-a"));
  json::Value end = pages_.End("op-a");
  EXPECT_EQ(end["status"], "error") << json::Dump(end);
  EXPECT_EQ(end["error"], "installation failed with error: cancelled") << json::Dump(end);
}

TEST_F(ServiceIsolation, TheListWorksAfterACancelWhenTheCatalogueChanged) {
  site_.Publish({Tool("slow", true)});
  auto [before, berr] = svc_->List();
  ASSERT_FALSE(berr) << berr.Message();
  ASSERT_FALSE(svc_->Install("page-a", "op-a", {P("slow")}));
  ASSERT_TRUE(Started(*hold_));
  ASSERT_FALSE(svc_->Cancel("op-a"));
  json::Value end = pages_.End("op-a");
  EXPECT_EQ(end["status"], "error") << json::Dump(end);

  // A new catalogue time stamp makes the list read the site again, with nothing cancelled.
  site_.Publish({Tool("slow", true), Tool("fresh", false)});
  auto [after, aerr] = svc_->List();
  ASSERT_FALSE(aerr) << aerr.Message();
  bool fresh = false;
  for (const auto& p : after) fresh |= p.Id == "fresh";
  EXPECT_TRUE(fresh);
}

}  // namespace
}  // namespace kelt::testing::web
