#include "lib/http/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lib/http/exchange.h"
#include "lib/http/response.h"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 4096;
// After an answer that ends the connection, the rest of what the client
// sent is read and dropped for a moment before closing: closing with unread
// bytes makes the kernel reset the connection, which can destroy the answer
// before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 << 10;
// When a graceful stop begins, a connection that has not sent a byte of its
// first request yet gets this long to do so (its request may be on the way
// from a client that has just connected); one that waits between requests
// is closed at once.
constexpr auto kFreshGrace = std::chrono::milliseconds(1000);

// A worker's output: straight to the non-blocking socket while it takes
// the bytes at once and nothing is queued before them; the rest goes to the
// connection's queue, which the event loop sends once the handler is done.
// Only when the request's memory lease has no room does the worker wait,
// sending from the queue itself meanwhile, never past the deadline.
class QueueOutput final : public Output {
 public:
  QueueOutput(int fd, OutQueue& queue, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), queue_(queue), deadline_(deadline) {}

  bool send(std::initializer_list<std::string_view> pieces) override {
    // Past the deadline nothing more goes out, even when the socket would
    // take it (a handler that spent its time before writing).
    if (failed_ || std::chrono::steady_clock::now() >= deadline_) return fail();
    std::size_t sent = queue_.empty() ? send_now(pieces) : 0;
    if (failed_) return false;
    for (std::string_view p : pieces) {
      const std::size_t skip = std::min(sent, p.size());
      sent -= skip;
      if (!queue(p.substr(skip))) return fail();
    }
    return true;
  }

 private:
  // Sends what the socket takes without waiting; how many bytes.
  std::size_t send_now(std::initializer_list<std::string_view> pieces) {
    iovec iov[8];
    std::size_t count = 0;
    for (auto p : pieces) {
      if (p.empty()) continue;
      if (count == std::size(iov)) return 0;
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail();
      return 0;
    }
  }

  // Queues what of `bytes` the socket does not take; while memory for it
  // is short, waits for the socket to take more instead.
  bool queue(std::string_view bytes) {
    constexpr auto kSlice = std::chrono::milliseconds(20);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      bytes.remove_prefix(queue_.append(bytes, now));
      if (bytes.empty()) return true;
      if (now >= deadline_) return false;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          std::min(deadline_ - now, std::chrono::steady_clock::duration(kSlice)));
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
      if (queue_.empty()) {
        bytes.remove_prefix(send_now({bytes}));
        if (failed_) return false;
      } else if (queue_.send_to(fd_) == OutQueue::Sent::Failed) {
        return false;
      }
    }
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  int fd_;
  OutQueue& queue_;
  std::chrono::steady_clock::time_point deadline_;
  bool failed_ = false;
};

// Read buffers of this network thread's connections that are between
// requests: an idle connection holds none, yet a busy one does not pay for
// an allocation per request.
struct BufferPool {
  static constexpr std::size_t kMax = 64;
  std::vector<std::string> free;
};
thread_local BufferPool buffer_pool;

void take_buffer(std::string& s) {
  if (s.capacity() >= kReadChunk) return;
  if (s.empty() && !buffer_pool.free.empty()) {
    s = std::move(buffer_pool.free.back());
    buffer_pool.free.pop_back();
    s.clear();
  } else {
    s.reserve(kReadChunk);
  }
}

void give_buffer(std::string& s) {
  if (s.capacity() == 0) return;
  if (s.capacity() <= 2 * kReadChunk && buffer_pool.free.size() < BufferPool::kMax) {
    buffer_pool.free.push_back(std::move(s));
  }
  std::string().swap(s);
}

}  // namespace

void ConnectionSet::add(Connection& c) noexcept {
  c.next_ = head_;
  c.prev_ = nullptr;
  if (head_ != nullptr) head_->prev_ = &c;
  head_ = &c;
  c.listed_ = true;
}

void ConnectionSet::remove(Connection& c) noexcept {
  if (!c.listed_) return;
  if (c.prev_ != nullptr) c.prev_->next_ = c.next_;
  if (c.next_ != nullptr) c.next_->prev_ = c.prev_;
  if (head_ == &c) head_ = c.next_;
  c.prev_ = c.next_ = nullptr;
  c.listed_ = false;
}

void ConnectionSet::drain() {
  if (draining_) return;
  draining_ = true;
  for (Connection* c = head_; c != nullptr;) {
    Connection* next = c->next_;  // c may leave the list
    c->begin_drain();
    c = next;
  }
}

Connection::Connection(ConnectionShared& shared, ConnectionSet& set, asio::ip::tcp::socket socket)
    : shared_(shared), set_(set), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

// A connection is normally closed on its thread before it goes; one that
// is dropped with its loop (a stop that cuts everything short) is not.
Connection::~Connection() {
  if (listed_) set_.remove(*this);
  if (counted_) shared_.open.fetch_sub(1, std::memory_order_acq_rel);
}

void Connection::start() {
  set_.add(*this);
  set_deadline(Clock::now() + shared_.options.read_timeout);
  if (set_.draining()) begin_drain();
  if (phase_ == Phase::Closed) return;
  wait_for<&Connection::on_readable>(asio::socket_base::wait_read);
}

bool Connection::closing() const noexcept { return set_.draining() || shared_.closing.load(std::memory_order_acquire); }

// The graceful stop has begun. A connection in the middle of a request
// finishes it (the answer then ends the connection); one that holds no
// request closes, unless bytes of one have already arrived.
void Connection::begin_drain() {
  if (phase_ != Phase::ReadingHead || reader_ || in_start_ < in_.size()) return;
  if (!answered_) {
    set_deadline(std::min(deadline_, Clock::now() + kFreshGrace));
    return;
  }
  char byte = 0;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;  // the next request is here: it is answered, then the connection ends
  close();
}

// The one way the connection waits for its socket: `next` runs once the
// socket is ready, unless the connection closed meanwhile; a failed wait
// closes it.
template <void (Connection::*Next)()>
void Connection::wait_for(asio::socket_base::wait_type what) {
  socket_.async_wait(what, [self = shared_from_this()](const error_code& ec) {
    if (self->phase_ == Phase::Closed) return;
    if (ec) {
      self->close();
      return;
    }
    ((*self).*Next)();
  });
}

void Connection::set_deadline(Clock::time_point t) {
  deadline_ = t;
  // A later deadline leaves the timer alone: it fires early, sees the new
  // deadline and waits again. Only an earlier one re-arms it.
  if (timer_expiry_ <= t) return;
  timer_expiry_ = t;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
}

void Connection::on_timer(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // replaced or closed
  timer_expiry_ = Clock::time_point::max();
  if (phase_ == Phase::Closed || phase_ == Phase::OnWorker) return;  // a worker keeps its own
  if (Clock::now() >= deadline_) {
    if (Observer* o = shared_.options.observer; o && phase_ != Phase::Lingering) {
      const bool idle = phase_ == Phase::ReadingHead && !reader_ && in_start_ == in_.size();
      o->closed_by_deadline(idle ? Observer::Waiting::Idle
                            : phase_ == Phase::ReadingHead || phase_ == Phase::ReadingBody
                                ? Observer::Waiting::Reading
                                : Observer::Waiting::Writing);
    }
    close();
    return;
  }
  set_deadline(deadline_);
}

void Connection::request_begun() noexcept {
  Observer* o = shared_.options.observer;
  if (!o) return;
  answered_request_ = Answered{};
  observed_ = true;
  o->begun();
}

void Connection::request_ended(bool sent) noexcept {
  if (!observed_) return;
  observed_ = false;
  Observer::Ended e;
  e.route = answered_request_.route;
  e.status = answered_request_.status;
  e.sent = sent;
  // The write deadline runs from the end of the request's head.
  e.took = Clock::now() - (write_deadline_ - shared_.options.write_timeout);
  shared_.options.observer->ended(e);
}

void Connection::close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  timer_.cancel();
  error_code ignored;
  socket_.close(ignored);
  reader_.reset();
  release_buffers();
  set_.remove(*this);
  counted_ = false;
  request_ended(false);
  if (Observer* o = shared_.options.observer) o->closed();
  if (shared_.open.fetch_sub(1, std::memory_order_acq_rel) == 1 && shared_.closing.load(std::memory_order_acquire)) {
    shared_.on_last_closed();
  }
}

void Connection::release_buffers() {
  give_buffer(in_);
  in_start_ = 0;
  std::string().swap(out_);
  out_sent_ = 0;
  queue_.clear();
}

void Connection::on_readable() {
  drained_ = false;
  drive();
}

// Reads and answers requests until the socket has nothing more for now, an
// answer waits for a worker or for the socket, or the connection ends.
void Connection::drive() {
  while (phase_ == Phase::ReadingHead || phase_ == Phase::ReadingBody) {
    if (in_start_ < in_.size()) {
      if (!reader_) reader_ = std::make_unique<RequestReader>(shared_.limits);
      in_start_ += reader_->feed(std::string_view(in_).substr(in_start_));
      if (reader_->head_complete() && phase_ == Phase::ReadingHead) {
        phase_ = Phase::ReadingBody;
        write_deadline_ = Clock::now() + shared_.options.write_timeout;
      }
      switch (reader_->state()) {
        case RequestReader::State::Failed: {
          if (Observer* obs = shared_.options.observer) obs->refused(reader_->error_status());
          StringOutput o(out_);
          write_read_error(o, *reader_);
          reader_.reset();
          send_out(false);
          return;
        }
        case RequestReader::State::Complete:
          if (!answer()) return;  // continues when the worker or the write is done
          continue;
        case RequestReader::State::NeedMore: break;
      }
    }
    if (!read_some()) return;
  }
}

bool Connection::read_some() {
  if (in_start_ == in_.size()) {
    in_.clear();
    in_start_ = 0;
  } else if (in_start_ > 0) {
    in_.erase(0, in_start_);
    in_start_ = 0;
  }
  if (drained_) {
    // The last read emptied the socket; waiting costs less than a read
    // that would fail.
    if (in_.empty() && !reader_) release_buffers();
    wait_for<&Connection::on_readable>(asio::socket_base::wait_read);
    return false;
  }
  take_buffer(in_);
  if (in_.size() == in_.capacity()) {
    std::size_t limit = shared_.limits.max_header_bytes + 2 * kReadChunk;
    if (in_.capacity() >= limit) {  // a chunk line longer than any head
      close();
      return false;
    }
    in_.reserve(std::min(in_.capacity() * 2, limit));
  }
  const std::size_t old = in_.size();
  const std::size_t space = in_.capacity() - old;
  ssize_t n = 0;
  int err = 0;
  in_.resize_and_overwrite(old + space, [&](char* p, std::size_t) {
    n = ::recv(socket_.native_handle(), p + old, space, 0);
    err = errno;
    return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  if (n > 0) {
    drained_ = static_cast<std::size_t>(n) < space;
    return true;
  }
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) {
    drained_ = true;
    if (in_.empty() && !reader_) release_buffers();  // idle: hold nothing
    wait_for<&Connection::on_readable>(asio::socket_base::wait_read);
    return false;
  }
  close();  // end of stream or a failed connection; nothing more to answer
  return false;
}

// A request has been read: answered here when it is cheap, else on a
// worker. True when the next request can be read right away.
bool Connection::answer() {
  Request& req = reader_->request();
  req.write_deadline = write_deadline_;
  set_deadline(write_deadline_);
  bool here = reader_->options_star();
  if (!here && shared_.options.runs_inline) {
    try {
      here = shared_.options.runs_inline(req);
    } catch (...) {
      here = false;
    }
  }
  request_begun();
  if (!here) {
    to_worker();
    return false;
  }
  StringOutput o(out_);
  bool keep = serve_request(*reader_, o, shared_.handler, &shared_.closing, &answered_request_);
  reader_.reset();
  return send_out(keep);
}

void Connection::to_worker() {
  phase_ = Phase::OnWorker;
  // The request's memory: its rows (taken by the handler) and whatever of
  // its answer waits to be sent.
  auto lease = std::make_shared<budget::Lease>(shared_.options.memory);
  reader_->request().memory = lease;
  queue_.set_lease(std::move(lease));
  auto task = [self = shared_from_this(), reader = std::move(reader_), deadline = write_deadline_]() mutable {
    self->work(*reader, deadline);
  };
  shared_.pool->submit(std::move(task));
}

// On a worker thread: the network thread leaves the socket alone until the
// completion posted at the end runs.
void Connection::work(RequestReader& reader, Clock::time_point write_deadline) {
  bool keep = false;
  Answered answered;
  if (Clock::now() < write_deadline) {  // it may have waited in the queue
    QueueOutput out(socket_.native_handle(), queue_, write_deadline);
    keep = serve_request(reader, out, shared_.handler, &shared_.closing, &answered);
  }
  reader.request().memory.reset();
  asio::post(socket_.get_executor(), [self = shared_from_this(), keep, answered] {
    self->answered_request_ = answered;
    if (self->phase_ == Phase::Closed) return;
    // What the socket did not take yet goes out from here, still under the
    // write deadline (the timer left it alone while the worker ran).
    self->phase_ = keep ? Phase::Writing : Phase::WritingLast;
    self->set_deadline(self->write_deadline_);
    if (!self->flush_out()) return;
    if (self->after_write(keep)) self->drive();
  });
}

// Sends the answer built in out_. True when it went out at once and the
// next request can be read; otherwise the connection moves on by itself
// once the socket has taken the rest (or has ended).
bool Connection::send_out(bool keep_alive) {
  phase_ = keep_alive ? Phase::Writing : Phase::WritingLast;
  out_sent_ = 0;
  if (!flush_out()) return false;
  return after_write(keep_alive);
}

// Sends what it can of out_ without blocking. True when all of it is sent;
// otherwise the rest goes out when the socket is writable.
bool Connection::flush_out() {
  switch (queue_.send_to(socket_.native_handle(), out_, &out_sent_)) {
    case OutQueue::Sent::All: break;
    case OutQueue::Sent::Some: wait_for<&Connection::on_flushed>(asio::socket_base::wait_write); return false;
    case OutQueue::Sent::Failed: close(); return false;
  }
  out_.clear();
  out_sent_ = 0;
  return true;
}

void Connection::on_flushed() {
  if (!flush_out()) return;
  if (after_write(phase_ == Phase::Writing)) drive();
}

// After an answer has gone out in full, however it was produced: the
// connection waits for the next request, or ends. True for the former.
bool Connection::after_write(bool keep_alive) {
  request_ended(true);
  reader_.reset();
  queue_.set_lease(nullptr);
  answered_ = true;
  if (!keep_alive || closing()) {
    linger();
    return false;
  }
  phase_ = Phase::ReadingHead;
  set_deadline(Clock::now() + shared_.options.read_timeout);
  return true;
}

void Connection::linger() {
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  phase_ = Phase::Lingering;
  release_buffers();
  lingered_bytes_ = 0;
  set_deadline(std::min(deadline_, Clock::now() + kLingerTime));
  drain();
}

void Connection::drain() {
  thread_local char scratch[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof scratch, 0);
    if (n > 0) {
      lingered_bytes_ += static_cast<std::size_t>(n);
      if (lingered_bytes_ > kLingerBytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for<&Connection::drain>(asio::socket_base::wait_read);
      return;
    }
    break;  // the client closed too, or failed
  }
  close();
}

}  // namespace http
