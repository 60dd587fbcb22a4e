/*
 * Buffers answer bytes in a deque of blocks: append() fills the last one and send_to() drains from
 * the first. The memory of a block is taken from the lease when it is created and given back when
 * it has been sent whole or dropped. No block stays without unsent bytes, so an empty deque means
 * that nothing is waiting.
 */
#include "lib/http/out_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace http {

namespace {

// A new block holds at least this, and as much as is queued already up to
// the most, so that a large answer takes few blocks and a small one little
// memory.
constexpr std::size_t kLeastBlock = 4096;
constexpr std::size_t kMostBlock = 256 << 10;
// Bounds the iovec array on the stack; send_to() loops for blocks beyond it.
constexpr std::size_t kMaxPieces = 32;

}  // namespace

void OutQueue::set_lease(std::shared_ptr<budget::Lease> lease) noexcept {
  // Must precede the assignment: clear() returns the held memory to the lease it came from.
  clear();
  lease_ = std::move(lease);
}

std::size_t OutQueue::append(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    if (blocks_.empty() || blocks_.back().bytes.size() == blocks_.back().bytes.capacity()) {
      // 300000 bytes into an empty queue ask for a block of 262144, then one of 37856. A lone 100
      // bytes get 4096.
      const std::size_t size = std::clamp(std::max(bytes.size() - taken, bytes_), kLeastBlock, kMostBlock);
      if (lease_ && !lease_->take_draining(size, deadline)) break;
      Block block;
      block.bytes.reserve(size);
      block.charged = size;
      held_ += size;
      blocks_.push_back(std::move(block));
    }
    std::string& last = blocks_.back().bytes;
    // Never exceeds the spare capacity, so the string does not reallocate past what was charged.
    const std::size_t n = std::min(bytes.size() - taken, last.capacity() - last.size());
    last.append(bytes.substr(taken, n));
    taken += n;
  }
  bytes_ += taken;
  return taken;
}

OutQueue::Sent OutQueue::send_to(int fd, std::string_view before, std::size_t* before_sent) {
  for (;;) {
    iovec iov[kMaxPieces];
    std::size_t count = 0;
    const std::size_t early = before_sent != nullptr && *before_sent < before.size() ? before.size() - *before_sent : 0;
    if (early > 0) iov[count++] = iovec{const_cast<char*>(before.data() + *before_sent), early};
    for (std::size_t i = 0; i < blocks_.size() && count < kMaxPieces; ++i) {
      const std::size_t skip = i == 0 ? first_sent_ : 0;
      iov[count++] = iovec{blocks_[i].bytes.data() + skip, blocks_[i].bytes.size() - skip};
    }
    if (count == 0) return Sent::All;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Some : Sent::Failed;
    }
    auto left = static_cast<std::size_t>(n);
    // What the socket took counts towards `before` first. With 200 bytes of it unsent and blocks
    // of 4096 and 1000, a send of 4500 finishes `before`, drops the first block and leaves
    // first_sent_ at 204.
    const std::size_t first = std::min(left, early);
    if (first > 0) *before_sent += first;
    left -= first;
    bytes_ -= left;
    std::size_t given = 0;
    while (left > 0) {
      const Block& b = blocks_.front();
      const std::size_t rest = b.bytes.size() - first_sent_;
      if (left < rest) {
        first_sent_ += left;
        break;
      }
      left -= rest;
      given += b.charged;
      blocks_.pop_front();
      first_sent_ = 0;
    }
    if (given > 0) {
      held_ -= given;
      if (lease_) lease_->give_draining(given);
    }
  }
}

void OutQueue::clear() noexcept {
  blocks_.clear();
  first_sent_ = 0;
  bytes_ = 0;
  if (lease_ && held_ > 0) lease_->give_draining(held_);
  held_ = 0;
  lease_.reset();
}

}  // namespace http
