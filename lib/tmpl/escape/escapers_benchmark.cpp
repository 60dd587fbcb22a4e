// Escaper speed, each measured beside a peer in the same run:
//  - HTML text and attribute escaping against a plain per-character escaper
//    that builds a std::string (the obvious implementation);
//  - the fused URL-attribute chain against the same three escapers run one
//    after another through intermediate buffers, as unfused commands would be.
// Prints the figures, then the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "lib/tmpl/escape/escapers.h"

namespace {

using tmpl::Escaper;
using tmpl::Kind;
using tmpl::Value;

// Counts bytes, as a socket-backed sink would accept them.
class CountingSink final : public tmpl::Sink {
 public:
  bool write(std::string_view b) override {
    n += b.size();
    return true;
  }
  // Running total over all iterations. Each benchmark hands it to DoNotOptimize after its loop, so
  // the escaping that fed it counts as used work.
  std::size_t n = 0;
};

// Holds six characters that naive_html replaces (two quotes, '&', '<', '>' and '+') among plain
// and multi-byte text, so both the copying and the replacing are measured.
const std::string kTitle = "Sarajevo: \"Zima\" & <snijeg> stižu u grad, temperature ispod nule +2°C";
// Nothing here needs escaping, so this input measures how fast untouched text passes through.
const std::string kPlain = "Vijesti za 14.03.2022 iz Sarajeva, Mostara i Banje Luke u jednom pregledu dana";
const std::string kUrl = "https://www.klix.ba/vijesti/bih/sarajevo-zima-stize/220314001?a=1&b=2 c";

// Compares single bytes with ASCII characters only, so the bytes of a multi-byte UTF-8 character
// reach the default case and are copied unchanged.
std::string naive_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

void BM_HtmlText_Ours(benchmark::State& state, const std::string* text) {
  // Built before the loop, so that making the value is not part of the measured time.
  Value v = Value::text_ref(*text);
  CountingSink sink;
  for (auto _ : state) tmpl::run_escaper(Escaper::Html, std::span<const Value>(&v, 1), sink);
  benchmark::DoNotOptimize(sink.n);
  // Counts input bytes, not the longer escaped output, so the throughput of both HTML benchmarks
  // has the same base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_HtmlText_Naive(benchmark::State& state, const std::string* text) {
  CountingSink sink;
  for (auto _ : state) sink.write(naive_html(*text));
  benchmark::DoNotOptimize(sink.n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_UrlAttr_Fused(benchmark::State& state) {
  const Escaper chain[] = {Escaper::UrlFilter, Escaper::UrlNormalizer, Escaper::Attr};
  // Looked up once, outside the loop: the timing covers the fused function itself and not the
  // search for it.
  tmpl::EscaperFn fn = tmpl::fused_escaper_fn(chain);
  Value v = Value::text_ref(kUrl);
  CountingSink sink;
  for (auto _ : state) fn(std::span<const Value>(&v, 1), sink);
  benchmark::DoNotOptimize(sink.n);
}

void BM_UrlAttr_Staged(benchmark::State& state) {
  Value v = Value::text_ref(kUrl);
  CountingSink sink;
  for (auto _ : state) {
    // Both intermediate sinks are created anew in each iteration, so the cost of filling fresh
    // buffers belongs to the staged figure.
    tmpl::StringSink a;
    tmpl::run_escaper(Escaper::UrlFilter, std::span<const Value>(&v, 1), a);
    Value va = Value::string(std::move(a.out));
    tmpl::StringSink b;
    tmpl::run_escaper(Escaper::UrlNormalizer, std::span<const Value>(&va, 1), b);
    Value vb = Value::string(std::move(b.out));
    tmpl::run_escaper(Escaper::Attr, std::span<const Value>(&vb, 1), sink);
  }
  benchmark::DoNotOptimize(sink.n);
}

BENCHMARK_CAPTURE(BM_HtmlText_Ours, title, &kTitle);
BENCHMARK_CAPTURE(BM_HtmlText_Naive, title, &kTitle);
BENCHMARK_CAPTURE(BM_HtmlText_Ours, plain, &kPlain);
BENCHMARK_CAPTURE(BM_HtmlText_Naive, plain, &kPlain);
BENCHMARK(BM_UrlAttr_Fused);
BENCHMARK(BM_UrlAttr_Staged);

// Keeps each run's time per iteration so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Runs that share a name overwrite each other, so with repetitions the last one supplies the
    // time for the ratio.
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

void ratio(const RatioReporter& r, const char* ours, const char* peer) {
  auto a = r.times.find(ours);
  auto b = r.times.find(peer);
  // A benchmark filter may leave out either side, and then no ratio is printed. The test for zero
  // also protects the division below.
  if (a == r.times.end() || b == r.times.end() || a->second <= 0) return;
  // Peer time over own time: 150 against 50 prints 3.00x, and a value below 1 means the peer was
  // quicker.
  std::printf("%-34s %6.2fx faster than %s\n", ours, b->second / a->second, peer);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the registered ones, which for a captured benchmark are function, slash
  // and case name. A mismatch drops the ratio silently.
  ratio(reporter, "BM_HtmlText_Ours/title", "BM_HtmlText_Naive/title");
  ratio(reporter, "BM_HtmlText_Ours/plain", "BM_HtmlText_Naive/plain");
  ratio(reporter, "BM_UrlAttr_Fused", "BM_UrlAttr_Staged");
  benchmark::Shutdown();
  return 0;
}
