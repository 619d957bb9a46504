/*
 * Checks how install progress is counted and reported. SetInstallPkgs fills a pending list,
 * UpdateProgress removes a matching entry and reports the new percentage, and ReportProgess sends
 * a label with the current one. Reports go to a consumer when one is set and otherwise to standard
 * output. The last test covers reentry from the consumer and use from several threads.
 */
#include "kelt_core/metadata/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kelt_core/metadata/color.h"

namespace kelt::kelt_core::metadata {
namespace {

Dependency Dep(const char* id, const char* version, const char* reference = "",
               bool force = false) {
  Dependency d;
  d.Id = id;
  d.Version = version;
  d.Reference = reference;
  d.Force = force;
  return d;
}

// The returned callback holds a pointer to this object, so a Recorder must stay in place and
// outlive the ProgressInfo using it; the tests declare it first for that reason.
struct Recorder {
  std::vector<ProgressReport> reports;
  ProgressConsumerFn fn() {
    return [this](const ProgressReport& r) { reports.push_back(r); };
  }
};

TEST(MetadataProgress, PendingEntriesAndMatching) {
  Recorder rec;
  ProgressInfo info(rec.fn());
  Dependency with_child = Dep("a", "1.0");
  with_child.CrossBoundary = {Dep("child", "1")};  // not counted
  info.SetInstallPkgs({
      {"archive", {with_child, Dep("b", "", "b/2.0#rev1", true), Dep("f", "3", "", true)}},
      {"conan", {Dep("lib", "", "lib/1.3@me/stable#abc"), Dep("", "", "")}},
  });
  // Five top-level entries go in, but the one with an empty id is not counted, leaving a, b, f and
  // lib.
  EXPECT_EQ(info.TotalPkgs(), 4);

  struct Step {
    const char* id;
    const char* version;
    bool removes;
  };
  Step steps[] = {
      {"child", "", false},   // cross-boundary entries are not pending
      {"lib", "1.3", false},  // user/channel references carry no version
      {"lib", "", true},      // ... so the id alone finds them
      {"f", "3", true},       // forced without reference: "f/3|force" still matches 3
      {"b", "2.0", true},     // forced with revision: "b/2.0|force#rev1"
      {"a", "1.1", false},    // another version
      {"a", "1.0", true},    {"a", "1.0", false},  // already done
  };
  size_t pending = 4;
  for (const auto& s : steps) {
    // A hit must produce exactly one report and a miss none, so the count is taken before each
    // step.
    size_t reports_before = rec.reports.size();
    info.UpdateProgress(s.id, s.version);
    if (s.removes) --pending;
    EXPECT_EQ(info.Pending(), pending) << s.id << "/" << s.version;
    EXPECT_EQ(rec.reports.size(), reports_before + (s.removes ? 1 : 0)) << s.id;
  }
  std::vector<int> percents;
  for (const auto& r : rec.reports) {
    percents.push_back(r.Progress);
    EXPECT_EQ(r.Label, "");
  }
  EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));
}

// 1 of 8 is 12.5% and becomes 13, and 1 of 200 is 0.5% and becomes 1. With no packages the result
// is 0, not a division by zero.
TEST(MetadataProgress, PercentagesRoundHalfAwayFromZero) {
  struct Case {
    int total;
    int removed;
    int want;
  };
  Case cases[] = {{0, 0, 0}, {8, 1, 13}, {3, 2, 67}, {3, 1, 33}, {200, 1, 1}, {200, 199, 100}};
  for (const auto& c : cases) {
    Recorder rec;
    ProgressInfo info(rec.fn());
    std::vector<Dependency> deps;
    for (int i = 0; i < c.total; ++i) deps.push_back(Dep("p", std::to_string(i).c_str()));
    info.SetInstallPkgs({{"archive", deps}});
    // An empty version matches on the id alone, and each call takes out one entry even though all
    // share the id "p".
    for (int i = 0; i < c.removed; ++i) info.UpdateProgress("p", "");
    info.ReportProgess("step");
    ASSERT_FALSE(rec.reports.empty());
    EXPECT_EQ(rec.reports.back().Progress, c.want) << c.removed << " of " << c.total;
    EXPECT_EQ(rec.reports.back().Label, "step");
  }
}

// A newline is added only when the label does not already end in one, so an empty label prints a
// blank line.
TEST(MetadataProgress, WithoutConsumerLabelsGoToStandardOutput) {
  std::string out;
  auto previous = color::SetStdoutSink([&](std::string_view s) { out += s; });
  ProgressInfo info;
  info.ReportProgess("Installing packages...");
  info.ReportProgess("line\n");
  info.ReportProgess("");
  color::SetStdoutSink(previous);
  EXPECT_EQ(out, "Installing packages...\nline\n\n");
}

TEST(MetadataProgress, SharedBetweenTasksAndReenteredFromTheConsumer) {
  ProgressInfo info;
  int nested = 0;
  info.SetProgressConsumer([&](const ProgressReport& r) {
    // A consumer that reports again must not deadlock.
    if (r.Label == "outer") {
      // The nested report has another label, so the recursion stops after one level.
      ++nested;
      info.ReportProgess("inner");
    }
  });
  info.ReportProgess("outer");
  EXPECT_EQ(nested, 1);

  std::vector<Dependency> deps;
  for (int i = 0; i < 400; ++i) deps.push_back(Dep("p", std::to_string(i).c_str()));
  info.SetInstallPkgs({{"archive", deps}});
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&info, w] {
      // Each worker steps by four from its own start, so the 400 versions are split without
      // overlap and the pending count must reach exactly zero.
      for (int i = w; i < 400; i += 4) {
        info.UpdateProgress("p", std::to_string(i));
        info.ReportProgess("working");
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(info.Pending(), 0u);
}

}  // namespace
}  // namespace kelt::kelt_core::metadata
