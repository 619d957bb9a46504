/*
 * Turns a pipe's byte stream into lines and keeps a bounded record of them. LineScanner fills a
 * growing buffer and cuts it with scanLines; copyAndCapture hands each line to an optional
 * consumer and then to a CapturedText, which keeps the beginning and the end of long output. The
 * remaining helpers shorten finished text and word its size.
 */
#include "kelt_libs/apack/lines.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_libs::apack {

using logger::Log;
using logger::LogError;

// Shared by all copyAndCapture calls, so consumers of different streams do not run at the same
// time. It is not recursive: a consumer that locks it again would deadlock.
std::mutex& ConsumerMutex() {
  static std::mutex mu;
  return mu;
}

const Error& ErrLineTooLong() {
  // Allocated once and not destroyed, so the reference stays valid even during program exit.
  static const Error& e = *new Error(Error::New("bufio.Scanner: token too long"));
  return e;
}

namespace {
bool IsSeparator(char c) { return c == '\n' || c == '\r'; }
}  // namespace

// Leading separators are skipped, so blank lines are not delivered and "\r\n" acts as one break.
// "ab\r\ncd" gives "ab" with advance 3; the next call skips "\n" and yields "cd" only at the end
// of input.
std::tuple<size_t, std::string_view, bool> scanLines(std::string_view data, bool atEOF) {
  size_t start = 0;
  while (start < data.size() && IsSeparator(data[start])) ++start;
  for (size_t i = start; i < data.size(); ++i) {
    if (IsSeparator(data[i])) return {i + 1, data.substr(start, i - start), true};
  }
  if (atEOF && start < data.size()) return {data.size(), data.substr(start), true};
  return {start, {}, false};
}

LineScanner::LineScanner(std::shared_ptr<proc::PipeReader> reader, LongLines longLines,
                         size_t initial, size_t max)
    : reader_(std::move(reader)),
      longLines_(longLines),
      max_(max),
      buf_(std::min(initial, max), '\0') {}

bool LineScanner::Scan() {
  // Bytes left from the previous call may already hold further lines, so they are searched before
  // reading more.
  bool rescan = end_ > start_;
  for (;;) {
    if (rescan || eof_) {
      auto [advance, token, found] =
          scanLines(std::string_view(buf_).substr(start_, end_ - start_), eof_);
      start_ += advance;
      if (found) {
        line_.assign(token);
        return true;
      }
      if (eof_) return false;
      rescan = false;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_) {
        if (longLines_ == LongLines::kEndReading) {
          err_ = ErrLineTooLong();
          return false;
        }
        // The buffer holds one unbroken piece of the line: it goes on as a line of its own.
        line_.assign(buf_, start_, end_ - start_);
        // The rest of the line follows in later calls. If a separator comes next, scanLines skips
        // it, so no empty line appears.
        start_ = end_;
        return true;
      }
      buf_.resize(std::min(buf_.size() * 2, max_));
    }
    auto [n, err] = reader_->Read(buf_.data() + end_, buf_.size() - end_);
    if (err) {
      err_ = err;
      eof_ = true;  // what was read so far is still delivered
      continue;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    // Only new bytes can end the line being collected.
    const char* fresh = buf_.data() + end_;
    rescan = std::any_of(fresh, fresh + n, IsSeparator);
    end_ += n;
  }
}

// Reads on without keeping anything, so that the writer does not block on a full pipe.
void LineScanner::Drain() {
  char sink[1 << 16];
  for (;;) {
    auto [n, err] = reader_->Read(sink, sizeof sink);
    if (err || n == 0) return;
  }
}

void CapturedText::AppendLine(std::string_view line) {
  seen_ += line.size() + 1;
  // The first line that does not fit closes the head for good; otherwise a later, shorter line
  // would land ahead of it. With keep_ 10, "abcd" and "efg" fill 9 bytes, and "hi" starts the
  // tail.
  if (whole_ || (!head_closed_ && head_.size() + line.size() + 1 <= keep_)) {
    head_.append(line);
    head_.push_back('\n');
    return;
  }
  head_closed_ = true;
  if (line.size() >= keep_) {
    tail_.assign(line.substr(line.size() - keep_));
  } else {
    tail_.append(line);
  }
  tail_.push_back('\n');
  // Trimmed in steps of `keep_`, so that each byte is moved a bounded number of times.
  if (tail_.size() > 2 * keep_) tail_.erase(0, tail_.size() - keep_);
}

std::string CapturedText::Text() const {
  if (tail_.empty()) return head_;
  std::string_view tail = tail_;
  if (tail.size() > keep_) {
    tail.remove_prefix(tail.size() - keep_);
    // From the start of a line, unless that would leave nothing.
    size_t nl = tail.find('\n');
    if (nl != std::string_view::npos && nl + 1 < tail.size()) tail.remove_prefix(nl + 1);
  }
  // Counted from what is really shown: seen 100, head 9 and tail 8 give 83 bytes dropped. At 0 the
  // two parts join without a gap.
  const uint64_t dropped = seen_ - head_.size() - tail.size();
  if (dropped == 0) return head_ + std::string(tail);
  return head_ + "… " + SizeText(dropped) + " not kept …\n" + std::string(tail);
}

std::string CapturedText::Bounded(std::string_view text, size_t keep) {
  CapturedText c(false, keep);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    c.AppendLine(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return c.Text();
}

std::string SizeText(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000;
  size_t u = 0;
  // The bound is where "%.1f" would round up to 1000.0: 999960 bytes become "1.0 MB", not "1000.0
  // kB".
  while (v >= 999.95 && u + 1 < std::size(units)) {
    v /= 1000;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::string LastLines(std::string_view text, size_t lines, size_t bytes) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = text.size();
  for (size_t n = 0; n < lines && start > 0; n++) {
    // The line that ends before `start` (at its line break, or at the end of the text).
    size_t end = start == text.size() ? start : start - 1;
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    // The last line is taken even if too long and is cut below; earlier ones must fit whole. For
    // "aa\nbbb\ncc" with 2 lines and 5 bytes, "bbb\ncc" needs 6, so only "cc" stays.
    if (text.size() - from > bytes && n > 0) break;
    start = from;
  }
  std::string_view kept = text.substr(start);
  if (kept.empty()) return "";
  if (kept.size() <= bytes) return std::string(kept) + "\n";
  kept.remove_prefix(kept.size() - bytes);
  // Not inside a character.
  while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80) {
    kept.remove_prefix(1);
  }
  return "…" + std::string(kept) + "\n";
}

Error copyAndCapture(LineScanner& scanner, const LineConsumer& f, CapturedText& sb,
                     std::string_view scannerType) {
  while (scanner.Scan()) {
    if (f) {
      std::lock_guard<std::mutex> lock(ConsumerMutex());
      // A consumer's exception is logged and costs nothing else: the line is still captured and
      // reading goes on.
      try {
        f(scanner.Text());
      } catch (const std::exception& e) {
        LogError("apack %s line consumer failed: %s", scannerType, e.what());
      }
    }
    sb.AppendLine(scanner.Text());
  }
  if (scanner.Err()) {
    LogError("apack %s scanner error: %v (captured %d bytes so far)", scannerType, scanner.Err(),
             sb.Seen());
    scanner.Drain();
  }
  if (sb.Empty()) {
    Log("apack %s: no output\n", scannerType);
  } else {
    Log("apack %s:\n%s\n", scannerType, sb.LogText());
  }
  return scanner.Err();
}

}  // namespace kelt::kelt_libs::apack
