// Task<T>: a coroutine that computes a T and may wait for other Tasks. A
// driver loop resumes them one at a time instead of one calling the next, so
// a recursion as deep as its input (a chain of thousands of templates, each
// calling the next) costs heap memory for the frames, never thread stack.
//
//   Task<int> depth(const Node& n) {
//     int d = n.child ? co_await depth(*n.child) : 0;
//     co_return d + 1;
//   }
//   int d = run_task(depth(root));
//
// A Task starts when it is awaited or run, not when it is called. Awaiting a
// Task hands it to the driver, which resumes the awaiting coroutine once the
// task has returned. An exception leaves a task at the co_await that waited
// for it (and run_task at the end). Pass a Task's arguments by value or
// refer only to objects that outlive the co_await.
//
// Thread-safety: a run_task call and the tasks it runs belong to one thread.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace tmpl {

// The tasks of one run_task call, the one to resume last.
using TaskStack = std::vector<std::coroutine_handle<>>;

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr error;
    TaskStack* stack = nullptr;

    Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // Awaiting: the driver resumes this task next and the awaiting one after it.
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> awaiting) {
    TaskStack* stack = awaiting.promise().stack;
    h_.promise().stack = stack;
    stack->push_back(h_);
  }
  T await_resume() { return result(); }

  // Runs `task` and everything it awaits to the end on this thread.
  friend T run_task(Task task) {
    TaskStack stack;
    task.h_.promise().stack = &stack;
    stack.push_back(task.h_);
    while (!stack.empty()) {
      std::coroutine_handle<> h = stack.back();
      if (h.done()) {
        stack.pop_back();
      } else {
        h.resume();
      }
    }
    return task.result();
  }

 private:
  using Handle = std::coroutine_handle<promise_type>;
  explicit Task(Handle h) noexcept : h_(h) {}

  T result() {
    promise_type& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  Handle h_;
};

}  // namespace tmpl
