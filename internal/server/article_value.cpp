/*
 * Exposes articles to the template engine without copying them: a record value pairs the article's
 * address with a shared table of field getters, and each getter casts that address back and wraps
 * one field.
 */
#include "internal/server/article_value.h"

namespace server {

namespace {

// The cast is unchecked: `p` must point to a DisplayArticle, so article_type() may only be paired
// with such an address.
const model::DisplayArticle& art(const void* p) { return *static_cast<const model::DisplayArticle*>(p); }

tmpl::Value text(std::string_view s) { return tmpl::Value::text_ref(s); }

}  // namespace

tmpl::Time time_value(const model::Time& t) {
  tmpl::Time out;
  out.zero = !t.set;
  out.seconds = t.seconds.time_since_epoch().count();
  out.nanos = t.nanos;
  out.offset = t.offset_seconds;
  out.zone = t.zone;
  return out;
}

const tmpl::RecordType& article_type() {
  // Built once, on the first call; records and lists keep its address, so it has to be static.
  // Content is the one text field tagged as HTML.
  static const tmpl::RecordType type{
      "model.DisplayArticle",
      {
          {"ID", [](const void* p) { return tmpl::Value::integer(art(p).ID, tmpl::IntType::Int64); }},
          {"Title", [](const void* p) { return text(art(p).Title); }},
          {"Content", [](const void* p) { return tmpl::Value::text_ref(art(p).Content, tmpl::Kind::HTML); }},
          {"Slug", [](const void* p) { return text(art(p).Slug); }},
          {"OriginalUrl", [](const void* p) { return text(art(p).OriginalUrl); }},
          {"SourceId", [](const void* p) { return tmpl::Value::integer(art(p).SourceId, tmpl::IntType::Int64); }},
          {"CreatedAt", [](const void* p) { return tmpl::Value::time(time_value(art(p).CreatedAt)); }},
          {"FormatedCreatedAt", [](const void* p) { return text(art(p).FormatedCreatedAt); }},
          {"SourceName", [](const void* p) { return text(art(p).SourceName); }},
      }};
  return type;
}

tmpl::Value article_value(const model::DisplayArticle& article) {
  return tmpl::Value::record(&article_type(), &article);
}

tmpl::Value article_list_value(std::span<const model::DisplayArticle> articles) {
  tmpl::List items;
  items.reserve(articles.size());
  // Iterating by reference matters: each record stores the address of the caller's element, and a
  // loop copy would leave it dangling.
  for (const auto& a : articles) items.push_back(article_value(a));
  // The element type is passed separately, so an empty list carries it too.
  return tmpl::Value::list(std::move(items), &article_type());
}

}  // namespace server
