// Feeds arbitrary bytes through the server's request processing (parsing,
// checks, handler call, response writing) as if they had arrived on one
// connection. The handler echoes what it was given, so parsed values flow
// into the response head and body as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/handler.h"
#include "lib/http/serve_bytes.h"

namespace {

void echo(http::ResponseWriter& w, http::Request& r) {
  std::string_view p = r.path;
  if (p.starts_with("/err")) {
    http::error(w, "failed: " + r.path, 500);
    return;
  }
  if (p.starts_with("/big")) w.write(std::string(3000, 'b'));  // past the head buffer
  if (p.starts_with("/hdr")) w.header().set("X-Echo", r.raw_query);
  r.vars = {{"path", r.path}, {"query", r.raw_query}};
  w.write(r.method);
  w.write(" ");
  w.write(r.var("path"));
  w.write("?");
  w.write(r.var("query"));
  w.write("\n");
  w.write(r.body);
  if (p.starts_with("/late")) http::error(w, "after the page began", 500);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::ReadLimits limits;
  limits.max_header_bytes = 8192;  // reachable by the fuzzer
  limits.max_body_bytes = 1024;
  std::string out = http::serve_bytes(std::string_view(reinterpret_cast<const char*>(data), size), echo, limits);
  // Every answer starts with a status line.
  if (!out.empty() && !out.starts_with("HTTP/1.1 ") && !out.starts_with("HTTP/1.0 ")) {
    __builtin_trap();
  }
  return 0;
}
