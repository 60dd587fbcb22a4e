// The executor: runs one template of a program against page data, streaming
// into a Sink.
//
// A program is a map of templates by name (a parsed set, or the escaped copy
// the contextual escaper makes of it). Execution only reads the program, so
// any number of threads may execute the same program at once, each with its
// own Sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "lib/tmpl/error.h"
#include "lib/tmpl/sink.h"
#include "lib/tmpl/syntax/ast.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// How deep template calls and nested control structures may go at run time.
inline constexpr int kMaxExecDepth = 10000;

// Optional bounds on one execution. `deadline` is how a caller that answers
// a request keeps any template (a loop over a huge integer, one whose body
// writes nothing, deep recursion through templates) from outliving the
// request: execution looks at the clock every few hundred steps and stops
// with an execution error within a few milliseconds past the deadline.
// `max_steps` bounds the work itself, for templates nobody vetted (fuzzing).
struct ExecLimits {
  // Nodes visited plus loop passes, plus one per KiB of text a function
  // builds or an action prints; 0 = no limit.
  uint64_t max_steps = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Executes `program[name]` with `data` as dot and $. Output reaches `out`
// as it is produced (in pieces of a few KiB); on an execution error what was
// produced before the error has been written and the error is returned.
// The name must be in the program (Set checks this before escaping).
std::expected<void, Error> execute(const TreeMap& program, std::string_view name, const Value& data, Sink& out,
                                   const ExecLimits& limits = {});

}  // namespace tmpl
