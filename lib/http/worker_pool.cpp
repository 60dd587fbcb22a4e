#include "lib/http/worker_pool.h"

namespace http {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

std::int64_t WorkerPool::now_ticks() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void WorkerPool::submit(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the task is destroyed on leaving
    // Work arriving at an idle pool starts the clock of a stall.
    if (queue_.empty() && running_.load(std::memory_order_relaxed) == 0) {
      progress_at_.store(now_ticks(), std::memory_order_relaxed);
    }
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Queued tasks own connections; they are destroyed here, after the
  // workers stopped and before the caller tears down the event loops.
}

void WorkerPool::run() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      running_.fetch_add(1, std::memory_order_relaxed);
    }
    task();
    task = nullptr;
    progress_at_.store(now_ticks(), std::memory_order_relaxed);
    running_.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::chrono::steady_clock::duration WorkerPool::stalled() noexcept {
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && running_.load(std::memory_order_relaxed) == 0) return {};
  }
  auto since = std::chrono::steady_clock::duration(progress_at_.load(std::memory_order_relaxed));
  auto d = std::chrono::steady_clock::now().time_since_epoch() - since;
  return d > std::chrono::steady_clock::duration::zero() ? d : std::chrono::steady_clock::duration::zero();
}

}  // namespace http
