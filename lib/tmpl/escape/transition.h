// The context machine: how template text moves the escaping context.
//
// A transition looks at the text that follows a point in context `c` and
// returns the context at the end of the longest prefix that `c`'s state
// handles as one token-level step, with the length of that prefix. Callers
// loop until the text is used up. Steps are deliberately small and stable:
// the tree walker rewrites text (drops comments) per step.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/tmpl/escape/context.h"

namespace tmpl {

struct Step {
  Context c;
  std::size_t n;  // bytes consumed; 0 only together with a change of state
};

// One step over `s` from `c`, honouring attribute delimiters (a quoted or
// unquoted value ends at its delimiter; within it character references are
// decoded before the value's own language is scanned) and the end tags of
// script, style, title and textarea.
Step context_after_text(const Context& c, std::string_view s);

// One step of the state's own scanner over `s`, ignoring delimiters and end
// tags (the caller has cut `s` at them).
Step transition(const Context& c, std::string_view s);

// Within the content of script, style, title or textarea: the plain-text
// context at its end tag when `s` starts with it (0 bytes), else the context
// unchanged up to the end tag or the end of `s`.
Step special_tag_end(const Context& c, std::string_view s);

// Where a special element's content ends: the start of "</script" (style,
// title, textarea) followed by '>', white space or '/', case-insensitively,
// or npos.
std::size_t index_tag_end(std::string_view s, std::string_view tag) noexcept;

// What an attribute holds, judged by its (lower-case) name.
enum class ContentType : uint8_t { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };
ContentType attr_type(std::string_view lower_name) noexcept;

// True for the script type attribute values whose content is script (or
// JSON); other script elements hold text.
bool is_js_type(std::string_view mime_type);

// The text of a CSS token with its escapes (\hex and \char) decoded.
std::string decode_css(std::string_view s);

// HTML character references decoded, as a browser reads an attribute value.
std::string html_unescape(std::string_view s);

// The named character reference `name` (without '&', with or without its
// ';'), or nullptr. Multi-code-point references give their UTF-8 text.
const char* html_entity(std::string_view name) noexcept;

// CSS name characters: ASCII letters, digits, '-', '_' and non-ASCII.
bool is_css_nmchar(char32_t r) noexcept;

// HTML white space as the tokenizer sees it between attributes.
inline bool is_tag_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

inline bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool is_js_ident_part(char32_t c) noexcept {
  return c == '$' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace tmpl
