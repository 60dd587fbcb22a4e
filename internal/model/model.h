// The article record that travels from the store to the page templates, and
// the small rules that fill its derived display fields.
//
// Everything here is a plain value type with no dependencies beyond the
// standard library; it is safe to copy and to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

namespace model {

// A point in time together with the zone or offset it was delivered in.
// Seconds and nanoseconds are kept apart so that every year the database can
// write (before 1000, after 9999, BC) is representable; a 64-bit nanosecond
// count covers only about 1678..2262.
struct Time {
  std::chrono::sys_seconds seconds{};  // the instant, whole seconds since the epoch (UTC)
  int32_t nanos = 0;                   // 0..999'999'999 added to `seconds`
  int32_t offset_seconds = 0;          // UTC offset of the delivered wall clock
  std::string zone;                    // zone abbreviation when known ("CET"), else empty
  bool set = false;                    // false: the zero time of an empty record
};

// Source ids stored in the `source_id` column.
inline constexpr int64_t KlixSource = 1;
inline constexpr int64_t SrpskainfoSource = 2;
inline constexpr int64_t BljesakSource = 3;

// Its texts take their memory from a memory resource: by default the
// heap's, and for the records of one listing the listing's own, so that a
// listing's thousands of small texts come back to the system as a few large
// blocks when it ends instead of staying in the allocator's free lists.
struct DisplayArticle {
  DisplayArticle() = default;
  explicit DisplayArticle(std::pmr::memory_resource* memory) noexcept
      : Title(memory),
        Content(memory),
        Slug(memory),
        OriginalUrl(memory),
        FormatedCreatedAt(memory),
        SourceName(memory) {}

  int64_t ID = 0;
  std::pmr::string Title;
  std::pmr::string Content;  // trusted markup: inserted into pages unescaped
  std::pmr::string Slug;
  std::pmr::string OriginalUrl;
  int64_t SourceId = 0;
  Time CreatedAt;
  std::pmr::string FormatedCreatedAt;  // the age label
  std::pmr::string SourceName;         // the source label
};

// The label of a source id: "klix", "srpskainfo", "bljesak", else "zarnik".
std::string SourceName(int64_t sourceId);

// The age label of `created_at` as seen at `now`: "Prije %d minuta." under an
// hour (floored, so any future time lands here with a negative count),
// "Prije %d sati." from one up to 24 hours, else the month-first full date
// "MM.DD.YYYY. hh:mm:ss" of the wall clock in the offset `created_at` carries.
// The elapsed span is a signed 64-bit nanosecond count: spans beyond about
// 292 years saturate at its extremes. Years are astronomical (0 is 1 BC, -1
// is 2 BC), at least four digits, negative ones written with a minus sign
// ("-0043"); years past 9999 keep all their digits.
std::string age_label(const Time& created_at, std::chrono::system_clock::time_point now);

// Every line feed becomes "<br>\n".
std::pmr::string content_line_breaks(std::string_view content);

}  // namespace model
