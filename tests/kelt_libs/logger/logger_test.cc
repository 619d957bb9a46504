/*
 * Drives the asynchronous logger end to end: a test queues entries, drains them with Close, Sync
 * or FlushLog, then reads back the log file and compares it with the expected text. The drain has
 * to come before the read, because the file is written separately from the call that queued the
 * entry. The fixture pins the time zone to UTC and clears the global logger around each test, and
 * a fixed clock makes headers and backup names predictable. Queue overflow is observed on captured
 * standard error, and the writer's lifetime by counting the threads of the process.
 */
#include "kelt_libs/logger/logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "base/path.h"
#include "support/test_env.h"

namespace kelt::kelt_libs::logger {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-02-03 04:05:06.007 UTC: every field shows its zero padding.
const system_clock::time_point kT0 = system_clock::from_time_t(1706933106) + 7ms;
// The text form of kT0 in UTC plus the INFO level, with two spaces on both sides of the level. It
// also serves as the separator when a file is split into messages, so it matches only INFO lines
// written with the fixed clock.
constexpr const char* kHeaderInfo = "2024-02-03 04:05:06.007  INFO  ";

// Time zone and global logger are process-wide state, so both are set up before and put back after
// each test; otherwise one test's logger or zone would leak into the next.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because the setenv below may invalidate the pointer from getenv. An
    // unset TZ is kept apart from an empty one, which means something different to the C library.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    internal::ResetGlobalLoggerForTest();
  }
  void TearDown() override {
    // Runs while the zone is still UTC, before TZ goes back to its saved value.
    internal::ResetGlobalLoggerForTest();
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static std::string LogDir() { return testing::TestHome() + "/.varnel/logs/kelt"; }
  // Replaces only the clock; the other options keep their defaults, which the rotation tests rely
  // on for the size limit.
  static LoggerOptions Fixed(system_clock::time_point t = kT0) {
    LoggerOptions o;
    o.now = [t] { return t; };
    return o;
  }

 private:
  // Holds nullopt when TZ was not set, in which case TearDown removes the variable rather than
  // setting it to an empty string.
  std::optional<std::string> saved_tz_;
};

// The messages of a file written with the fixed clock: the text between line headers.
std::vector<std::string> Messages(const std::string& content, const std::string& header) {
  std::vector<std::string> out;
  size_t pos = 0;
  // With header H, the content "H a\n H b\n" (spaces only for reading) gives "a" and "b". A line
  // with another header, such as an ERROR line, is not split off but stays attached to the message
  // before it. Content without a header gives an empty vector.
  while ((pos = content.find(header, pos)) != std::string::npos) {
    size_t start = pos + header.size();
    size_t next = content.find(header, start);
    size_t end = next == std::string::npos ? content.size() : next;
    out.push_back(content.substr(start, end - start - 1));  // minus the line's own "\n"
    pos = end;
  }
  return out;
}

TEST_F(LoggerTest, LineFormatOverTheFile) {
  auto l = NewAsyncLogger("kelt.log");
  SetGlobalLogger(l);
  // A percent sign in a message without arguments has to come out literally.
  Log("100% done");
  Log("installed %s in %d ms: %v", "zesdk/1.2", 12, Errorf("none"));
  // Trailing line feeds are stripped and the logger adds its single one, while the line feed
  // inside the next message is kept.
  LogError("two trailing line feeds\n\n");
  Log("inner\nline feed");
  FlushLog();
  EXPECT_EQ(l->LogFilePath(), LogDir() + "/kelt.log");
  std::string content = testing::ReadTestFile(LogDir() + "/kelt.log");
  // This logger runs on the real clock, so the time is matched by shape only. The optional group
  // admits exactly the one continuation line logged above; any other stray text would survive the
  // final regex_replace and fail the test.
  std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  (INFO|ERROR)  ([^\n]*(\nline feed)?)\n)");
  std::vector<std::string> levels, msgs;
  for (std::sregex_iterator it(content.begin(), content.end(), line), end; it != end; ++it) {
    levels.push_back((*it)[1]);
    msgs.push_back((*it)[2]);
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"100% done", "installed zesdk/1.2 in 12 ms: none",
                                            "two trailing line feeds", "inner\nline feed"}));
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "INFO", "ERROR", "INFO"}));
  // Nothing but those lines.
  EXPECT_EQ(std::regex_replace(content, line, ""), "");
}

TEST_F(LoggerTest, TimeIsLocalToTheMillisecond) {
  auto l = NewAsyncLogger("kelt.log", Fixed());
  l->Enqueue("x", Level::kError);
  l->Close();
  EXPECT_EQ(testing::ReadTestFile(l->LogFilePath()), "2024-02-03 04:05:06.007  ERROR  x\n");
}

TEST_F(LoggerTest, DisabledLoggerDropsEntries) {
  struct Case {
    // An empty list leaves the logger in its initial state, which has to be enabled.
    std::vector<bool> switches;  // applied in order before logging
    bool written;
  };
  for (const Case& c : {Case{{false}, false}, Case{{false, true}, true}, Case{{}, true}}) {
    auto l = NewAsyncLogger("kelt.log", Fixed());
    // Clears what the previous case wrote. Doing this after construction works only as long as the
    // logger does not open its file before the first write; an already open file would be unlinked
    // and the entry lost to the read below.
    std::filesystem::remove(l->LogFilePath());
    for (bool on : c.switches) l->SetLoggingEnabled(on);
    l->Enqueue("entry", Level::kInfo);
    l->Close();
    EXPECT_EQ(testing::ReadTestFile(l->LogFilePath()),
              c.written ? std::string(kHeaderInfo) + "entry\n" : "");
  }
}

TEST_F(LoggerTest, FullQueueReportsOnStandardErrorWithoutBlocking) {
  // The writer's clock holds it up on its first entry until we let it go.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  LoggerOptions o;
  // Called on the writer thread. The wait releases mu, so the test can take it to see entered and
  // to set go; once go is true, later calls return at once. The lambda refers to locals, so the
  // logger has to be closed before they go out of scope.
  o.now = [&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    return kT0;
  };
  auto l = NewAsyncLogger("kelt.log", o);
  l->Enqueue("first", Level::kInfo);
  {
    // Waits until the writer has taken "first" out of the queue. Without this, "first" could still
    // occupy a slot and one of the "queued" entries would spill as well.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  ::testing::internal::CaptureStderr();
  for (size_t i = 0; i < kQueueCapacity; ++i) l->Enqueue("queued", Level::kInfo);
  l->Enqueue("one too many", Level::kError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR (queue full): one too many\n");
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  l->Close();
  auto msgs = Messages(testing::ReadTestFile(l->LogFilePath()), kHeaderInfo);
  ASSERT_EQ(msgs.size(), kQueueCapacity + 1);
  EXPECT_EQ(msgs.front(), "first");
  // The spilled entry must not reach the file too. Its ERROR header would not raise the count
  // above, but its text would be attached to the last message and show up here.
  EXPECT_EQ(msgs.back(), "queued");

  // After Close nothing is written and the queue fills up the same way.
  ::testing::internal::CaptureStderr();
  // Runs one past the capacity: the closed logger accepts a full queue silently and only the last
  // entry spills. The reported prefix is ERROR although the entry is INFO.
  for (size_t i = 0; i <= kQueueCapacity; ++i) l->Enqueue("late", Level::kInfo);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR (queue full): late\n");
}

// The writer takes everything queued at once, so a burst from one thread twice the queue's
// capacity keeps up instead of spilling to standard error.
TEST_F(LoggerTest, BurstFromOneThreadSpillsNothing) {
  auto l = NewAsyncLogger("kelt.log", Fixed());
  std::filesystem::remove(l->LogFilePath());
  const size_t n = 2 * kQueueCapacity;
  ::testing::internal::CaptureStderr();
  for (size_t i = 0; i < n; ++i) l->Enqueue("line " + std::to_string(i), Level::kInfo);
  l->Close();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto msgs = Messages(testing::ReadTestFile(l->LogFilePath()), kHeaderInfo);
  ASSERT_EQ(msgs.size(), n);
  // Samples every 997th message to check the order without comparing all of them; the last one is
  // checked separately because the step may skip it.
  for (size_t i = 0; i < n; i += 997) EXPECT_EQ(msgs[i], "line " + std::to_string(i));
  EXPECT_EQ(msgs.back(), "line " + std::to_string(n - 1));
}

TEST_F(LoggerTest, LongMessagesAreCutAfterLineFeeds) {
  const size_t max = kMaxWriteSize;
  // Builds a message of the given size from 'a', with line feeds at the given byte offsets.
  auto with_lf = [](size_t size, std::vector<size_t> at) {
    std::string s(size, 'a');
    for (size_t i : at) s[i] = '\n';
    return s;
  };
  struct Case {
    const char* name;
    std::string msg;
    std::vector<size_t> piece_sizes;  // bytes of each queued piece
  };
  // A cut falls after the last line feed within max bytes, or at max bytes if there is none. With
  // feeds at 100 and 2000 the first piece is bytes 0 to 2000, so 2001 bytes. In the last case the
  // feed at max - 10 ends a piece of max - 9 bytes; the next piece runs to the feed at 2 * max -
  // 20, which is max - 10 bytes, and 29 bytes remain.
  const Case cases[] = {
      {"exactly the limit", with_lf(max, {}), {max}},
      {"one over, no line feed", with_lf(max + 1, {}), {max, 1}},
      {"cut after the last line feed within the limit",
       with_lf(max + 1, {100, 2000}),
       {2001, max + 1 - 2001}},
      {"line feed at the very end of the window", with_lf(max + 1, {max - 1}), {max, 1}},
      {"a leading line feed does not count", with_lf(max + 1, {0}), {max, 1}},
      {"several pieces", with_lf(2 * max + 10, {max - 10, 2 * max - 20}), {max - 9, max - 10, 29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerOptions o = Fixed();
    // A limit of one tebibyte keeps rotation from moving pieces into a backup file.
    o.rotation.max_size = int64_t{1} << 40;
    auto l = NewAsyncLogger("split.log", o);
    std::filesystem::remove(l->LogFilePath());
    l->Enqueue(c.msg, Level::kInfo);
    l->Close();
    std::vector<std::string> want;
    size_t off = 0;
    for (size_t n : c.piece_sizes) {
      // Each piece is logged as an entry of its own, so the line feed it was cut after is stripped
      // like any trailing one.
      std::string piece = c.msg.substr(off, n);
      while (!piece.empty() && piece.back() == '\n') piece.pop_back();
      want.push_back(piece);
      off += n;
    }
    // Guards the table itself: the piece sizes have to add up to the whole message.
    ASSERT_EQ(off, c.msg.size());
    std::vector<std::string> got = Messages(testing::ReadTestFile(l->LogFilePath()), kHeaderInfo);
    ASSERT_EQ(got.size(), want.size());
    // Compares with EXPECT_TRUE so that a failure names the piece instead of printing its long
    // text.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "piece " << i;
  }
}

TEST_F(LoggerTest, RotatesWhenTheFileWouldExceedFiveMegabytes) {
  const int64_t limit = 5 * 1024 * 1024;
  const std::string line = std::string(kHeaderInfo) + "hello\n";
  const std::string backup = LogDir() + "/kelt-2024-02-03T04-05-06.007.log";
  for (int64_t over : {0, 1}) {
    SCOPED_TRACE(over);
    std::filesystem::remove_all(LogDir());
    // The line is 37 bytes, so the old file is 5242843 bytes for over 0 and the write lands
    // exactly on 5242880, which is still allowed. One byte more would exceed the limit, so the old
    // content moves to the backup and the new file holds just the line.
    std::string old(limit - static_cast<int64_t>(line.size()) + over, 'o');
    testing::WriteTestFile(LogDir() + "/kelt.log", old);
    auto l = NewAsyncLogger("kelt.log", Fixed());
    l->Enqueue("hello", Level::kInfo);
    l->Close();
    if (over == 0) {
      EXPECT_EQ(std::filesystem::file_size(l->LogFilePath()), static_cast<uintmax_t>(limit));
      EXPECT_FALSE(std::filesystem::exists(backup));
    } else {
      EXPECT_EQ(testing::ReadTestFile(l->LogFilePath()), line);
      EXPECT_TRUE(testing::ReadTestFile(backup) == old);
    }
  }
}

TEST_F(LoggerTest, RotationKeepsTenBackupsOfAtMostThirtyDays) {
  // Takes the name from RotatingFile itself, so the planted backups follow the naming that the
  // cleanup recognises. Ages count back from kT0, the same time the logger's fixed clock reports.
  auto name = [](int days_ago) {
    RotatingFile f(LogDir() + "/kelt.log", nullptr);
    return path::Base(f.BackupName(kT0 - std::chrono::hours(24 * days_ago)));
  };
  struct Case {
    std::vector<int> existing;  // ages in days of the backups already there
    std::vector<int> kept;      // ages after one more rotation (age 0)
  };
  // In the first case the rotation adds age 0, age 31 is too old, and of the remaining twelve the
  // ten newest stay, which drops 10 and 11. In the second the count is under ten, so only the age
  // limit removes files.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 31}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{1, 29, 31, 45}, {0, 1, 29}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(LogDir());
    for (int d : c.existing) testing::WriteTestFile(LogDir() + "/" + name(d), "old");
    // Files that are not backups of this log stay whatever their names say.
    const std::set<std::string> others = {"kelt_default-2020-01-01T00-00-00.000.log", "notes.txt",
                                          "kelt-notes.log", "kelt_default.log"};
    for (const auto& o : others) testing::WriteTestFile(LogDir() + "/" + o, "x");
    // Already at the limit, so the next line of whatever length forces a rotation.
    testing::WriteTestFile(LogDir() + "/kelt.log", std::string(5 * 1024 * 1024, 'f'));
    auto l = NewAsyncLogger("kelt.log", Fixed());
    l->Enqueue("rotate", Level::kInfo);
    l->Close();
    std::set<std::string> want = others;
    want.insert("kelt.log");
    for (int d : c.kept) want.insert(name(d));
    std::set<std::string> got;
    for (const auto& e : std::filesystem::directory_iterator(LogDir()))
      got.insert(e.path().filename().string());
    EXPECT_EQ(got, want);
  }
}

TEST_F(LoggerTest, FallbackLoggerBeforeInstallAndFlushDrainsBoth) {
  FlushLog();  // nothing installed, nothing created
  EXPECT_FALSE(std::filesystem::exists(LogDir()));

  // Logging with no logger installed creates the fallback logger, which writes to a file of its
  // own.
  Log("early line");
  auto fallback = GetLogger();
  EXPECT_EQ(fallback->LogFilePath(), LogDir() + "/kelt_default.log");
  SetGlobalLogger(NewAsyncLogger("kelt.log"));
  EXPECT_NE(GetLogger(), fallback);
  Log("main line");
  // The replaced fallback logger is drained by the same FlushLog; a second one is harmless.
  FlushLog();
  FlushLog();
  std::string early = testing::ReadTestFile(LogDir() + "/kelt_default.log");
  std::string main = testing::ReadTestFile(LogDir() + "/kelt.log");
  EXPECT_NE(early.find("  INFO  early line\n"), std::string::npos) << early;
  EXPECT_EQ(early.find("main line"), std::string::npos);
  EXPECT_NE(main.find("  INFO  main line\n"), std::string::npos) << main;
}

// A logger nobody writes to costs no thread; the first entry starts the writer, which writes
// without waiting for Close.
TEST_F(LoggerTest, WriterStartsWithTheFirstEntry) {
  // On Linux this directory has one entry per thread of the process. Counts are compared with a
  // baseline taken first, since the test process may have other threads.
  auto threads = [] {
    std::filesystem::directory_iterator it("/proc/self/task");
    return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  };
  const size_t before = threads();
  auto l = NewAsyncLogger("kelt.log", Fixed());
  std::filesystem::remove(l->LogFilePath());
  EXPECT_EQ(threads(), before);
  l->Enqueue("first", Level::kInfo);
  // Holds without waiting because Enqueue creates the thread before it returns.
  EXPECT_EQ(threads(), before + 1);
  l->Sync();  // waits for the writer
  EXPECT_EQ(testing::ReadTestFile(l->LogFilePath()), std::string(kHeaderInfo) + "first\n");
  l->Close();
  EXPECT_EQ(threads(), before);

  auto unused = NewAsyncLogger("unused.log");
  unused->Close();
  EXPECT_EQ(threads(), before);
}

// A held writer waits for StartWriter: a short run writes its lines in Close without ever
// starting a thread; a queue that fills up starts the writer anyway, so nothing spills.
TEST_F(LoggerTest, HeldWriterStartsOnRequestOrWhenTheQueueFills) {
  auto threads = [] {
    std::filesystem::directory_iterator it("/proc/self/task");
    return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  };
  const size_t before = threads();
  // Removes the earlier file so that each of the three parts below starts from an empty log.
  auto held = [] {
    LoggerOptions o = Fixed();
    o.hold_writer = true;
    auto l = NewAsyncLogger("kelt.log", std::move(o));
    std::filesystem::remove(l->LogFilePath());
    return l;
  };

  auto l = held();
  l->Enqueue("first", Level::kInfo);
  l->Sync();  // written by the caller, the writer still held
  EXPECT_EQ(testing::ReadTestFile(l->LogFilePath()), std::string(kHeaderInfo) + "first\n");
  l->Enqueue("second", Level::kInfo);
  EXPECT_EQ(threads(), before);
  l->Close();
  EXPECT_EQ(Messages(testing::ReadTestFile(l->LogFilePath()), kHeaderInfo),
            (std::vector<std::string>{"first", "second"}));

  l = held();
  l->Enqueue("queued", Level::kInfo);
  l->StartWriter();
  EXPECT_EQ(threads(), before + 1);
  l->Enqueue("after", Level::kInfo);
  l->Sync();
  EXPECT_EQ(Messages(testing::ReadTestFile(l->LogFilePath()), kHeaderInfo),
            (std::vector<std::string>{"queued", "after"}));
  // Ends this writer before the next part, which again expects exactly one thread above the
  // baseline.
  l->Close();

  l = held();
  ::testing::internal::CaptureStderr();
  // One entry more than the queue holds, so the writer has to be running by the last one for
  // nothing to spill.
  for (size_t i = 0; i <= kQueueCapacity; ++i) l->Enqueue("burst", Level::kInfo);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(threads(), before + 1);
  l->Close();
  EXPECT_EQ(Messages(testing::ReadTestFile(l->LogFilePath()), kHeaderInfo).size(),
            kQueueCapacity + 1);
  EXPECT_EQ(threads(), before);
}

// A burst that started a held writer: the lines after it reach the file by the writer, so a
// Sync returns with them written rather than waiting for a writer nobody wakes.
TEST_F(LoggerTest, AWriterTheQueueStartedTakesTheLinesAfterIt) {
  LoggerOptions o = Fixed();
  o.hold_writer = true;
  auto l = NewAsyncLogger("kelt.log", std::move(o));
  std::filesystem::remove(l->LogFilePath());
  auto written = [&] { return Messages(testing::ReadTestFile(l->LogFilePath()), kHeaderInfo); };
  // The loop below polls the file for up to ten seconds (1000 times 10 ms) until all
  // kQueueCapacity + 1 lines are there.
  for (size_t i = 0; i <= kQueueCapacity; ++i) l->Enqueue("burst", Level::kInfo);
  // The writer has written the burst and waits again.
  for (int i = 0; i < 1000 && written().size() <= kQueueCapacity; ++i)
    std::this_thread::sleep_for(10ms);
  // Lines in the file do not prove that the writer has gone back to waiting; the pause gives it
  // time to do so, which is the state under test.
  std::this_thread::sleep_for(100ms);
  l->Enqueue("after", Level::kInfo);
  // Runs on another thread so that a Sync that hangs becomes a failed expectation after ten
  // seconds instead of a stuck test.
  auto synced = std::async(std::launch::async, [&] { l->Sync(); });
  const bool done = synced.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(done) << "Sync waits for a writer nobody wakes";
  // Has to precede get, which would otherwise block forever, as would the destructor of a future
  // from std::async.
  if (!done) l->StartWriter();  // lets the Sync return
  synced.get();
  const auto msgs = written();
  EXPECT_EQ(msgs.size(), kQueueCapacity + 2);
  if (!msgs.empty()) {
    EXPECT_EQ(msgs.back(), "after");
  }
  l->Close();
}

TEST_F(LoggerTest, UnusableLogFolderFallsBackToWorkingFolder) {
  // A plain file where the log folder's parent should be makes creating the folder fail.
  testing::WriteTestFile(testing::TestHome() + "/.varnel", "a file, not a folder");
  auto l = NewAsyncLogger("kelt.log");
  EXPECT_EQ(l->LogFilePath(), "kelt.log");
  l->Close();  // nothing was logged, so nothing is created in the working folder
}

}  // namespace
}  // namespace kelt::kelt_libs::logger
