// ThreadPool: worker threads that take callables from one shared
// first-in-first-out queue.
//
// The export service keeps two: the status store's pool of one thread,
// which serialises every access to the store, and the export pool, whose
// threads are started at server start. Work queued before join still runs:
// the threads end only when the queue is empty.
//
// Thread-safety: any thread may enqueue. A caller that waits on the future
// of its work must not be a thread of the same one-thread pool.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool {
 public:
  // An empty pool: work is queued until start adds threads.
  ThreadPool() = default;
  // Starts n threads at once.
  explicit ThreadPool(unsigned n) { start(n); }
  // Sets stop, wakes every thread and joins them (queued work still runs).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Appends max(n, 1) threads. A thread that cannot be started raises
  // std::system_error; those already started keep running.
  void start(unsigned n);

  // Queues f(args...) (arguments copied). Throws std::runtime_error
  // "enqueue on stopped ThreadPool" once join has begun. What f throws is
  // kept in the returned future.
  template <class F, class... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
    using Result = std::invoke_result_t<F, Args...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<Result> result = task->get_future();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
      tasks_.emplace([task] { (*task)(); });
    }
    condition_.notify_one();
    return result;
  }

  // Sets stop (once), wakes every thread and joins each joinable one; does
  // nothing when stop is already set. Joining from a pool thread raises
  // std::system_error (resource_deadlock_would_occur).
  void join();

 private:
  void worker_loop();

  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::queue<std::function<void()>> tasks_;
  std::mutex mutex_;
  std::condition_variable condition_;
};
