// The threads the package lists run on. A list reads the whole catalogue and writes a reply
// of megabytes; on a few long-lived threads the allocator keeps that memory in their arenas
// from one list to the next, where each request's own new thread would have it mapped and
// cleared afresh. Each thread hands its memory back once it has been idle for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kelt::kelt_web_server::service::install {

// The lists that may run at once, let in in the order they asked: a page that has waited is
// not passed by one that asks later (a semaphore lets whichever thread is quickest take a
// freed place, and under steady asking some wait many lists long).
class ListSlots {
 public:
  explicit ListSlots(int count) : free_(count) {}
  ListSlots(const ListSlots&) = delete;
  ListSlots& operator=(const ListSlots&) = delete;
  void Acquire();  // waits until every earlier asker is in and a place is free
  void Release();  // the place goes to the longest waiting, if any

 private:
  struct Waiter {
    std::condition_variable cv;
    bool admitted = false;
  };
  std::mutex mu_;
  int free_;
  std::deque<Waiter*> waiting_;  // the first to ask at the front
};

class ListWorkers {
 public:
  // `count` threads (fewer when the system gives no more), each giving its memory back after
  // `idle` without a job.
  ListWorkers(size_t count, std::chrono::milliseconds idle);
  ~ListWorkers();  // the jobs queued are done first
  ListWorkers(const ListWorkers&) = delete;
  ListWorkers& operator=(const ListWorkers&) = delete;

  // Runs fn(deliver) on a worker and gives what it hands to deliver (or throws what it threw
  // before): what the job still holds then is let go of on the worker, while the caller goes on
  // with the result. On the calling thread when there is no worker.
  template <class R, class Fn>
  R Run(Fn fn) {
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    std::function<void()> job = [done, fn = std::move(fn)]() mutable {
      bool delivered = false;
      try {
        fn([&](R r) {
          delivered = true;
          done->set_value(std::move(r));
        });
        if (!delivered) throw std::logic_error("a list job ended without a result");
      } catch (...) {
        if (!delivered) done->set_exception(std::current_exception());
      }
    };
    if (threads_.empty()) {
      job();
    } else {
      Submit(std::move(job));
    }
    return result.get();
  }

  size_t Count() const { return threads_.size(); }

 private:
  struct Worker {
    std::condition_variable cv;
    bool woken = false;  // given a job (or told to stop) while idle
  };
  // Queues the job and wakes the worker that went idle last: one after another, the lists go
  // to the same thread, whose memory is at hand, and the others stay idle and give theirs back.
  void Submit(std::function<void()> job);
  void Work(Worker& me);

  const std::chrono::milliseconds idle_time_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the last to go idle at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelt::kelt_web_server::service::install
