// What downloads that run at once print on standard output without a line consumer: on a
// terminal each running download keeps a row of its own, in a pipe the lines go out as they are.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture_server.h"
#include "support/test_env.h"
#include "vask/v_api/state.h"
#include "vask/v_http/download.h"

namespace kelt::vask::v_http {

namespace {

using kelt::testing::FixtureServer;
using kelt::testing::MakeTempDir;

// The screen a terminal shows after `bytes`: printable text, "\r", "\n" and the cursor-up,
// erase-line and erase-below sequences the rows use.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
      col = 0;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      int n = 0;
      while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j])))
        n = n * 10 + (bytes[j++] - '0');
      if (j == bytes.size()) break;
      if (bytes[j] == 'A') row -= std::min<size_t>(row, std::max(n, 1));
      if (bytes[j] == 'K' || bytes[j] == 'J') rows[row].resize(std::min(rows[row].size(), col));
      if (bytes[j] == 'J') rows.resize(row + 1);
      i = j;
    } else {
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Standard output goes to a terminal or a pipe while it lives; what arrives is read as it
// comes, so that the writers never wait for a reader.
class CapturedStdout {
 public:
  explicit CapturedStdout(bool terminal) {
    int writer = -1;
    if (terminal) {
      reader_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(reader_, 0);
      ::grantpt(reader_);
      ::unlockpt(reader_);
      writer = ::open(::ptsname(reader_), O_RDWR | O_NOCTTY);
      winsize ws{};
      ws.ws_col = 200;
      ws.ws_row = 50;
      ::ioctl(writer, TIOCSWINSZ, &ws);
      termios t{};
      ::tcgetattr(writer, &t);
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written, no "\n" -> "\r\n"
      ::tcsetattr(writer, TCSANOW, &t);
    } else {
      int p[2];
      EXPECT_EQ(::pipe(p), 0);
      reader_ = p[0];
      writer = p[1];
    }
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(writer, STDOUT_FILENO);
    ::close(writer);
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(reader_, buf, sizeof buf);
        if (n <= 0) return;  // a pipe's end, or a terminal whose last writer closed (EIO)
        std::lock_guard<std::mutex> l(mu_);
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~CapturedStdout() { Restore(); }

  std::string Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  // Gives standard output back and waits for the last bytes.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      thread_.join();
      ::close(reader_);
    }
    return Got();
  }

 private:
  int reader_ = -1, saved_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

// Answers `path` with half of `size` bytes, then the rest once `go` is raised.
void ServeInTwoHalves(FixtureServer& srv, const std::string& path, size_t size,
                      std::shared_ptr<std::atomic<bool>> go) {
  srv.Handle(path, [size, go](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/zip",
                             [size, go](size_t offset, size_t, httplib::DataSink& sink) {
                               while (offset >= size / 2 && !go->load())
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               const std::string part(offset < size / 2 ? size / 2 - offset
                                                                        : size - offset,
                                                      'x');
                               return sink.write(part.data(), part.size());
                             });
  });
}

bool HasRowStarting(const std::vector<std::string>& rows, const std::string& start) {
  for (const auto& r : rows)
    if (r.rfind(start, 0) == 0) return true;
  return false;
}

}  // namespace

TEST(VaskDownloadLines, TwoDownloadsAtOnceEachHaveTheirOwnNamedLine) {
  const auto savedInterval = grabWatchInterval;
  grabWatchInterval = [] { return std::chrono::milliseconds(20); };
  v_api::SetLineConsumer(nullptr);
  const std::vector<std::string> names = {"alpha-1.0.zip", "beta-2.0.tar.gz"};
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    FixtureServer srv;
    auto go = std::make_shared<std::atomic<bool>>(false);
    for (const auto& n : names) ServeInTwoHalves(srv, "/site/" + n, 200 * 1024, go);
    const std::string dir = MakeTempDir("lines");

    CapturedStdout out(terminal);
    std::vector<Error> errs(names.size());
    std::vector<std::thread> downloads;
    for (size_t i = 0; i < names.size(); ++i) {
      downloads.emplace_back([&, i] {
        errs[i] = GrabDownloadFileFromUrl(srv.Url("/site/" + names[i]), dir + "/" + names[i],
                                          nullptr, "");
      });
    }
    // Both halfway at once: each shows its own progress, named.
    auto bothShown = [&] {
      const std::string got = out.Got();
      if (!terminal) {
        return got.find(names[0] + ": 50%: Downloaded") != std::string::npos &&
               got.find(names[1] + ": 50%: Downloaded") != std::string::npos;
      }
      const auto rows = Screen(got);
      return rows.size() >= 2 && HasRowStarting(rows, names[0] + ": 50%: Downloaded") &&
             HasRowStarting(rows, names[1] + ": 50%: Downloaded");
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!bothShown() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool shown = bothShown();
    const std::string halfway = out.Got();
    go->store(true);
    for (auto& t : downloads) t.join();
    const std::string got = out.Restore();

    EXPECT_TRUE(shown) << halfway;
    for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
    const std::vector<std::string> done = {
        names[0] + ": 100%: Downloaded 200.00 KB out of 200.00 KB. Done!",
        names[1] + ": 100%: Downloaded 200.00 KB out of 200.00 KB. Done!"};
    if (terminal) {
      // The two running rows, one under the other, the last lines of the screen halfway.
      const auto rows = Screen(halfway);
      ASSERT_GE(rows.size(), 2u);
      std::vector<std::string> last = {rows[rows.size() - 2], rows[rows.size() - 1]};
      std::sort(last.begin(), last.end());  // rows come in the order the downloads started
      EXPECT_EQ(last[0].rfind(names[0] + ": 50%: Downloaded", 0), 0u) << halfway;
      EXPECT_EQ(last[1].rfind(names[1] + ": 50%: Downloaded", 0), 0u) << halfway;
      // In the end each finished line stands on its own row; no live row is left.
      const auto end = Screen(got);
      for (const auto& d : done) EXPECT_TRUE(HasRowStarting(end, d)) << got;
      for (const auto& r : end) {
        if (r.find("%: Downloaded") != std::string::npos) {
          EXPECT_NE(r.find(" Done!"), std::string::npos) << r;
        }
      }
    } else {
      EXPECT_EQ(got.find('\x1b'), std::string::npos);
      for (const auto& d : done) EXPECT_NE(got.find(d + "\n"), std::string::npos) << got;
      // Every progress line, live (ended by a carriage return) or not, names its download.
      size_t start = 0;
      while (start < got.size()) {
        const size_t end = got.find_first_of("\r\n", start);
        const std::string line = got.substr(start, end - start);
        if (line.find("%: Downloaded") != std::string::npos) {
          EXPECT_TRUE(line.rfind(names[0] + ": ", 0) == 0 || line.rfind(names[1] + ": ", 0) == 0)
              << line;
        }
        start = end == std::string::npos ? got.size() : end + 1;
      }
    }
  }
  grabWatchInterval = savedInterval;
}

}  // namespace kelt::vask::v_http
