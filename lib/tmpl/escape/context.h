// The context of the contextual escaper: where in an HTML document a point of
// the template output lies (element text, inside a tag, in an attribute value
// of some kind, in script or style and in which token), and so which escaping a
// value inserted there needs.
//
// Contexts are small value types, compared field by field; safe to copy and
// read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tmpl {

enum class State : uint8_t {
  Text,         // element content
  Tag,          // inside a tag, before an attribute name
  AttrName,     // inside an attribute name
  AfterName,    // after an attribute name, before any '='
  BeforeValue,  // after '=', before the value
  HTMLCmt,      // inside <!-- -->
  RCDATA,       // content of <title> or <textarea>
  Attr,         // an attribute value of no special kind
  URL,          // an attribute value that is a URL
  Srcset,       // a srcset attribute value
  JS,           // script code
  JSDqStr,      // "..." in script
  JSSqStr,      // '...' in script
  JSBqStr,      // `...` in script
  JSRegexp,     // /.../ in script
  JSBlockCmt,   // /* */ in script
  JSLineCmt,    // // in script
  CSS,          // style code
  CSSDqStr,     // "..." in style
  CSSSqStr,     // '...' in style
  CSSDqURL,     // url("...") in style
  CSSSqURL,     // url('...') in style
  CSSURL,       // url(...) in style
  CSSBlockCmt,  // /* */ in style
  CSSLineCmt,   // // in style
  Error,        // a template that cannot be escaped
  Dead,         // unreachable: after {{break}} or {{continue}}
};

// How the current attribute value ends.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };

// Which part of a URL we are in.
enum class UrlPart : uint8_t {
  None,         // nothing of the URL seen yet: a value here is scheme-checked
  PreQuery,     // in the scheme, authority or path
  QueryOrFrag,  // after '?' or '#'
  Unknown,      // branches disagree
};

// What a '/' would start in script.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };

// The kind of attribute whose name or value we are in.
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, URL, Srcset };

// The element whose content follows the tag we are in (or are inside of).
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

// Why a template cannot be escaped. Position is filled in by the tree walker.
struct EscapeError {
  std::string message;
  std::string tmpl;  // file the offending node came from
  int line = 0;
  int col = -1;  // -1: unknown
};

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart url_part = UrlPart::None;
  JsCtx js_ctx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  std::shared_ptr<const EscapeError> err;  // set exactly when state == Error

  // Equality of everything but the error.
  bool operator==(const Context& o) const noexcept {
    return state == o.state && delim == o.delim && url_part == o.url_part && js_ctx == o.js_ctx && attr == o.attr &&
           element == o.element;
  }

  static Context error(std::string message);
};

std::string_view to_string(State s) noexcept;
std::string_view to_string(Delim d) noexcept;
std::string_view to_string(UrlPart u) noexcept;
std::string_view to_string(JsCtx j) noexcept;
std::string_view to_string(AttrKind a) noexcept;
std::string_view to_string(Element e) noexcept;

// "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}",
// the form contexts take in error messages.
std::string to_string(const Context& c);

// A name for `tmpl` escaped for a start context: the name itself for plain
// text, else the name with the context's non-default fields appended. Distinct
// contexts give distinct names.
std::string mangle(const Context& c, std::string_view tmpl);

// States inside a script string, template literal or regexp.
bool is_in_script_literal(State s) noexcept;
// HTML, script and style comments.
bool is_comment(State s) noexcept;
// States between '<' and '>' of a tag (attribute values included).
bool is_in_tag(State s) noexcept;

// The state an attribute value of kind `a` starts in.
State attr_start_state(AttrKind a) noexcept;

// Where an action's output goes when the template text left the context
// undecided: after "<p " an action emits an attribute name, after "title=" an
// unquoted value.
Context nudge(Context c) noexcept;

}  // namespace tmpl
