// A fixed number of threads running submitted tasks in the order they were
// submitted. All threads start with the pool, so the thread count never
// changes while it serves; a flood of tasks queues. Thread-safe.
#pragma once

#include <condition_variable>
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

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace http
