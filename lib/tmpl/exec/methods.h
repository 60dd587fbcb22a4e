// Methods that templates can call on values: `.CreatedAt.Format "2006-01-02"`,
// `(.CreatedAt.AddDate 0 0 1).Year`, `(.CreatedAt.Sub $t).Hours`.
//
// Times have Format, String, GoString, Year, Month, Day, Hour, Minute,
// Second, Nanosecond, YearDay, Weekday, Unix, UnixMilli, UnixMicro, UnixNano,
// IsZero, UTC, Add, AddDate, Sub, Truncate, Round, Before, After and Equal,
// and the multi-result Date, Clock, Zone, ISOWeek and ZoneBounds, which exist
// but cannot be called from a template. Durations have String, Hours, Minutes,
// Seconds, Milliseconds, Microseconds, Nanoseconds, Round, Truncate and Abs;
// months and weekdays have String.
//
// The executor checks the argument count and the result count before it
// evaluates the arguments, and each argument's type against `params`.
//
// Immutable tables; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/tmpl/exec/params.h"
#include "lib/tmpl/value.h"

namespace tmpl {

struct Method {
  std::string_view name;
  std::span<const ParamType> params;
  int results;  // 1; more: the method exists but a template cannot call it
  // Called with arguments that match `params`.
  Value (*call)(const Value& receiver, std::span<const Value> args);
};

// The method `name` of the receiver's type, or nullptr.
const Method* find_method(const Value& receiver, std::string_view name) noexcept;

// True when `name` is a field of the receiver's type that templates cannot
// read (the internals of a time).
bool is_hidden_field(const Value& receiver, std::string_view name) noexcept;

}  // namespace tmpl
