// Line-by-line reading of a child's output streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/process.h"

namespace kelt::kelt_libs::apack {

using LineConsumer = std::function<void(const std::string& line)>;

inline constexpr size_t kInitialLineBuffer = 1048576;  // 1 MiB
inline constexpr size_t kMaxLineSize = 16777216;       // 16 MiB

// The one lock held around every line-consumer call of the process.
std::mutex& ConsumerMutex();

// Splits at LF and CR only (engines answer with JSON whose texts may hold any other space
// character); empty lines are skipped. Returns how far to advance, the line, and whether a
// line was found; nothing found and nothing to skip means "read more".
std::tuple<size_t, std::string_view, bool> scanLines(std::string_view data, bool atEOF);

// The reading error of a line longer than the scanner's limit.
const Error& ErrLineTooLong();

// How much of each end of a child's output stream is kept.
inline constexpr size_t kKeptOutputEnd = 256 * 1024;

// The captured lines of one output stream. A bounded capture keeps the first and the last
// `keep` bytes (whole lines where it can) and marks what lies between as "… 199.5 MB not
// kept …", so a chatty child costs the same memory and log space as a quiet one. A whole
// capture keeps everything, for a stream that is the child's answer.
class CapturedText {
 public:
  explicit CapturedText(bool whole = false, size_t keep = kKeptOutputEnd)
      : whole_(whole), keep_(keep) {}
  void AppendLine(std::string_view line);
  bool Empty() const { return seen_ == 0; }
  uint64_t Seen() const { return seen_; }
  // The capture; a bounded one with the mark where bytes were left out.
  std::string Text() const;
  // Text(), leaving the capture empty.
  std::string Take() { return tail_.empty() ? std::exchange(head_, {}) : Text(); }
  // What the log gets: the bounded form, of a whole capture too.
  std::string LogText() const { return whole_ ? Bounded(head_, keep_) : Text(); }
  // The bounded form of `text`, as a bounded capture of it would give.
  static std::string Bounded(std::string_view text, size_t keep = kKeptOutputEnd);

 private:
  bool whole_;
  size_t keep_;
  bool head_closed_ = false;
  std::string head_, tail_;
  uint64_t seen_ = 0;
};

// "199.5 MB", "12.0 kB", "800 bytes".
std::string SizeText(uint64_t bytes);

// The last `lines` lines of a capture, each followed by "\n", and no more than `bytes` of it:
// a last line longer than that keeps its end, after "…".
std::string LastLines(std::string_view text, size_t lines, size_t bytes);

// Reads lines from a stream with a buffer that starts at `initial` bytes and grows up to
// `max`. A longer line ends the reading with "bufio.Scanner: token too long", unless the
// scanner cuts long lines: it then hands such a line on in pieces of `max` bytes, for a
// stream whose capture is bounded anyway and whose lines are nobody's answer.
class LineScanner {
 public:
  enum class LongLines { kEndReading, kCut };
  LineScanner(std::shared_ptr<proc::PipeReader> reader, LongLines longLines,
              size_t initial = kInitialLineBuffer, size_t max = kMaxLineSize);
  explicit LineScanner(std::shared_ptr<proc::PipeReader> reader,
                       size_t initial = kInitialLineBuffer, size_t max = kMaxLineSize)
      : LineScanner(std::move(reader), LongLines::kEndReading, initial, max) {}
  bool Scan();
  const std::string& Text() const { return line_; }
  // The error that ended the reading; none at the normal end of the stream.
  const Error& Err() const { return err_; }
  // Reads the rest of the stream and drops it, so a writer never blocks on a full pipe.
  void Drain();

 private:
  std::shared_ptr<proc::PipeReader> reader_;
  LongLines longLines_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  std::string line_;
  Error err_;
};

// The reader of one output stream: every line goes to `f` (under ConsumerMutex) and then,
// followed by "\n", to `sb`; the log gets the bounded form. `scannerType` names the stream in the
// log. Returns the error that ended the reading early (the rest of the stream is then read and
// dropped).
Error copyAndCapture(LineScanner& scanner, const LineConsumer& f, CapturedText& sb,
                     std::string_view scannerType);

}  // namespace kelt::kelt_libs::apack
