// The one error type of the template engine. Every failure (parse, escape,
// execution, a broken output) comes back as an Error value; no exception
// leaves the module.
#pragma once

#include <string>

namespace tmpl {

enum class ErrorKind {
  Parse,    // the set could not be built
  Escape,   // the contextual escaper refused the entry; nothing was written
  Missing,  // the entry name is not in the set; nothing was written
  Exec,     // execution stopped; what was written before stays written
  Output,   // the sink refused bytes
};

struct Error {
  ErrorKind kind = ErrorKind::Exec;
  std::string message;  // "template: page.html:3:7: ..." style, one line
};

}  // namespace tmpl
