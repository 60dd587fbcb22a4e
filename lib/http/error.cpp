#include "lib/http/handler.h"

namespace http {

void error(ResponseWriter& w, std::string_view message, int status) {
  // A length set for a page that failed midway no longer describes the
  // answer. After the page has begun these edits and the status are
  // ignored; the message still follows the partial page.
  Headers& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  w.write(message);
  w.write("\n");
}

}  // namespace http
