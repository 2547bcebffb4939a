/*
 * Each worker loops on the shared queue under one mutex and sleeps on the condition variable until
 * work arrives or stop is set; join and the destructor set stop and wait for every thread.
 */
#include "export_server/thread_pool.h"

#include <algorithm>

ThreadPool::~ThreadPool() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
  }
  condition_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::start(unsigned n) {
  const unsigned count = std::max(n, 1u);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] { worker_loop(); });
  }
}

void ThreadPool::join() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  condition_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Stop ends a thread only once the queue is empty, so work queued before it still runs.
      if (stop_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop();
    }
    task();
  }
}
