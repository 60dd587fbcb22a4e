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

bool Budget::take(Lease& lease, std::size_t bytes, Clock::time_point deadline, bool draining) {
  std::unique_lock lock(mu_);
  if (!draining) join(lease);
  ++lease.waiting_;
  // Draining memory goes past the ceiling only for the eldest request
  // while it still keeps its rows: its answer is what it waits to finish.
  auto fits = [&] { return used_ + bytes <= capacity_ || (eldest_ == &lease && (!draining || lease.kept_ > 0)); };
  const bool got = fits() || room_.wait_until(lock, deadline, fits);
  --lease.waiting_;
  if (got) {
    used_ += bytes;
    (draining ? lease.draining_ : lease.kept_) += bytes;
    peak_ = std::max(peak_, used_);
  }
  const Lease* was = eldest_;
  leave(lease);
  // A lease that gave up may have been the eldest: the next one may go on.
  if (eldest_ != was) room_.notify_all();
  return got;
}

void Budget::add(Lease& lease, std::size_t bytes) noexcept {
  std::lock_guard lock(mu_);
  join(lease);
  used_ += bytes;
  lease.kept_ += bytes;
  peak_ = std::max(peak_, used_);
}

void Budget::give(Lease& lease, std::size_t bytes, bool draining) noexcept {
  {
    std::lock_guard lock(mu_);
    std::size_t& held = draining ? lease.draining_ : lease.kept_;
    bytes = std::min(bytes, held);
    held -= bytes;
    used_ -= bytes;
    leave(lease);
  }
  room_.notify_all();
}

namespace {
// Tickets order leases by when they were made, across budgets.
std::atomic<std::uint64_t> next_ticket{0};
}  // namespace

Lease::Lease(Budget* budget) noexcept : budget_(budget), ticket_(next_ticket.fetch_add(1, std::memory_order_relaxed)) {}

Lease::~Lease() {
  if (budget_ == nullptr) return;
  {
    std::lock_guard lock(budget_->mu_);
    budget_->used_ -= kept_ + draining_;
    kept_ = draining_ = 0;
    budget_->leave(*this);
  }
  budget_->room_.notify_all();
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
