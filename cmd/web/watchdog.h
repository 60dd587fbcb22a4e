// Keep-alive pings for the service manager's watchdog, sent only while a
// check of the process's health passes: a wedged process stops pinging and
// the manager restarts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace web {

class Watchdog {
 public:
  // Every `interval` / 2, runs `healthy` (given up to `interval` / 4 to
  // answer) and, when it says yes, runs `ping`. An interval of zero starts
  // nothing.
  Watchdog(std::chrono::microseconds interval, std::function<bool(std::chrono::milliseconds)> healthy,
           std::function<void()> ping);
  ~Watchdog();  // stops and joins
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void run(std::chrono::microseconds interval);

  std::function<bool(std::chrono::milliseconds)> healthy_;
  std::function<void()> ping_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace web
