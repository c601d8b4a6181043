/*
 * Runs posted tasks on a fixed set of threads, or directly in post() when the pool has none. With
 * threads, one mutex guards the queue, the running count and the first error, while the tasks
 * themselves run outside it. A failure empties the queue, so wait() returns once the tasks already
 * taken have ended.
 */
#include "delta/worker_pool.h"

#include <algorithm>

namespace updater::delta {

// hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 1.
unsigned defaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

WorkerPool::WorkerPool(unsigned threads) {
  if (threads <= 1) return;
  limit_ = 2 * std::size_t{threads};
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void WorkerPool::post(std::function<Status()> task) {
  if (workers_.empty()) {
    if (error_) return;
    if (auto done = task(); !done) error_ = done.error();
    return;
  }
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return error_.has_value() || queue_.size() < limit_; });
  if (error_) return;
  queue_.push_back(std::move(task));
  lock.unlock();
  ready_.notify_one();
}

Status WorkerPool::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  if (error_) return fail(*error_);
  return {};
}

bool WorkerPool::failed() {
  std::lock_guard lock(mutex_);
  return error_.has_value();
}

void WorkerPool::work() {
  for (;;) {
    std::function<Status()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop: otherwise wait() could see an empty queue and
      // nothing running while this task had yet to start.
      ++running_;
    }
    room_.notify_one();
    Status done = task();
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (!done && !error_) {
        error_ = done.error();
        queue_.clear();
      }
    }
    room_.notify_all();
    idle_.notify_all();
  }
}

}  // namespace updater::delta
