#include "internal/server/pages.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "internal/server/article_value.h"
#include "internal/server/dates.h"
#include "internal/server/error.h"
#include "internal/server/path_vars.h"
#include "internal/server/render.h"
#include "internal/server/server.h"

namespace server {
namespace {

// Database work of a page gives up this long before the request's write
// deadline: a hung or frozen database then still leaves the page time to
// send its error answer (a few bytes, or the part of a page already
// rendered followed by the error's text) instead of a silent close at the
// deadline. Rendering even the largest pages takes well under a second;
// the rest is room for a loaded host.
constexpr auto kDatabaseMargin = std::chrono::seconds(3);

// The entry templates, named once for the table and the handlers.
constexpr std::string_view kHomeEntry = "homeHTML";
constexpr std::string_view kArticleEntry = "articleHTML";

// The kinds of page (page_routes(), the page data's "page").
constexpr std::string_view kFrontPage = "front";
constexpr std::string_view kDayPage = "day";
constexpr std::string_view kArticlePage = "article";

// A page request past the opening every handler shares: the template set is
// there and the request's database handle is open, its waits bounded by the
// request's write deadline less kDatabaseMargin so that a hung database
// cannot hold a worker for ever and the page still answers. Lives for one
// handler call, on its thread.
class Page {
 public:
  // The shared opening, in order: without a template set, a 500 answer
  // "templates are not available"; then `read_path`, which reads the route's
  // path variables and returns an Error when they make no page (a 404 answer
  // with its text); then Connect(), whose failure is a 500 answer with its
  // text. nullopt once an answer has been sent.
  template <class ReadPath>
  static std::optional<Page> open(http::ResponseWriter& wr, const http::Request& req, ReadPath&& read_path) {
    const tmpl::Set* set = templates.get();
    if (set == nullptr) {
      http::error(wr, "templates are not available", 500);
      return std::nullopt;
    }
    if (auto path = read_path(); !path) {
      http::error(wr, path.error().message, 404);
      return std::nullopt;
    }
    auto store = database::Connect();
    if (!store) {
      http::error(wr, store.error().message, 500);
      return std::nullopt;
    }
    if (req.write_deadline != std::chrono::steady_clock::time_point::max()) {
      store->set_deadline(req.write_deadline - kDatabaseMargin);
    }
    store->set_memory(req.memory);
    return Page(wr, *set, std::move(*store), req.write_deadline);
  }
  static std::optional<Page> open(http::ResponseWriter& wr, const http::Request& req) {
    return open(wr, req, [] { return std::expected<void, Error>(); });
  }

  database::Store& store() noexcept { return store_; }

  // Sends an error answer with the error's text and `status`.
  void fail(const database::Error& e, int status) { http::error(wr_, e.message, status); }

  // Renders `name` with `data`, stopping before the request's write
  // deadline; a failure is a 500 answer with its text, which follows
  // whatever part of the page went out already.
  void render(std::string_view name, const tmpl::Map& data) {
    if (auto done = server::render(set_, name, data, wr_, deadline_); !done) {
      http::error(wr_, done.error().message, 500);
    }
  }

 private:
  Page(http::ResponseWriter& wr, const tmpl::Set& set, database::Store store,
       std::chrono::steady_clock::time_point deadline)
      : wr_(wr), set_(set), store_(std::move(store)), deadline_(deadline) {}

  http::ResponseWriter& wr_;
  const tmpl::Set& set_;
  database::Store store_;
  std::chrono::steady_clock::time_point deadline_;
};

// The current instant as the host's local wall clock sees it.
model::Time local_now(std::chrono::system_clock::time_point now) {
  model::Time t;
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  t.seconds = secs;
  t.nanos = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  t.offset_seconds = local_offset_seconds(now);
  t.set = true;
  return t;
}

// The page data of homeHTML: a day page also has "date", the day's ISO date
// text. It borrows every argument: they outlive the render.
tmpl::Map home_data(std::string_view page, std::string_view title, std::span<const model::DisplayArticle> articles,
                    std::string_view previous, std::string_view next, std::string_view date = {}) {
  tmpl::Map data;
  data["page"] = tmpl::Value::text_ref(page);
  if (!date.empty()) data["date"] = tmpl::Value::text_ref(date);
  data["title"] = tmpl::Value::text_ref(title);
  data["articles"] = article_list_value(articles);
  data["previous"] = tmpl::Value::text_ref(previous);
  data["next"] = tmpl::Value::text_ref(next);
  return data;
}

}  // namespace

void rootHandler(http::ResponseWriter& wr, http::Request& req) {
  auto page = Page::open(wr, req);
  if (!page) return;

  auto now = std::chrono::system_clock::now();
  database::ListingResult day = database::ArticlesForDay(page->store(), local_now(now));
  if (!day) return page->fail(day.error(), 500);

  const std::string dayBefore = front_previous_path(now);
  page->render(kHomeEntry, home_data(kFrontPage, "Pocetna", day->records(), dayBefore, "/"));
}

void dailyArticlesHandler(http::ResponseWriter& wr, http::Request& req) {
  std::chrono::year_month_day date;
  auto page = Page::open(wr, req, [&]() -> std::expected<void, Error> {
    auto parsed = parse_date(req.var("date"));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    date = *parsed;
    return {};
  });
  if (!page) return;

  DayLinks links = day_links(date, std::chrono::system_clock::now());
  const std::string& dayBefore = links.previous;
  const std::string& dayAfter = links.next;
  const std::string date_text = iso_date_text(date);
  const std::string title = "Zarnik na dan " + date_text;

  database::ListingResult day = database::ArticlesForDay(page->store(), date);
  if (!day) return page->fail(day.error(), 500);
  page->render(kHomeEntry, home_data(kDayPage, title, day->records(), dayBefore, dayAfter, date_text));
}

void articleHandler(http::ResponseWriter& wr, http::Request& req) {
  auto page = Page::open(wr, req);
  if (!page) return;

  int64_t articleID = article_id_from_path(req.var("id"));
  std::string_view articleSlug = req.var("slug");

  auto article = database::ArticleByID(page->store(), articleID, articleSlug);
  if (!article) return page->fail(article.error(), 404);

  // A neighbour that cannot be read is not an error of the page: its
  // address is "#".
  database::NeighbourUrls neighbours = database::PreviousAndNextArticleUrlByID(page->store(), articleID);

  tmpl::Map data;
  data["page"] = tmpl::Value::text_ref(kArticlePage);
  data["title"] = tmpl::Value::text_ref(article->Title);
  data["article"] = article_value(*article);
  data["previous"] = tmpl::Value::text_ref(neighbours.previousUrl);
  data["next"] = tmpl::Value::text_ref(neighbours.nextUrl);
  page->render(kArticleEntry, data);
}

std::span<const PageRoute> page_routes() noexcept {
  static constexpr PageRoute kRoutes[] = {
      {kDayPage, "/dan/{date}", dailyArticlesHandler, kHomeEntry},
      {kArticlePage, "/{id:[0-9]+}/{slug}", articleHandler, kArticleEntry},
      {kFrontPage, "/", rootHandler, kHomeEntry},
  };
  return kRoutes;
}

std::vector<std::string_view> entry_templates() {
  std::vector<std::string_view> entries;
  for (const PageRoute& route : page_routes()) {
    if (std::find(entries.begin(), entries.end(), route.entry) == entries.end()) entries.push_back(route.entry);
  }
  return entries;
}

}  // namespace server
