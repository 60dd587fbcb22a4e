// The contextual escaper: decides, once per entry template and before any
// output, how every action must be escaped for the place it writes into.
//
// It follows the context (see context.h) through the entry's text, actions,
// branches and loops, and through every template it calls, and builds an
// escaped program: copies of the reachable templates in which each printing
// action ends in the escaper commands its context needs, HTML comments are
// removed from the text, and calls in other contexts than plain text go to a
// copy of the callee escaped for that context (under a derived name). The
// parsed set itself is never modified.
//
// Templates the escaper cannot make safe are refused: a value in an
// ambiguous URL part, branches or loop iterations that end in different
// contexts, an action inside a JS template literal, the entry ending inside a
// tag or another unclosed context, broken attribute names or unquoted values,
// a '/' that might start a regexp or a division, a call of a template that
// does not exist, and the predefined escapers html/urlquery where they cannot
// do the job.
//
// Thread-safety: escape() only reads `set`; concurrent calls are safe.
#pragma once

#include <expected>
#include <string_view>

#include "lib/tmpl/error.h"
#include "lib/tmpl/syntax/ast.h"

namespace tmpl {

// Escapes the template `entry` of `set` and everything it calls. Returns the
// escaped program: every template reachable from `entry`, keyed by name (the
// entry under its own name); TemplateNode::name in the copies names the key
// to call. On failure, an Error of kind ErrorKind::Escape whose message gives
// the template, line and column and what is wrong.
std::expected<TreeMap, Error> escape(const TreeMap& set, std::string_view entry);

}  // namespace tmpl
