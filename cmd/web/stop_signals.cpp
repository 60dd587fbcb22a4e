#include "cmd/web/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace web {

namespace {

sigset_t stop_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void StopSignals::block() noexcept {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void()> stop) : stop_(std::move(stop)), thread_([this] { watch(); }) {}

StopSignals::~StopSignals() {
  done_.store(true, std::memory_order_release);
  thread_.join();
}

// Waits in short slices so that the destructor can end the thread.
void StopSignals::watch() {
  const sigset_t set = stop_set();
  const timespec slice{0, 100'000'000};
  while (!done_.load(std::memory_order_acquire)) {
    int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig < 0) continue;  // the slice is over, or interrupted
    if (received_.exchange(true, std::memory_order_acq_rel)) {
      // The second one: the signal's own default action, now.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      continue;
    }
    stop_();
  }
}

}  // namespace web
