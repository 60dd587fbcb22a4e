/*
 * Runs the health check and the ping on one thread, in a loop that the destructor ends by setting
 * a flag and waking the wait.
 */
#include "cmd/web/watchdog.h"

#include <algorithm>

namespace web {

Watchdog::Watchdog(std::chrono::microseconds interval, std::function<bool(std::chrono::milliseconds)> healthy,
                   std::function<void()> ping)
    : healthy_(std::move(healthy)), ping_(std::move(ping)) {
  if (interval > std::chrono::microseconds::zero()) thread_ = std::thread([this, interval] { run(interval); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run(std::chrono::microseconds interval) {
  using std::chrono::milliseconds;
  // Without the floor, an interval under 2 ms would truncate to a zero period and the loop would
  // spin.
  const auto period = std::max(std::chrono::duration_cast<milliseconds>(interval / 2), milliseconds(1));
  const auto wait = std::max(std::chrono::duration_cast<milliseconds>(interval / 4), milliseconds(1));
  std::unique_lock lock(mu_);
  while (!done_) {
    // Unlocked during the callbacks, so the destructor can set done_ meanwhile.
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    if (healthy_(wait)) ping_();
    lock.lock();
    // Counted from the start of the check: with a 30 s interval, a 2 s check leaves a 13 s wait.
    cv_.wait_until(lock, began + period, [this] { return done_; });
  }
}

}  // namespace web
