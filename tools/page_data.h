// Page data for previews and golden cases, read from a JSON object.
//
// JSON strings are text, true/false booleans, null nil; a number written
// without fraction or exponent that fits int64 is an integer, every other
// number a float; arrays are lists and objects maps. Only the top-level keys
// "article" (an object) and "articles" (an array of objects) become
// DisplayArticle records; CreatedAt is RFC 3339 text whose offset is kept as
// an unnamed zone, and Content is trusted markup.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "lib/tmpl/value.h"

namespace tools {

// Owns the records the page data refers to. Move-only; value() stays valid
// across moves.
class PageData {
 public:
  PageData();
  PageData(PageData&&) noexcept = default;
  PageData& operator=(PageData&&) noexcept = default;

  // The data as the engine sees it: a map (dot and $).
  const tmpl::Value& value() const noexcept { return value_; }

 private:
  friend std::expected<PageData, std::string> parse_page_data(std::string_view text);
  std::unique_ptr<std::vector<model::DisplayArticle>> articles_;
  std::unique_ptr<model::DisplayArticle> article_;
  tmpl::Value value_;
};

std::expected<PageData, std::string> parse_page_data(std::string_view text);

// RFC 3339 text ("2022-03-14T08:05:09.5+01:00", "...Z") as a model::Time with
// an unnamed zone; false when it does not parse.
bool parse_rfc3339(std::string_view s, model::Time& out);

}  // namespace tools
