#include "internal/database/articles.h"

#include <cstdio>
#include <limits>

#include "lib/pg/pg.h"

namespace database {
namespace {

// Every statement reads the columns read_row scans, in its order.
#define KW_ARTICLE_COLUMNS "select id,title, content, slug, original_url, source_id, created_at from articles "
constexpr const char* kDayStatement =
    KW_ARTICLE_COLUMNS "where created_at >= $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;";
constexpr const char* kArticleStatement = KW_ARTICLE_COLUMNS "where id = $1 and slug = $2;";
constexpr const char* kByIdStatement = KW_ARTICLE_COLUMNS "where id = $1;";
#undef KW_ARTICLE_COLUMNS

// "YYYY-MM-DD" for the statement's parameters; years up to 0 are written in
// the database's era form (year 0 is "0001-01-01 BC", year -1 "0002-01-01
// BC"), since the database has no year zero and no negative years.
std::string era_date_text(std::chrono::year_month_day day) {
  int year = static_cast<int>(day.year());
  const bool bc = year <= 0;
  if (bc) year = 1 - year;
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%s", year, static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()), bc ? " BC" : "");
  return text;
}

model::Time to_model(pg::Timestamp t) {
  model::Time m;
  m.seconds = t.seconds;
  m.nanos = t.nanos;
  m.offset_seconds = t.offset_seconds;
  m.zone = std::move(t.zone);
  m.set = true;
  return m;
}

// Reads the current row's seven columns into `a`; the display fields are the
// caller's.
std::expected<void, pg::Error> read_row(const pg::Rows& rows, model::DisplayArticle& a) {
  pg::Timestamp created_at;
  if (auto r = rows.scan(a.ID, a.Title, a.Content, a.Slug, a.OriginalUrl, a.SourceId, created_at); !r) {
    return std::unexpected(r.error());
  }
  a.CreatedAt = to_model(std::move(created_at));
  return {};
}

std::expected<model::DisplayArticle, pg::Error> read_row(const pg::Rows& rows) {
  model::DisplayArticle a;
  if (auto r = read_row(rows, a); !r) return std::unexpected(std::move(r.error()));
  return a;
}

void set_display_fields(model::DisplayArticle& a) {
  a.FormatedCreatedAt.assign(model::age_label(a.CreatedAt, std::chrono::system_clock::now()));
  a.SourceName.assign(model::SourceName(a.SourceId));
}

// Why a single-row read found no row: the stream's error, or none at all.
Error end_of_rows(const pg::Rows& rows) {
  if (const auto& err = rows.err()) return Error(*err);
  return Error(pg::kNoRows);
}

std::string url(const model::DisplayArticle& a) {
  std::string url;
  url.reserve(24 + a.Slug.size());
  url += '/';
  url += std::to_string(a.ID);
  url += '/';
  url += a.Slug;
  return url;
}

// One by-id lookup: the address of the row, or the reason there is none.
// The last lookup deallocates the statement in the same round trip.
std::expected<std::string, Error> url_of(pg::Statement& by_id, int64_t id, bool last) {
  auto rows = last ? by_id.query_last({id}) : by_id.query({id});
  if (!rows) return std::unexpected(Error(rows.error()));
  if (!rows->next()) return std::unexpected(end_of_rows(*rows));
  auto a = read_row(*rows);
  if (!a) return std::unexpected(Error(a.error()));
  if (auto c = rows->close(); !c) return std::unexpected(Error(c.error()));
  return url(*a);
}

// Every row of `rows`, display fields set, into one listing.
ListingResult read_listing(pg::Rows& rows) {
  Listing listing;
  while (rows.next()) {
    model::DisplayArticle a = listing.make();
    if (auto r = read_row(rows, a); !r) return std::unexpected(ListingError(Error(r.error()), std::move(listing)));
    set_display_fields(a);
    listing.push_back(std::move(a));
  }
  if (const auto& err = rows.err()) return std::unexpected(ListingError(Error(*err), std::move(listing)));
  return listing;
}

}  // namespace

Listing::Listing() : memory_(std::make_unique<ListingMemory>()) {}

Listing& Listing::operator=(Listing&& other) noexcept {
  // The records first: their texts live in the memory.
  records_.clear();
  records_ = std::move(other.records_);
  memory_ = std::move(other.memory_);
  return *this;
}

ListingResult ArticlesForDay(Store& store, std::chrono::year_month_day day) {
  auto st = store.handle().prepare(kDayStatement, 2);
  if (!st) return std::unexpected(ListingError(Error(st.error()), {}));
  const std::chrono::year_month_day next{std::chrono::sys_days{day} + std::chrono::days{1}};
  auto rows = st->query_last({era_date_text(day), era_date_text(next)});
  if (!rows) return std::unexpected(ListingError(Error(rows.error()), {}));
  return read_listing(*rows);
}

ListingResult ArticlesForDay(Store& store, const model::Time& day) {
  const auto local = day.seconds + std::chrono::seconds{day.offset_seconds};
  return ArticlesForDay(store, std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local)});
}

std::expected<model::DisplayArticle, Error> ArticleByID(Store& store, int64_t ID, std::string_view slug) {
  auto st = store.handle().prepare(kArticleStatement, 2);
  if (!st) return std::unexpected(Error(st.error()));
  auto rows = st->query_last({ID, slug});
  if (!rows) return std::unexpected(Error(rows.error()));
  if (!rows->next()) return std::unexpected(end_of_rows(*rows));
  auto a = read_row(*rows);
  if (!a) return std::unexpected(Error(a.error()));
  if (auto c = rows->close(); !c) return std::unexpected(Error(c.error()));
  a->Content = model::content_line_breaks(a->Content);
  set_display_fields(*a);
  return std::move(*a);
}

NeighbourUrls PreviousAndNextArticleUrlByID(Store& store, int64_t ID) {
  NeighbourUrls out;
  auto st = store.handle().prepare(kByIdStatement, 1);
  if (!st) {
    out.err = Error(st.error());
    return out;
  }
  auto note = [&out](Error e) {
    if (!out.err) out.err = std::move(e);
  };
  if (ID == std::numeric_limits<int64_t>::min()) {
    note(Error{pg::kNoRows});
  } else if (auto url = url_of(*st, ID - 1, false)) {
    out.previousUrl = std::move(*url);
  } else {
    note(std::move(url.error()));
  }
  if (ID == std::numeric_limits<int64_t>::max()) {
    note(Error{pg::kNoRows});
  } else if (auto url = url_of(*st, ID + 1, true)) {
    out.nextUrl = std::move(*url);
  } else {
    note(std::move(url.error()));
  }
  return out;
}

}  // namespace database
