// The page traffic's labels (routes, status codes past the slots) and the
// endpoint's answers, without sockets: the whole path over real ones is
// tests/metrics_e2e_test.cpp.
#include "cmd/web/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <string>

#include "kalendoweb/version.h"
#include "lib/http/recorder.h"

namespace web::telemetry {
namespace {

using http::Recorder;

std::string text(const Traffic& t) {
  metrics::Exposition out;
  t.write(out);
  return out.text();
}

TEST(Traffic, LabelsEachAnswerByRouteAndCode) {
  Traffic t;
  // Pairs begun with ended for one answer, so the in-flight gauge is back at 0 when the text is
  // written. The fixed 3 ms falls under the 0.005 second bucket bound, which is why both "front"
  // answers are expected there.
  auto answer = [&](std::string_view route, int status) {
    t.begun();
    t.ended({route, status, true, std::chrono::milliseconds(3)});
  };
  answer("front", 200);
  answer("front", 200);
  answer("article", 404);
  // An empty route is expected under the label "server".
  answer("", 200);  // OPTIONS *
  t.begun();
  // Goes to the unanswered counter alone: the "day" duration count must stay 0.
  t.ended({"day", 0, false, {}});  // no answer at all
  // More distinct codes than there are slots: the rest is "other".
  for (int code = 100; code < 114; ++code) answer("redirect", code);
  const std::string out = text(t);
  for (const char* line : {
           "kalendoweb_http_requests_total{route=\"front\",code=\"200\"} 2\n",
           "kalendoweb_http_requests_total{route=\"article\",code=\"404\"} 1\n",
           "kalendoweb_http_requests_total{route=\"server\",code=\"200\"} 1\n",
           "kalendoweb_http_requests_total{route=\"redirect\",code=\"111\"} 1\n",
           "kalendoweb_http_requests_total{route=\"redirect\",code=\"other\"} 2\n",
           "kalendoweb_http_request_duration_seconds_bucket{route=\"front\",le=\"0.005\"} 2\n",
           "kalendoweb_http_request_duration_seconds_count{route=\"day\"} 0\n",
           "kalendoweb_http_requests_unanswered_total 1\n",
           "kalendoweb_http_requests_in_flight 0\n",
       }) {
    // Prints the wanted line, then the whole exposition, when a line is absent.
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_EQ(out.find("code=\"112\""), std::string::npos);
}

TEST(Endpoint, AnswersGetMetricsOnly) {
  Traffic t;
  const Sources sources{&t, 0};
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // HEAD is refused like POST, and a trailing slash makes another path, which gets 404 and not a
  // redirect.
  for (Case c : {Case{"GET", "/metrics", 200}, Case{"POST", "/metrics", 405}, Case{"HEAD", "/metrics", 405},
                 Case{"GET", "/", 404}, Case{"GET", "/metrics/", 404}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    Recorder w;
    serve_metrics(sources, w, req);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 405) {
      const std::string* allow = w.headers.get("Allow");
      // ASSERT ends the test here, so a missing header is not dereferenced on the next line.
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, "GET");
    }
    if (c.status != 200) continue;
    const std::string* type = w.headers.get("Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, metrics::kContentType);
    EXPECT_NE(w.body.find("kalendoweb_build_info{version=\"" KALENDOWEB_VERSION "\"} 1\n"), std::string::npos);
    // The leading newline ties the match to the start of a line, so a mention of the name inside a
    // comment line does not count.
    EXPECT_NE(w.body.find("\nkalendoweb_templates_built 0\n"), std::string::npos);  // none loaded here
    // The number of open descriptors varies from run to run, so just the name is matched.
    EXPECT_NE(w.body.find("\nprocess_open_fds "), std::string::npos);
  }
}

}  // namespace
}  // namespace web::telemetry
