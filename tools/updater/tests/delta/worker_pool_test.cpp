#include "delta/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace updater::delta {
namespace {

// Every task runs once, whatever the number of threads, and wait() can be
// called again for a second batch.
TEST(WorkerPool, RunsEveryTaskOnceAndWaitsForThem) {
  for (unsigned threads : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    std::vector<std::atomic<int>> runs(200);
    for (int batch = 0; batch < 2; ++batch) {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        pool.post([&runs, i]() -> Status {
          // Some tasks take longer, so that they end out of order.
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          ++runs[i];
          return {};
        });
      }
      ASSERT_TRUE(pool.wait());
      for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), batch + 1) << "task " << i;
    }
    EXPECT_FALSE(pool.failed());
  }
}

// A failure stops the rest: nothing queued after it runs, later posts are
// dropped, and wait() gives the failure's own error.
TEST(WorkerPool, AFailureStopsWhatHasNotStarted) {
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    std::atomic<int> ran{0};
    pool.post([]() -> Status { return fail(Error("chunk 3: its SHA-256 is not the index's")); });
    // Given time to fail before the rest are queued.
    while (!pool.failed()) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) {
      pool.post([&ran]() -> Status {
        ++ran;
        return {};
      });
    }
    auto status = pool.wait();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "chunk 3: its SHA-256 is not the index's");
    EXPECT_EQ(ran.load(), 0);
    EXPECT_FALSE(pool.wait());
  }
}

// Tasks queued behind a failing one on the threads are dropped too, and
// the pool's end waits for the tasks that had started.
TEST(WorkerPool, TasksQueuedBehindAFailureAreDroppedAndRunningOnesFinish) {
  std::atomic<int> finished{0};
  std::atomic<int> started{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 40; ++i) {
      pool.post([i, &started, &finished]() -> Status {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++finished;
        if (i == 3) return fail(Error("cut"));
        return {};
      });
    }
    auto status = pool.wait();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "cut");
    // At most the threads' tasks and the queue's bound ran past the failure.
    EXPECT_LT(started.load(), 40);
  }
  EXPECT_EQ(finished.load(), started.load());
}

}  // namespace
}  // namespace updater::delta
