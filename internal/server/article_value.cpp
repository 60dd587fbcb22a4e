#include "internal/server/article_value.h"

namespace server {
namespace {

const model::DisplayArticle& as(const void* p) { return *static_cast<const model::DisplayArticle*>(p); }

tmpl::Value id(const void* p) { return tmpl::Value::integer(as(p).ID); }
tmpl::Value title(const void* p) { return tmpl::Value::text_ref(as(p).Title); }
tmpl::Value content(const void* p) { return tmpl::Value::text_ref(as(p).Content, tmpl::Kind::HTML); }
tmpl::Value slug(const void* p) { return tmpl::Value::text_ref(as(p).Slug); }
tmpl::Value originalUrl(const void* p) { return tmpl::Value::text_ref(as(p).OriginalUrl); }
tmpl::Value sourceId(const void* p) { return tmpl::Value::integer(as(p).SourceId); }
tmpl::Value createdAt(const void* p) { return tmpl::Value::time(toTemplateTime(as(p).CreatedAt)); }
tmpl::Value formatedCreatedAt(const void* p) { return tmpl::Value::text_ref(as(p).FormatedCreatedAt); }
tmpl::Value sourceName(const void* p) { return tmpl::Value::text_ref(as(p).SourceName); }

}  // namespace

const tmpl::RecordType& displayArticleType() {
  static const tmpl::RecordType type{
      "model.DisplayArticle",
      {
          {"ID", &id},
          {"Title", &title},
          {"Content", &content},
          {"Slug", &slug},
          {"OriginalUrl", &originalUrl},
          {"SourceId", &sourceId},
          {"CreatedAt", &createdAt},
          {"FormatedCreatedAt", &formatedCreatedAt},
          {"SourceName", &sourceName},
      },
  };
  return type;
}

tmpl::Value articleValue(const model::DisplayArticle& article) {
  return tmpl::Value::record(&displayArticleType(), &article);
}

tmpl::Value articleList(const std::vector<model::DisplayArticle>& articles) {
  tmpl::List items;
  items.reserve(articles.size());
  for (const model::DisplayArticle& a : articles) items.push_back(articleValue(a));
  return tmpl::Value::list(std::move(items));
}

tmpl::Time toTemplateTime(const model::Time& t) {
  tmpl::Time out;
  if (!t.set) {
    out.zero = true;
    return out;
  }
  out.seconds = t.seconds.time_since_epoch().count();
  out.nanos = t.nanos;
  out.offset = t.offset_seconds;
  out.zone = t.zone;
  return out;
}

}  // namespace server
