// Parameters of the things templates call, predefined functions and methods
// alike: what type each fixed parameter expects, and the rule for how many
// arguments a call may pass.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl {

enum class ParamType : uint8_t {
  Any,       // any value, nil included
  Int,       // an "int": a number literal or an int result (not int64 data)
  Duration,  // a "time.Duration": a number literal or a Duration result
  String,    // a "string": a text literal or plain text (not trusted markup)
  Time,      // a "time.Time"
};

// The type as errors name it ("time.Duration"; "interface {}" for Any).
std::string_view param_type_name(ParamType p) noexcept;

// Whether an evaluated value (not a literal) may be passed as `p`.
bool accepts(ParamType p, const Value& v) noexcept;

// Why `got` arguments do not fit `params` (plus any number more when
// `variadic`): "wrong number of args for index: want at least 1 got 0".
std::optional<std::string> arity_error(std::string_view name, std::span<const ParamType> params, bool variadic,
                                       std::size_t got);

}  // namespace tmpl
