// Route selection per request: the Router (segment-wise matching, RE2 only
// for a variable's regexp, cleanliness checked without a copy) against the
// straightforward peer (one whole-path RE2 per route with capture groups,
// the path cleaned by copy and compared). Both answer through the same
// writer; the program ends with one ratio line per path.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/mux/clean_path.h"
#include "lib/mux/location.h"
#include "lib/mux/router.h"

namespace {

class NullWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void write_header(int s) override { status_ = s; }
  bool write(std::string_view b) override {
    bytes_ += b.size();
    return true;
  }
  bool status_written() const noexcept override { return status_ != 0; }
  void reset() {
    headers_.clear();
    status_ = 0;
  }

 private:
  http::Headers headers_;
  int status_ = 0;
  size_t bytes_ = 0;
};

void page(http::ResponseWriter& w, http::Request& req) {
  benchmark::DoNotOptimize(req.vars.data());
  w.write_header(200);
}

// The peer: whole-path regexps tried in order.
class RegexpRouter {
 public:
  RegexpRouter() {
    routes_.push_back({std::make_unique<RE2>("/dan/([^/]+)"), {"date"}});
    routes_.push_back({std::make_unique<RE2>("/([0-9]+)/([^/]+)"), {"id", "slug"}});
    routes_.push_back({std::make_unique<RE2>("/"), {}});
  }
  void operator()(http::ResponseWriter& w, http::Request& req) const {
    const std::string clean = mux::clean_path(req.path);
    if (clean != req.path) {
      w.header().set("Location", mux::redirect_location(clean, req.has_query, req.raw_query));
      w.write_header(301);
      return;
    }
    for (const Route& r : routes_) {
      const int n = r.re->NumberOfCapturingGroups();
      std::vector<re2::StringPiece> groups(n);
      std::vector<RE2::Arg> args(n);
      std::vector<const RE2::Arg*> argp(n);
      for (int i = 0; i < n; ++i) {
        args[i] = &groups[i];
        argp[i] = &args[i];
      }
      if (RE2::FullMatchN(req.path, *r.re, argp.data(), n)) {
        req.vars.clear();
        for (int i = 0; i < n; ++i) req.vars.emplace_back(r.names[i], std::string(groups[i]));
        page(w, req);
        return;
      }
    }
    http::error(w, "404 page not found", 404);
  }

 private:
  struct Route {
    std::unique_ptr<RE2> re;
    std::vector<std::string> names;
  };
  std::vector<Route> routes_;
};

const char* const kPaths[] = {"/dan/2022-03-14", "/1234/some-article-slug", "/", "/favicon.ico", "/dan/x/."};

// The service's three patterns, which are valid: a failure is a broken
// benchmark, so it stops the program.
mux::Router service_router() {
  mux::Router r;
  for (const char* pattern : {"/dan/{date}", "/{id:[0-9]+}/{slug}", "/"}) {
    if (auto added = r.add(pattern, page); !added) {
      std::fprintf(stderr, "%s\n", added.error().message.c_str());
      std::exit(1);
    }
  }
  return r;
}

template <class Dispatch>
void run(benchmark::State& state, const Dispatch& dispatch) {
  http::Request req;
  req.method = "GET";
  req.path = kPaths[state.range(0)];
  NullWriter w;
  for (auto _ : state) {
    w.reset();
    dispatch(w, req);
  }
  state.SetLabel(req.path);
}

void BM_Router(benchmark::State& state) {
  static const mux::Router router = service_router();
  run(state, router);
}
void BM_WholePathRegexps(benchmark::State& state) {
  static const RegexpRouter router;
  run(state, router);
}
BENCHMARK(BM_Router)->DenseRange(0, 4);
BENCHMARK(BM_WholePathRegexps)->DenseRange(0, 4);

// Prints the console report and keeps each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int i = 0; i < 5; ++i) {
      char ours_name[64], peer_name[64];
      std::snprintf(ours_name, sizeof ours_name, "BM_Router/%d", i);
      std::snprintf(peer_name, sizeof peer_name, "BM_WholePathRegexps/%d", i);
      const auto ours = times_.find(ours_name);
      const auto peer = times_.find(peer_name);
      if (ours == times_.end() || peer == times_.end() || ours->second <= 0) continue;
      std::printf("%-26s router %8.1f ns  whole-path regexps %8.1f ns  peer/router %.2fx\n", kPaths[i], ours->second,
                  peer->second, peer->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
