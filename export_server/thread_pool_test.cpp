/*
 * Checks how many threads the pool starts, its queue order, that join drains the queue and then
 * refuses more work, and that a throwing item keeps both the pool and its exception.
 */
#include "export_server/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(ThreadPool, StartsAtLeastOneThread) {
  for (unsigned requested : {0u, 1u, 3u}) {
    SCOPED_TRACE(requested);
    ThreadPool pool;
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<unsigned> arrived{0};
    // A start of 0 still makes one thread, so a request of 0 expects one.
    const unsigned expected = requested == 0 ? 1 : requested;
    // Each item waits until every expected thread holds one, so only as many
    // items can run at once as there are threads.
    std::vector<std::future<void>> results;
    for (unsigned i = 0; i < expected; ++i) {
      results.push_back(pool.enqueue([&] {
        {
          std::lock_guard<std::mutex> hold(mutex);
          seen.insert(std::this_thread::get_id());
        }
        ++arrived;
        while (arrived < expected) std::this_thread::yield();
      }));
    }
    // The work is queued before start, so all of it waits when the threads begin; with 3 threads,
    // each of the 3 items spins until all 3 have arrived, which forces 3 distinct thread ids.
    pool.start(requested);
    for (auto& result : results) result.get();
    EXPECT_EQ(seen.size(), expected);
  }
}

TEST(ThreadPool, OneThreadRunsItemsInQueueOrder) {
  ThreadPool pool(1);
  std::vector<int> order;
  std::vector<std::future<void>> results;
  // One thread always takes from the front, so the items run in the order they were queued.
  for (int i = 0; i < 5; ++i) results.push_back(pool.enqueue([&order, i] { order.push_back(i); }));
  for (auto& result : results) result.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadPool, JoinRunsQueuedWorkThenRefusesMore) {
  ThreadPool pool;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.enqueue([&ran] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++ran;
  });
  pool.start(2);
  // join returns only after the two threads have drained all four sleeping items.
  pool.join();
  EXPECT_EQ(ran, 4);
  try {
    pool.enqueue([] {});
    FAIL() << "enqueue after join";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
  pool.join();  // a second join returns at once
}

TEST(ThreadPool, ThrowingItemLeavesThePoolRunning) {
  ThreadPool pool(1);
  auto failed = pool.enqueue([]() -> int { throw std::runtime_error("broken item"); });
  // The arguments 2 and 3 are bound into the call; the result 5 shows the thread kept running
  // after the throw.
  auto next = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
  try {
    failed.get();
    FAIL() << "the item's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken item");
  }
  EXPECT_EQ(next.get(), 5);
}

}  // namespace
