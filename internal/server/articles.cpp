/*
 * Answers the front page, the day page and the article page. A handler gets the template set,
 * opens a store and bounds its waits, loads its data, fills a map and renders it; a failed step
 * before that sends an error answer and returns. The map refers to strings and articles held in
 * the handler's locals, so these must stay in place until the render returns.
 */
#include "internal/server/articles.h"

#include <chrono>
#include <string>

#include "internal/database/articles.h"
#include "internal/database/database.h"
#include "internal/server/article_value.h"
#include "internal/server/dates.h"
#include "internal/server/render.h"
#include "internal/server/server.h"

namespace server {
namespace {

constexpr const char* kNoTemplates = "templates are not available";

// The request's database work gives up when its answer could no longer be
// written in time, so a hung database cannot hold a worker for ever.
void bound(database::Store& store, const http::Request& req) {
  // The maximum time point means that no write deadline applies, so the store's own setting is
  // left alone.
  if (req.write_deadline != std::chrono::steady_clock::time_point::max()) store.set_deadline(req.write_deadline);
}

// The current instant as the host's local wall clock sees it.
model::Time localNow(std::chrono::system_clock::time_point now) {
  model::Time t;
  // Rounding down leaves a remainder of zero or more, which keeps `nanos` in its range even for an
  // instant before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  t.seconds = secs;
  t.nanos = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  // The offset is the one in force at `now`, so it follows summer time.
  t.offset_seconds = localOffsetSeconds(now);
  t.set = true;
  return t;
}

void renderOrFail(const tmpl::Set& set, const char* name, const tmpl::Map& data, http::ResponseWriter& wr) {
  if (auto err = render(set, name, data, wr)) http::error(wr, *err, 500);
}

}  // namespace

void rootHandler(http::ResponseWriter& wr, http::Request& req) {
  // Checked first, so that no database connection is opened for a page that cannot be rendered.
  const tmpl::Set* set = templates.get();
  if (!set) return http::error(wr, kNoTemplates, 500);

  auto store = database::Connect();
  if (!store) return http::error(wr, store.error().message, 500);
  bound(*store, req);

  // One clock reading serves both the query and the previous link; two readings could fall on
  // either side of midnight and disagree.
  auto now = std::chrono::system_clock::now();
  database::DayArticles day = database::ArticlesForDay(*store, localNow(now));
  if (day.err) return http::error(wr, day.err->message, 500);

  // Kept in a named string because the map below only refers to it.
  std::string dayBefore = frontPreviousPath(now);
  tmpl::Map data;
  data["title"] = tmpl::Value::text_ref("Pocetna");
  data["articles"] = ArticleListValue(day.articles);
  data["previous"] = tmpl::Value::text_ref(dayBefore);
  data["next"] = tmpl::Value::text_ref("/");
  renderOrFail(*set, "homeHTML", data, wr);
}

void dailyArticlesHandler(http::ResponseWriter& wr, http::Request& req) {
  const tmpl::Set* set = templates.get();
  if (!set) return http::error(wr, kNoTemplates, 500);

  // The date is read before connecting, so a malformed address gets its 404 without any database
  // work.
  auto date = parseDate(req.var("date"));
  if (!date) return http::error(wr, date.error(), 404);

  DayLinks links = dayLinks(*date, std::chrono::system_clock::now());
  // These refer into `links`, which therefore has to live until the page is rendered.
  const std::string& dayBefore = links.previous;
  const std::string& dayAfter = links.next;
  std::string title = "Zarnik na dan " + dateText(*date);

  auto store = database::Connect();
  if (!store) return http::error(wr, store.error().message, 500);
  bound(*store, req);

  database::DayArticles day = database::ArticlesForDay(*store, *date);
  if (day.err) return http::error(wr, day.err->message, 500);

  tmpl::Map data;
  data["title"] = tmpl::Value::text_ref(title);
  data["articles"] = ArticleListValue(day.articles);
  data["previous"] = tmpl::Value::text_ref(dayBefore);
  data["next"] = tmpl::Value::text_ref(dayAfter);
  renderOrFail(*set, "homeHTML", data, wr);
}

void articleHandler(http::ResponseWriter& wr, http::Request& req) {
  const tmpl::Set* set = templates.get();
  if (!set) return http::error(wr, kNoTemplates, 500);

  auto store = database::Connect();
  if (!store) return http::error(wr, store.error().message, 500);
  bound(*store, req);

  // An id too large for 64 bits arrives as -1 and is looked up like any other value.
  int64_t articleID = articleIdFromPath(req.var("id"));
  std::string_view articleSlug = req.var("slug");

  auto article = database::ArticleByID(*store, articleID, articleSlug);
  // A failure of this lookup is answered with 404, whereas a failed day query gives 500.
  if (!article) return http::error(wr, article.error().message, 404);

  // A neighbour that cannot be read is not an error of the page: its
  // address is "#".
  database::NeighbourUrls neighbours = database::PreviousAndNextArticleUrlByID(*store, articleID);

  // The values point into `article` and `neighbours`, so neither may be moved or changed before
  // the render returns.
  tmpl::Map data;
  data["title"] = tmpl::Value::text_ref(article->Title);
  data["article"] = ArticleValue(*article);
  data["previous"] = tmpl::Value::text_ref(neighbours.previousUrl);
  data["next"] = tmpl::Value::text_ref(neighbours.nextUrl);
  renderOrFail(*set, "articleHTML", data, wr);
}

}  // namespace server
