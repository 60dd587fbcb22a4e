// Page rendering speed with the site's own templates (web/tpl, web/data):
// the front page with 100 articles and an article page with a 10 KB body,
// escaped by context as the service renders them. Each page is also rendered
// without escaping (text semantics) in the same run, as the peer figure that
// shows what the escaping costs. Output goes to a sink that only counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tmpl/tmpl.h"

namespace {

namespace fs = std::filesystem;

// The shape of the service's article record, described to the engine the
// way its owner does.
struct Article {
  int64_t id;
  std::string title, content, slug, url;
  int64_t source_id;
  tmpl::Time created;
  std::string age, source;
};

// `p` must point to an Article. The records made below keep this by pairing kArticle with the
// address of one.
const Article& art(const void* p) { return *static_cast<const Article*>(p); }

// Ties the field names to accessors that read the record when called. Content alone is marked
// Kind::HTML; the other strings are ordinary text, so the escaped runs have work to do on them.
const tmpl::RecordType kArticle{
    "model.DisplayArticle",
    {
        {"ID", [](const void* p) { return tmpl::Value::integer(art(p).id); }},
        {"Title", [](const void* p) { return tmpl::Value::text_ref(art(p).title); }},
        {"Content", [](const void* p) { return tmpl::Value::text_ref(art(p).content, tmpl::Kind::HTML); }},
        {"Slug", [](const void* p) { return tmpl::Value::text_ref(art(p).slug); }},
        {"OriginalUrl", [](const void* p) { return tmpl::Value::text_ref(art(p).url); }},
        {"SourceId", [](const void* p) { return tmpl::Value::integer(art(p).source_id); }},
        {"CreatedAt", [](const void* p) { return tmpl::Value::time(art(p).created); }},
        {"FormatedCreatedAt", [](const void* p) { return tmpl::Value::text_ref(art(p).age); }},
        {"SourceName", [](const void* p) { return tmpl::Value::text_ref(art(p).source); }},
    }};

class CountingSink final : public tmpl::Sink {
 public:
  // Returning true on each call tells the engine to go on, so a page is rendered to its end.
  bool write(std::string_view b) override {
    bytes += b.size();
    return true;
  }
  std::size_t bytes = 0;
};

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The site's template files in the order the service reads them.
std::vector<tmpl::SourceFile> site_files() {
  std::vector<tmpl::SourceFile> files;
  for (const char* dir : {KW_SOURCE_DIR "/web/tpl", KW_SOURCE_DIR "/web/data"}) {
    std::vector<fs::path> paths;
    std::error_code ec;
    // With `ec` given, a directory that can't be opened yields no entries instead of an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".html") paths.push_back(e.path());
    }
    // Directory order is unspecified, and a later template can replace an earlier one of the same
    // name, so the paths are sorted to give the same set each time.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) files.emplace_back(p.string(), slurp(p));
  }
  return files;
}

// Builds the article from its id alone, so runs are comparable. `id` must not be negative, as it
// indexes kTitles.
Article make_article(int64_t id, std::size_t body_bytes) {
  static const char* kTitles[] = {
      "Sarajevo: \"Zima\" & snijeg stižu u četvrtak",
      "Vlada usvojila budžet za 2022. godinu <nakon> rasprave",
      "Mostar dobija novi most preko Neretve",
      "Cijene goriva ponovo rastu: šta kažu stručnjaci?",
  };
  Article a;
  a.id = id;
  a.title = kTitles[id % 4];
  a.slug = "clanak-broj-" + std::to_string(id);
  a.url = "https://www.klix.ba/vijesti/bih/clanak/22031400" + std::to_string(id) + "?a=1&b=2";
  a.source_id = 1 + id % 3;
  // One id further is ten minutes earlier; the zone is one hour east of UTC and has no name.
  a.created = tmpl::Time{1647241509 - id * 600, 0, 3600, "", false};
  a.age = "Prije " + std::to_string(id % 59 + 1) + " minuta.";
  a.source = a.source_id == 1 ? "klix" : a.source_id == 2 ? "srpskainfo" : "bljesak";
  const std::string para =
      "<p>Prvi red teksta o događaju, sa detaljima &amp; izjavama svjedoka.<br>\n"
      "Drugi red: <b>važno</b> je naglasiti da je sve prošlo bez povrijeđenih.</p>\n";
  while (a.content.size() < body_bytes) a.content += para;
  return a;
}

struct Fixture {
  // The order matters: `list` is filled completely before the addresses of its articles are taken,
  // because a growing vector moves its elements. `single` is likewise assigned before values refer
  // to it.
  Fixture() : set(tmpl::Set::parse(site_files())) {
    for (int64_t i = 0; i < 100; ++i) list.push_back(make_article(1200 - i, 0));
    for (const auto& a : list) records.push_back(tmpl::Value::record(&kArticle, &a));
    home["title"] = tmpl::Value::text_ref("Pocetna");
    home["articles"] = tmpl::Value::list_ref(&records);
    home["previous"] = tmpl::Value::text_ref("/dan/2022-03-13");
    home["next"] = tmpl::Value::text_ref("/");

    single = make_article(1203, 10 * 1024);
    page["title"] = tmpl::Value::text_ref(single.title);
    page["article"] = tmpl::Value::record(&kArticle, &single);
    page["previous"] = tmpl::Value::text_ref("/1202/clanak-broj-1202");
    page["next"] = tmpl::Value::text_ref("#");
  }
  std::expected<tmpl::Set, tmpl::Error> set;
  std::vector<Article> list;
  // Holds pointers into `list`, which must not change size afterwards.
  tmpl::List records;
  tmpl::Map home;
  Article single;
  tmpl::Map page;
};

// Built once, on the first call, and kept until the program ends, so the references between its
// members stay valid. The benchmarks call it for their arguments, before timing starts.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void render(benchmark::State& state, const char* entry, const tmpl::Map& data, bool escaped) {
  Fixture& f = fixture();
  // A set that failed to parse is reported by each benchmark as its error instead of ending the
  // program.
  if (!f.set) {
    state.SkipWithError(f.set.error().message.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new sink for each round, so that `bytes` is the size of one page and not a running total.
    CountingSink sink;
    // The first escaped execution of an entry also makes its escaped program; later rounds reuse
    // it.
    auto r = escaped ? f.set->execute(entry, tmpl::Value::map_ref(&data), sink)
                     : f.set->execute_text(entry, tmpl::Value::map_ref(&data), sink);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    bytes = sink.bytes;
  }
  // Multiplies by the last page's size, which works because each round renders the same data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_HomePage100(benchmark::State& s) { render(s, "homeHTML", fixture().home, true); }
void BM_HomePage100_Unescaped(benchmark::State& s) { render(s, "homeHTML", fixture().home, false); }
void BM_ArticlePage10K(benchmark::State& s) { render(s, "articleHTML", fixture().page, true); }
void BM_ArticlePage10K_Unescaped(benchmark::State& s) { render(s, "articleHTML", fixture().page, false); }

// RatioReporter finds the pairs by these names: the peer must be called the same plus
// "_Unescaped".
BENCHMARK(BM_HomePage100);
BENCHMARK(BM_HomePage100_Unescaped);
BENCHMARK(BM_ArticlePage10K);
BENCHMARK(BM_ArticlePage10K_Unescaped);

// Prints each escaped page's cost as a ratio to its unescaped peer once the
// run is over.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the time per iteration under the benchmark's name; a later run of the same name
  // overwrites it.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"BM_HomePage100", "BM_ArticlePage10K"}) {
      auto a = times_.find(name), b = times_.find(std::string(name) + "_Unescaped");
      // A pair is skipped when a filter left out one of its halves, and a zero time is not divided
      // by.
      if (a != times_.end() && b != times_.end() && b->second > 0) {
        std::printf("%s: escaped / unescaped time = %.2f\n", name, a->second / b->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A reporter of our own is the reason for this main(): the ratios are printed from its
  // Finalize().
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
