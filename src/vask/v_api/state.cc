#include "vask/v_api/state.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace kelt::vask::v_api {

namespace {

// What standard output shows of the live lines of running work: one row per piece of work,
// in the order they came, below everything else printed; the cursor stays at the start of the
// last row. Only a terminal has rows: elsewhere texts go out as they are.
class Rows {
 public:
  void Write(const void* owner, std::string_view text) {
    const bool live = !text.empty() && text.back() == '\r';
    if (::isatty(::fileno(stdout)) != 1) {
      Put(std::string(text));
      return;
    }
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [owner](const auto& r) { return r.first == owner; });
    std::string out = Up();
    if (live) {
      std::string row = Fit(text.substr(0, text.size() - 1));
      if (it != rows_.end()) {
        it->second = std::move(row);
      } else {
        rows_.emplace_back(owner, std::move(row));
      }
    } else {
      // The work's own line takes its row's place.
      if (it != rows_.end()) rows_.erase(it);
      if (drawn_ > 0) out += "\x1b[J";
      out += text;
      if (text.empty() || text.back() != '\n') out += '\n';
    }
    Put(out + Draw());
  }

  // The row of work that ended stays as a printed line.
  void End(const void* owner) {
    auto it = std::find_if(rows_.begin(), rows_.end(),
                           [owner](const auto& r) { return r.first == owner; });
    if (it == rows_.end()) return;
    std::string out = Up() + "\x1b[J" + it->second + "\n";
    rows_.erase(it);
    Put(out + Draw());
  }

 private:
  // To the start of the first row drawn.
  std::string Up() const {
    if (drawn_ == 0) return "";
    std::string s = "\r";
    if (drawn_ > 1) s += "\x1b[" + std::to_string(drawn_ - 1) + "A";
    return s;
  }

  std::string Draw() {
    std::string s;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (i > 0) s += "\n";
      s += rows_[i].second + "\x1b[K";
    }
    if (!rows_.empty()) s += "\r";
    drawn_ = rows_.size();
    return s;
  }

  // One row of the screen: no line break inside, no wider than the terminal, so that moving
  // up by the number of rows finds the first.
  static std::string Fit(std::string_view text) {
    std::string row;
    for (char c : text) row += c == '\n' || c == '\r' ? ' ' : c;
    winsize ws{};
    if (::ioctl(::fileno(stdout), TIOCGWINSZ, &ws) != 0 || ws.ws_col < 2) return row;
    size_t chars = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      if ((static_cast<unsigned char>(row[i]) & 0xC0) == 0x80) continue;
      if (++chars == ws.ws_col) return row.substr(0, i);
    }
    return row;
  }

  static void Put(std::string text) {
    if (text.empty() || (text.back() != '\n' && text.back() != '\r')) text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  std::vector<std::pair<const void*, std::string>> rows_;
  size_t drawn_ = 0;
};

// The default sink: the consumer, else standard output with its rows.
struct Sink {
  std::mutex mu;  // guards consumer
  LineConsumer consumer;
  std::mutex out_mu;  // guards rows and orders what reaches standard output
  Rows rows;
};

Sink& TheSink() {
  static Sink& s = *new Sink;
  return s;
}

// The consumer, or null after writing `text` to standard output as `owner`'s.
LineConsumer Route(const void* owner, const std::string& text) {
  Sink& s = TheSink();
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (s.consumer) return s.consumer;
  }
  std::lock_guard<std::mutex> l(s.out_mu);
  s.rows.Write(owner, text);
  return nullptr;
}

}  // namespace

void SetLineConsumer(LineConsumer consumer) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> l(s.mu);
  s.consumer = std::move(consumer);
}

void DoPrint(const std::string& text) {
  if (LineConsumer c = Route(nullptr, text)) c(text);
}

LiveLine::~LiveLine() {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> l(s.out_mu);
  s.rows.End(this);
}

void LiveLine::Print(const std::string& text) const {
  if (LineConsumer c = Route(this, text)) c(text);
}

}  // namespace kelt::vask::v_api
