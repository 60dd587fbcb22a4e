// The executor: runs one template of a program against page data, streaming
// into a Sink.
//
// A program is a map of templates by name (a parsed set, or the escaped copy
// the contextual escaper makes of it). Execution only reads the program, so
// any number of threads may execute the same program at once, each with its
// own Sink.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "lib/tmpl/ast.h"
#include "lib/tmpl/error.h"
#include "lib/tmpl/sink.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// How deep template calls and nested control structures may go at run time.
inline constexpr int kMaxExecDepth = 10000;

// Optional bounds on one execution, for running templates nobody vetted
// (fuzzing): templates written by operators run unbounded in work, as
// loops over large data must.
struct ExecLimits {
  uint64_t max_steps = 0;  // nodes visited plus loop passes; 0 = no limit
};

// Executes `program[name]` with `data` as dot and $. Output reaches `out`
// as it is produced (in pieces of a few KiB); on an execution error what was
// produced before the error has been written and the error is returned.
// The name must be in the program (Set checks this before escaping).
std::expected<void, Error> execute(const TreeMap& program, std::string_view name, const Value& data, Sink& out,
                                   const ExecLimits& limits = {});

}  // namespace tmpl
