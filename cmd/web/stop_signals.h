// SIGTERM and SIGINT as a request to stop. The first one runs the stop the
// program gives (a graceful one); a second one ends the process at once,
// as if the signal had not been handled.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace web {

class StopSignals {
 public:
  // Blocks both signals in the calling thread. Call it before any other
  // thread starts, so that every thread inherits the mask and only the
  // watching thread takes them.
  static void block() noexcept;

  // Starts the watching thread; `stop` runs on it at the first signal.
  explicit StopSignals(std::function<void()> stop);
  ~StopSignals();  // stops watching; a signal after that stays pending
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether a stop was asked for.
  bool received() const noexcept { return received_.load(std::memory_order_acquire); }

 private:
  void watch();

  std::function<void()> stop_;
  std::atomic<bool> received_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace web
