/*
 * Drives Router with requests built by hand and a Recorder in place of a connection, then inspects
 * the status, headers, body and Request::route. Handlers from service_routes() append to a shared
 * log, which shows whether a handler ran, which one, and with what variables. Alongside dispatch,
 * the table tests ask needs_worker() about the same request, so its forecast is held to what
 * dispatch really does. The last two tests build small tables of their own for route order and for
 * failed add() calls.
 */
#include "lib/mux/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/recorder.h"

namespace mux {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

using http::Recorder;

// Which handler ran, and what it saw.
struct Ran {
  // The name the recorder was made with, not Request::route, which is checked separately.
  std::string route;
  // Copied while the handler runs, so it proves the variables were set before the call and not
  // merely by the time dispatch returned.
  Vars vars;
  std::string method;
};

// The service's route table, with handlers that only record their call.
Router service_routes(const std::shared_ptr<std::vector<Ran>>& log) {
  Router r;
  // The log is captured by shared pointer, so every copy of the router and its handlers still
  // writes to the one vector the test reads. The name doubles as the response body, which lets a
  // test tell from the body alone who answered.
  auto recorder = [log](const std::string& name) {
    return [log, name](http::ResponseWriter& w, http::Request& req) {
      log->push_back({name, req.vars, req.method});
      w.write(name);
    };
  };
  EXPECT_TRUE(r.add("/dan/{date}", recorder("daily"), "daily").has_value());
  EXPECT_TRUE(r.add("/{id:[0-9]+}/{slug}", recorder("article"), "article").has_value());
  EXPECT_TRUE(r.add("/", recorder("root"), "root").has_value());
  return r;
}

http::Request make_request(std::string method, std::string path, bool has_query = false, std::string raw_query = "") {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.has_query = has_query;
  req.raw_query = std::move(raw_query);
  // The "?" depends on has_query, not on the query text, so a bare trailing "?" stays distinct
  // from no query at all. The path goes in as given, without re-encoding.
  req.target = req.path + (has_query ? "?" + req.raw_query : "");
  return req;
}

TEST(Router, UncleanPathsRedirectWithoutRunningAHandler) {
  auto log = std::make_shared<std::vector<Ran>>();
  const Router router = service_routes(log);
  struct Case {
    std::string path;  // as decoded by the HTTP layer
    // Separate from raw_query because an empty query is still kept: "/dan/x/./" with true and ""
    // must redirect to "/dan/x/?".
    bool has_query;
    std::string raw_query, location;
  } cases[] = {
      {"/dan/x/.", false, "", "/dan/x"},
      {"/dan/x/./", false, "", "/dan/x/"},
      {"/dan/..//x", true, "a=1", "/x?a=1"},
      {"/../dan/2022-03-14", false, "", "/dan/2022-03-14"},
      {"/dan/x/./", true, "", "/dan/x/?"},
      {"/dan/\xc3\xa9/.", false, "", "/dan/%C3%A9"},
      {"//dan/2022-03-14", false, "", "/dan/2022-03-14"},
      {"/dan/../12/x", false, "", "/12/x"},
      {"", false, "", "/"},
      {"12/x", false, "", "/12/x"},
      // A "?" that was %3F in the target is path, not query.
      {"/a?b/.", true, "q=%7e/../", "/a%3Fb?q=%7e/../"},
  };
  // In "/dan/..//x" the ".." removes "dan" and the doubled slash collapses, leaving "/x", to which
  // "?a=1" is added. No route here matches "/x"; the redirect is sent all the same, since routes
  // are not consulted first.
  for (const Case& c : cases) {
    http::Request req = make_request("GET", c.path, c.has_query, c.raw_query);
    // False even for "/dan/../12/x", whose cleaned form "/12/x" would reach the article route:
    // this request only gets the redirect.
    EXPECT_FALSE(router.needs_worker(req)) << c.path;
    Recorder w;
    router(w, req);
    EXPECT_EQ(w.status, 301) << c.path;
    const std::string* location = w.headers.get("Location");
    // Fatal, because the next check dereferences the pointer.
    ASSERT_NE(location, nullptr) << c.path;
    EXPECT_EQ(*location, c.location) << c.path;
    EXPECT_EQ(w.headers.fields().size(), 1u) << c.path << ": only Location is set";
    EXPECT_EQ(w.body, "") << c.path;
    EXPECT_EQ(req.route, "redirect") << c.path;
  }
  // The log is never cleared in this test, so one check after the loop covers all rows.
  EXPECT_TRUE(log->empty());
}

TEST(Router, MatchesRoutesInOrderOr404) {
  auto log = std::make_shared<std::vector<Ran>>();
  // Copied into a handler and the original dropped, as the server holds it.
  http::Handler router = service_routes(log);
  // Reaches the Router stored inside the handler, so needs_worker() is asked of the same copy that
  // serves the requests below.
  const Router& table = *router.target<Router>();
  struct Case {
    std::string method, path;
    bool has_query;
    std::string route;  // empty: 404
    Vars vars;
  } cases[] = {
      {"GET", "/dan/2022-03-14", false, "daily", {{"date", "2022-03-14"}}},
      {"GET", "/dan/2022-03-14", true, "daily", {{"date", "2022-03-14"}}},
      {"GET", "/007/x", false, "article", {{"id", "007"}, {"slug", "x"}}},
      {"HEAD", "/1234/some-slug", false, "article", {{"id", "1234"}, {"slug", "some-slug"}}},
      {"GET", "/", false, "root", {}},
      {"POST", "/", true, "root", {}},
      {"DELETE", "/", false, "root", {}},
      {"GET", "/dan/2022-03-14/", false, "", {}},
      {"GET", "/favicon.ico", false, "", {}},
      {"GET", "/dan/", false, "", {}},
      {"GET", "/dan/x/", false, "", {}},
      {"GET", "/12/", false, "", {}},
      {"GET", "/12abc/x", false, "", {}},
      {"GET", "/12/a/b", false, "", {}},  // the slug held an encoded slash
      {"GET", "/dan", false, "", {}},
  };
  for (const Case& c : cases) {
    // Every row carries the query text, even those with has_query false. These paths are clean,
    // and dispatch reads the query only when it redirects.
    http::Request req = make_request(c.method, c.path, c.has_query, "a=1");
    EXPECT_EQ(table.needs_worker(req), !c.route.empty()) << c.path;
    // Emptied for each row, so a size of one below means exactly one handler ran and matching
    // stopped there.
    log->clear();
    Recorder w;
    router(w, req);
    if (c.route.empty()) {
      EXPECT_TRUE(log->empty()) << c.path;
      EXPECT_EQ(w.status, 404) << c.path;
      // The router passes the text without a line feed; the expected body ends with one, which
      // http::error adds.
      EXPECT_EQ(w.body, "404 page not found\n") << c.path;
      const std::string* type = w.headers.get("Content-Type");
      const std::string* nosniff = w.headers.get("X-Content-Type-Options");
      ASSERT_TRUE(type && nosniff) << c.path;
      EXPECT_EQ(*type, "text/plain; charset=utf-8");
      EXPECT_EQ(*nosniff, "nosniff");
      EXPECT_EQ(req.route, "not_found") << c.path;
      continue;
    }
    ASSERT_EQ(log->size(), 1u) << c.path;
    EXPECT_EQ((*log)[0].route, c.route) << c.path;
    EXPECT_EQ((*log)[0].vars, c.vars) << c.path;
    EXPECT_EQ((*log)[0].method, c.method) << c.path;
    EXPECT_EQ(req.vars, c.vars) << c.path;
    for (const auto& [name, value] : c.vars) EXPECT_EQ(req.var(name), value) << c.path;
    EXPECT_EQ(w.status, 200) << c.path;
    EXPECT_EQ(w.body, c.route) << c.path;
    EXPECT_EQ(req.route, c.route) << c.path;
  }
}

TEST(Router, FirstMatchingRouteWins) {
  std::string ran;
  Router r;
  ASSERT_TRUE(r.add("/{id:[0-9]+}", [&](http::ResponseWriter&, http::Request&) { ran = "digits"; }).has_value());
  ASSERT_TRUE(r.add("/{any}", [&](http::ResponseWriter&, http::Request& req) {
                 ran = "any:" + std::string(req.var("any"));
               }).has_value());
  // An exact literal, yet it must never run: "/{id:[0-9]+}" was added earlier and also matches
  // "/7". Order alone decides, not how specific a pattern is.
  ASSERT_TRUE(r.add("/7", [&](http::ResponseWriter&, http::Request&) { ran = "never"; }).has_value());
  // The variable `ran` is not reset between paths, but the expected values differ, so a request
  // that ran no handler would still fail on the leftover text.
  for (const auto& [path, want] : {std::pair{"/7", "digits"}, std::pair{"/x", "any:x"}}) {
    http::Request req = make_request("GET", path);
    Recorder w;
    r(w, req);
    EXPECT_EQ(ran, want) << path;
  }
}

TEST(Router, AddRejectsMalformedRoutesAndKeepsTheTable) {
  Router r;
  const auto ok = [](http::ResponseWriter&, http::Request&) {};
  ASSERT_TRUE(r.add("/", ok).has_value());
  const auto bad = r.add("/{id:[0-9}", ok);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("/{id:[0-9}"), std::string::npos) << bad.error().message;
  // The pattern is valid here, so the refusal can only come from the empty handler.
  EXPECT_FALSE(r.add("/x", http::Handler()).has_value());
  // One accepted route and two refused ones: neither failure may leave an entry behind.
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace mux
