// The escaper functions that the contextual escaper appends to action
// pipelines, one per kind of place a value can land in.
//
// Each takes the command's arguments (normally just the piped value) and
// writes the escaped text to a Sink; none fails. Their input is "the text of
// the arguments": one text argument as it stands, with its kind (trusted
// markup, a trusted URL...), or else every argument printed as fmt.Sprint
// does, nil and missing ones skipped, as plain text. Only the first escaper of
// a chain can see a trusted kind: what one escaper writes is plain text to the
// next.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/tmpl/sink.h"
#include "lib/tmpl/value.h"

namespace tmpl {

enum class Escaper : uint8_t {
  Html,            // element text: & < > " ' + escaped, NUL to U+FFFD; trusted HTML as is
  Attr,            // quoted attribute value; trusted HTML loses its tags, keeps its &
  Rcdata,          // <title>, <textarea> content; trusted HTML keeps its &
  Nospace,         // unquoted attribute value: white space, = and ` too; empty gives the marker
  HtmlNameFilter,  // an attribute name: plain lower-case names only, else the marker
  Comment,         // inside a comment: nothing at all
  JsVal,           // a script value: a JS literal (JSON), padded against adjacent tokens
  JsStr,           // inside a quoted script string
  JsRegexp,        // inside a script regexp literal
  Css,             // inside a quoted style string: CSS hex escapes
  CssValue,        // a bare style value: passes only if it cannot end the value
  UrlFilter,       // a URL's start: schemes other than http, https, mailto give "#marker"
  UrlNormalizer,   // a URL's path: bytes that are not valid in a URL percent-encoded
  UrlEscaper,      // a URL's query or fragment: every reserved byte percent-encoded
  Srcset,          // a srcset value: each candidate URL filtered and normalized
  EvalArgs,        // the arguments printed as text, for a predefined escaper moved later
};
constexpr int kEscaperCount = 16;

// The marker that replaces a value rejected where it would land.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// The name an escaper carries in pipelines and messages ("_html_template_htmlescaper").
std::string_view escaper_name(Escaper e) noexcept;

// The function for `e`, with the engine's uniform escaper signature.
EscaperFn escaper_fn(Escaper e) noexcept;

// One function doing what the chain of escapers does in order, when such a
// fused form exists (the common chains of URL and attribute values), else
// nullptr.
EscaperFn fused_escaper_fn(std::span<const Escaper> chain) noexcept;

// Runs `e` over `args`.
void run_escaper(Escaper e, std::span<const Value> args, Sink& out);

// The text of escaper arguments (see above). `buf` holds printed text.
struct EscText {
  std::string_view s;
  Kind kind = Kind::String;
  std::string buf;
};
void stringify(std::span<const Value> args, EscText& t);

// The text-level escapers: `s` of kind `k` (String or a trusted kind).
void escape_html(std::string_view s, Kind k, Sink& out);
void escape_attr(std::string_view s, Kind k, Sink& out);
void escape_rcdata(std::string_view s, Kind k, Sink& out);
void escape_nospace(std::string_view s, Kind k, Sink& out);
void filter_html_name(std::string_view s, Kind k, Sink& out);
void escape_js_str(std::string_view s, Kind k, Sink& out);
void escape_js_regexp(std::string_view s, Kind k, Sink& out);
void escape_css(std::string_view s, Kind k, Sink& out);
void filter_css_value(std::string_view s, Kind k, Sink& out);
void filter_url(std::string_view s, Kind k, Sink& out);
void normalize_url(std::string_view s, Kind k, Sink& out);
void escape_url(std::string_view s, Kind k, Sink& out);
void escape_srcset(std::string_view s, Kind k, Sink& out);

// A script value written as a JS expression (JSON for data, trusted JS as
// is, a trusted JS string quoted).
void escape_js_value(std::span<const Value> args, Sink& out);

// The text of trusted HTML with its tags, comments and the content of script
// and style elements removed: what it reads as inside an attribute.
std::string strip_tags(std::string_view html);

// True when `url` has no scheme, or one of http, https, mailto (any case).
bool is_safe_url(std::string_view url) noexcept;

}  // namespace tmpl
