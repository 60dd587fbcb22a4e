// One ceiling for the memory that requests hold: the rows they read and the
// answers waiting to be sent. Each request takes what it needs from its
// Lease and gives it back when done with it; a Lease that would go past the
// ceiling waits for room, under a deadline, instead of growing the process.
//
// Two kinds of memory. Kept memory (the rows a request reads) comes back
// only once its request is done; draining memory (an answer waiting for
// its reader) comes back by itself as it is sent, while its taker waits.
//
// Order. While a lease waits for kept memory, kept memory goes to the
// oldest waiting lease first: a younger one does not take it past an older
// one that waits, so that freed memory finishes requests rather than being
// spread over all of them.
//
// Progress. Requests that each keep part of what they need could wait on
// each other for ever. The eldest lease among those that keep memory or
// wait for kept memory (the one made first) therefore always gets what it
// asks for, past the ceiling if need be, and so does its answer while it
// still keeps its rows: the oldest request always finishes, and one larger
// than the whole ceiling is served once it is the eldest. At most that one
// lease goes past the ceiling at a time, by no more than its own rows and
// answer. An answer whose request keeps nothing more only ever waits for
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
  bool take(Lease& lease, std::size_t bytes, Clock::time_point deadline, bool draining);
  void add(Lease& lease, std::size_t bytes) noexcept;
  void give(Lease& lease, std::size_t bytes, bool draining) noexcept;
  // The list of leases that keep memory or wait for it, eldest first.
  void join(Lease& lease) noexcept;
  void leave(Lease& lease) noexcept;
  // Whether a lease older than this one waits for kept memory.
  bool older_waiting(const Lease& lease) const noexcept;
  // Sets what the lease keeps, and the counts that follow from it.
  void keep(Lease& lease, std::size_t kept) noexcept;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  int waiters_ = 0;  // threads waiting for room
  Lease* eldest_ = nullptr;
};

class Lease {
 public:
  // A lease on `budget`; without one (null) every take succeeds at once.
  explicit Lease(Budget* budget) noexcept;
  ~Lease();  // gives back what is still held
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes `bytes` of kept memory, waiting for room until `deadline` unless
  // this is the eldest lease; false when the deadline passed first
  // (nothing is taken then).
  bool take(std::size_t bytes, Clock::time_point deadline);
  // Counts kept memory that is in use already: no waiting, whatever the
  // room.
  void add(std::size_t bytes) noexcept;
  void give(std::size_t bytes) noexcept;

  // The same for draining memory (the caller sends meanwhile).
  bool take_draining(std::size_t bytes, Clock::time_point deadline);
  void give_draining(std::size_t bytes) noexcept;

  std::size_t held() const noexcept;

 private:
  friend class Budget;
  Budget* budget_;
  std::uint64_t ticket_ = 0;
  // Under the budget's mutex.
  std::size_t kept_ = 0;
  std::size_t draining_ = 0;
  int waiting_ = 0;  // for kept memory
  Lease* prev_ = nullptr;
  Lease* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace budget
