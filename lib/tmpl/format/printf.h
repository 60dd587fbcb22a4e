// printf: formatting of values by a format string.
//
// Each %-directive is read first (flags "+-# 0", width, precision, either
// one given as "*" by the next operand, and explicit operand numbers "[n]"
// before any of them or the verb), then its operand is formatted by the verb
// (format.h). Misuse is written into the output the way the reference
// formatter reports it ("%!d(string=abc)", "%!s(MISSING)", "%!d(BADINDEX)",
// "%!(BADWIDTH)", "%!(NOVERB)", "%!(EXTRA int=3)"); printf itself never fails.
//
// Pure function; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl {

void append_printf(std::string& out, std::string_view format, std::span<const Value> args);

}  // namespace tmpl
