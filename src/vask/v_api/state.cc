#include "vask/v_api/state.h"

#include <cstdio>
#include <mutex>

namespace kelt::vask::v_api {

namespace {
std::mutex g_mu;
LineConsumer& Consumer() {
  static LineConsumer c;
  return c;
}
}  // namespace

void SetLineConsumer(LineConsumer consumer) {
  std::lock_guard<std::mutex> l(g_mu);
  Consumer() = std::move(consumer);
}

void DoPrint(const std::string& text) {
  LineConsumer c;
  {
    std::lock_guard<std::mutex> l(g_mu);
    c = Consumer();
  }
  if (c) {
    c(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || (text.back() != '\n' && text.back() != '\r')) std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kelt::vask::v_api
