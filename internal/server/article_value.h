// How the template engine sees a model::DisplayArticle: a record with the
// fields ID, Title, Content (trusted markup), Slug, OriginalUrl, SourceId,
// CreatedAt, FormatedCreatedAt and SourceName, in that order.
//
// The values borrow from the articles: the caller keeps them alive and
// unchanged for as long as the values are used (one render). Safe from any
// thread.
#pragma once

#include <span>

#include <vector>

#include "internal/model/model.h"
#include "lib/tmpl/value.h"

namespace server {

// The record type describing DisplayArticle to the engine.
const tmpl::RecordType& article_type();

tmpl::Value article_value(const model::DisplayArticle& article);

// A list of records, one per article, in order, typed as a list of
// DisplayArticle ("[]model.DisplayArticle" to %T). The list itself is owned
// by the value; the articles are borrowed.
tmpl::Value article_list_value(std::span<const model::DisplayArticle> articles);

// model::Time as the engine's time.
tmpl::Time time_value(const model::Time& t);

}  // namespace server
