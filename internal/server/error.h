// The error value of the service's page layer: a text fit to be sent to the
// client as it stands (the template engine's, the store's or the date
// parser's own words). A plain value; copy it freely.
#pragma once

#include <string>

namespace server {

struct Error {
  std::string message;
};

}  // namespace server
