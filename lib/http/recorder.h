// A ResponseWriter that keeps the answer in memory, with the commit rules of
// the server's own (the first status wins, a write implies 200): for
// dispatching a request straight to a handler, as tests and fuzz targets do.
// One thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/handler.h"

namespace http {

class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void write_header(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
    return true;
  }
  bool status_written() const noexcept override { return status != 0; }

  Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace http
