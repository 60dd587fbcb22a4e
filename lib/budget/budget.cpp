#include "lib/budget/budget.h"

#include <algorithm>
#include <atomic>

namespace budget {

std::size_t Budget::used() const noexcept {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t Budget::peak() const noexcept {
  std::lock_guard lock(mu_);
  return peak_;
}

// In ticket order: a lease joins when it first keeps memory or waits, not
// when it is made, so it may be older than some that are listed already.
void Budget::join(Lease& lease) noexcept {
  if (lease.listed_) return;
  Lease* after = nullptr;
  for (Lease* l = eldest_; l != nullptr && l->ticket_ < lease.ticket_; l = l->next_) after = l;
  lease.prev_ = after;
  lease.next_ = after != nullptr ? after->next_ : eldest_;
  if (lease.next_ != nullptr) lease.next_->prev_ = &lease;
  (after != nullptr ? after->next_ : eldest_) = &lease;
  lease.listed_ = true;
}

void Budget::leave(Lease& lease) noexcept {
  if (!lease.listed_ || lease.kept_ > 0 || lease.waiting_ > 0) return;
  if (lease.prev_ != nullptr) lease.prev_->next_ = lease.next_;
  if (lease.next_ != nullptr) lease.next_->prev_ = lease.prev_;
  if (eldest_ == &lease) eldest_ = lease.next_;
  lease.prev_ = lease.next_ = nullptr;
  lease.listed_ = false;
}

void Budget::keep(Lease& lease, std::size_t kept) noexcept {
  used_ = used_ - lease.kept_ + kept;
  lease.kept_ = kept;
  peak_ = std::max(peak_, used_);
}

bool Budget::older_waiting(const Lease& lease) const noexcept {
  for (const Lease* l = eldest_; l != nullptr && l != &lease; l = l->next_) {
    if (l->waiting_ > 0) return true;
  }
  return false;
}

bool Budget::take(Lease& lease, std::size_t bytes, Clock::time_point deadline, bool draining) {
  std::unique_lock lock(mu_);
  if (!draining) {
    join(lease);
    ++lease.waiting_;
  }
  // Past the ceiling only the eldest request goes, and its answer only
  // while it still keeps its rows (the answer is then what it waits for to
  // finish). Kept memory goes to the oldest waiting lease first, so that
  // room freed finishes requests instead of being spread over all of them.
  auto fits = [&] {
    if (eldest_ == &lease && (!draining || lease.kept_ > 0)) return true;
    if (draining) return used_ + bytes <= capacity_;
    return used_ + bytes <= capacity_ && !older_waiting(lease);
  };
  bool got = fits();
  const bool waited = !got;
  if (waited) {
    ++waiters_;
    // Woken when room may have come, and in any case every few
    // milliseconds, so that no change of the order is ever waited out.
    constexpr auto kRecheck = std::chrono::milliseconds(10);
    for (auto now = Clock::now(); !got && now < deadline; now = Clock::now()) {
      room_.wait_until(lock, std::min(deadline, now + kRecheck));
      got = fits();
    }
    --waiters_;
  }
  if (!draining) --lease.waiting_;
  if (got && draining) {
    used_ += bytes;
    lease.draining_ += bytes;
    peak_ = std::max(peak_, used_);
  } else if (got) {
    keep(lease, lease.kept_ + bytes);
  }
  const Lease* was = eldest_;
  leave(lease);
  // Waking the others only when one of them may go on now: this lease no
  // longer waits before them (waits for draining memory hold nobody up),
  // or it left and the eldest changed. A take that did not wait only took
  // room.
  if (waiters_ > 0 && ((waited && !draining) || eldest_ != was)) room_.notify_all();
  return got;
}

void Budget::add(Lease& lease, std::size_t bytes) noexcept {
  std::lock_guard lock(mu_);
  join(lease);
  keep(lease, lease.kept_ + bytes);
}

void Budget::give(Lease& lease, std::size_t bytes, bool draining) noexcept {
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    waiting = waiters_ > 0;
    if (draining) {
      bytes = std::min(bytes, lease.draining_);
      lease.draining_ -= bytes;
      used_ -= bytes;
    } else {
      keep(lease, lease.kept_ - std::min(bytes, lease.kept_));
    }
    leave(lease);
  }
  if (waiting) room_.notify_all();
}

namespace {
// Tickets order leases by when they were made, across budgets.
std::atomic<std::uint64_t> next_ticket{0};
}  // namespace

Lease::Lease(Budget* budget) noexcept : budget_(budget), ticket_(next_ticket.fetch_add(1, std::memory_order_relaxed)) {}

Lease::~Lease() {
  if (budget_ == nullptr) return;
  bool waiting = false;
  {
    std::lock_guard lock(budget_->mu_);
    waiting = budget_->waiters_ > 0;
    budget_->used_ -= draining_;
    draining_ = 0;
    budget_->keep(*this, 0);
    budget_->leave(*this);
  }
  if (waiting) budget_->room_.notify_all();
}

bool Lease::take(std::size_t bytes, Clock::time_point deadline) {
  if (budget_ == nullptr || bytes == 0) return true;
  return budget_->take(*this, bytes, deadline, false);
}

void Lease::add(std::size_t bytes) noexcept {
  if (budget_ != nullptr && bytes > 0) budget_->add(*this, bytes);
}

void Lease::give(std::size_t bytes) noexcept {
  if (budget_ != nullptr && bytes > 0) budget_->give(*this, bytes, false);
}

bool Lease::take_draining(std::size_t bytes, Clock::time_point deadline) {
  if (budget_ == nullptr || bytes == 0) return true;
  return budget_->take(*this, bytes, deadline, true);
}

void Lease::give_draining(std::size_t bytes) noexcept {
  if (budget_ != nullptr && bytes > 0) budget_->give(*this, bytes, true);
}

std::size_t Lease::held() const noexcept {
  if (budget_ == nullptr) return 0;
  std::lock_guard lock(budget_->mu_);
  return kept_ + draining_;
}

}  // namespace budget
