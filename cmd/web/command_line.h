// The program's command line. The service takes no arguments: everything
// it needs is fixed (settings.h) or comes from its environment. --help and
// --version answer and end the process; anything else is a usage error.
#pragma once

#include <optional>

namespace web {

// Reads argv. Returns the exit status when the process should end now
// (0 after --help or --version, printed to stdout; 2 after an unknown
// argument, the usage printed to stderr); nullopt when there are no
// arguments and the service should serve.
std::optional<int> handle_command_line(int argc, char** argv);

}  // namespace web
