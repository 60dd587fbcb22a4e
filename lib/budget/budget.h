// One ceiling for the memory that requests hold: the rows they read and the
// answers waiting to be sent. Each request takes what it needs from its
// Lease and gives it back when done with it; a Lease that would go past the
// ceiling waits for room, under a deadline, instead of growing the process.
//
// Progress. Memory that a request gives back only once it is done (the
// rows it reads) could make requests that each hold part of what they need
// wait on each other for ever. For such a take the eldest lease among those
// that hold memory or wait for it (the one made first) therefore always
// gets what it asks for, past the ceiling if need be: the oldest request
// always finishes, and one larger than the whole ceiling is served once it
// is the eldest. At most that one lease goes past the ceiling at a time, by
// no more than its own rows. Memory that drains by itself while its taker
// waits (an answer being sent) gets no such exception: it always waits for
// room.
//
// Thread-safe. A Lease may be used from one thread at a time, handed from
// thread to thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace budget {

using Clock = std::chrono::steady_clock;

class Lease;

class Budget {
 public:
  explicit Budget(std::size_t capacity) noexcept : capacity_(capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  // Bytes held by every lease together, now and at most so far.
  std::size_t used() const noexcept;
  std::size_t peak() const noexcept;

 private:
  friend class Lease;
  bool take(Lease& lease, std::size_t bytes, Clock::time_point deadline, bool drains);
  void give(Lease& lease, std::size_t bytes) noexcept;
  void add(Lease& lease, std::size_t bytes) noexcept;
  void join(Lease& lease) noexcept;   // under mu_
  void leave(Lease& lease) noexcept;  // under mu_
  bool eldest(const Lease& lease) const noexcept { return active_ == &lease; }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  // The leases that hold memory or wait for it, eldest first.
  Lease* active_ = nullptr;
};

class Lease {
 public:
  // A lease on `budget`; without one (null) every take succeeds at once.
  explicit Lease(Budget* budget) noexcept;
  ~Lease();  // gives back what is still held
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes `bytes` that the lease gives back once its request is done,
  // waiting for room until `deadline` unless this is the eldest lease;
  // false when the deadline passed first (nothing is taken then).
  bool take(std::size_t bytes, Clock::time_point deadline);
  // The same for bytes that drain while the caller waits (it sends them
  // meanwhile): no lease goes past the ceiling for these.
  bool take_draining(std::size_t bytes, Clock::time_point deadline);
  // Counts bytes that are in use already (no waiting, whatever the room).
  void add(std::size_t bytes) noexcept;
  // Gives back bytes taken before.
  void give(std::size_t bytes) noexcept;
  std::size_t held() const noexcept;

 private:
  friend class Budget;
  Budget* budget_;
  std::uint64_t ticket_ = 0;
  std::size_t held_ = 0;  // under the budget's mutex
  int waiting_ = 0;       // under the budget's mutex
  Lease* prev_ = nullptr;
  Lease* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace budget
