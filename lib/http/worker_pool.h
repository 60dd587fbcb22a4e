// A fixed number of threads running submitted tasks in the order they were
// submitted. All threads start with the pool, so the thread count never
// changes while it serves; a flood of tasks queues. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; dropped (destroyed unrun) after shutdown().
  void submit(std::move_only_function<void()> task);

  // Waits for running tasks, destroys queued ones unrun, joins the threads.
  // Idempotent.
  void shutdown();

  // How long tasks have been queued or running without one finishing; zero
  // when there are none. A watchdog's measure of a wedged pool.
  std::chrono::steady_clock::duration stalled() noexcept;

 private:
  void run();
  static std::int64_t now_ticks() noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // Tasks taken by a thread and not yet finished; and when a task last
  // finished or the pool last went from idle to busy (steady clock ticks).
  std::atomic<unsigned> running_{0};
  std::atomic<std::int64_t> progress_at_{0};
};

}  // namespace http
