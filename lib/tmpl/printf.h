// printf: Go-style formatting of values by a format string.
// Verbs: %v %+v %s %q %d %x %X %o %O %b %c %U %e %E %f %F %g %G %t %T %%,
// flags "+-# 0", width and precision (also as "*" taken from the arguments).
// Misuse is written into the output the way Go reports it ("%!d(string=abc)",
// "%!s(MISSING)", "%!(EXTRA int=3)"); printf itself never fails.
// Pure function; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/value.h"

namespace tmpl {

void append_printf(std::string& out, std::string_view format, std::span<const Value> args);

}  // namespace tmpl
