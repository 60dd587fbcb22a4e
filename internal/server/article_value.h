// How the page templates see model::DisplayArticle: a record type whose
// fields carry the record's own names, in declaration order, so templates
// write {{.Title}}, {{.FormatedCreatedAt}} and so on. Content is trusted
// markup (inserted unescaped in element text); every other text is plain.
//
// The values borrow from the article: it must outlive the render that uses
// them, unchanged. The type description is immutable and shared by all
// threads.
#pragma once

#include <vector>

#include "internal/model/model.h"
#include "lib/tmpl/value.h"

namespace server {

// The record type registered for DisplayArticle (lives for the process).
const tmpl::RecordType& displayArticleType();

// A record value borrowing `article`.
tmpl::Value articleValue(const model::DisplayArticle& article);

// A list of record values borrowing each article of `articles`.
tmpl::Value articleList(const std::vector<model::DisplayArticle>& articles);

// A model time as the engine's point in time (zero when unset).
tmpl::Time toTemplateTime(const model::Time& t);

}  // namespace server
