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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/listing_memory.h"
#include "internal/model/model.h"

namespace database {

// The records of a listing, in the order read, and the memory their texts
// live in (it ends with them). Moves keep the records where they are.
class Listing {
 public:
  Listing();
  Listing(Listing&& other) noexcept = default;
  Listing& operator=(Listing&& other) noexcept;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() = default;

  // A new record whose texts take memory from this listing; add it with
  // push_back once filled.
  model::DisplayArticle make() const noexcept { return model::DisplayArticle(memory_.get()); }
  void push_back(model::DisplayArticle&& article) { records_.push_back(std::move(article)); }

  std::span<const model::DisplayArticle> records() const noexcept { return records_; }
  std::size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }
  const model::DisplayArticle& operator[](std::size_t i) const noexcept { return records_[i]; }
  auto begin() const noexcept { return records_.begin(); }
  auto end() const noexcept { return records_.end(); }

 private:
  // Declared first, so that it outlives the records.
  std::unique_ptr<ListingMemory> memory_;
  std::vector<model::DisplayArticle> records_;
};

// A listing that stopped part-way: why, and the records read before the
// failure (empty when the statement itself failed).
struct ListingError : Error {
  ListingError(Error cause, Listing before) : Error(std::move(cause)), articles_before(std::move(before)) {}

  Listing articles_before;
};

// A listing's records with their display fields set, or why it stopped.
using ListingResult = std::expected<Listing, ListingError>;

// The articles stamped in [midnight starting `day`, midnight starting the
// next calendar day) whose content is longer than ten characters, content
// as stored. For a timestamp-with-zone column the midnights are those of the
// connection's time zone. A row that fails to read, or a stream that breaks
// off, ends the listing with an error that carries the rows read so far.
ListingResult ArticlesForDay(Store& store, std::chrono::year_month_day day);

// The same, for the calendar date of `day` in the offset it carries (for the
// front page: the current time in the host's local zone).
ListingResult ArticlesForDay(Store& store, const model::Time& day);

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
