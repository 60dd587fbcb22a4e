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

// Inserts the lease in ticket order: a lease joins (again) when it first
// takes or waits, not when it is made, so it may be older than some that
// are listed already.
void Budget::join(Lease& lease) noexcept {
  if (lease.listed_) return;
  Lease* after = nullptr;
  for (Lease* l = active_; l != nullptr && l->ticket_ < lease.ticket_; l = l->next_) after = l;
  lease.prev_ = after;
  lease.next_ = after != nullptr ? after->next_ : active_;
  if (lease.next_ != nullptr) lease.next_->prev_ = &lease;
  (after != nullptr ? after->next_ : active_) = &lease;
  lease.listed_ = true;
}

void Budget::leave(Lease& lease) noexcept {
  if (!lease.listed_ || lease.held_ > 0 || lease.waiting_ > 0) return;
  if (lease.prev_ != nullptr) lease.prev_->next_ = lease.next_;
  if (lease.next_ != nullptr) lease.next_->prev_ = lease.prev_;
  if (active_ == &lease) active_ = lease.next_;
  lease.prev_ = lease.next_ = nullptr;
  lease.listed_ = false;
}

bool Budget::take(Lease& lease, std::size_t bytes, Clock::time_point deadline, bool drains) {
  std::unique_lock lock(mu_);
  join(lease);
  ++lease.waiting_;
  auto fits = [&] { return used_ + bytes <= capacity_ || (!drains && eldest(lease)); };
  bool got = fits() || room_.wait_until(lock, deadline, fits);
  --lease.waiting_;
  if (got) {
    used_ += bytes;
    lease.held_ += bytes;
    peak_ = std::max(peak_, used_);
  } else {
    leave(lease);
    // A lease that gave up may have been the eldest: the next one may go on.
    room_.notify_all();
  }
  return got;
}

void Budget::give(Lease& lease, std::size_t bytes) noexcept {
  {
    std::lock_guard lock(mu_);
    bytes = std::min(bytes, lease.held_);
    lease.held_ -= bytes;
    used_ -= bytes;
    leave(lease);
  }
  room_.notify_all();
}

void Budget::add(Lease& lease, std::size_t bytes) noexcept {
  std::lock_guard lock(mu_);
  join(lease);
  used_ += bytes;
  lease.held_ += bytes;
  peak_ = std::max(peak_, used_);
}

namespace {
// Tickets order leases by when they were made, across budgets.
std::atomic<std::uint64_t> next_ticket{0};
}  // namespace

Lease::Lease(Budget* budget) noexcept : budget_(budget), ticket_(next_ticket.fetch_add(1, std::memory_order_relaxed)) {}

Lease::~Lease() {
  if (budget_ != nullptr) budget_->give(*this, held());
}

bool Lease::take(std::size_t bytes, Clock::time_point deadline) {
  if (budget_ == nullptr || bytes == 0) return true;
  return budget_->take(*this, bytes, deadline, false);
}

bool Lease::take_draining(std::size_t bytes, Clock::time_point deadline) {
  if (budget_ == nullptr || bytes == 0) return true;
  return budget_->take(*this, bytes, deadline, true);
}

void Lease::add(std::size_t bytes) noexcept {
  if (budget_ != nullptr && bytes > 0) budget_->add(*this, bytes);
}

void Lease::give(std::size_t bytes) noexcept {
  if (budget_ != nullptr && bytes > 0) budget_->give(*this, bytes);
}

std::size_t Lease::held() const noexcept {
  if (budget_ == nullptr) return 0;
  std::lock_guard lock(budget_->mu_);
  return held_;
}

}  // namespace budget
