// Serving from several processes: the calling process forks children that
// each run the same serving function (on the listening socket they all
// inherited) and then only watches them. Each child has its own threads and
// its own copy of every library's process-wide state, so work that contends
// on such state inside one process (a library's global locks, say) runs
// side by side across processes instead.
//
// Lifetime. A child ends with the parent: it gets SIGKILL the moment the
// parent dies, however that happens, so no child outlives the service. The
// parent ends serving as soon as any child ends: it kills the others, reaps
// them all and returns the first child's reason, so the whole service stops
// with one reason, as a single process would.
//
// The caller must be single-threaded when it calls serve_in_processes: a
// fork copies only the calling thread.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace http {

// What a child runs: serves until it must stop, and says why (the error)
// or that it stopped normally (success).
using ServeFunction = std::function<std::expected<void, std::string>()>;

// Hooks around the forks, for state that must be told about them (an event
// loop's kernel objects, say). Each may be empty.
struct ForkHooks {
  std::function<void()> before;     // in the parent, before each fork
  std::function<void()> in_parent;  // in the parent, after each fork
  std::function<void()> in_child;   // in a new child, before `serve`
};

// Forks `processes` children running `serve` and waits until the first of
// them ends. Returns that child's error; success when it stopped normally.
// A child that dies without saying why (killed by a signal, exited by other
// means) is named with its process id and how it ended. A failed fork
// stops the children already running and is returned as the error.
std::expected<void, std::string> serve_in_processes(unsigned processes, const ServeFunction& serve,
                                                    const ForkHooks& hooks = {});

}  // namespace http
