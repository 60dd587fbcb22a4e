// The router's error value: what is wrong with a route, in words meant for
// the operator who wrote it. A plain value; copy it freely.
#pragma once

#include <string>

namespace mux {

struct Error {
  std::string message;
};

}  // namespace mux
