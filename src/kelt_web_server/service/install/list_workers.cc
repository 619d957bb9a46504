#include "kelt_web_server/service/install/list_workers.h"

#include <algorithm>
#include <system_error>

#include "kelt_web_server/http/server.h"

namespace kelt::kelt_web_server::service::install {

void ListSlots::Acquire() {
  std::unique_lock lk(mu_);
  if (free_ > 0 && waiting_.empty()) {
    --free_;
    return;
  }
  Waiter me;
  waiting_.push_back(&me);
  me.cv.wait(lk, [&] { return me.admitted; });
}

void ListSlots::Release() {
  std::lock_guard lk(mu_);
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->admitted = true;  // the place passes straight to it, so no newcomer takes it first
  next->cv.notify_one();
}

ListWorkers::ListWorkers(size_t count, std::chrono::milliseconds idle) : idle_time_(idle) {
  for (size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    try {
      threads_.emplace_back([this, &me = *w] { Work(me); });
    } catch (const std::system_error&) {
      break;  // the lists run on the threads there are, or on the callers'
    }
  }
}

ListWorkers::~ListWorkers() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& w : workers_) w->cv.notify_all();
  }
  for (auto& t : threads_) t.join();
}

void ListWorkers::Submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_.empty()) return;  // the first to finish its job takes it
  Worker* w = idle_.back();
  idle_.pop_back();
  w->woken = true;
  w->cv.notify_one();
}

void ListWorkers::Work(Worker& me) {
  std::unique_lock lk(mu_);
  bool given_back = true;  // nothing held before the first job
  auto woken = [&] { return me.woken || stopping_; };
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // what the job held is let go of here, in this thread's arena
      lk.lock();
      given_back = false;
      continue;
    }
    if (stopping_) return;
    me.woken = false;
    idle_.push_back(&me);
    if (!given_back && !me.cv.wait_for(lk, idle_time_, woken)) {
      // Still listed idle: a job may come while the memory goes back.
      lk.unlock();
      http::TrimThreadArena();
      lk.lock();
      given_back = true;
    }
    me.cv.wait(lk, woken);
    if (!me.woken) idle_.erase(std::find(idle_.begin(), idle_.end(), &me));  // stopping
  }
}

}  // namespace kelt::kelt_web_server::service::install
