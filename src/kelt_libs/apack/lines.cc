#include "kelt_libs/apack/lines.h"

#include <algorithm>
#include <cstring>

#include "kelt_libs/logger/logger.h"

namespace kelt::kelt_libs::apack {

using logger::Log;
using logger::LogError;

std::mutex& ConsumerMutex() {
  static std::mutex mu;
  return mu;
}

const Error& ErrLineTooLong() {
  static const Error& e = *new Error(Error::New("bufio.Scanner: token too long"));
  return e;
}

namespace {
bool IsSeparator(char c) { return c == '\n' || c == '\r'; }
}  // namespace

std::tuple<size_t, std::string_view, bool> scanLines(std::string_view data, bool atEOF) {
  size_t start = 0;
  while (start < data.size() && IsSeparator(data[start])) ++start;
  for (size_t i = start; i < data.size(); ++i) {
    if (IsSeparator(data[i])) return {i + 1, data.substr(start, i - start), true};
  }
  if (atEOF && start < data.size()) return {data.size(), data.substr(start), true};
  return {start, {}, false};
}

LineScanner::LineScanner(std::shared_ptr<proc::PipeReader> reader, size_t initial, size_t max)
    : reader_(std::move(reader)), max_(max), buf_(std::min(initial, max), '\0') {}

bool LineScanner::Scan() {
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
        err_ = ErrLineTooLong();
        return false;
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

void LineScanner::Drain() {
  char sink[1 << 16];
  for (;;) {
    auto [n, err] = reader_->Read(sink, sizeof sink);
    if (err || n == 0) return;
  }
}

Error copyAndCapture(LineScanner& scanner, const LineConsumer& f, std::string& sb,
                     std::string_view scannerType) {
  while (scanner.Scan()) {
    if (f) {
      std::lock_guard<std::mutex> lock(ConsumerMutex());
      try {
        f(scanner.Text());
      } catch (const std::exception& e) {
        LogError("apack %s line consumer failed: %s", scannerType, e.what());
      }
    }
    sb.append(scanner.Text());
    sb.push_back('\n');
  }
  if (scanner.Err()) {
    LogError("apack %s scanner error: %v (captured %d bytes so far)", scannerType, scanner.Err(),
             sb.size());
    scanner.Drain();
  }
  if (sb.empty()) {
    Log("apack %s: no output\n", scannerType);
  } else {
    Log("apack %s:\n%s\n", scannerType, sb);
  }
  return scanner.Err();
}

}  // namespace kelt::kelt_libs::apack
