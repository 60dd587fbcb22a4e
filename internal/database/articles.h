// The three read operations on the `articles` table.
//
// Each prepares its statement on the store's handle, runs it with
// positional parameters, turns rows into DisplayArticle records (age label
// from a fresh clock reading per row, source label) and closes its statement
// and cursor before it returns. Errors carry the database's own texts, or
// "sql: no rows in result set" / "sql: Scan error on column index %d, name
// %q: <reason>" for rows that are missing or do not fit. Not thread-safe per
// Store (one request, one thread).
//
// CreatedAt is the time as the server writes it: a `timestamp` column is
// that wall clock at offset zero (zone empty); a `timestamptz` column is read
// at the offset written (that of the connection's time zone), named by the
// host's local zone abbreviation when that zone has the same offset at that
// instant, else left unnamed. "infinity" and "-infinity" fail the row read
// at column index 6, name "created_at".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.h"
#include "internal/model/model.h"

namespace database {

// A day listing that stopped part-way: why, and the records read before the
// failure (highest id first; empty when the statement itself failed).
struct DayListingError : Error {
  DayListingError(Error cause, std::vector<model::DisplayArticle> before)
      : Error(std::move(cause)), articlesBefore(std::move(before)) {}

  std::vector<model::DisplayArticle> articlesBefore;
};

// A day's articles, highest id first, with their display fields set.
using DayArticles = std::expected<std::vector<model::DisplayArticle>, DayListingError>;

// The articles stamped in [midnight starting `day`, midnight starting the
// next calendar day) whose content is longer than ten characters, content
// as stored. For a timestamp-with-zone column the midnights are those of the
// connection's time zone. A row that fails to read, or a stream that breaks
// off, ends the listing with an error that carries the rows read so far.
DayArticles ArticlesForDay(Store& store, std::chrono::year_month_day day);

// The same, for the calendar date of `day` in the offset it carries (for the
// front page: the current time in the host's local zone).
DayArticles ArticlesForDay(Store& store, const model::Time& day);

// The article with exactly this id and slug (case-sensitive), its content's
// line feeds turned into "<br>\n". No row: "sql: no rows in result set".
std::expected<model::DisplayArticle, Error> ArticleByID(Store& store, int64_t ID, std::string_view slug);

struct NeighbourUrls {
  std::string nextUrl = "#";      // "/%d/%s" of the row with id + 1, else "#"
  std::string previousUrl = "#";  // "/%d/%s" of the row with id - 1, else "#"
  std::optional<Error> err;       // the first failed lookup's error
};

// The addresses of the articles whose ids are one above and one below `ID`.
// The two lookups are independent: each address is "#" exactly when its own
// row cannot be read (absent, a NULL column, any failure). An id beyond the
// int64 range has no row.
NeighbourUrls PreviousAndNextArticleUrlByID(Store& store, int64_t ID);

}  // namespace database
