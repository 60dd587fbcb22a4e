// Formatting of one printf operand by one verb and its flags: the second half
// of printf, after the directive has been read (printf.cpp).
//
// Verbs: %v (%+v with field names, %#v in the reference language's own
// syntax: `[]interface {}{1, "x"}`, `model.DisplayArticle{ID:1, ...}`,
// `time.Date(...)`), %T, %t, %d %b %o %O %x %X %c %q %U for integers,
// %b %e %E %f %F %g %G %x %X for floats, %s %q %x %X for text. A verb that
// does not fit its operand writes a marker with the operand's type and its %v
// form, flags applied ("%!d(string=abc)", "%!t(int=00005)").
//
// Durations, months, weekdays and times format as their text for the text
// verbs (%v %s %q %x %X) and as their number (or fields) otherwise.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "lib/tmpl/value.h"

namespace tmpl {

struct FormatFlags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v: field names
  bool sharp_v = false;  // %#v: the language's own syntax
  bool has_width = false;
  bool has_prec = false;
  int width = 0;  // 0..1e6
  int prec = 0;   // 0..1e6
};

// Appends `v` formatted by `verb` with `flags`.
void format_operand(std::string& out, const FormatFlags& flags, const Value& v, char32_t verb);

}  // namespace tmpl
