// The preview path shared by tmpl-render and the golden-case test: parse
// template files as one set and execute one entry against page data.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string_view>

#include "lib/tmpl/error.h"
#include "lib/tmpl/sink.h"
#include "lib/tmpl/tmpl.h"
#include "lib/tmpl/value.h"

namespace tools {

// Output streams into `out` as it is produced; after a failed execution it
// holds what was written before the error. A set that does not parse, an
// entry it lacks or refuses to escape writes nothing.
// `limits` bound the execution (tmpl-render's --timeout sets a deadline).
std::expected<void, tmpl::Error> render(std::span<const tmpl::SourceFile> files, std::string_view entry,
                                        const tmpl::Value& data, tmpl::Sink& out, const tmpl::ExecLimits& limits = {});

// A duration as tmpl-render's --timeout takes it: a positive decimal number
// and a unit, "ms", "s", "m" or "h" ("10s", "1.5s", "250ms"); false for
// anything else, zero and values past a day included.
bool parse_timeout(std::string_view text, std::chrono::milliseconds& out);

// tmpl-render's exit status for an outcome of render(): 0 rendered, 2 the
// set did not parse, 3 rendering failed (missing entry, escaping refused,
// execution stopped, output refused).
int exit_status(const std::expected<void, tmpl::Error>& outcome) noexcept;

}  // namespace tools
