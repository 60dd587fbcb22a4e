// Arbitrary bytes through the request path: the path cleaner and the
// Location encoder on the raw input, the router on the input taken as a
// decoded path, and the whole HTTP processing (parse, route, answer) on the
// input taken as a connection's bytes. Invariants that fail abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/handler.h"
#include "lib/http/recorder.h"
#include "lib/http/serve_bytes.h"
#include "lib/mux/clean_path.h"
#include "lib/mux/location.h"
#include "lib/mux/router.h"

namespace {

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsSegment(std::string_view s) { return !s.empty() && s.find('/') == std::string_view::npos; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written
}

void CheckCleaning(std::string_view in) {
  const std::string clean = mux::clean_path(in);
  CHECK(!clean.empty() && clean.front() == '/');
  CHECK(mux::clean_path(clean) == clean);
  CHECK(mux::is_clean_path(clean));
  CHECK(mux::is_clean_path(in) == (clean == in));
  CHECK(clean.find("//") == std::string::npos);
  CHECK(clean.find("/./") == std::string::npos);
  CHECK(clean.find("/../") == std::string::npos);
  CHECK(!clean.ends_with("/.") && !clean.ends_with("/.."));
  CHECK(clean.size() <= in.size() + 1);
  // A trailing slash survives exactly when the input had one.
  CHECK((clean.back() == '/') == (clean == "/" || (!in.empty() && in.back() == '/')));

  // The Location decodes back to the cleaned path and holds only safe bytes.
  const std::string location = mux::escape_path(clean);
  std::string decoded;
  for (size_t i = 0; i < location.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(location[i]);
    CHECK(c > 0x20 && c < 0x7f && c != '?' && c != '#');
    if (c == '%') {
      CHECK(i + 2 < location.size());
      const int hi = HexValue(location[i + 1]), lo = HexValue(location[i + 2]);
      CHECK(hi >= 0 && lo >= 0);
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(static_cast<char>(c));
    }
  }
  CHECK(decoded == clean);
}

// The service's route table, with handlers that check what they were given
// and echo it.
mux::Router MakeRouter(int* ran) {
  mux::Router r;
  const auto echo = [ran](http::ResponseWriter& w, http::Request& req) {
    ++*ran;
    CHECK(mux::is_clean_path(req.path));
    for (const auto& [name, value] : req.vars) {
      w.write(name);
      w.write("=");
      w.write(value);
      w.write("\n");
    }
  };
  CHECK(r.add("/dan/{date}", [echo](http::ResponseWriter& w, http::Request& req) {
           CHECK(req.vars.size() == 1 && IsSegment(req.var("date")));
           CHECK(req.path == "/dan/" + std::string(req.var("date")));
           echo(w, req);
         }).has_value());
  CHECK(r.add("/{id:[0-9]+}/{slug}", [echo](http::ResponseWriter& w, http::Request& req) {
           CHECK(req.vars.size() == 2 && IsDigits(req.var("id")) && IsSegment(req.var("slug")));
           CHECK(req.path == "/" + std::string(req.var("id")) + "/" + std::string(req.var("slug")));
           echo(w, req);
         }).has_value());
  CHECK(r.add("/", [echo](http::ResponseWriter& w, http::Request& req) {
           CHECK(req.path == "/" && req.vars.empty());
           echo(w, req);
         }).has_value());
  return r;
}

using http::Recorder;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static int ran = 0;
  static const mux::Router router = MakeRouter(&ran);

  CheckCleaning(in);

  // The input as a decoded path: the router's own answer, or exactly one
  // handler, as needs_worker() predicted.
  {
    http::Request req;
    req.method = "GET";
    req.path = std::string(in);
    const bool predicted = router.needs_worker(req);
    Recorder w;
    const int before = ran;
    router(w, req);
    CHECK((ran == before + 1) == predicted);
    if (!predicted) {
      CHECK(w.status == 301 || w.status == 404);
      if (w.status == 301) {
        const std::string* location = w.headers.get("Location");
        CHECK(location && *location == mux::escape_path(mux::clean_path(in)));
        CHECK(w.body.empty());
      } else {
        CHECK(w.body == "404 page not found\n");
      }
    }
  }

  // The input as the bytes of a connection.
  const http::Handler handler = [](http::ResponseWriter& w, http::Request& req) {
    const bool predicted = router.needs_worker(req);
    const int before = ran;
    router(w, req);
    CHECK((ran == before + 1) == predicted);
  };
  const std::string out = http::serve_bytes(in, handler);
  CHECK(out.empty() || out.starts_with("HTTP/1."));
  return 0;
}
