#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"

// Tasks of an update spread over a few threads: the files of a plan, the
// chunks of a download. The first task that fails stops the rest: what has
// not started is dropped, and wait() gives its error.
namespace updater::delta {

// The processor's threads, at most four, which bounds the memory and the
// files open at once.
unsigned defaultThreads();

class WorkerPool {
 public:
  // With a single thread (or none) every task runs inside post(), on the
  // caller's thread, in order.
  explicit WorkerPool(unsigned threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Drops what has not started and waits for the rest.
  ~WorkerPool();

  // Queues `task`; waits while twice as many tasks as threads are queued
  // already, which bounds what the queued tasks hold. After a failure the
  // task is dropped.
  void post(std::function<Status()> task);
  // Waits until every task posted has run or been dropped: the first
  // failure, or success.
  Status wait();
  // Whether a task has failed; wait() gives its error.
  bool failed();

 private:
  void work();

  std::vector<std::thread> workers_;
  std::size_t limit_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;  // a task queued, or stopping
  std::condition_variable room_;   // a task taken, or a failure
  std::condition_variable idle_;   // a task ended
  std::deque<std::function<Status()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::optional<Error> error_;
};

}  // namespace updater::delta
