// Printing of values as the %v verb and Sprint do: the text form every value
// takes when written into a page, by print/println/printf and by escapers.
//
// Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>

#include "lib/tmpl/time/timefmt.h"
#include "lib/tmpl/value.h"

namespace tmpl {

// Appends the %v form of `v` ("<nil>" for nil and missing, "[a b]" for lists,
// "map[k:v]" for maps, "{f1 f2}" for records, "2022-03-14 08:05:09 +0100 +0100"
// for times, floats in the shortest %g-like form).
void append_value(std::string& out, const Value& v);

// The %+v form: like append_value, with field names in records ("{ID:1 Title:x}").
void append_value_plus(std::string& out, const Value& v);

// Floats as %v prints them: the shortest text that reads back exactly, in
// exponent form ("1e+06") when the decimal exponent is below -4 or at least 6;
// "+Inf", "-Inf", "NaN".
void append_float_v(std::string& out, double f);

// Sprint: operands printed with %v, a space between two operands when
// neither is text.
void append_sprint(std::string& out, std::span<const Value> args);
std::string sprint(std::span<const Value> args);

// Sprintln: operands with %v, always a space between, and a final line feed.
void append_sprintln(std::string& out, std::span<const Value> args);

// The type name %T prints ("string", "int", "float64", "template.HTML",
// "[]interface {}", "map[string]interface {}", the record type's name, "time.Time",
// "<nil>").
std::string type_name(const Value& v);

// An Int value as %v prints it: the number, or the name of a named integer
// ("1h0m0s", "March", "Monday").
void append_int_value(std::string& out, const Value& v);

// True for values that print through a text form of their own rather than as
// their number or fields: times, durations, months and weekdays. Where a
// verb for text applies (%s %q %v %x %X) and in script, that text is used.
bool has_string_form(const Value& v) noexcept;

}  // namespace tmpl
