// The part of an answer that the client has not taken yet, held in blocks
// the connection owns, so that whoever produced it (a worker) can go on
// while the event loop sends it. Every block counts against the request's
// memory lease (lib/budget) while it is held. Used by one thread at a time,
// handed over with the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "lib/budget/budget.h"

namespace http {

class OutQueue {
 public:
  OutQueue() = default;
  ~OutQueue() { clear(); }
  OutQueue(const OutQueue&) = delete;
  OutQueue& operator=(const OutQueue&) = delete;

  // The lease new blocks are taken from (null: no limit); drops what is
  // queued.
  void set_lease(std::shared_ptr<budget::Lease> lease) noexcept;

  bool empty() const noexcept { return blocks_.empty(); }
  std::size_t bytes() const noexcept { return bytes_; }

  // Appends as much of `bytes` as memory can be had for, waiting for room
  // until `deadline`; returns how many bytes it took.
  std::size_t append(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

  enum class Sent : unsigned char { All, Some, Failed };
  // Sends on the non-blocking socket what it takes now, giving back the
  // memory of every block sent. `before`, when not empty, goes out first;
  // *before_sent counts how much of it is out.
  Sent send_to(int fd, std::string_view before = {}, std::size_t* before_sent = nullptr);

  // Drops what is left and gives its memory back.
  void clear() noexcept;

 private:
  struct Block {
    std::string bytes;
    std::size_t charged = 0;  // taken from the lease for it
  };
  std::deque<Block> blocks_;
  std::size_t first_sent_ = 0;  // of the first block
  std::size_t bytes_ = 0;       // not yet sent
  std::size_t held_ = 0;        // taken from the lease for the blocks
  std::shared_ptr<budget::Lease> lease_;
};

}  // namespace http
