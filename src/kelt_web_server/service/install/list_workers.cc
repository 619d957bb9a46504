#include "kelt_web_server/service/install/list_workers.h"

#include <system_error>

#include "kelt_web_server/http/server.h"

namespace kelt::kelt_web_server::service::install {

ListWorkers::ListWorkers(size_t count, std::chrono::milliseconds idle) : idle_(idle) {
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the lists run on the threads there are, or on the callers'
    }
  }
}

ListWorkers::~ListWorkers() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ListWorkers::Work() {
  std::unique_lock lk(mu_);
  bool given_back = true;  // nothing held before the first job
  auto ready = [&] { return stopping_ || !jobs_.empty(); };
  while (true) {
    if (given_back) {
      cv_.wait(lk, ready);
    } else if (!cv_.wait_for(lk, idle_, ready)) {
      lk.unlock();
      http::TrimThreadArena();
      lk.lock();
      given_back = true;
      continue;
    }
    if (jobs_.empty()) return;  // stopping, with nothing left to do
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // what the job held is let go here, in this thread's arena
    lk.lock();
    given_back = false;
  }
}

}  // namespace kelt::kelt_web_server::service::install
